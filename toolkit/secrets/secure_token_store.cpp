/*
 * Stores sign-in values by key, either as a JSON object in a private file or as items in the
 * system keyring, and picks between the two at run time. The file half loads the whole object for
 * each operation and replaces the file on a change, with owner and mode checks underneath. The
 * keyring half must pass a write, read and delete round trip before openSecureTokenStore() picks
 * it; otherwise the file is used. The deferred store makes that choice on first access, keeps the
 * result under a mutex and forwards later calls to it.
 */
#include "toolkit/secrets/secure_token_store.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <libsecret/secret.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace toolkit::secrets {

namespace {

// ---------- file helpers ----------

// Creates `dir` (and parents) and makes sure the last level is 0700 and ours.
bool ensurePrivateDir(const QString& dir) {
    if (!QDir().mkpath(dir)) return false;
    const QByteArray native = QFile::encodeName(dir);
    struct stat st {};
    // lstat() does not follow links, so a symbolic link in the folder's place is refused even when
    // it points to a directory.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) return false;
    return true;
}

// Reads the whole token file; nothing when it is missing, not a regular file
// of ours, or unreadable. Tightens a file someone loosened.
std::optional<QByteArray> readPrivateFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // The checks use the open descriptor rather than the path, so the file examined is the very
    // one read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::nullopt;
    }
    // Any group or other bit triggers this: 0644 & 0077 is 0044, so the mode becomes 0600.
    if ((st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    QByteArray data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<qsizetype>(n));
        if (data.size() > (1 << 20)) break; // a token file is tiny; refuse junk
    }
    ::close(fd);
    return data;
}

// Replaces `path` with `data` through a 0600 temporary file in the same folder.
bool writePrivateFile(const QString& path, const QByteArray& data) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!ensurePrivateDir(dir)) return false;
    // The same folder keeps the later rename within one file system. The suffix is padded to eight
    // hex digits, so 255 gives ".tmp-000000ff".
    const QString tmp = path + QStringLiteral(".tmp-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QByteArray tmpNative = QFile::encodeName(tmp);
    // O_EXCL fails if the name already exists, so the data never goes into a file somebody else
    // created.
    const int fd = ::open(tmpNative.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0; // whatever the umask said
    qsizetype done = 0;
    while (ok && done < data.size()) {
        // A write may accept only part of the data; `done` marks where the next one resumes. A
        // result of 0 counts as failure, which keeps the loop from spinning.
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += n;
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name
    // pointing at incomplete data.
    ok = ok && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmpNative.constData(), QFile::encodeName(path).constData()) == 0;
    // On failure only the temporary file goes; whatever was at `path` is still there.
    if (!ok) ::unlink(tmpNative.constData());
    return ok;
}

// A missing, unreadable or malformed file and a non-object document all give an empty object, so
// callers cannot tell these cases apart.
QJsonObject readEntries(const QString& path) {
    const auto data = readPrivateFile(path);
    if (!data) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    return doc.isObject() ? doc.object() : QJsonObject{};
}

// ---------- keyring helpers ----------

const SecretSchema* tokenSchema() {
    // Built once on first use and kept for the life of the process, so the returned pointer stays
    // valid.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.halvix.LiveStudio.Token";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name ends the attribute list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Frees the GError on every return path. The pointer has to start as null, as GLib requires of an
// error location passed to a call.
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error) g_error_free(error);
    }
    explicit operator bool() const { return error != nullptr; }
};

} // namespace

// ---------- FileTokenStore ----------

FileTokenStore::FileTokenStore(QString path) : path_(std::move(path)) {}

QString FileTokenStore::defaultPath() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored like an unset one, so the result does not depend on the
    // working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QLatin1Char('/') + QLatin1String(kApplicationId) + QStringLiteral("/token");
}

std::optional<QString> FileTokenStore::read(const QString& key) {
    const QJsonObject entries = readEntries(path_);
    const auto it = entries.constFind(key);
    // An entry whose value is not a JSON string counts as absent.
    if (it == entries.constEnd() || !it->isString()) return std::nullopt;
    return it->toString();
}

bool FileTokenStore::write(const QString& key, const QString& value) {
    // Loads the existing entries first so that the other keys survive the replacement.
    QJsonObject entries = readEntries(path_);
    entries.insert(key, value);
    return writePrivateFile(path_, QJsonDocument(entries).toJson(QJsonDocument::Compact));
}

void FileTokenStore::remove(const QString& key) {
    QJsonObject entries = readEntries(path_);
    if (!entries.contains(key)) {
        // With no entries at all the file holds nothing to keep, so it is deleted even though the
        // key was not found.
        if (entries.isEmpty()) ::unlink(QFile::encodeName(path_).constData());
        return;
    }
    entries.remove(key);
    if (entries.isEmpty()) {
        ::unlink(QFile::encodeName(path_).constData());
    } else {
        writePrivateFile(path_, QJsonDocument(entries).toJson(QJsonDocument::Compact));
    }
}

QString FileTokenStore::describe() const {
    QString shown = path_;
    const QString home = QDir::homePath();
    // The added slash keeps a home of /home/op from matching /home/op2/token. The cut leaves that
    // slash in place, so /home/op/token is shown as ~/token.
    if (!home.isEmpty() && home != QStringLiteral("/") && shown.startsWith(home + QLatin1Char('/')))
        shown = QStringLiteral("~") + shown.mid(home.size());
    return QStringLiteral("No system keyring found: sign-in is kept in a private file readable only by you (%1).")
        .arg(shown);
}

// ---------- KeyringTokenStore ----------

KeyringTokenStore::KeyringTokenStore() = default;
KeyringTokenStore::~KeyringTokenStore() = default;

bool KeyringTokenStore::sessionBusAvailable() {
    if (!qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty()) return true;
    // GLib also looks for the per-user bus socket; asking it to autolaunch a
    // bus through X11 would start a stray daemon, so only a real socket counts.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) return false;
    struct stat st {};
    return ::stat(QFile::encodeName(runtime + QStringLiteral("/bus")).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<QString> KeyringTokenStore::read(const QString& key) {
    ErrorGuard err;
    const QByteArray k = key.toUtf8();
    // The attribute names and values are a variadic list that must end in nullptr. `k` is a named
    // variable so that its bytes outlive the call.
    gchar* secret = secret_password_lookup_sync(tokenSchema(), nullptr, &err.error, "application", kApplicationId,
                                                "key", k.constData(), nullptr);
    // An error and a missing item look the same to the caller.
    if (err || !secret) {
        if (secret) secret_password_free(secret);
        return std::nullopt;
    }
    // The text is copied into the QString before libsecret's buffer is freed.
    QString value = QString::fromUtf8(secret);
    secret_password_free(secret);
    return value;
}

bool KeyringTokenStore::write(const QString& key, const QString& value) {
    ErrorGuard err;
    const QByteArray k = key.toUtf8();
    const QByteArray v = value.toUtf8();
    // Storing under attributes that match an existing item updates that item, so a key does not
    // pile up duplicates.
    const gboolean ok = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, "Halvix Live Studio sign-in",
                                                   v.constData(), nullptr, &err.error, "application", kApplicationId,
                                                   "key", k.constData(), nullptr);
    return ok && !err;
}

void KeyringTokenStore::remove(const QString& key) {
    ErrorGuard err;
    const QByteArray k = key.toUtf8();
    secret_password_clear_sync(tokenSchema(), nullptr, &err.error, "application", kApplicationId, "key",
                               k.constData(), nullptr);
}

QString KeyringTokenStore::describe() const {
    return QStringLiteral("Sign-in is kept in the system keyring.");
}

bool KeyringTokenStore::probe() {
    if (!sessionBusAvailable()) return false;
    const QString key = QStringLiteral("halvix_keyring_probe");
    // A fresh random value means an item left by an earlier probe cannot pass for a successful
    // write.
    const QString value = QString::number(QRandomGenerator::global()->generate64(), 36);
    if (!write(key, value)) return false;
    const auto back = read(key);
    // Runs before the comparison, so the probe item is cleared whether or not the read succeeded.
    remove(key);
    return back && *back == value;
}

// ---------- choice ----------

std::unique_ptr<SecureTokenStore> openSecureTokenStore(const TokenStoreOptions& options) {
    QString mode = options.mode;
    // The environment is consulted only when the option is empty, so an explicit mode wins.
    if (mode.isEmpty()) mode = qEnvironmentVariable("HALVIX_TOKEN_STORE");
    mode = mode.trimmed().toLower();
    const QString filePath = options.filePath.isEmpty() ? FileTokenStore::defaultPath() : options.filePath;

    // Every mode other than "file", unknown words included, tries the keyring first. Trimming and
    // lower-casing above make " File " count as "file".
    if (mode != QStringLiteral("file")) {
        auto keyring = std::make_unique<KeyringTokenStore>();
        if (keyring->probe()) return keyring;
    }
    return std::make_unique<FileTokenStore>(filePath);
}

// ---------- deferred choice ----------

DeferredTokenStore::DeferredTokenStore(TokenStoreOptions options) : options_(std::move(options)) {}
DeferredTokenStore::~DeferredTokenStore() = default;

// The reference stays valid after the lock is released because store_, once set, is not replaced.
SecureTokenStore& DeferredTokenStore::store() {
    {
        std::lock_guard guard(lock_);
        if (store_) return *store_;
    }
    // The probe may wait for an unlock prompt: describe() must not wait with
    // it, so the lock only guards the hand-over. Calls come from one thread
    // at a time, so no second probe runs meanwhile.
    auto chosen = openSecureTokenStore(options_);
    std::lock_guard guard(lock_);
    store_ = std::move(chosen);
    return *store_;
}

// store() has released lock_ by the time the forwarded call starts, so a slow keyring operation
// does not hold up describe().
std::optional<QString> DeferredTokenStore::read(const QString& key) { return store().read(key); }
bool DeferredTokenStore::write(const QString& key, const QString& value) { return store().write(key, value); }
void DeferredTokenStore::remove(const QString& key) { store().remove(key); }

bool DeferredTokenStore::chosen() const {
    std::lock_guard guard(lock_);
    return store_ != nullptr;
}

QString DeferredTokenStore::describe() const {
    std::lock_guard guard(lock_);
    // Asking for the description does not trigger the choice; until it is made the placeholder
    // text is returned.
    return store_ ? store_->describe() : kLookingForKeyring;
}

} // namespace toolkit::secrets
