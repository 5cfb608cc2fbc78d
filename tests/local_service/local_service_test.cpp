// The local service on its own: hostile input, secrets at rest, the demo
// account, scripture references, media files and the WHIP mount.
#include "local_service.h"
#include "scripture.h"
#include "security.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using halvix::service::LocalService;
using halvix::service::LocalServiceConfig;

namespace {

std::string makeTempDir() {
    std::string templ = (fs::temp_directory_path() / "halvix-svc-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    return templ;
}

// A service running in this process on a free port with its own data dir.
class RunningService {
public:
    explicit RunningService(std::optional<std::string> password = std::string("correct horse"),
                            std::string dataDir = {}, std::string whipUrl = {})
        : dir_(dataDir.empty() ? makeTempDir() : dataDir), ownsDir_(dataDir.empty()) {
        LocalServiceConfig c;
        c.host = "127.0.0.1";
        c.port = 0;
        c.dataDir = dir_;
        c.demoPassword = password;
        c.whipUrl = whipUrl;
        c.maxUploadBytes = 8 * 1024 * 1024;
        service_ = std::make_unique<LocalService>(c);
        port_ = service_->bind([this](const std::string& line) { announced += line + "\n"; });
        thread_ = std::thread([this] { service_->serve(); });
    }
    ~RunningService() {
        service_->stop();
        thread_.join();
        service_.reset();
        if (ownsDir_) fs::remove_all(dir_);
    }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string base() const { return service_->baseUrl(); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string announced;

private:
    std::string dir_;
    bool ownsDir_;
    std::unique_ptr<LocalService> service_;
    int port_ = 0;
    std::thread thread_;
};

Json bodyOf(const httplib::Result& r) {
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
}

std::string login(httplib::Client& c, const std::string& password = "correct horse") {
    auto r = c.Post("/api/v1/auth/login",
                    Json{{"email", "demo@halvix.local"}, {"password", password}, {"device_name", "test"}}.dump(),
                    "application/json");
    if (!r || r->status != 200) return {};
    return bodyOf(r)["token"].get<std::string>();
}

// Sends raw bytes and returns the raw answer.
std::string rawExchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.find("\r\n\r\n") != std::string::npos) {
            const auto cl = out.find("Content-Length: ");
            if (cl != std::string::npos) {
                const std::size_t len = std::stoul(out.substr(cl + 16));
                if (out.size() >= out.find("\r\n\r\n") + 4 + len) break;
            }
        }
    }
    ::close(fd);
    return out;
}

class LocalServiceTest : public testing::Test {
public:
    RunningService svc;
    httplib::Client http = svc.client();
    std::string token = login(http);
    httplib::Headers auth{{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    std::string uuid = [this] {
        auto r = http.Get("/api/v1/creator/home", auth);
        return bodyOf(r)["stream"]["uuid"].get<std::string>();
    }();

    httplib::Result upload(const std::string& field, const std::string& filename, const std::string& content,
                           const std::string& path, httplib::MultipartFormDataItems extra = {}) {
        extra.push_back({field, content, filename, "application/octet-stream"});
        return http.Post(path.c_str(), auth, extra);
    }
};

// ---- hostile input ----

struct HostileCase {
    const char* name;
    std::function<httplib::Result(LocalServiceTest&)> send;
    int status;
    const char* message;     // expected "message" (nullptr: any non-empty text)
    const char* errorField;  // expected first key of "errors" (nullptr: none required)
};

class HostileInput : public LocalServiceTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInput, IsRefusedWithAClearJsonErrorAndLosesNothing) {
    const auto& c = GetParam();
    // Something to lose: a library asset and a shown verse.
    ASSERT_EQ(upload("audio", "keep.mp3", "audio bytes", "/api/v1/streams/" + uuid + "/library")->status, 201);

    auto r = c.send(*this);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->get_header_value("Content-Type").find("application/json"), std::string::npos);
    const Json body = bodyOf(r);
    ASSERT_TRUE(body.is_object()) << r->body;
    ASSERT_TRUE(body["message"].is_string()) << r->body;
    if (c.message) EXPECT_EQ(body["message"], c.message);
    else EXPECT_FALSE(body["message"].get<std::string>().empty());
    if (c.errorField) {
        ASSERT_TRUE(body["errors"].is_object()) << r->body;
        EXPECT_EQ(body["errors"].begin().key(), c.errorField);
        EXPECT_TRUE(body["errors"].begin().value().is_array());
    }

    // Nothing lost: the account still signs in, the asset is still there.
    httplib::Client fresh = svc.client();
    const std::string again = login(fresh);
    ASSERT_FALSE(again.empty());
    auto lib = fresh.Get(("/api/v1/streams/" + uuid + "/library").c_str(),
                         httplib::Headers{{"Authorization", "Bearer " + again}});
    ASSERT_TRUE(lib);
    EXPECT_EQ(bodyOf(lib)["assets"].size(), 1u);
    // No file escaped the media folder.
    for (const auto& e : fs::recursive_directory_iterator(svc.dir())) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("evil"), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(fs::path(svc.dir()).parent_path() / "evil.sh"));
}

httplib::Result post(LocalServiceTest& t, const std::string& path, const std::string& body,
                     const char* type = "application/json", bool withAuth = false) {
    return withAuth ? t.http.Post(path.c_str(), t.auth, body, type) : t.http.Post(path.c_str(), body, type);
}

const HostileCase kHostile[] = {
    {"MalformedJson", [](auto& t) { return post(t, "/api/v1/auth/login", "{\"email\": \"demo@"); }, 400,
     "The request body is not valid JSON.", nullptr},
    {"JsonArray", [](auto& t) { return post(t, "/api/v1/auth/login", "[1,2]"); }, 400, nullptr, nullptr},
    {"InvalidUtf8", [](auto& t) { return post(t, "/api/v1/auth/login", "{\"email\":\"\xff\xfe\"}"); }, 400, nullptr, nullptr},
    {"EmailNotText", [](auto& t) { return post(t, "/api/v1/auth/login", R"({"email":5,"password":"x"})"); }, 422,
     "The email field must be a string.", "email"},
    {"PasswordMissing", [](auto& t) { return post(t, "/api/v1/auth/login", R"({"email":"demo@halvix.local"})"); }, 422,
     "The password field is required.", "password"},
    {"SqlInEmail",
     [](auto& t) {
         return post(t, "/api/v1/auth/login", R"({"email":"demo@halvix.local' OR '1'='1","password":"' OR '1'='1"})");
     },
     422, "These credentials do not match our records.", "email"},
    {"SqlInPassword",
     [](auto& t) { return post(t, "/api/v1/auth/login", R"({"email":"demo@halvix.local","password":"x' OR 1=1 --"})"); },
     422, "These credentials do not match our records.", "email"},
    {"NoToken", [](auto& t) { return t.http.Get("/api/v1/me"); }, 401, "Unauthenticated.", nullptr},
    {"EmptyBearer", [](auto& t) { return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer "}}); }, 401,
     "Unauthenticated.", nullptr},
    {"ForgedToken",
     [](auto& t) {
         return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer hx_" + std::string(64, '0')}});
     },
     401, "Unauthenticated.", nullptr},
    {"SqlToken",
     [](auto& t) { return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer ' OR '1'='1"}}); }, 401,
     "Unauthenticated.", nullptr},
    {"BasicAuth",
     [](auto& t) { return t.http.Get("/api/v1/creator/home", httplib::Headers{{"Authorization", "Basic ZGVtbzpwdw=="}}); },
     401, "Unauthenticated.", nullptr},
    {"TokenHashAsToken",
     [](auto& t) {
         // What is stored is not a key: presenting the stored hash must fail.
         return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer " + halvix::service::sha256Hex(t.token)}});
     },
     401, "Unauthenticated.", nullptr},
    {"SqlInStreamUuid",
     [](auto& t) { return t.http.Get("/api/v1/streams/x'%20OR%20'1'%3D'1/publish", t.auth); }, 404, "Stream not found.", nullptr},
    {"TraversalInMediaPath", [](auto& t) { return t.http.Get("/media/..%2Fservice.sqlite3"); }, 404, nullptr, nullptr},
    {"TraversalInMediaName", [](auto& t) { return t.http.Get("/media/../../etc/passwd"); }, 404, nullptr, nullptr},
    {"UploadWithoutFile",
     [](auto& t) {
         return t.http.Post(("/api/v1/streams/" + t.uuid + "/library").c_str(), t.auth,
                            httplib::MultipartFormDataItems{{"title", "x", "", ""}});
     },
     422, "The audio field is required.", "audio"},
    {"UploadNotMultipart", [](auto& t) { return post(t, "/api/v1/streams/" + t.uuid + "/gallery", "{}", "application/json", true); },
     422, "The image field is required.", "image"},
    {"UploadEmptyFile", [](auto& t) { return t.upload("image", "x.jpg", "", "/api/v1/streams/" + t.uuid + "/gallery"); }, 422,
     nullptr, "image"},
    {"UploadTitleTooLong",
     [](auto& t) {
         return t.upload("audio", "a.mp3", "abc", "/api/v1/streams/" + t.uuid + "/library",
                         {{"title", std::string(300, 't'), "", ""}});
     },
     422, nullptr, "title"},
    {"UploadToAnotherStream",
     [](auto& t) { return t.upload("audio", "a.mp3", "abc", "/api/v1/streams/00000000-0000-4000-8000-000000000000/library"); },
     404, "Stream not found.", nullptr},
    {"SqlInScriptureRef",
     [](auto& t) {
         return post(t, "/api/v1/streams/" + t.uuid + "/scripture", R"({"ref":"John 3:16'; DROP TABLE verses; --"})",
                     "application/json", true);
     },
     422, nullptr, "ref"},
    {"ScriptureRefNotText",
     [](auto& t) { return post(t, "/api/v1/streams/" + t.uuid + "/scripture", R"({"ref":["John"]})", "application/json", true); },
     422, "The ref field must be a string.", "ref"},
    {"SuggestQueryTooLong",
     [](auto& t) {
         return t.http.Get(("/api/v1/streams/" + t.uuid + "/scripture/suggest?q=" + std::string(500, 'a')).c_str(), t.auth);
     },
     422, nullptr, "q"},
    {"DeleteUnknownGalleryItem",
     [](auto& t) { return t.http.Delete(("/api/v1/streams/" + t.uuid + "/gallery/999999").c_str(), t.auth); }, 404,
     "Gallery item not found.", nullptr},
    {"DeleteGalleryItemSql",
     [](auto& t) { return t.http.Delete(("/api/v1/streams/" + t.uuid + "/gallery/1%20OR%201%3D1").c_str(), t.auth); }, 404,
     nullptr, nullptr},
    {"UnknownRoute", [](auto& t) { return t.http.Get("/api/v1/nothing-here"); }, 404, "Not found.", nullptr},
    {"WhipUnknownKey", [](auto& t) { return post(t, "/whip/" + std::string(32, 'a'), "v=0\r\n", "application/sdp"); }, 404,
     "Unknown stream key.", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalServiceTest, StreamsOfAnotherOrganisationAreInvisible) {
    // Another church with its own stream, written straight into storage.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((svc.dir() + "/service.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql =
        "INSERT INTO organizations(slug, name, creator_type, can_broadcast) VALUES('other', 'Other', 'church', 1);"
        "INSERT INTO streams(uuid, org_id, title, stream_key, updated_at) VALUES('other-stream', "
        "(SELECT id FROM organizations WHERE slug = 'other'), 'Theirs', '" + std::string(32, 'c') + "', 'now');";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);

    for (const std::string path : {"/publish", "/library", "/gallery", "/scripture"}) {
        auto r = http.Get(("/api/v1/streams/other-stream" + path).c_str(), auth);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
    }
    EXPECT_EQ(http.Post("/api/v1/streams/other-stream/go-live", auth, "", "application/json")->status, 404);
    EXPECT_EQ(upload("audio", "a.mp3", "abc", "/api/v1/streams/other-stream/library")->status, 404);
    const Json home = bodyOf(http.Get("/api/v1/creator/home", auth));
    for (const auto& st : home["streams"]) EXPECT_NE(st["uuid"], "other-stream");
}

TEST_F(LocalServiceTest, RawProtocolAbuseGetsJsonErrors) {
    // A body announced far beyond the limit is refused before it is read.
    const std::string bigClaim = rawExchange(svc.port(),
                                             "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 999999999999\r\n\r\n{");
    EXPECT_NE(bigClaim.find(" 413 "), std::string::npos) << bigClaim;
    EXPECT_NE(bigClaim.find("{\"message\":"), std::string::npos) << bigClaim;
    // Chunked bodies are not taken on JSON routes (no unbounded reads).
    const std::string chunked = rawExchange(svc.port(),
                                            "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_NE(chunked.find(" 413 "), std::string::npos) << chunked;
    // An upload announced beyond the limit is refused before any byte is stored.
    const std::string bigUpload = rawExchange(
        svc.port(), "POST /api/v1/streams/" + uuid + "/library HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 9000000000\r\n\r\n--b\r\n");
    EXPECT_NE(bigUpload.find(" 413 "), std::string::npos) << bigUpload;
    EXPECT_NE(bigUpload.find("too large"), std::string::npos) << bigUpload;
    // Garbage request line.
    const std::string garbage = rawExchange(svc.port(), "\x01\x02 nonsense\r\n\r\n");
    EXPECT_NE(garbage.find(" 400 "), std::string::npos) << garbage;
    // And the service still answers.
    EXPECT_FALSE(login(http).empty());
}

// ---- secrets at rest and the demo account ----

TEST(LocalServiceSecrets, PasswordsAndTokensAreStoredHashed) {
    const std::string dir = makeTempDir();
    std::string token;
    {
        RunningService svc(std::string("pw-Kx93-unique"), dir);
        auto c = svc.client();
        token = login(c, "pw-Kx93-unique");
        ASSERT_FALSE(token.empty());
    }
    std::string everything;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().string().find("media") != std::string::npos) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        everything += ss.str();
    }
    EXPECT_EQ(everything.find("pw-Kx93-unique"), std::string::npos);
    EXPECT_EQ(everything.find(token), std::string::npos);
    EXPECT_NE(everything.find(halvix::service::sha256Hex(token)), std::string::npos);
    EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    fs::remove_all(dir);
}

TEST(LocalServiceSecrets, GeneratedDemoPasswordIsPrintedOnceAndWorks) {
    const std::string dir = makeTempDir();
    std::string password;
    {
        RunningService first(std::nullopt, dir);
        const auto at = first.announced.find("password: ");
        ASSERT_NE(at, std::string::npos) << first.announced;
        EXPECT_NE(first.announced.find("demo@halvix.local"), std::string::npos);
        password = first.announced.substr(at + 10, first.announced.find('\n', at) - at - 10);
        EXPECT_EQ(password.size(), 16u);
    }
    {
        RunningService second(std::nullopt, dir);
        EXPECT_EQ(second.announced.find(password), std::string::npos) << second.announced;
        EXPECT_NE(second.announced.find("exists"), std::string::npos) << second.announced;
        auto c = second.client();
        EXPECT_FALSE(login(c, password).empty());
    }
    {
        // A password from the settings replaces the generated one.
        RunningService third(std::string("from settings"), dir);
        auto c = third.client();
        EXPECT_TRUE(login(c, password).empty());
        EXPECT_FALSE(login(c, "from settings").empty());
    }
    fs::remove_all(dir);
}

TEST(LocalServiceSecrets, PasswordHashes) {
    using namespace halvix::service;
    const std::string h = hashPassword("hunter2");
    EXPECT_TRUE(verifyPassword("hunter2", h));
    EXPECT_FALSE(verifyPassword("hunter3", h));
    EXPECT_NE(h, hashPassword("hunter2")); // salted
    for (const char* broken : {"", "pbkdf2-sha256$", "pbkdf2-sha256$x$aa$bb", "md5$1$a$b", "pbkdf2-sha256$0$aa$bb"})
        EXPECT_FALSE(verifyPassword("hunter2", broken)) << broken;
}

// ---- behaviour the console relies on ----

TEST_F(LocalServiceTest, PublishInfoPointsAtTheOwnIngestAndTheListenPageWorks) {
    auto r = http.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth);
    ASSERT_EQ(r->status, 200);
    const std::string whip = bodyOf(r)["whip_url"];
    EXPECT_EQ(whip.rfind(svc.base() + "/whip/", 0), 0u) << whip;

    auto page = http.Get(("/listen/" + uuid).c_str());
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    auto state = http.Get(("/api/v1/public/streams/" + uuid).c_str());
    ASSERT_EQ(state->status, 200);
    EXPECT_EQ(bodyOf(state)["stream"]["status"], "offline");
    // The channel link of the organisation leads to the listen page.
    auto channel = http.Get("/c/grace-fellowship");
    ASSERT_EQ(channel->status, 302);
    EXPECT_EQ(channel->get_header_value("Location"), "/listen/" + uuid);

    ASSERT_EQ(http.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "", "application/json")->status, 200);
    EXPECT_EQ(bodyOf(http.Get(("/api/v1/public/streams/" + uuid).c_str()))["stream"]["status"], "live");

    auto sessions = http.Get("/api/v1/dev/ingest-sessions");
    ASSERT_EQ(sessions->status, 200);
    EXPECT_TRUE(bodyOf(sessions)["sessions"].is_array());
}

TEST_F(LocalServiceTest, WhipMountAnswersOffersAndEndsSessions) {
    const std::string whip = bodyOf(http.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth))["whip_url"];
    const std::string path = whip.substr(svc.base().size());
    const std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
        "a=setup:actpass\r\na=rtpmap:111 opus/48000/2\r\n";
    const bool ingestBuilt = bodyOf(http.Get("/api/v1/dev/ingest-sessions"))["available"].get<bool>();
    auto r = http.Post(path.c_str(), offer, "application/sdp");
    ASSERT_TRUE(r);
    if (!ingestBuilt) {
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(bodyOf(r)["message"], "WHIP ingest not built");
        return;
    }
    ASSERT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/sdp");
    EXPECT_EQ(r->body.rfind("v=0", 0), 0u);
    const std::string location = r->get_header_value("Location");
    ASSERT_EQ(location.rfind(path + "/", 0), 0u) << location;
    const std::string session = location.substr(path.size() + 1);

    const Json sessions = bodyOf(http.Get("/api/v1/dev/ingest-sessions"))["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["session_id"], session);
    EXPECT_EQ(sessions[0]["stream"], uuid);
    EXPECT_EQ(sessions[0]["recording_path"].get<std::string>().rfind(svc.dir() + "/recordings/", 0), 0u);

    // Another stream key cannot end this session; the right one can, once.
    EXPECT_EQ(http.Delete(("/whip/" + std::string(32, 'b') + "/" + session).c_str())->status, 404);
    EXPECT_EQ(http.Delete(location.c_str())->status, 200);
    EXPECT_EQ(http.Delete(location.c_str())->status, 404);
    EXPECT_EQ(bodyOf(http.Post(path.c_str(), "not an offer", "application/sdp"))["message"].is_string(), true);
}

TEST(LocalServiceWhip, ExternalWhipUrlIsHandedOutAsConfigured) {
    RunningService svc(std::string("pw"), {}, "https://ingest.example.org/whip/rehearsal");
    auto c = svc.client();
    const std::string token = login(c, "pw");
    httplib::Headers auth{{"Authorization", "Bearer " + token}};
    const std::string uuid = bodyOf(c.Get("/api/v1/creator/home", auth))["stream"]["uuid"];
    EXPECT_EQ(bodyOf(c.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth))["whip_url"],
              "https://ingest.example.org/whip/rehearsal");
    EXPECT_EQ(bodyOf(c.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "", "application/json"))["publish"]["whip_url"],
              "https://ingest.example.org/whip/rehearsal");
}

TEST_F(LocalServiceTest, UploadNamesNeverChooseWhereFilesGo) {
    for (const char* name : {"../../evil.sh", "..\\..\\evil.mp3", "/etc/evil"}) {
        auto r = upload("audio", name, "#!/bin/sh", "/api/v1/streams/" + uuid + "/library");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 201) << r->body;
        const Json asset = bodyOf(r)["asset"];
        const std::string original = asset["original_filename"];
        EXPECT_EQ(original.find('/'), std::string::npos) << original;
        EXPECT_EQ(original.find('\\'), std::string::npos) << original;
        EXPECT_EQ(original.find('\n'), std::string::npos) << original;
        const std::string url = asset["url"];
        const std::string file = url.substr(url.rfind('/') + 1);
        EXPECT_TRUE(fs::exists(fs::path(svc.dir()) / "media" / file)) << url;
    }
    for (const auto& e : fs::recursive_directory_iterator(svc.dir()))
        EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists("/etc/evil"));
    EXPECT_FALSE(fs::exists(fs::path(svc.dir()).parent_path() / "evil.sh"));
}

TEST_F(LocalServiceTest, UploadedFilesAreServedBackAndRemovedWithTheirItem) {
    const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100000, '\x07');
    auto r = upload("image", "photo.PNG", bytes, "/api/v1/streams/" + uuid + "/gallery",
                    {{"caption", "Choir", "", ""}});
    ASSERT_EQ(r->status, 201) << r->body;
    const Json item = bodyOf(r)["image"];
    EXPECT_EQ(item["caption"], "Choir");
    const std::string url = item["url"];
    const std::string path = url.substr(svc.base().size());
    auto file = http.Get(path.c_str());
    ASSERT_EQ(file->status, 200);
    EXPECT_EQ(file->body, bytes);
    EXPECT_EQ(file->get_header_value("Content-Type"), "image/png");

    ASSERT_EQ(http.Delete(("/api/v1/streams/" + uuid + "/gallery/" + std::to_string(item["id"].get<int>())).c_str(), auth)->status, 200);
    EXPECT_EQ(http.Get(path.c_str())->status, 404);
    // Nothing half-written is left behind.
    for (const auto& e : fs::directory_iterator(fs::path(svc.dir()) / "media"))
        EXPECT_EQ(e.path().filename().string().rfind(".upload-", 0), std::string::npos);
}

// ---- scripture references ----

struct RefCase {
    const char* text;
    int book, chapter, from, to; // book 0: not a reference
};

TEST(ScriptureReferences, ParseCommonForms) {
    const RefCase cases[] = {
        {"John 3:16", 43, 3, 16, 0},      {"john 3 16", 43, 3, 16, 0},    {"Jn 3.16", 43, 3, 16, 0},
        {"1 Cor 13:4-7", 46, 13, 4, 7},   {"first john 1:9", 62, 1, 9, 0}, {"II Kings 2", 12, 2, 0, 0},
        {"Psalm 23", 19, 23, 0, 0},       {"Song of Solomon 2:1", 22, 2, 1, 0}, {"Rev 22:21", 66, 22, 21, 0},
        {"genesis", 1, 0, 0, 0},          {"Philippians 4:13", 50, 4, 13, 0}, {"Jude 1:3", 65, 1, 3, 0},
        {"J 3:16", 0, 0, 0, 0},           {"Hezekiah 1:1", 0, 0, 0, 0},  {"John 3:16-10", 0, 0, 0, 0},
        {"John 3:16; DROP TABLE", 0, 0, 0, 0}, {"", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = halvix::service::parseReference(c.text);
        if (c.book == 0) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->book, c.book) << c.text;
        EXPECT_EQ(r->chapter, c.chapter) << c.text;
        EXPECT_EQ(r->verseFrom, c.from) << c.text;
        EXPECT_EQ(r->verseTo, c.to) << c.text;
    }
}

TEST(ScriptureReferences, LookupGivesCanonicalReferencesFromTheKjvText) {
    const std::string dir = makeTempDir();
    {
        halvix::service::Database db(dir + "/db.sqlite3");
        db.exec("CREATE TABLE verses(book INTEGER, chapter INTEGER, verse INTEGER, text TEXT, PRIMARY KEY(book, chapter, verse))");
        halvix::service::Scripture s(db, "");
        const auto p = s.lookup("jn 3:16");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->ref, "John 3:16");
        EXPECT_EQ(p->text.rfind("For God so loved the world", 0), 0u);
        const auto range = s.lookup("Psalm 23:5-99");
        ASSERT_TRUE(range);
        EXPECT_EQ(range->ref, "Psalms 23:5-6"); // clipped to the verses that exist
        EXPECT_FALSE(s.lookup("John 99:1"));
        const auto books = s.suggest("jo");
        ASSERT_GE(books.size(), 4u);
        for (const auto& b : books) EXPECT_EQ(b.ref.substr(b.ref.size() - 4), " 1:1") << b.ref;
    }
    fs::remove_all(dir);
}

} // namespace
