#include "local_service.h"

#include "listen_page.h"
#include "login_limiter.h"
#include "scripture.h"
#include "security.h"
#include "sqlite_db.h"

#ifdef HALVIX_HAVE_WHIP_INGEST
#include "service/whip_ingest/whip_ingest.h"
#endif

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace halvix::service {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDemoEmail = "demo@halvix.local";
constexpr std::size_t kMaxJsonBody = 64 * 1024;
constexpr std::size_t kMaxTextField = 4096;

// A failure a handler answers with: status and JSON body.
struct HttpError {
    int status;
    Json body;
};

HttpError message(int status, const std::string& text) { return {status, Json{{"message", text}}}; }

HttpError invalid(const std::string& field, const std::string& text) {
    return {422, Json{{"message", text}, {"errors", Json{{field, Json::array({text})}}}}};
}

void sendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

std::string nowIso() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string uuid4() {
    std::string h = randomHex(16);
    h[12] = '4';
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool isLoopbackAddress(const std::string& addr) {
    in_addr v4{};
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

// Extension of an uploaded file name, kept only when it is short and plain.
std::string safeExtension(const std::string& filename) {
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = filename.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return {};
    for (auto& c : ext) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

// The name as the operator gave it, for display only: last path segment,
// no control characters, bounded length.
std::string displayName(const std::string& filename) {
    std::string name = filename;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::string out;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
    if (out.size() > 255) out.resize(255);
    return out;
}

std::string mimeFor(const std::string& ext) {
    static const std::map<std::string, std::string> types = {
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"}, {"wav", "audio/wav"},
        {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"opus", "audio/ogg"}, {"flac", "audio/flac"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"mp4", "video/mp4"}, {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"m4v", "video/mp4"}};
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

bool validUtf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The name part of a Host header ("[::1]:8787" -> "::1", "Example.org." -> "example.org").
std::string hostName(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
    }
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// Every address of this machine's interfaces (for a service bound to all of them).
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        if (*buf) out.push_back(buf);
    }
    freeifaddrs(list);
    return out;
}

std::uint64_t freeBytes(const fs::path& dir) {
    struct statvfs st {};
    if (statvfs(dir.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Creates `dir` (parents as usual) and makes it private, but only when it did
// not exist: a folder the operator hands us keeps its owner's permissions.
void makePrivateDir(const fs::path& dir) {
    if (fs::is_directory(dir)) return;
    if (fs::exists(dir)) throw std::runtime_error(dir.string() + " is not a folder");
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + dir.string());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

const std::regex& mediaNamePattern() {
    static const std::regex safe(R"(^[0-9a-f]{32}(\.[a-z0-9]{1,8})?$)");
    return safe;
}

} // namespace

std::string defaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/halvix-local-service";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/halvix-local-service";
}

LocalServiceConfig configFromEnvironment() {
    LocalServiceConfig c;
    if (const char* p = std::getenv("HALVIX_SERVICE_PORT"); p && *p) c.port = std::atoi(p);
    if (const char* d = std::getenv("HALVIX_SERVICE_DATA_DIR"); d && *d) c.dataDir = d;
    if (const char* pw = std::getenv("HALVIX_DEMO_PASSWORD"); pw && *pw) c.demoPassword = std::string(pw);
    if (const char* w = std::getenv("HALVIX_WHIP_URL"); w && *w) c.whipUrl = w;
    return c;
}

struct LocalService::Impl {
    LocalServiceConfig config;
    std::unique_ptr<Database> db;
    std::unique_ptr<Scripture> scripture;
    httplib::Server server;
    std::atomic<int> port{0};
    std::atomic<bool> serving{false}, stopped{false}, finished{false};
    std::string base; // public base of URLs handed out
    fs::path mediaDir, recordingsDir;
    std::unique_ptr<LoginLimiter> limiter;
    // Verified against for unknown e-mails: the same work as a real account.
    // Made off the start-up path; the first sign-in waits for it if need be.
    std::shared_future<std::string> unknownUserHash;
    std::set<std::string> allowedHosts;
    std::thread scriptureLoader;
#ifdef HALVIX_HAVE_WHIP_INGEST
    std::unique_ptr<halvix::ingest::WhipIngest> ingest;
    std::mutex sessionsMutex;
    std::map<std::string, std::string> sessionStream;  // ingest session id -> stream uuid
    std::map<std::string, std::string> streamSession;  // stream uuid -> its current ingest session
    std::map<std::string, std::string> listenerStream; // WHEP listener id -> stream uuid
#endif

    std::int64_t now() const {
        if (config.clock) return config.clock();
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    struct User {
        std::int64_t id = 0;
        std::string tokenHash;
    };
    struct Stream {
        std::int64_t id = 0;
        std::string uuid, title, status, description, key;
        bool isPublic = true, chatEnabled = false;
        std::optional<std::string> backgroundUrl;
    };

    // ---- storage ----

    void openStorage() {
        const fs::path dir = config.dataDir;
        makePrivateDir(dir);
        mediaDir = dir / "media";
        recordingsDir = dir / "recordings";
        makePrivateDir(mediaDir);
        makePrivateDir(recordingsDir);
        const fs::path dbPath = dir / "service.sqlite3";
        const bool newDatabase = !fs::exists(dbPath);
        db = std::make_unique<Database>(dbPath.string());
        // Our own file: password and token hashes are nobody else's business.
        if (newDatabase) fs::permissions(dbPath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        db->exec(R"SQL(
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
        for (auto q = db->prepare("PRAGMA table_info(tokens)"); q.step();)
            if (q.text(1) == "last_used_at") hasLastUsed = true;
        if (!hasLastUsed) db->exec("ALTER TABLE tokens ADD COLUMN last_used_at INTEGER");
        db->prepare("UPDATE tokens SET last_used_at = ?1 WHERE last_used_at IS NULL").bind(1, now()).run();
        scripture = std::make_unique<Scripture>(*db, config.bibleText);
    }

    // What a crash can leave behind: half-written uploads, and files whose
    // row was never committed (or whose row is gone). Runs before serving.
    void sweepMedia(const std::function<void(const std::string&)>& announce) {
        std::set<std::string> referenced;
        {
            auto lock = db->lock();
            for (const char* sql : {"SELECT file FROM assets", "SELECT file FROM gallery",
                                    "SELECT background_file FROM streams WHERE background_file IS NOT NULL"})
                for (auto q = db->prepare(sql); q.step();) referenced.insert(q.text(0));
        }
        int removed = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mediaDir, ec)) {
            const std::string name = e.path().filename().string();
            const bool leftover = name.rfind(".upload-", 0) == 0;
            const bool orphan = std::regex_match(name, mediaNamePattern()) && !referenced.count(name);
            if ((leftover || orphan) && e.is_regular_file()) {
                std::error_code rmEc;
                if (fs::remove(e.path(), rmEc)) ++removed;
            }
        }
        if (removed) announce("Removed " + std::to_string(removed) + " unfinished or unreferenced media file(s).");
    }

    void computeAllowedHosts() {
        allowedHosts = {"localhost", "127.0.0.1", "::1", "localhost.localdomain"};
        const std::string bound = hostName(config.host);
        if (bound == "0.0.0.0" || bound == "::" || bound.empty()) {
            for (const auto& a : interfaceAddresses()) allowedHosts.insert(a);
            char name[256] = {};
            if (gethostname(name, sizeof name - 1) == 0 && *name) {
                allowedHosts.insert(hostName(name));
                allowedHosts.insert(hostName(std::string(name) + ".local"));
            }
        } else {
            allowedHosts.insert(bound);
        }
        for (const auto& h : config.allowedHosts) allowedHosts.insert(hostName(h));
        // The public base the service hands out must of course reach it.
        static const std::regex authority(R"(^[a-zA-Z][a-zA-Z0-9+.-]*://([^/]+))");
        std::smatch m;
        if (std::regex_search(config.publicBase, m, authority)) allowedHosts.insert(hostName(m[1].str()));
    }

    // A browser tricked into talking to us under a foreign name (DNS
    // rebinding) sends that name; clients without a Host header are not browsers.
    bool hostAllowed(const httplib::Request& req) const {
        if (!req.has_header("Host")) return true;
        return allowedHosts.count(hostName(req.get_header_value("Host"))) > 0;
    }

    void ensureDemoAccount(const std::function<void(const std::string&)>& announce) {
        auto lock = db->lock();
        auto find = db->prepare("SELECT id, password_hash FROM users WHERE email = ?1");
        find.bind(1, kDemoEmail);
        if (find.step()) {
            const auto id = find.integer(0);
            const std::string stored = find.text(1);
            if (config.demoPassword && !verifyPassword(*config.demoPassword, stored)) {
                auto upd = db->prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2");
                upd.bind(1, hashPassword(*config.demoPassword, config.passwordRounds)).bind(2, id).run();
                db->prepare("DELETE FROM tokens WHERE user_id = ?1").bind(1, id).run();
                announce(std::string("Demo church account ") + kDemoEmail + ": password set from the settings.");
            } else {
                announce(std::string("Demo church account ") + kDemoEmail + " exists (password unchanged).");
            }
            return;
        }
        const bool generated = !config.demoPassword;
        const std::string password = generated ? randomPassword(16) : *config.demoPassword;
        db->exec("BEGIN");
        try {
            auto u = db->prepare("INSERT INTO users(email, name, password_hash, onboarded) VALUES(?1, ?2, ?3, 1)");
            u.bind(1, kDemoEmail).bind(2, "Demo Pastor").bind(3, hashPassword(password, config.passwordRounds)).run();
            const auto userId = db->lastInsertId();
            auto o = db->prepare("INSERT INTO organizations(slug, name, creator_type, channel_url, theme_color, "
                                 "can_broadcast) VALUES('grace-fellowship', 'Grace Fellowship', 'church', NULL, "
                                 "'#7C5CFF', 1)");
            o.run();
            const auto orgId = db->lastInsertId();
            db->prepare("INSERT INTO memberships(user_id, org_id) VALUES(?1, ?2)").bind(1, userId).bind(2, orgId).run();
            auto s = db->prepare("INSERT INTO streams(uuid, org_id, title, description, stream_key, updated_at) "
                                 "VALUES(?1, ?2, 'Sunday Service', 'Weekly worship, live.', ?3, ?4)");
            s.bind(1, uuid4()).bind(2, orgId).bind(3, randomHex(16)).bind(4, nowIso()).run();
            db->exec("COMMIT");
        } catch (...) {
            db->exec("ROLLBACK");
            throw;
        }
        if (generated) {
            announce("==============================================================");
            announce(std::string("Demo church account created. Sign in with:"));
            announce(std::string("  e-mail:   ") + kDemoEmail);
            announce("  password: " + password);
            announce("This password is shown only once; it is stored hashed.");
            announce("==============================================================");
        } else {
            announce(std::string("Demo church account created: ") + kDemoEmail + " (password from the settings).");
        }
    }

    // ---- helpers for handlers ----

    std::string mediaUrl(const std::string& file) const { return base + "/media/" + file; }

    std::string whipUrlFor(const Stream& s) const {
        if (!config.whipUrl.empty()) return config.whipUrl;
        return base + "/whip/" + s.key;
    }

    User requireUser(const httplib::Request& req) {
        const std::string header = req.get_header_value("Authorization");
        static const std::regex bearer(R"(^Bearer ([A-Za-z0-9_\-]{16,200})$)");
        std::smatch m;
        if (!std::regex_match(header, m, bearer)) throw message(401, "Unauthenticated.");
        const std::string hash = sha256Hex(m[1].str());
        auto lock = db->lock();
        auto q = db->prepare("SELECT user_id, last_used_at FROM tokens WHERE token_hash = ?1");
        q.bind(1, hash);
        if (!q.step()) throw message(401, "Unauthenticated.");
        const std::int64_t userId = q.integer(0), lastUsed = q.isNull(1) ? 0 : q.integer(1);
        const std::int64_t t = now();
        if (t - lastUsed > config.tokenIdleSeconds) {
            db->prepare("DELETE FROM tokens WHERE token_hash = ?1").bind(1, hash).run();
            throw message(401, "Unauthenticated.");
        }
        // The expiry slides with use; a write a minute is plenty for that.
        if (t - lastUsed >= 60 || t < lastUsed)
            db->prepare("UPDATE tokens SET last_used_at = ?1 WHERE token_hash = ?2").bind(1, t).bind(2, hash).run();
        return {userId, hash};
    }

    std::string issueToken(std::int64_t userId, const std::string& device) {
        const std::string token = "hx_" + randomHex(32);
        auto lock = db->lock();
        db->prepare("INSERT INTO tokens(user_id, token_hash, device_name, created_at, last_used_at) "
                    "VALUES(?1, ?2, ?3, ?4, ?5)")
            .bind(1, userId)
            .bind(2, sha256Hex(token))
            .bind(3, device)
            .bind(4, nowIso())
            .bind(5, now())
            .run();
        return token;
    }

    HttpError tooManyAttempts(std::int64_t retryAfter, httplib::Response& res) const {
        res.set_header("Retry-After", std::to_string(retryAfter));
        const std::int64_t minutes = (retryAfter + 59) / 60;
        return message(429, "Too many sign-in attempts. Try again in " + std::to_string(minutes) +
                                (minutes == 1 ? " minute." : " minutes."));
    }

    static Stream readStream(Statement& q) {
        Stream s;
        s.id = q.integer(0);
        s.uuid = q.text(1);
        s.title = q.text(2);
        s.status = q.text(3);
        s.description = q.text(4);
        s.isPublic = q.integer(5) != 0;
        s.chatEnabled = q.integer(6) != 0;
        s.key = q.text(7);
        s.backgroundUrl = q.optionalText(8);
        return s;
    }
    static constexpr const char* kStreamColumns =
        "s.id, s.uuid, s.title, s.status, s.description, s.is_public, s.chat_enabled, s.stream_key, s.background_file";

    Stream requireStream(const User& user, const std::string& uuid) {
        auto lock = db->lock();
        auto q = db->prepare(std::string("SELECT ") + kStreamColumns +
                             " FROM streams s JOIN memberships m ON m.org_id = s.org_id "
                             "WHERE s.uuid = ?1 AND m.user_id = ?2");
        q.bind(1, uuid).bind(2, user.id);
        if (!q.step()) throw message(404, "Stream not found.");
        return readStream(q);
    }

    Json streamJson(const Stream& s) const {
        return Json{{"uuid", s.uuid},           {"title", s.title},           {"status", s.status},
                    {"description", s.description}, {"is_public", s.isPublic}, {"chat_enabled", s.chatEnabled},
                    {"listen_url", base + "/listen/" + s.uuid}};
    }

    Json orgJson(Statement& q) const { // id, slug, name, creator_type, channel_url, theme_color, can_broadcast
        Json j;
        j["id"] = q.integer(0);
        j["name"] = q.text(2);
        j["slug"] = q.text(1);
        j["creator_type"] = q.isNull(3) ? Json() : Json(q.text(3));
        j["channel_url"] = q.isNull(4) ? Json() : Json(q.text(4));
        j["theme_color"] = q.isNull(5) ? Json() : Json(q.text(5));
        j["artwork_url"] = nullptr;
        j["can_broadcast"] = q.integer(6) != 0;
        return j;
    }

    std::vector<Json> organizationsOf(std::int64_t userId) {
        auto q = db->prepare("SELECT o.id, o.slug, o.name, o.creator_type, o.channel_url, o.theme_color, "
                             "o.can_broadcast FROM organizations o JOIN memberships m ON m.org_id = o.id "
                             "WHERE m.user_id = ?1 ORDER BY o.id");
        q.bind(1, userId);
        std::vector<Json> out;
        while (q.step()) out.push_back(orgJson(q));
        return out;
    }

    Json userJson(std::int64_t userId) {
        auto lock = db->lock();
        auto q = db->prepare("SELECT id, name, email, onboarded FROM users WHERE id = ?1");
        q.bind(1, userId);
        if (!q.step()) throw message(401, "Unauthenticated.");
        Json j;
        j["id"] = q.integer(0);
        j["name"] = q.text(1);
        j["email"] = q.text(2);
        j["onboarded"] = q.integer(3) != 0;
        j["organizations"] = organizationsOf(userId);
        return j;
    }

    Json assetJson(Statement& q) const { // id, title, file, original_filename, mime_type, size_bytes
        Json j;
        j["id"] = q.integer(0);
        j["title"] = q.text(1);
        j["url"] = mediaUrl(q.text(2));
        j["original_filename"] = q.text(3);
        j["mime_type"] = q.text(4);
        j["size_bytes"] = q.integer(5);
        j["duration_seconds"] = nullptr;
        return j;
    }

    Json galleryJson(Statement& q) const { // id, type, file, caption
        Json j;
        j["id"] = q.integer(0);
        j["url"] = mediaUrl(q.text(2));
        j["type"] = q.text(1);
        j["caption"] = q.isNull(3) ? Json() : Json(q.text(3));
        j["poster_url"] = nullptr;
        j["duration_seconds"] = nullptr;
        return j;
    }

    Json galleryList(std::int64_t streamId) {
        auto lock = db->lock();
        auto q = db->prepare("SELECT id, type, file, caption FROM gallery WHERE stream_id = ?1 ORDER BY id DESC");
        q.bind(1, streamId);
        Json list = Json::array();
        while (q.step()) list.push_back(galleryJson(q));
        return list;
    }

    Json cueJson(std::int64_t streamId) {
        auto lock = db->lock();
        auto q = db->prepare("SELECT ref, text, updated_at FROM scripture_cues WHERE stream_id = ?1");
        q.bind(1, streamId);
        if (!q.step()) return nullptr;
        return Json{{"ref", q.text(0)}, {"text", q.text(1)}, {"updated_at", q.text(2)}};
    }

    Stream setStatus(const Stream& s, const std::string& status) {
        auto lock = db->lock();
        db->prepare("UPDATE streams SET status = ?1, updated_at = ?2 WHERE id = ?3")
            .bind(1, status)
            .bind(2, nowIso())
            .bind(3, s.id)
            .run();
        Stream updated = s;
        updated.status = status;
        return updated;
    }

    static Json parseJsonBody(const httplib::Request& req) {
        if (req.body.empty()) return Json::object();
        if (!validUtf8(req.body)) throw message(400, "The request body is not valid UTF-8.");
        Json j = Json::parse(req.body, nullptr, false);
        if (j.is_discarded()) throw message(400, "The request body is not valid JSON.");
        if (!j.is_object()) throw message(400, "The request body must be a JSON object.");
        return j;
    }

    static std::string textField(const Json& body, const std::string& field, bool required, std::size_t maxLen,
                                 const std::string& label) {
        auto it = body.find(field);
        if (it == body.end() || it->is_null()) {
            if (required) throw invalid(field, "The " + label + " field is required.");
            return {};
        }
        if (!it->is_string()) throw invalid(field, "The " + label + " field must be a string.");
        const auto& s = it->get_ref<const std::string&>();
        if (required && s.empty()) throw invalid(field, "The " + label + " field is required.");
        if (s.size() > maxLen)
            throw invalid(field, "The " + label + " field must not be greater than " + std::to_string(maxLen) +
                                     " characters.");
        return s;
    }

    // ---- uploads ----

    // A received file waiting in media/.upload-<name> until storeUpload()
    // moves it into place; removed when the upload is dropped unstored.
    struct Upload {
        std::map<std::string, std::string> fields;
        std::string fileField, originalName, storedName;
        std::uint64_t size = 0;
        fs::path tmp;
        std::shared_ptr<void> cleanup;
    };

    static void discardTemp(const fs::path& tmp) {
        std::error_code ec;
        if (!tmp.empty()) fs::remove(tmp, ec);
    }

    HttpError tooLarge() const {
        return message(413, "The upload is too large (the limit is " +
                                std::to_string(config.maxUploadBytes / (1024 * 1024)) + " MB).");
    }
    HttpError diskFull() const { return message(507, "Not enough free disk space on the service for this upload."); }

    // Moves the file into place and writes its row in one step: the row's
    // transaction commits only once the file is where the row says, so a
    // failure leaves no row without a file; a file without a row (a crash
    // between rename and commit) is swept at the next start.
    Json storeUpload(Upload& up, const std::function<Json()>& record) {
        auto lock = db->lock();
        db->exec("BEGIN IMMEDIATE");
        Json out;
        try {
            out = record();
        } catch (...) {
            db->exec("ROLLBACK");
            throw;
        }
        std::error_code ec;
        fs::rename(up.tmp, mediaDir / up.storedName, ec);
        if (ec) {
            db->exec("ROLLBACK");
            throw message(507, "The upload could not be stored.");
        }
        try {
            db->exec("COMMIT");
        } catch (...) {
            removeMedia(up.storedName);
            try {
                db->exec("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
        return out;
    }

    // Streams a multipart body to disk: the part named one of `fileFields`
    // goes to a new file under media/ (named by the service, never by the
    // client); short text parts are kept in memory.
    Upload receiveUpload(const httplib::Request& req, const httplib::ContentReader& reader,
                         const std::vector<std::string>& fileFields, const std::string& requiredMessageField) {
        if (!req.is_multipart_form_data())
            throw invalid(requiredMessageField, "The " + requiredMessageField + " field is required.");
        // The announced length is checked first; the count below holds for
        // bodies without one (chunked) and for lengths that lie.
        const std::string lengthText = req.get_header_value("Content-Length");
        if (!lengthText.empty()) {
            std::uint64_t length = UINT64_MAX;
            try {
                length = std::stoull(lengthText);
            } catch (...) {
            }
            if (length > config.maxUploadBytes) throw tooLarge();
            if (freeBytes(mediaDir) < length + config.minFreeBytes) throw diskFull();
        } else if (freeBytes(mediaDir) < config.minFreeBytes) {
            throw diskFull();
        }
        Upload up;
        std::ofstream out;
        fs::path& tmp = up.tmp;
        std::string current;
        bool currentIsFile = false, tooLong = false, ioError = false, overLimit = false, noSpace = false;
        std::uint64_t received = 0, sinceSpaceCheck = 0;
        const bool ok = reader(
            [&](const httplib::MultipartFormData& part) {
                if (out.is_open()) out.close();
                current = part.name;
                currentIsFile = false;
                const bool wanted =
                    std::find(fileFields.begin(), fileFields.end(), part.name) != fileFields.end();
                if (wanted && !part.filename.empty() && up.fileField.empty()) {
                    up.fileField = part.name;
                    up.originalName = displayName(part.filename);
                    const std::string ext = safeExtension(up.originalName);
                    up.storedName = randomHex(16) + (ext.empty() ? "" : "." + ext);
                    tmp = mediaDir / (".upload-" + up.storedName);
                    up.cleanup = std::shared_ptr<void>(nullptr, [path = tmp](void*) { discardTemp(path); });
                    out.open(tmp, std::ios::binary | std::ios::trunc);
                    if (!out) ioError = true;
                    currentIsFile = true;
                } else if (!part.filename.empty()) {
                    current.clear(); // an unexpected file: read past it
                }
                return !ioError;
            },
            [&](const char* data, std::size_t len) {
                received += len;
                if (received > config.maxUploadBytes) {
                    overLimit = true;
                    return false;
                }
                if (currentIsFile) {
                    sinceSpaceCheck += len;
                    if (sinceSpaceCheck >= (1u << 20)) {
                        sinceSpaceCheck = 0;
                        if (freeBytes(mediaDir) < config.minFreeBytes) {
                            noSpace = true;
                            return false;
                        }
                    }
                    out.write(data, static_cast<std::streamsize>(len));
                    up.size += len;
                    if (!out) ioError = true;
                    return !ioError;
                }
                if (current.empty()) return true;
                auto& value = up.fields[current];
                if (value.size() + len > kMaxTextField) {
                    tooLong = true;
                    return false;
                }
                value.append(data, len);
                return true;
            });
        if (out.is_open()) out.close();
        // Every refusal below drops the partial file (up.cleanup).
        if (overLimit) throw tooLarge();
        if (noSpace) throw diskFull();
        if (tooLong) throw invalid(current, "The " + current + " field is too long.");
        if (ioError) throw message(507, "The upload could not be stored.");
        if (!ok) throw message(400, "The upload was interrupted or malformed.");
        if (up.fileField.empty()) throw invalid(requiredMessageField, "The " + requiredMessageField + " field is required.");
        if (up.size == 0) throw invalid(up.fileField, "The " + up.fileField + " file is empty.");
        for (const auto& [k, v] : up.fields)
            if (!validUtf8(v)) throw invalid(k, "The " + k + " field is not valid text.");
        return up;
    }

    void removeMedia(const std::string& file) {
        if (!std::regex_match(file, mediaNamePattern())) return;
        std::error_code ec;
        fs::remove(mediaDir / file, ec);
    }

    // ---- routes ----

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using ReaderHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

    static void guard(httplib::Response& res, const std::function<void()>& fn) {
        try {
            fn();
        } catch (const HttpError& e) {
            sendJson(res, e.status, e.body);
        } catch (const ScriptureUnavailable& e) {
            sendJson(res, 503, Json{{"message", e.what()}});
        } catch (const std::exception& e) {
            std::cerr << "halvix-local-service: request failed: " << e.what() << std::endl;
            sendJson(res, 500, Json{{"message", "Server error."}});
        }
    }

    Handler wrap(std::function<void(const httplib::Request&, httplib::Response&)> fn) {
        return [fn](const httplib::Request& req, httplib::Response& res) { guard(res, [&] { fn(req, res); }); };
    }
    ReaderHandler wrapReader(ReaderHandler fn) {
        return [fn](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
            guard(res, [&] { fn(req, res, r); });
            if (res.status >= 400) res.set_header("Connection", "close");
        };
    }

    bool isUploadPath(const std::string& path) const {
        static const std::regex uploads(R"(^/api/v1/streams/[^/]+/(library|gallery|gallery/background)$)");
        return std::regex_match(path, uploads);
    }

    void installRoutes() {
        auto& s = server;
        s.set_payload_max_length(config.maxUploadBytes);
        s.set_read_timeout(30, 0);
        s.set_write_timeout(30, 0);

        // Bodies are read into memory only for uploads (streamed to disk);
        // everything else is small JSON and is refused above a few KB.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!hostAllowed(req)) {
                sendJson(res, 421, Json{{"message", "This service does not answer to that host name."}});
                res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.method == "POST" && isUploadPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
            const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
            const std::string lengthText = req.get_header_value("Content-Length");
            std::uint64_t length = 0;
            if (!lengthText.empty()) {
                try {
                    length = std::stoull(lengthText);
                } catch (...) {
                    length = UINT64_MAX;
                }
            }
            if (chunked || length > kMaxJsonBody) {
                sendJson(res, 413, Json{{"message", "The request is too large."}});
                res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string text = "Request failed.";
            switch (res.status) {
            case 400: text = "Bad request."; break;
            case 404: text = "Not found."; break;
            case 405: text = "Method not allowed."; break;
            case 413: text = "The request is too large."; break;
            case 414: text = "The request address is too long."; break;
            default: break;
            }
            sendJson(res, res.status, Json{{"message", text}});
            return httplib::Server::HandlerResponse::Handled;
        }));
        s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            sendJson(res, 500, Json{{"message", "Server error."}});
        });

        const std::string api = "/api/v1";
        const std::string uuidRe = "([^/]{1,64})";

        s.Post(api + "/auth/login", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Json body = parseJsonBody(req);
            const std::string email = textField(body, "email", true, 255, "email");
            const std::string password = textField(body, "password", true, 1024, "password");
            const std::string device = textField(body, "device_name", false, 255, "device name");
            std::string account = email;
            for (auto& c : account) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto wait = limiter->retryAfter(account, req.remote_addr, now()); wait > 0)
                throw tooManyAttempts(wait, res);
            std::int64_t userId = 0;
            std::string stored;
            {
                auto lock = db->lock();
                auto q = db->prepare("SELECT id, password_hash FROM users WHERE email = ?1");
                q.bind(1, email);
                if (q.step()) {
                    userId = q.integer(0);
                    stored = q.text(1);
                }
            }
            // Unknown e-mails are checked against a hash of the same cost, so
            // the time taken does not tell which accounts exist.
            const bool ok = verifyPassword(password, stored.empty() ? unknownUserHash.get() : stored) && userId != 0;
            if (!ok) {
                limiter->failed(account, req.remote_addr, now());
                throw invalid("email", "These credentials do not match our records.");
            }
            limiter->succeeded(account);
            if (passwordRounds(stored) != config.passwordRounds) { // hashed under an older cost: bring it up to date
                auto lock = db->lock();
                db->prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2")
                    .bind(1, hashPassword(password, config.passwordRounds))
                    .bind(2, userId)
                    .run();
            }
            const std::string token = issueToken(userId, device);
            sendJson(res, 200, Json{{"token", token}, {"user", userJson(userId)}});
        }));

        s.Post(api + "/auth/logout", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const User user = requireUser(req);
            auto lock = db->lock();
            db->prepare("DELETE FROM tokens WHERE token_hash = ?1").bind(1, user.tokenHash).run();
            sendJson(res, 200, Json{{"message", "Logged out."}});
        }));

        // Changing the password signs every device out; the caller gets a new token.
        s.Post(api + "/auth/password", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const User user = requireUser(req);
            const Json body = parseJsonBody(req);
            const std::string current = textField(body, "current_password", true, 1024, "current password");
            const std::string next = textField(body, "password", true, 1024, "password");
            const std::string device = textField(body, "device_name", false, 255, "device name");
            if (next.size() < 8) throw invalid("password", "The password must be at least 8 characters.");
            std::string stored, account;
            {
                auto lock = db->lock();
                auto q = db->prepare("SELECT password_hash, email FROM users WHERE id = ?1");
                q.bind(1, user.id);
                if (!q.step()) throw message(401, "Unauthenticated.");
                stored = q.text(0);
                account = q.text(1);
            }
            for (auto& c : account) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto wait = limiter->retryAfter(account, req.remote_addr, now()); wait > 0)
                throw tooManyAttempts(wait, res);
            if (!verifyPassword(current, stored)) {
                limiter->failed(account, req.remote_addr, now());
                throw invalid("current_password", "The current password is not correct.");
            }
            const std::string hash = hashPassword(next, config.passwordRounds);
            {
                auto lock = db->lock();
                db->exec("BEGIN IMMEDIATE");
                try {
                    db->prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2").bind(1, hash).bind(2, user.id).run();
                    db->prepare("DELETE FROM tokens WHERE user_id = ?1").bind(1, user.id).run();
                    db->exec("COMMIT");
                } catch (...) {
                    db->exec("ROLLBACK");
                    throw;
                }
            }
            sendJson(res, 200, Json{{"message", "Password changed; other devices were signed out."},
                                    {"token", issueToken(user.id, device)}});
        }));

        s.Get(api + "/me", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const User user = requireUser(req);
            sendJson(res, 200, Json{{"user", userJson(user.id)}});
        }));

        s.Get(api + "/creator/home", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const User user = requireUser(req);
            auto lock = db->lock();
            const auto orgs = organizationsOf(user.id);
            Json home;
            home["onboarded"] = true;
            home["can_broadcast"] = !orgs.empty() && orgs.front()["can_broadcast"].get<bool>();
            home["organization"] = orgs.empty() ? Json() : orgs.front();
            Json streams = Json::array();
            if (!orgs.empty()) {
                auto q = db->prepare(std::string("SELECT ") + kStreamColumns +
                                     " FROM streams s WHERE s.org_id = ?1 ORDER BY s.id DESC");
                q.bind(1, orgs.front()["id"].get<std::int64_t>());
                while (q.step()) streams.push_back(streamJson(readStream(q)));
            }
            home["stream"] = streams.empty() ? Json() : streams.front();
            home["streams"] = streams;
            sendJson(res, 200, home);
        }));

        s.Get(api + "/streams/" + uuidRe + "/publish", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            sendJson(res, 200, Json{{"whip_url", whipUrlFor(st)}, {"stream", streamJson(st)}});
        }));

        s.Post(api + "/streams/" + uuidRe + "/go-live", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = setStatus(requireStream(requireUser(req), req.matches[1]), "live");
            sendJson(res, 200, Json{{"stream", streamJson(st)}, {"publish", Json{{"whip_url", whipUrlFor(st)}}}});
        }));

        s.Post(api + "/streams/" + uuidRe + "/pause", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            if (st.status != "live" && st.status != "paused")
                throw message(422, "The stream is not live, so it cannot be paused.");
            sendJson(res, 200, Json{{"stream", streamJson(setStatus(st, "paused"))}});
        }));

        s.Post(api + "/streams/" + uuidRe + "/end", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            sendJson(res, 200, Json{{"stream", streamJson(setStatus(st, "ended"))}});
        }));

        // Library
        s.Get(api + "/streams/" + uuidRe + "/library", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            auto lock = db->lock();
            auto q = db->prepare("SELECT id, title, file, original_filename, mime_type, size_bytes FROM assets "
                                 "WHERE stream_id = ?1 ORDER BY id");
            q.bind(1, st.id);
            Json assets = Json::array();
            while (q.step()) assets.push_back(assetJson(q));
            sendJson(res, 200, Json{{"assets", assets}});
        }));

        s.Post(api + "/streams/" + uuidRe + "/library",
               wrapReader([this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
                   const Stream st = requireStream(requireUser(req), req.matches[1]);
                   Upload up = receiveUpload(req, r, {"audio"}, "audio");
                   std::string title = up.fields.count("title") ? up.fields["title"] : std::string();
                   if (title.size() > 255) throw invalid("title", "The title field must not be greater than 255 characters.");
                   if (title.empty()) {
                       title = up.originalName;
                       if (auto dot = title.rfind('.'); dot != std::string::npos && dot > 0) title.resize(dot);
                       if (title.empty()) title = "Untitled";
                   }
                   const std::string ext = safeExtension(up.storedName);
                   const Json asset = storeUpload(up, [&] {
                       db->prepare("INSERT INTO assets(stream_id, title, file, original_filename, mime_type, "
                                   "size_bytes, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
                           .bind(1, st.id)
                           .bind(2, title)
                           .bind(3, up.storedName)
                           .bind(4, up.originalName)
                           .bind(5, mimeFor(ext))
                           .bind(6, static_cast<std::int64_t>(up.size))
                           .bind(7, nowIso())
                           .run();
                       auto q = db->prepare("SELECT id, title, file, original_filename, mime_type, size_bytes "
                                            "FROM assets WHERE id = ?1");
                       q.bind(1, db->lastInsertId());
                       q.step();
                       return assetJson(q);
                   });
                   sendJson(res, 201, Json{{"asset", asset}});
               }));

        // Gallery
        s.Get(api + "/streams/" + uuidRe + "/gallery", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            sendJson(res, 200, Json{{"images", galleryList(st.id)}});
        }));

        s.Post(api + "/streams/" + uuidRe + "/gallery",
               wrapReader([this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
                   const Stream st = requireStream(requireUser(req), req.matches[1]);
                   Upload up = receiveUpload(req, r, {"image", "video"}, "image");
                   std::optional<std::string> caption;
                   if (auto it = up.fields.find("caption"); it != up.fields.end() && !it->second.empty()) {
                       if (it->second.size() > 500)
                           throw invalid("caption", "The caption field must not be greater than 500 characters.");
                       caption = it->second;
                   }
                   const std::string type = up.fileField == "video" ? "video" : "image";
                   const Json item = storeUpload(up, [&] {
                       db->prepare("INSERT INTO gallery(stream_id, type, file, caption, created_at) "
                                   "VALUES(?1, ?2, ?3, ?4, ?5)")
                           .bind(1, st.id)
                           .bind(2, type)
                           .bind(3, up.storedName)
                           .bind(4, caption)
                           .bind(5, nowIso())
                           .run();
                       auto q = db->prepare("SELECT id, type, file, caption FROM gallery WHERE id = ?1");
                       q.bind(1, db->lastInsertId());
                       q.step();
                       return galleryJson(q);
                   });
                   sendJson(res, 201, Json{{"image", item}});
               }));

        s.Post(api + "/streams/" + uuidRe + "/gallery/background",
               wrapReader([this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
                   const Stream st = requireStream(requireUser(req), req.matches[1]);
                   Upload up = receiveUpload(req, r, {"image"}, "image");
                   storeUpload(up, [&] {
                       db->prepare("UPDATE streams SET background_file = ?1, updated_at = ?2 WHERE id = ?3")
                           .bind(1, up.storedName)
                           .bind(2, nowIso())
                           .bind(3, st.id)
                           .run();
                       return Json();
                   });
                   if (st.backgroundUrl) removeMedia(*st.backgroundUrl);
                   sendJson(res, 200, Json{{"background_url", mediaUrl(up.storedName)}});
               }));

        s.Delete(api + "/streams/" + uuidRe + R"(/gallery/(\d{1,18}))",
                 wrap([this](const httplib::Request& req, httplib::Response& res) {
                     const Stream st = requireStream(requireUser(req), req.matches[1]);
                     const std::int64_t id = std::stoll(req.matches[2].str());
                     auto lock = db->lock();
                     auto q = db->prepare("SELECT file FROM gallery WHERE id = ?1 AND stream_id = ?2");
                     q.bind(1, id).bind(2, st.id);
                     if (!q.step()) throw message(404, "Gallery item not found.");
                     const std::string file = q.text(0);
                     db->prepare("DELETE FROM gallery WHERE id = ?1 AND stream_id = ?2").bind(1, id).bind(2, st.id).run();
                     removeMedia(file);
                     sendJson(res, 200, Json{{"message", "Deleted."}});
                 }));

        // Scripture
        s.Get(api + "/streams/" + uuidRe + "/scripture/suggest",
              wrap([this](const httplib::Request& req, httplib::Response& res) {
                  const Stream st = requireStream(requireUser(req), req.matches[1]);
                  (void)st;
                  const std::string q = req.get_param_value("q");
                  if (q.size() > 200) throw invalid("q", "The q field must not be greater than 200 characters.");
                  if (!validUtf8(q)) throw invalid("q", "The q field is not valid text.");
                  Json list = Json::array();
                  for (const auto& sg : scripture->suggest(q)) list.push_back(Json{{"ref", sg.ref}, {"preview", sg.preview}});
                  sendJson(res, 200, Json{{"suggestions", list}});
              }));

        s.Get(api + "/streams/" + uuidRe + "/scripture", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            sendJson(res, 200, Json{{"scripture", cueJson(st.id)}});
        }));

        s.Post(api + "/streams/" + uuidRe + "/scripture", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            const Json body = parseJsonBody(req);
            const std::string ref = textField(body, "ref", true, 120, "ref");
            const auto passage = scripture->lookup(ref);
            if (!passage) throw invalid("ref", "That passage was not found in the King James Bible.");
            const std::string at = nowIso();
            auto lock = db->lock();
            db->prepare("INSERT INTO scripture_cues(stream_id, ref, text, updated_at) VALUES(?1, ?2, ?3, ?4) "
                        "ON CONFLICT(stream_id) DO UPDATE SET ref = excluded.ref, text = excluded.text, "
                        "updated_at = excluded.updated_at")
                .bind(1, st.id)
                .bind(2, passage->ref)
                .bind(3, passage->text)
                .bind(4, at)
                .run();
            sendJson(res, 200, Json{{"scripture", Json{{"ref", passage->ref}, {"text", passage->text}, {"updated_at", at}}}});
        }));

        s.Delete(api + "/streams/" + uuidRe + "/scripture", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const Stream st = requireStream(requireUser(req), req.matches[1]);
            auto lock = db->lock();
            db->prepare("DELETE FROM scripture_cues WHERE stream_id = ?1").bind(1, st.id).run();
            sendJson(res, 200, Json{{"message", "Cleared."}});
        }));

        // Public state for the listen page (no sign-in; only what the page shows).
        s.Get(api + "/public/streams/" + uuidRe, wrap([this](const httplib::Request& req, httplib::Response& res) {
            Stream st;
            {
                auto lock = db->lock();
                auto q = db->prepare(std::string("SELECT ") + kStreamColumns +
                                     " FROM streams s WHERE s.uuid = ?1 AND s.is_public = 1");
                q.bind(1, req.matches[1].str());
                if (!q.step()) throw message(404, "Stream not found.");
                st = readStream(q);
            }
            Json out;
            out["stream"] = Json{{"uuid", st.uuid}, {"title", st.title}, {"status", st.status}};
            out["scripture"] = cueJson(st.id);
            out["images"] = galleryList(st.id);
            out["background_url"] = st.backgroundUrl ? Json(mediaUrl(*st.backgroundUrl)) : Json();
            sendJson(res, 200, out);
        }));

        s.Get(api + "/dev/ingest-sessions", wrap([this](const httplib::Request& req, httplib::Response& res) {
            if (!isLoopbackAddress(req.remote_addr)) throw message(404, "Not found.");
            sendJson(res, 200, ingestSessions());
        }));

        // Files and pages
        s.Get(R"(/media/([0-9a-f]{32}(\.[a-z0-9]{1,8})?))", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            const fs::path path = mediaDir / name;
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            if (ec) throw message(404, "Not found.");
            auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
            if (!*file) throw message(404, "Not found.");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content_provider(
                static_cast<std::size_t>(size), mimeFor(safeExtension(name)),
                [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    char buf[65536];
                    file->seekg(static_cast<std::streamoff>(offset));
                    const auto n = std::min(length, sizeof buf);
                    file->read(buf, static_cast<std::streamsize>(n));
                    const auto got = file->gcount();
                    if (got <= 0) return false;
                    return sink.write(buf, static_cast<std::size_t>(got));
                });
        }));

        s.Get("/listen/" + uuidRe, [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'; "
                                                      "style-src 'unsafe-inline'; img-src 'self' data:; media-src 'self'");
            res.set_content(listenPageHtml(), "text/html; charset=utf-8");
        });

        s.Get("/c/([a-z0-9-]{1,64})", wrap([this](const httplib::Request& req, httplib::Response& res) {
            auto lock = db->lock();
            auto q = db->prepare("SELECT s.uuid FROM streams s JOIN organizations o ON o.id = s.org_id "
                                 "WHERE o.slug = ?1 AND s.is_public = 1 ORDER BY s.id DESC LIMIT 1");
            q.bind(1, req.matches[1].str());
            if (!q.step()) throw message(404, "Channel not found.");
            res.set_redirect("/listen/" + q.text(0));
        }));

        s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            sendJson(res, 200, Json{{"service", "halvix-local-service"}, {"api", base + "/api/v1"}});
        });

        installWhip();
        installWhep();
    }

    Json ingestSessions() {
        Json list = Json::array();
#ifdef HALVIX_HAVE_WHIP_INGEST
        for (const auto& id : ingest->listSessions()) {
            auto st = ingest->stats(id);
            if (!st) continue;
            Json j;
            j["session_id"] = st->sessionId;
            {
                std::lock_guard l(sessionsMutex);
                auto it = sessionStream.find(id);
                j["stream"] = it == sessionStream.end() ? Json() : Json(it->second);
            }
            j["active"] = st->active;
            j["ice_state"] = st->iceState;
            j["packets"] = st->packets;
            j["bytes"] = st->bytes;
            j["bitrate_bps"] = st->bitrateBps;
            j["duration_seconds"] = st->durationSec;
            j["channels"] = st->channels;
            j["rms_per_channel"] = st->rmsPerChannel;
            j["total_rms_per_channel"] = st->totalRmsPerChannel;
            j["dominant_frequency_hz"] = st->dominantFrequencyHz;
            j["recording_path"] = st->recordingPath;
            j["recording_paths"] = st->recordingPaths;
            j["end_reason"] = st->active ? Json() : Json(st->endReason);
            j["listeners"] = st->listeners;
            j["seconds_since_last_packet"] = st->secondsSinceLastPacket;
            list.push_back(j);
        }
        return Json{{"available", true},
                    {"active_sessions", ingest->activeSessionCount()},
                    {"listeners", ingest->listenerCount()},
                    {"sessions", list}};
#else
        return Json{{"available", false}, {"sessions", list}};
#endif
    }

    std::optional<Stream> streamByKey(const std::string& key) {
        auto lock = db->lock();
        auto q = db->prepare(std::string("SELECT ") + kStreamColumns + " FROM streams s WHERE s.stream_key = ?1");
        q.bind(1, key);
        if (!q.step()) return std::nullopt;
        return readStream(q);
    }

#ifdef HALVIX_HAVE_WHIP_INGEST
    // Drops map entries of sessions the ingest no longer remembers (sessionsMutex held).
    void forgetEndedSessions() {
        for (auto it = sessionStream.begin(); it != sessionStream.end();) {
            if (!ingest->stats(it->first)) it = sessionStream.erase(it);
            else ++it;
        }
        for (auto it = listenerStream.begin(); it != listenerStream.end();) {
            auto cur = streamSession.find(it->second);
            const bool live = cur != streamSession.end() && ingest->stats(cur->second) &&
                              ingest->stats(cur->second)->active;
            if (!live) it = listenerStream.erase(it);
            else ++it;
        }
    }
#endif

    // WHEP: anyone who may see the listen page may listen to what its stream's
    // publisher sends right now.
    void installWhep() {
        const std::string uuidRe = "([^/]{1,64})";
        server.Post("/whep/" + uuidRe, wrap([this](const httplib::Request& req, httplib::Response& res) {
            const std::string uuid = req.matches[1];
            {
                auto lock = db->lock();
                auto q = db->prepare("SELECT id FROM streams WHERE uuid = ?1 AND is_public = 1");
                q.bind(1, uuid);
                if (!q.step()) throw message(404, "Stream not found.");
            }
#ifdef HALVIX_HAVE_WHIP_INGEST
            std::string session;
            {
                std::lock_guard l(sessionsMutex);
                auto it = streamSession.find(uuid);
                if (it != streamSession.end()) session = it->second;
            }
            const auto result = ingest->handleListenerOffer(session, req.body);
            if (result.status != 201) throw message(result.status, result.error);
            {
                std::lock_guard l(sessionsMutex);
                forgetEndedSessions();
                listenerStream[result.sessionId] = uuid;
            }
            res.status = 201;
            res.set_header("Location", "/whep/" + uuid + "/" + result.sessionId);
            res.set_header("Cache-Control", "no-store");
            res.set_content(result.answerSdp, "application/sdp");
#else
            throw message(503, "WHIP ingest not built");
#endif
        }));
        server.Delete("/whep/" + uuidRe + R"(/([A-Za-z0-9_\-]{1,128}))",
                      wrap([this](const httplib::Request& req, httplib::Response& res) {
#ifdef HALVIX_HAVE_WHIP_INGEST
                          const std::string uuid = req.matches[1], id = req.matches[2];
                          {
                              std::lock_guard l(sessionsMutex);
                              auto it = listenerStream.find(id);
                              if (it == listenerStream.end() || it->second != uuid) throw message(404, "Unknown listener.");
                              listenerStream.erase(it);
                          }
                          if (!ingest->closeListener(id)) throw message(404, "Unknown listener.");
                          sendJson(res, 200, Json{{"message", "Stopped."}});
#else
                          (void)req;
                          (void)res;
                          throw message(503, "WHIP ingest not built");
#endif
                      }));
    }

    void installWhip() {
        server.Post(R"(/whip/([0-9a-f]{32}))", wrap([this](const httplib::Request& req, httplib::Response& res) {
            const auto st = streamByKey(req.matches[1]);
            if (!st) throw message(404, "Unknown stream key.");
#ifdef HALVIX_HAVE_WHIP_INGEST
            const auto result = ingest->handleOffer(req.body);
            if (result.status != 201 || result.sessionId.empty()) {
                if (result.status == 201) { // a test asked for a broken answer: pass it on as it is
                    res.status = 201;
                    res.set_header("Location", "/whip/" + req.matches[1].str() + "/invalid");
                    res.set_content(result.answerSdp, "application/sdp");
                    return;
                }
                throw message(result.status >= 400 ? result.status : 500,
                              result.error.empty() ? "The offer could not be answered." : result.error);
            }
            // One publisher per stream: a new session replaces the one before
            // (a console that restarted, or a second one by mistake).
            std::string previous;
            {
                std::lock_guard l(sessionsMutex);
                sessionStream[result.sessionId] = st->uuid;
                auto& current = streamSession[st->uuid];
                previous = current;
                current = result.sessionId;
                forgetEndedSessions();
            }
            if (!previous.empty() && previous != result.sessionId) ingest->endSessionSoon(previous, "replaced");
            res.status = 201;
            res.set_header("Location", "/whip/" + req.matches[1].str() + "/" + result.sessionId);
            res.set_content(result.answerSdp, "application/sdp");
#else
            (void)st;
            throw message(503, "WHIP ingest not built");
#endif
        }));
        server.Delete(R"(/whip/([0-9a-f]{32})/([A-Za-z0-9_\-]{1,128}))",
                      wrap([this](const httplib::Request& req, httplib::Response& res) {
                          const auto st = streamByKey(req.matches[1]);
                          if (!st) throw message(404, "Unknown stream key.");
#ifdef HALVIX_HAVE_WHIP_INGEST
                          const std::string session = req.matches[2];
                          {
                              std::lock_guard l(sessionsMutex);
                              auto it = sessionStream.find(session);
                              if (it == sessionStream.end() || it->second != st->uuid)
                                  throw message(404, "Unknown session.");
                          }
                          if (!ingest->handleDelete(session)) throw message(404, "Unknown session.");
                          sendJson(res, 200, Json{{"message", "Session ended."}});
#else
                          throw message(503, "WHIP ingest not built");
#endif
                      }));
    }
};

LocalService::LocalService(LocalServiceConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    if (impl_->config.dataDir.empty()) impl_->config.dataDir = defaultDataDir();
}

LocalService::~LocalService() {
    stop();
    if (impl_->scriptureLoader.joinable()) impl_->scriptureLoader.join();
}

int LocalService::bind(const std::function<void(const std::string&)>& announce) {
    auto& d = *impl_;
    d.openStorage();
    d.sweepMedia(announce);
    d.limiter = std::make_unique<LoginLimiter>(LoginLimiter::Limits{
        d.config.loginFailuresPerAccount, d.config.loginFailuresPerAddress, d.config.loginWindowSeconds});
    d.unknownUserHash = std::async(std::launch::async, [rounds = d.config.passwordRounds] {
                            return hashPassword(randomPassword(16), rounds);
                        }).share();
    d.ensureDemoAccount(announce);
    d.computeAllowedHosts();
    if (d.config.loadScriptureInBackground) {
        // The first verse lookup should not wait for the text, and nothing
        // else should wait for the lookup: load it now, off the request path.
        d.scriptureLoader = std::thread([&d] {
            try {
                d.scripture->ensureLoaded();
            } catch (const std::exception& e) {
                std::cerr << "halvix-local-service: scripture not loaded: " << e.what() << std::endl;
            }
        });
    }
#ifdef HALVIX_HAVE_WHIP_INGEST
    halvix::ingest::WhipIngest::Settings settings;
    settings.recordingsDirectory = d.recordingsDir.string();
    settings.iceTimeoutMs = d.config.ingestIceTimeoutMs;
    settings.mediaTimeoutMs = d.config.ingestMediaTimeoutMs;
    settings.recordingMaxSeconds = d.config.recordingMaxSeconds;
    settings.recordingMaxBytes = d.config.recordingMaxBytes;
    settings.maxListeners = d.config.maxListeners;
    d.ingest = std::make_unique<halvix::ingest::WhipIngest>(settings);
#endif
    d.installRoutes();
    int port = d.config.port;
    if (port == 0) {
        port = d.server.bind_to_any_port(d.config.host);
        if (port <= 0) throw std::runtime_error("cannot bind " + d.config.host);
    } else if (!d.server.bind_to_port(d.config.host, port)) {
        throw std::runtime_error("cannot bind " + d.config.host + ":" + std::to_string(port) +
                                 " (is another service running there?)");
    }
    d.port = port;
    std::string host = d.config.host;
    if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    d.base = d.config.publicBase.empty() ? "http://" + host + ":" + std::to_string(port) : d.config.publicBase;
    while (!d.base.empty() && d.base.back() == '/') d.base.pop_back();
    announce("listening on http://" + host + ":" + std::to_string(port));
    return port;
}

void LocalService::serve() {
    impl_->serving = true;
    if (impl_->stopped) return;
    impl_->server.listen_after_bind();
    impl_->finished = true;
}

void LocalService::stop() {
    if (!impl_) return;
    if (impl_->stopped.exchange(true)) return;
    if (!impl_->serving) return;
    // serve() may not have reached its accept loop yet; stopping before
    // that would be lost.
    for (int i = 0; i < 2000 && !impl_->server.is_running() && !impl_->finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
}

int LocalService::port() const { return impl_->port; }

std::string LocalService::baseUrl() const { return impl_->base; }

std::string LocalService::apiBase() const { return impl_->base + "/api/v1"; }

} // namespace halvix::service
