/*
 * Prepares the data folder and guards access to the media files in it. openStorage takes the
 * folder's lock, then creates the subfolders, the database with its tables and the scripture
 * store, leaving the handles in the ServiceContext that the other functions read. sweepMedia
 * compares the media folder with the database rows and deletes what no row names. Opening and
 * removing a single file both go through mediaNamePattern first, so a name with a path in it never
 * reaches the file system.
 */
#include "service/local/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

namespace halvix::service {

namespace fs = std::filesystem;

void makePrivateDir(const fs::path& dir) {
    // An existing folder returns here with its permissions untouched; anything else under that
    // name is an error.
    if (fs::is_directory(dir)) return;
    if (fs::exists(dir)) throw std::runtime_error(dir.string() + " is not a folder");
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    // EEXIST is accepted because another process may create the folder between the check above and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + dir.string());
    // The umask can take bits away from the mode given to mkdir, so the owner's rights are set
    // once more.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void openStorage(ServiceContext& ctx) {
    const fs::path dir = ctx.config.dataDir;
    makePrivateDir(dir);
    // One service per data folder: a second one would sweep the first one's
    // uploads as leftovers, and two handles on the database in one process
    // drop each other's locks.
    const fs::path lockPath = dir / ".lock";
    // O_CLOEXEC matters for the lock too: a child program that inherited the descriptor would keep
    // the folder locked after this process ends.
    ctx.dataLockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (ctx.dataLockFd < 0) throw std::runtime_error("cannot open " + lockPath.string());
    // LOCK_NB fails at once instead of waiting for the other holder. The lock lasts as long as
    // dataLockFd stays open, which is until the ServiceContext is destroyed.
    if (::flock(ctx.dataLockFd, LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error("the data folder " + dir.string() + " is in use by another halvix-local-service");
    ctx.mediaDir = dir / "media";
    ctx.recordingsDir = dir / "recordings";
    makePrivateDir(ctx.mediaDir);
    makePrivateDir(ctx.recordingsDir);
    // openMediaFile resolves names against this descriptor, so it keeps reading from the same
    // folder even if the path is later renamed.
    ctx.mediaDirFd = ::open(ctx.mediaDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ctx.mediaDirFd < 0) throw std::runtime_error("cannot open " + ctx.mediaDir.string());
    const fs::path dbPath = dir / "service.sqlite3";
    // Asked before Database opens the path, since opening creates the file. The mode of a database
    // that was already there is left alone.
    const bool newDatabase = !fs::exists(dbPath);
    ctx.db = std::make_unique<Database>(dbPath.string());
    auto& db = *ctx.db;
    // Our own file: password and token hashes are nobody else's business.
    if (newDatabase) fs::permissions(dbPath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    db.exec(R"SQL(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE, name TEXT NOT NULL,
  password_hash TEXT NOT NULL, onboarded INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS organizations(
  id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL, creator_type TEXT,
  channel_url TEXT, theme_color TEXT, can_broadcast INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS memberships(
  user_id INTEGER NOT NULL REFERENCES users(id), org_id INTEGER NOT NULL REFERENCES organizations(id),
  PRIMARY KEY(user_id, org_id));
CREATE TABLE IF NOT EXISTS tokens(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), token_hash TEXT NOT NULL UNIQUE,
  device_name TEXT, created_at TEXT NOT NULL, last_used_at INTEGER);
CREATE TABLE IF NOT EXISTS streams(
  id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, org_id INTEGER NOT NULL REFERENCES organizations(id),
  title TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'offline', description TEXT NOT NULL DEFAULT '',
  is_public INTEGER NOT NULL DEFAULT 1, chat_enabled INTEGER NOT NULL DEFAULT 0,
  stream_key TEXT NOT NULL UNIQUE, background_file TEXT, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS assets(
  id INTEGER PRIMARY KEY, stream_id INTEGER NOT NULL REFERENCES streams(id), title TEXT NOT NULL,
  file TEXT NOT NULL, original_filename TEXT NOT NULL, mime_type TEXT NOT NULL, size_bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS gallery(
  id INTEGER PRIMARY KEY, stream_id INTEGER NOT NULL REFERENCES streams(id), type TEXT NOT NULL,
  file TEXT NOT NULL, caption TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS scripture_cues(
  stream_id INTEGER PRIMARY KEY REFERENCES streams(id), ref TEXT NOT NULL, text TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS verses(
  book INTEGER NOT NULL, chapter INTEGER NOT NULL, verse INTEGER NOT NULL, text TEXT NOT NULL,
  PRIMARY KEY(book, chapter, verse));
)SQL");
    // Token rows of older versions have no last-use time: they count from now.
    bool hasLastUsed = false;
    // Column 1 of table_info is the column's name. The statement ends with the loop, before the
    // table is altered.
    for (auto q = db.prepare("PRAGMA table_info(tokens)"); q.step();)
        if (q.text(1) == "last_used_at") hasLastUsed = true;
    if (!hasLastUsed) db.exec("ALTER TABLE tokens ADD COLUMN last_used_at INTEGER");
    // ADD COLUMN leaves NULL in existing rows. Rows that already have a time keep it, so running
    // this at each start does no harm.
    db.prepare("UPDATE tokens SET last_used_at = ?1 WHERE last_used_at IS NULL").bind(1, ctx.now()).run();
    ctx.scripture = std::make_unique<Scripture>(db, ctx.config.bibleText);
}

void sweepMedia(ServiceContext& ctx, const std::function<void(const std::string&)>& announce) {
    // A snapshot of the names in use: a file whose row is added after this point would look like
    // an orphan, which is why the sweep has to come before uploads are accepted.
    std::set<std::string> referenced;
    {
        auto lock = ctx.db->lock();
        for (const char* sql : {"SELECT file FROM assets", "SELECT file FROM gallery",
                                "SELECT background_file FROM streams WHERE background_file IS NOT NULL"})
            for (auto q = ctx.db->prepare(sql); q.step();) referenced.insert(q.text(0));
    }
    int removed = 0;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(ctx.mediaDir, ec)) {
        const std::string name = e.path().filename().string();
        const bool leftover = name.rfind(".upload-", 0) == 0;
        // A file with a foreign name, such as notes.txt, is neither leftover nor orphan and stays.
        const bool orphan = std::regex_match(name, mediaNamePattern()) && !referenced.count(name);
        if ((leftover || orphan) && e.is_regular_file()) {
            std::error_code rmEc;
            if (fs::remove(e.path(), rmEc)) ++removed;
        }
    }
    if (removed) announce("Removed " + std::to_string(removed) + " unfinished or unreferenced media file(s).");
}

const std::regex& mediaNamePattern() {
    // No slash and no upper case can match. The longest name is 41 characters: 32 digits, a dot
    // and 8 for the extension; the extension may also be missing.
    static const std::regex safe(R"(^[0-9a-f]{32}(\.[a-z0-9]{1,8})?$)");
    return safe;
}

MediaFile::~MediaFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<MediaFile> openMediaFile(const ServiceContext& ctx, const std::string& name) {
    if (!std::regex_match(name, mediaNamePattern()) || ctx.mediaDirFd < 0) return std::nullopt;
    // O_NONBLOCK: a FIFO planted there must not hold the request; it is refused below.
    const int fd = ::openat(ctx.mediaDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // The descriptor gets its owner before the checks, so the early return below closes it. The
    // size is filled in once fstat has confirmed the file.
    MediaFile file(fd, 0);
    struct stat st {};
    // Checked on the open descriptor rather than the path, so the file examined is the file later
    // read. A link count above 1 means the file has another name somewhere.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

void removeMedia(const ServiceContext& ctx, const std::string& file) {
    if (!std::regex_match(file, mediaNamePattern())) return;
    // Errors are dropped: a file already gone is no failure, and one that stays behind is picked
    // up by sweepMedia once no row names it.
    std::error_code ec;
    fs::remove(ctx.mediaDir / file, ec);
}

} // namespace halvix::service
