// The local service on its own: hostile input, secrets at rest, sign-in
// throttling and token life, the demo account, scripture references, media
// files, the WHIP ingest's session life and WHEP playback.
#include "service/local/local_service.h"
#include "service/local/login_limiter.h"
#include "service/local/scripture.h"
#include "service/local/security.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/support/await.h"
#include "tests/support_service/test_media.h"
#include "tests/support_service/webrtc_peers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using halvix::test::kAwaitMs;
using halvix::test::pollUntil;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using halvix::service::LocalService;
using halvix::service::LocalServiceConfig;

namespace {

// mkdtemp replaces the six X characters in place and creates the folder with access for its owner
// alone, so parallel runs never share a data folder. It throws on failure because this is also
// called from a constructor, where a test assertion cannot stop the test. Whoever calls it removes
// the folder.
std::string makeTempDir() {
    std::string templ = (fs::temp_directory_path() / "halvix-svc-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    return templ;
}

// A service running in this process on a free port with its own data dir,
// on a clock the test moves (`clock`, seconds) and a low password cost.
class RunningService {
public:
    // An empty dataDir makes a temporary folder that the destructor removes. A folder passed in is
    // left alone, which lets a test stop a service and start the next one on the same data. A
    // password of nullopt leaves the choice to the service, which then generates one and announces
    // it.
    explicit RunningService(std::optional<std::string> password = std::string("correct horse"),
                            std::string dataDir = {}, std::string whipUrl = {},
                            const std::function<void(LocalServiceConfig&)>& tweak = {})
        : dir_(dataDir.empty() ? makeTempDir() : dataDir), ownsDir_(dataDir.empty()) {
        LocalServiceConfig c;
        c.host = "127.0.0.1";
        // Port 0 lets the kernel pick a free port, so tests can run side by side and one test can
        // run two services. The real number is what bind() returns below.
        c.port = 0;
        c.dataDir = dir_;
        c.demoPassword = password;
        c.whipUrl = whipUrl;
        // ChunkedUploadOverLimit depends on this number: it streams 9 MB against these 8 MB. Raise
        // one and the other has to follow, or that case no longer crosses the limit.
        c.maxUploadBytes = 8 * 1024 * 1024;
        // Zero switches the free-space rule off, so uploads here do not depend on how full the
        // machine's disk is. The disk-full test sets its own value through tweak.
        c.minFreeBytes = 0;
        c.passwordRounds = 1000;
        c.loadScriptureInBackground = false; // most tests never look a verse up
        // The service asks this function for the time, so adding to clock makes minutes or hours
        // pass at once. It captures this, and clock is declared before service_, so it outlives
        // the service that reads it.
        c.clock = [this] { return clock.load(); };
        // Runs after the defaults and before the service is built: a tweak can override every
        // value above, and anything it sets later than this would not reach the copy the service
        // was given.
        if (tweak) tweak(c);
        service_ = std::make_unique<LocalService>(c);
        // Binding happens on the calling thread, before serve() starts, so port_ and the announced
        // lines are ready when the constructor returns. If the service refuses its folder, the
        // exception leaves here with no thread started yet, so there is nothing to join.
        port_ = service_->bind([this](const std::string& line) { announced += line + "\n"; });
        thread_ = std::thread([this] { service_->serve(); });
    }
    // The order matters. stop() lets serve() return, join() waits for it, reset() closes the
    // service's files, and the folder goes last. Destroying a thread that is still joinable would
    // end the whole test program, and a restart on the same folder needs the earlier service to be
    // gone completely.
    ~RunningService() {
        service_->stop();
        thread_.join();
        service_.reset();
        if (ownsDir_) fs::remove_all(dir_);
    }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string base() const { return service_->baseUrl(); }
    // Each call gives a new client with its own connection, so a test can check a fresh sign-in
    // apart from the connection a case has used. The 20 second read limit turns a service that
    // hangs into a missing answer instead of a stuck run.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string announced;
    // Seconds, starting from a fixed moment and moving when a test adds to it. It is atomic
    // because the test thread writes it while the service's threads read it.
    std::atomic<std::int64_t> clock{1'800'000'000};

private:
    std::string dir_;
    // True when the constructor made the folder itself; the destructor removes the folder in that
    // case alone.
    bool ownsDir_;
    std::unique_ptr<LocalService> service_;
    int port_ = 0;
    std::thread thread_;
};

// No answer gives a null value, and a body that is not JSON gives a discarded one instead of an
// exception. Neither counts as an object, so an is_object() check catches both.
Json bodyOf(const httplib::Result& r) {
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
}

// Returns the bearer token, or an empty string when there was no answer or the status was not 200.
// Tests therefore write "refused" as empty() and need no separate check of the connection.
std::string login(httplib::Client& c, const std::string& password = "correct horse") {
    auto r = c.Post("/api/v1/auth/login",
                    Json{{"email", "demo@halvix.local"}, {"password", password}, {"device_name", "test"}}.dump(),
                    "application/json");
    if (!r || r->status != 200) return {};
    return bodyOf(r)["token"].get<std::string>();
}

// An offer no peer stands behind: answered, but its session never connects.
const std::string kOfferThatNeverConnects =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=setup:actpass\r\na=rtpmap:111 opus/48000/2\r\n";

// Sends raw bytes (from `from`, any 127.x.y.z address) and returns the raw answer.
std::string rawExchange(int port, const std::string& request, const std::string& from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    // A connection kept open after an answer without a Content-Length would never end the loop
    // below. After five silent seconds recv fails and whatever has arrived is returned.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Once the blank line has arrived, the announced length tells when the answer is complete,
        // since the service may keep the connection open. With headers ending at byte 100 and
        // Content-Length 20, the loop stops at 100 + 4 + 20 = 124 bytes. The 16 skipped below is
        // the length of the header name with its colon and space.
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

// The members are initialised in the order they stand, and each needs the ones before it: the
// service, a client for it, a token from signing in, the headers with that token, and the stream's
// uuid fetched with those headers. Moving one changes what the others see. They are public so that
// the lambdas of the hostile table can use them.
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
        // The file part goes after the text fields in extra. It is always labelled
        // application/octet-stream, so the declared type gives the service no hint and it has to
        // judge the bytes.
        extra.push_back({field, content, filename, "application/octet-stream"});
        return http.Post(path.c_str(), auth, extra);
    }
};

// ---- hostile input ----

struct HostileCase {
    const char* name;
    // Gets the fixture, so a case can use its token, uuid and client. It may send several
    // requests; the answer it returns is the one that is judged.
    std::function<httplib::Result(LocalServiceTest&)> send;
    int status;
    const char* message;     // expected "message" (nullptr: any non-empty text)
    const char* errorField;  // expected first key of "errors" (nullptr: none required)
};

// Cases print as their names, not as bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Every case gets a fixture of its own, and with it a new service and data folder, so a case that
// changes the password or floods an upload cannot affect the next one.
class HostileInput : public LocalServiceTest, public testing::WithParamInterface<HostileCase> {};

// One body serves the whole table. It stores an asset, runs the case, checks the refusal, and then
// checks that the account, the asset, the stream's status and the folder are as they were. A new
// case gets all these checks by adding a row, and has to leave the original password in force.
TEST_P(HostileInput, IsRefusedWithAClearJsonErrorAndLosesNothing) {
    const auto& c = GetParam();
    // Something to lose: a library asset and a shown verse.
    ASSERT_EQ(upload("audio", "keep.mp3", halvix::test::testMediaBytes("mp3"), "/api/v1/streams/" + uuid + "/library")
                  ->status,
              201);

    auto r = c.send(*this);
    // This has to stop the test, because a missing answer has no status to read on the next line.
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->get_header_value("Content-Type").find("application/json"), std::string::npos);
    const Json body = bodyOf(r);
    ASSERT_TRUE(body.is_object()) << r->body;
    ASSERT_TRUE(body["message"].is_string()) << r->body;
    if (c.message) {
        EXPECT_EQ(body["message"], c.message);
    } else {
        EXPECT_FALSE(body["message"].get<std::string>().empty());
    }
    if (c.errorField) {
        ASSERT_TRUE(body["errors"].is_object()) << r->body;
        // Json is the ordered variant in this file, so begin() is the first key the service sent.
        // The default nlohmann type sorts its keys and would give the alphabetically first one
        // instead.
        EXPECT_EQ(body["errors"].begin().key(), c.errorField);
        EXPECT_TRUE(body["errors"].begin().value().is_array());
    }

    // Nothing lost: the account still signs in, the asset is still there.
    httplib::Client fresh = svc.client();
    // Signs in with the original password on a new connection. This holds even for the case that
    // changes the password, because that one changes it back.
    const std::string again = login(fresh);
    ASSERT_FALSE(again.empty());
    auto lib = fresh.Get(("/api/v1/streams/" + uuid + "/library").c_str(),
                         httplib::Headers{{"Authorization", "Bearer " + again}});
    ASSERT_TRUE(lib);
    // One means both that the kept asset survived and that the refused upload added no entry of
    // its own.
    EXPECT_EQ(bodyOf(lib)["assets"].size(), 1u);
    // Catches a go-live request that was answered with an error and yet took effect.
    EXPECT_EQ(bodyOf(fresh.Get(("/api/v1/public/streams/" + uuid).c_str()))["stream"]["status"], "offline");
    // No file escaped the media folder.
    for (const auto& e : fs::recursive_directory_iterator(svc.dir())) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("evil"), std::string::npos) << e.path();
    }
    // The folder above the data folder is where a file name starting with ../ would lead, and the
    // walk above does not look there.
    EXPECT_FALSE(fs::exists(fs::path(svc.dir()).parent_path() / "evil.sh"));
    // Nothing half-written stays behind, and only the kept asset is stored.
    std::size_t stored = 0;
    for (const auto& e : fs::directory_iterator(fs::path(svc.dir()) / "media")) {
        // rfind with position 0 tests for a prefix: it returns 0 when the name starts with
        // .upload- and npos otherwise, so anything but 0 is right here.
        EXPECT_NE(e.path().filename().string().rfind(".upload-", 0), 0u) << e.path();
        ++stored;
    }
    // The asset uploaded at the start is the one file expected. A refused upload that stayed on
    // disk under a generated name, without a database entry, would show up here as a second one.
    EXPECT_EQ(stored, 1u);
}

// Sends without a token unless asked, because most callers try the sign-in route. The content type
// can be set so that cases can send a proper body under the wrong label.
httplib::Result post(LocalServiceTest& t, const std::string& path, const std::string& body,
                     const char* type = "application/json", bool withAuth = false) {
    return withAuth ? t.http.Post(path.c_str(), t.auth, body, type) : t.http.Post(path.c_str(), body, type);
}

// Bytes that claim to be media in name only.
std::string programBytes() {
    // The running test program itself serves as the sample, so no binary has to be kept among the
    // test data. 64 KB is well below the upload limit, which leaves the content as the reason for
    // a refusal.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A program shorter than 64 KB would leave zero bytes at the end; cutting to gcount() keeps
    // what was really read.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head; // an ELF program
}
const std::string kWebPage = "<!doctype html><html><body><script>fetch('/api/v1/me')</script></body></html>";
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" "
                         "height=\"10\"><script>alert(1)</script><rect width=\"10\" height=\"10\"/></svg>";
std::string library(LocalServiceTest& t) { return "/api/v1/streams/" + t.uuid + "/library"; }
std::string gallery(LocalServiceTest& t) { return "/api/v1/streams/" + t.uuid + "/gallery"; }

// Each row gives a name, the request, the expected status, the exact message or nullptr, and the
// first error field or nullptr. The lambdas take auto& and are turned into functions on
// LocalServiceTest. A row that expects 401, 403, 404 or 415 often sends a body that is wrong in
// another way too, which fixes the order in which the service checks.
const HostileCase kHostile[] = {
    {"MalformedJson", [](auto& t) { return post(t, "/api/v1/auth/login", "{\"email\": \"demo@"); }, 400,
     "The request body is not valid JSON.", nullptr},
    {"JsonArray", [](auto& t) { return post(t, "/api/v1/auth/login", "[1,2]"); }, 400, nullptr, nullptr},
    {"InvalidUtf8", [](auto& t) { return post(t, "/api/v1/auth/login", "{\"email\":\"\xff\xfe\"}"); }, 400, nullptr,
     nullptr},
    {"EmailNotText", [](auto& t) { return post(t, "/api/v1/auth/login", R"({"email":5,"password":"x"})"); }, 422,
     "The email field must be a string.", "email"},
    {"PasswordMissing", [](auto& t) { return post(t, "/api/v1/auth/login", R"({"email":"demo@halvix.local"})"); }, 422,
     "The password field is required.", "password"},
    {"SqlInEmail",
     [](auto& t) {
         // Pasted into a query, these quotes would make its condition true. The answer has to be
         // the same one a plain wrong password gets.
         return post(t, "/api/v1/auth/login", R"({"email":"demo@halvix.local' OR '1'='1","password":"' OR '1'='1"})");
     },
     422, "These credentials do not match our records.", "email"},
    {"SqlInPassword",
     [](auto& t) {
         return post(t, "/api/v1/auth/login", R"({"email":"demo@halvix.local","password":"x' OR 1=1 --"})");
     },
     422, "These credentials do not match our records.", "email"},
    {"NoToken", [](auto& t) { return t.http.Get("/api/v1/me"); }, 401, "Unauthenticated.", nullptr},
    {"EmptyBearer",
     [](auto& t) {
         return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer "}});
     },
     401, "Unauthenticated.", nullptr},
    {"ForgedToken",
     [](auto& t) {
         // A well-formed header with a token that was never issued gets the same answer as no
         // token at all.
         return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer hx_" + std::string(64, '0')}});
     },
     401, "Unauthenticated.", nullptr},
    {"SqlToken",
     [](auto& t) {
         return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer ' OR '1'='1"}});
     },
     401, "Unauthenticated.", nullptr},
    {"BasicAuth",
     [](auto& t) {
         return t.http.Get("/api/v1/creator/home", httplib::Headers{{"Authorization", "Basic ZGVtbzpwdw=="}});
     },
     401, "Unauthenticated.", nullptr},
    {"TokenHashAsToken",
     [](auto& t) {
         // What is stored is not a key: presenting the stored hash must fail.
         return t.http.Get("/api/v1/me", httplib::Headers{{"Authorization", "Bearer " + halvix::service::sha256Hex(t.token)}});
     },
     401, "Unauthenticated.", nullptr},
    {"SqlInStreamUuid", [](auto& t) { return t.http.Get("/api/v1/streams/x'%20OR%20'1'%3D'1/publish", t.auth); }, 404,
     "Stream not found.", nullptr},
    {"TraversalInMediaPath", [](auto& t) { return t.http.Get("/media/..%2Fservice.sqlite3"); }, 404, nullptr, nullptr},
    {"TraversalInMediaName", [](auto& t) { return t.http.Get("/media/../../etc/passwd"); }, 404, nullptr, nullptr},
    {"UploadWithoutFile",
     [](auto& t) {
         // The part has no file name and is called title, so the request is valid multipart and
         // still lacks the audio file: 422 for a missing field, not 400 for a broken body.
         return t.http.Post(("/api/v1/streams/" + t.uuid + "/library").c_str(), t.auth,
                            httplib::MultipartFormDataItems{{"title", "x", "", ""}});
     },
     422, "The audio field is required.", "audio"},
    {"UploadNotMultipart",
     [](auto& t) { return post(t, "/api/v1/streams/" + t.uuid + "/gallery", "{}", "application/json", true); }, 415,
     "Send the file as multipart/form-data.", nullptr},
    {"UploadEmptyFile",
     [](auto& t) { return t.upload("image", "x.jpg", "", "/api/v1/streams/" + t.uuid + "/gallery"); }, 422, nullptr,
     "image"},
    {"UploadWithoutBoundary",
     [](auto& t) {
         // The body uses the boundary bnd but the header does not name it, so the parts cannot be
         // told apart. The name evil.mp3 is what the folder walk in the shared test body looks
         // for.
         return t.http.Post(("/api/v1/streams/" + t.uuid + "/library").c_str(), t.auth,
                            "--bnd\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"evil.mp3\"\r\n\r\n"
                            "abc\r\n--bnd--\r\n",
                            "multipart/form-data");
     },
     400, "The upload was interrupted or malformed.", nullptr},
    {"UploadTruncatedInAFilePart",
     [](auto& t) {
         // The boundary is named here, but the closing line never comes. Bytes of the file may
         // already have been written by then, so this row also exercises the check that no
         // .upload- file stays behind.
         return t.http.Post(("/api/v1/streams/" + t.uuid + "/library").c_str(), t.auth,
                            "--bnd\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"evil.mp3\"\r\n\r\n"
                            "half a file and no closing boundary",
                            "multipart/form-data; boundary=bnd");
     },
     400, "The upload was interrupted or malformed.", nullptr},
    {"UploadTitleTooLong",
     [](auto& t) {
         // "abc" is no audio either, yet the expected answer is 422 for title and not 415 for
         // audio: the overlong title decides.
         return t.upload("audio", "a.mp3", "abc", "/api/v1/streams/" + t.uuid + "/library",
                         {{"title", std::string(300, 't'), "", ""}});
     },
     422, nullptr, "title"},
    {"UploadToAnotherStream",
     [](auto& t) {
         // The stream is looked up before the content is judged, so the answer is 404 although
         // "abc" is no audio.
         return t.upload("audio", "a.mp3", "abc", "/api/v1/streams/00000000-0000-4000-8000-000000000000/library");
     },
     404, "Stream not found.", nullptr},
    {"ListenersWithoutToken", [](auto& t) { return t.http.Get(("/api/v1/streams/" + t.uuid + "/listeners").c_str()); },
     401, "Unauthenticated.", nullptr},
    {"ListenersOfAnotherStream",
     [](auto& t) { return t.http.Get("/api/v1/streams/00000000-0000-4000-8000-000000000000/listeners", t.auth); }, 404,
     "Stream not found.", nullptr},
    {"SqlInScriptureRef",
     [](auto& t) {
         // Starts like a valid reference and goes on with SQL. The whole text has to parse as a
         // reference, so the tail makes it a 422 for ref instead of being ignored.
         return post(t, "/api/v1/streams/" + t.uuid + "/scripture", R"({"ref":"John 3:16'; DROP TABLE verses; --"})",
                     "application/json", true);
     },
     422, nullptr, "ref"},
    {"ScriptureRefNotText",
     [](auto& t) {
         return post(t, "/api/v1/streams/" + t.uuid + "/scripture", R"({"ref":["John"]})", "application/json", true);
     },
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
     [](auto& t) { return t.http.Delete(("/api/v1/streams/" + t.uuid + "/gallery/1%20OR%201%3D1").c_str(), t.auth); },
     404, nullptr, nullptr},
    {"UnknownRoute", [](auto& t) { return t.http.Get("/api/v1/nothing-here"); }, 404, "Not found.", nullptr},
    {"ChunkedUploadOverLimit",
     [](auto& t) {
         // No Content-Length: the limit (8 MB here) must hold while the body streams in.
         const std::string head = "--bnd\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"big.mp3\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
         // The client calls the provider below again and again, each time for the next piece. The
         // count lives behind a shared pointer so that it survives copies of the lambda, and a
         // lambda that is not mutable can still change it.
         auto sent = std::make_shared<std::size_t>(0);
         return t.http.Post(
             ("/api/v1/streams/" + t.uuid + "/library").c_str(), t.auth,
             [head, sent](std::size_t, httplib::DataSink& sink) {
                 if (*sent == 0) sink.write(head.data(), head.size());
                 const std::string block(64 * 1024, 'x');
                 // Counts the filler blocks and not the part's header. At 64 KB each, the limit of
                 // 8 MB is reached after 128 blocks while up to 144 are offered, so a service that
                 // checks as it reads refuses in mid-stream.
                 if (*sent < 9u * 1024 * 1024) {
                     *sent += block.size();
                     // Passing on the result of write() matters: it turns false once the service
                     // has closed its side, and the client then stops sending.
                     return sink.write(block.data(), block.size());
                 }
                 const std::string tail = "\r\n--bnd--\r\n";
                 sink.write(tail.data(), tail.size());
                 sink.done();
                 return true;
             },
             "multipart/form-data; boundary=bnd");
     },
     413, nullptr, nullptr},
    {"ForeignHostOnDevRoute",
     [](auto& t) {
         // The connection goes to the local port, but the Host header names another site, as
         // happens when a browser has been led here through a foreign host name. The dev route
         // needs no token, so the host check is what refuses this request.
         return t.http.Get("/api/v1/dev/ingest-sessions", httplib::Headers{{"Host", "rebind.example.com"}});
     },
     421, nullptr, nullptr},
    {"ForeignHostOnApi",
     [](auto& t) {
         auto h = t.auth;
         // The port is the right one and the token is valid, so the host name alone has to cause
         // the 421.
         h.emplace("Host", "attacker.example:" + std::to_string(t.svc.port()));
         return t.http.Get("/api/v1/me", h);
     },
     421, nullptr, nullptr},
    {"TokenFromBeforeAPasswordChange",
     [](auto& t) {
         // Change the password and back: every token issued before is void.
         auto change = [&](const std::string& token, const std::string& from, const std::string& to) {
             // Changes the password with the given token and returns the new token from the
             // answer, or an empty string when the change was refused.
             auto r = t.http.Post("/api/v1/auth/password", httplib::Headers{{"Authorization", "Bearer " + token}},
                                  Json{{"current_password", from}, {"password", to}}.dump(), "application/json");
             // The word template is needed because the lambda takes auto&: the type of the
             // expression depends on t, and without it the compiler would read the < after get as
             // a comparison.
             return r && r->status == 200 ? bodyOf(r)["token"].template get<std::string>() : std::string();
         };
         // The second change has to use the token from the first, as the first has just made the
         // original one void. At the end the password is what it was, so the 401 below can only
         // come from the token's age, and the shared checks can still sign in.
         const std::string second = change(t.token, "correct horse", "battery staple");
         EXPECT_FALSE(second.empty());
         EXPECT_FALSE(change(second, "battery staple", "correct horse").empty());
         return t.http.Get("/api/v1/me", t.auth);
     },
     401, "Unauthenticated.", nullptr},
    {"PasswordChangeWithWrongCurrent",
     [](auto& t) {
         // A valid token does not replace the current password: the change is refused with 422 on
         // that field, not with 401.
         return post(t, "/api/v1/auth/password", R"({"current_password":"guess","password":"something long"})",
                     "application/json", true);
     },
     422, nullptr, "current_password"},
    {"ProgramAsAudio", [](auto& t) { return t.upload("audio", "hymn.mp3", programBytes(), library(t)); }, 415, nullptr,
     "audio"},
    {"WebPageAsAudio", [](auto& t) { return t.upload("audio", "song.mp3", kWebPage, library(t)); }, 415, nullptr,
     "audio"},
    {"PictureAsAudio",
     [](auto& t) { return t.upload("audio", "song.mp3", halvix::test::testMediaBytes("png"), library(t)); }, 415,
     nullptr, "audio"},
    {"SvgAsPhoto", [](auto& t) { return t.upload("image", "photo.png", kSvg, gallery(t)); }, 415, nullptr, "image"},
    {"SvgNamedAsSvg", [](auto& t) { return t.upload("image", "logo.svg", kSvg, gallery(t)); }, 415, nullptr, "image"},
    {"ProgramAsPhoto", [](auto& t) { return t.upload("image", "photo.jpg", programBytes(), gallery(t)); }, 415, nullptr,
     "image"},
    {"TruncatedPng",
     [](auto& t) {
         // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes in all.
         // Cutting at 60 keeps both whole and breaks what follows, so a check of the header alone
         // would let this file through.
         return t.upload("image", "cut.png", halvix::test::testMediaBytes("png").substr(0, 60), gallery(t));
     },
     415, nullptr, "image"},
    {"PngHeaderOnGarbage",
     [](auto& t) {
         // Only the 8 signature bytes are right. A check of the first bytes would call this a PNG;
         // the service has to look further.
         return t.upload("image", "x.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x07'), gallery(t));
     },
     415, nullptr, "image"},
    {"AudioAsPhoto",
     [](auto& t) { return t.upload("image", "photo.jpg", halvix::test::testMediaBytes("mp3"), gallery(t)); }, 415,
     nullptr, "image"},
    {"ProgramAsBackground",
     [](auto& t) {
         // MZ is how Windows programs start. The background has a route of its own, so this row
         // shows that the content check applies there as well.
         return t.upload("image", "bg.exe", "MZ\x90" + std::string(4000, '\0'), gallery(t) + "/background");
     },
     415, nullptr, "image"},
    {"TextAsReel", [](auto& t) { return t.upload("video", "reel.mp4", "not a video at all", gallery(t)); }, 415,
     nullptr, "video"},
    {"PhotoAsReel",
     [](auto& t) { return t.upload("video", "reel.mp4", halvix::test::testMediaBytes("png"), gallery(t)); }, 415,
     nullptr, "video"},
    {"SignInFromAForeignPage",
     [](auto& t) {
         // The password is right, so the foreign Origin alone causes the refusal, and the answer
         // does not tell the page that the guess was good.
         return t.http.Post("/api/v1/auth/login", httplib::Headers{{"Origin", "http://evil.example"}},
                            R"({"email":"demo@halvix.local","password":"correct horse"})", "application/json");
     },
     403, "Requests from other sites are not accepted.", nullptr},
    {"SignInFromAnOpaqueOrigin",
     [](auto& t) {
         // Browsers send the text null as Origin for pages without one of their own, such as
         // sandboxed frames. It has to count as foreign and not as a missing header.
         return t.http.Post("/api/v1/auth/login", httplib::Headers{{"Origin", "null"}},
                            R"({"email":"demo@halvix.local","password":"x"})", "application/json");
     },
     403, nullptr, nullptr},
    {"SignInAsPlainText",
     [](auto& t) {
         // A page of any site may send text/plain without the browser asking the server first,
         // while application/json triggers a preflight request. Insisting on the JSON type closes
         // that way in; the form type in the next row is the other common one.
         return post(t, "/api/v1/auth/login", R"({"email":"demo@halvix.local","password":"x"})", "text/plain");
     },
     415, nullptr, nullptr},
    {"SignInAsForm",
     [](auto& t) {
         return post(t, "/api/v1/auth/login", "email=demo%40halvix.local&password=x",
                     "application/x-www-form-urlencoded");
     },
     415, nullptr, nullptr},
    {"GoLiveFromAForeignPage",
     [](auto& t) {
         auto h = t.auth;
         h.emplace("Origin", "http://127.0.0.1:1"); // this machine, but another site
         return t.http.Post(("/api/v1/streams/" + t.uuid + "/go-live").c_str(), h, "", "application/json");
     },
     403, nullptr, nullptr},
    {"DeleteFromAForeignPage",
     [](auto& t) {
         auto h = t.auth;
         h.emplace("Origin", "https://evil.example");
         // The stream has no gallery item at this point, so an answer of 403 and not 404 shows
         // that the origin is checked before the item is looked up.
         return t.http.Delete(("/api/v1/streams/" + t.uuid + "/gallery/1").c_str(), h);
     },
     403, nullptr, nullptr},
    {"VerseAsPlainText",
     [](auto& t) {
         // Token and reference are both valid; the content type alone is wrong.
         return post(t, "/api/v1/streams/" + t.uuid + "/scripture", R"({"ref":"John 3:16"})", "text/plain", true);
     },
     415, nullptr, nullptr},
    {"WhepOfferAsPlainText", [](auto& t) { return post(t, "/whep/" + t.uuid, "v=0\r\n", "text/plain"); }, 415, nullptr,
     nullptr},
    {"WhepForUnknownStream",
     [](auto& t) { return post(t, "/whep/00000000-0000-4000-8000-000000000000", "v=0\r\n", "application/sdp"); }, 404,
     "Stream not found.", nullptr},
    {"WhipUnknownKey", [](auto& t) { return post(t, "/whip/" + std::string(32, 'a'), "v=0\r\n", "application/sdp"); },
     404, "Unknown stream key.", nullptr},
};

// Uses the row's name as the test's name, so one case can be picked with a filter. GoogleTest
// wants these names unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, HostileInput, testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalServiceTest, StreamsOfAnotherOrganisationAreInvisible) {
    // Another church with its own stream, written straight into storage.
    sqlite3* db = nullptr;
    // A second connection to the database of a service that is still running. The busy timeout on
    // the next line makes the insert wait for the service's locks instead of failing at once.
    ASSERT_EQ(sqlite3_open((svc.dir() + "/service.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // The subselect ties the new stream to the new organisation, not to the demo account's, whose
    // token is used for the requests below.
    const std::string sql =
        "INSERT INTO organizations(slug, name, creator_type, can_broadcast) VALUES('other', 'Other', 'church', 1);"
        "INSERT INTO streams(uuid, org_id, title, stream_key, updated_at) VALUES('other-stream', "
        "(SELECT id FROM organizations WHERE slug = 'other'), 'Theirs', '" + std::string(32, 'c') + "', 'now');";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);

    // 404 and not 403: a forbidden answer would confirm that a stream with this name exists.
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

// These requests go through a plain socket because an HTTP client library writes correct lengths
// and request lines by itself and could not send them.
TEST_F(LocalServiceTest, RawProtocolAbuseGetsJsonErrors) {
    // A body announced far beyond the limit is refused before it is read.
    const std::string bigClaim = rawExchange(svc.port(),
                                             "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 999999999999\r\n\r\n{");
    // A single byte of the announced body is sent. A service that waited for the rest would run
    // into the five-second limit of rawExchange and leave an empty string here.
    EXPECT_NE(bigClaim.find(" 413 "), std::string::npos) << bigClaim;
    EXPECT_NE(bigClaim.find("{\"message\":"), std::string::npos) << bigClaim;
    // Chunked bodies are not taken on JSON routes (no unbounded reads).
    const std::string chunked = rawExchange(svc.port(),
                                            "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "5\r\nhello\r\n0\r\n\r\n");
    // The body is just five bytes long, so the 413 is about the chunked form and not about the
    // size.
    EXPECT_NE(chunked.find(" 413 "), std::string::npos) << chunked;
    // An upload announced beyond the limit is refused before any byte is stored.
    const std::string bigUpload = rawExchange(
        svc.port(), "POST /api/v1/streams/" + uuid + "/library HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 9000000000\r\n\r\n--b\r\n");
    // Announces 9,000,000,000 bytes against a limit of 8,388,608 and sends only the first boundary
    // line, so the refusal has to come from the header.
    EXPECT_NE(bigUpload.find(" 413 "), std::string::npos) << bigUpload;
    EXPECT_NE(bigUpload.find("too large"), std::string::npos) << bigUpload;
    // A body without a length is refused at once, and changes nothing.
    for (const std::string& path : {"/api/v1/streams/" + uuid + "/go-live", std::string("/api/v1/auth/login")}) {
        // The request has neither Content-Length nor Transfer-Encoding. Go-live needs no body, and
        // even so the length has to be stated; clients that send an empty body say Content-Length:
        // 0.
        const std::string noLength = rawExchange(svc.port(), "POST " + path +
                                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                 "Authorization: Bearer " +
                                                                 token + "\r\n\r\n");
        EXPECT_NE(noLength.find(" 411 "), std::string::npos) << path << ": " << noLength;
        EXPECT_NE(noLength.find("{\"message\":"), std::string::npos) << noLength;
    }
    // The token sent with the go-live request was valid, so this shows that the 411 came before
    // the action and not after it.
    EXPECT_EQ(bodyOf(http.Get(("/api/v1/public/streams/" + uuid).c_str()))["stream"]["status"], "offline");
    // Garbage request line.
    const std::string garbage = rawExchange(svc.port(), "\x01\x02 nonsense\r\n\r\n");
    EXPECT_NE(garbage.find(" 400 "), std::string::npos) << garbage;
    // And the service still answers.
    EXPECT_FALSE(login(http).empty());
}

// ---- secrets at rest and the demo account ----

TEST(LocalServiceSecrets, PasswordsAndTokensAreStoredHashed) {
    // The service runs in an inner scope, so it has stopped and closed its database before the
    // files are read. What is searched is the data as it lies on disk after a normal shutdown.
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
        // Skips paths that contain "media" and takes in all other regular files, so side files of
        // the database are searched along with the main one.
        if (!e.is_regular_file() || e.path().string().find("media") != std::string::npos) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        everything += ss.str();
    }
    EXPECT_EQ(everything.find("pw-Kx93-unique"), std::string::npos);
    EXPECT_EQ(everything.find(token), std::string::npos);
    // This also proves the search itself: if the files had not been read, the two checks above
    // would pass for no reason, but this one would fail.
    EXPECT_NE(everything.find(halvix::service::sha256Hex(token)), std::string::npos);
    EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    fs::remove_all(dir);
}

// One data folder goes through five starts: the first generates a password, the second points to
// the kept file, the third resets it and lets the user choose another, the fourth finds nothing to
// show, and the fifth takes a password from the settings. Each step relies on the state the one
// before it left.
TEST(LocalServiceSecrets, AGeneratedDemoPasswordIsKeptForTheUserAndCanBeReset) {
    const std::string dir = makeTempDir();
    const fs::path kept = fs::path(dir) / "demo-password";
    // Reads the file anew on each call, since the reset below replaces its content. A missing file
    // gives an empty string.
    auto keptPassword = [&] {
        std::ifstream in(kept);
        std::string line;
        std::getline(in, line);
        return line;
    };
    std::string password;
    {
        RunningService first(std::nullopt, dir);
        const auto at = first.announced.find("password: ");
        ASSERT_NE(at, std::string::npos) << first.announced;
        EXPECT_NE(first.announced.find("demo@halvix.local"), std::string::npos);
        // The label "password: " is 10 characters long, so the password starts at at + 10 and runs
        // to the end of the line. The newline is there because the constructor adds one to each
        // announced line.
        password = first.announced.substr(at + 10, first.announced.find('\n', at) - at - 10);
        EXPECT_EQ(password.size(), 16u);
        EXPECT_NE(first.announced.find(kept.string()), std::string::npos) << first.announced;
    }
    // Kept where it was said, for the user's eyes only.
    EXPECT_EQ(keptPassword(), password);
    // The comparison is exact: read and write for the owner, nothing for others, and no execute
    // bit.
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    {
        // Later starts say where it is, not what it is.
        RunningService second(std::nullopt, dir);
        EXPECT_EQ(second.announced.find(password), std::string::npos) << second.announced;
        EXPECT_NE(second.announced.find("exists; its password is in " + kept.string()), std::string::npos)
            << second.announced;
        auto c = second.client();
        EXPECT_FALSE(login(c, keptPassword()).empty());
    }
    std::string token;
    {
        // Asked for, a new one replaces it and signs every device out.
        RunningService reset(std::nullopt, dir, {}, [](LocalServiceConfig& c) { c.resetDemoPassword = true; });
        // Read after the constructor has returned, so the file already holds the new password; a
        // reset that came later than the announcement would fail the check below.
        const std::string fresh = keptPassword();
        EXPECT_NE(fresh, password);
        EXPECT_NE(reset.announced.find("password: " + fresh), std::string::npos) << reset.announced;
        auto c = reset.client();
        EXPECT_TRUE(login(c, password).empty());
        token = login(c, fresh);
        ASSERT_FALSE(token.empty());
        // Once the user changes it, the kept one would mislead: it goes.
        auto r = c.Post("/api/v1/auth/password", httplib::Headers{{"Authorization", "Bearer " + token}},
                        Json{{"current_password", fresh}, {"password", "chosen by me"}}.dump(), "application/json");
        ASSERT_EQ(r->status, 200) << r->body;
        // The password in the file no longer opens the account after the change, so the file has
        // to be removed along with it.
        EXPECT_FALSE(fs::exists(kept));
    }
    {
        RunningService later(std::nullopt, dir);
        // With no file left to point to, the announcement names the option that makes a new
        // password.
        EXPECT_NE(later.announced.find("--reset-demo-password"), std::string::npos) << later.announced;
    }
    {
        // A password from the settings replaces the generated one.
        RunningService third(std::string("from settings"), dir);
        auto c = third.client();
        // The configured password replaces even the one the user chose through the API.
        EXPECT_TRUE(login(c, "chosen by me").empty());
        EXPECT_FALSE(login(c, "from settings").empty());
        EXPECT_FALSE(fs::exists(kept));
    }
    fs::remove_all(dir);
}

TEST(LocalServiceSecrets, PasswordHashes) {
    using namespace halvix::service;
    const std::string h = hashPassword("hunter2");
    EXPECT_TRUE(verifyPassword("hunter2", h));
    EXPECT_FALSE(verifyPassword("hunter3", h));
    EXPECT_NE(h, hashPassword("hunter2")); // salted
    // In turn: empty, cut short, a round count that is no number, another algorithm, and zero
    // rounds. Each has to be answered with false and not with an exception, since a damaged entry
    // in storage would otherwise break the sign-in request.
    for (const char* broken : {"", "pbkdf2-sha256$", "pbkdf2-sha256$x$aa$bb", "md5$1$a$b", "pbkdf2-sha256$0$aa$bb"})
        EXPECT_FALSE(verifyPassword("hunter2", broken)) << broken;
}

// ---- behaviour the console relies on ----

TEST_F(LocalServiceTest, PublishInfoPointsAtTheOwnIngestAndTheListenPageWorks) {
    auto r = http.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth);
    ASSERT_EQ(r->status, 200);
    const std::string whip = bodyOf(r)["whip_url"];
    // rfind with position 0 and a result of 0 means "starts with": the address has to lead to this
    // very service, including the port the kernel chose.
    EXPECT_EQ(whip.rfind(svc.base() + "/whip/", 0), 0u) << whip;

    auto page = http.Get(("/listen/" + uuid).c_str());
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    auto state = http.Get(("/api/v1/public/streams/" + uuid).c_str());
    ASSERT_EQ(state->status, 200);
    EXPECT_EQ(bodyOf(state)["stream"]["status"], "offline");
    // The channel link of the organisation leads to the listen page.
    auto channel = http.Get("/c/grace-fellowship");
    // The client does not follow redirects unless told to, so the 302 and its target can be
    // checked here.
    ASSERT_EQ(channel->status, 302);
    EXPECT_EQ(channel->get_header_value("Location"), "/listen/" + uuid);

    ASSERT_EQ(http.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "", "application/json")->status, 200);
    // The public status follows the go-live request alone; no publisher has connected in this
    // test.
    EXPECT_EQ(bodyOf(http.Get(("/api/v1/public/streams/" + uuid).c_str()))["stream"]["status"], "live");

    auto sessions = http.Get("/api/v1/dev/ingest-sessions");
    ASSERT_EQ(sessions->status, 200);
    EXPECT_TRUE(bodyOf(sessions)["sessions"].is_array());
}

TEST_F(LocalServiceTest, WhipMountAnswersOffersAndEndsSessions) {
    const std::string whip = bodyOf(http.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth))["whip_url"];
    // The client takes paths and not full addresses, so the service's base address is cut off
    // first.
    const std::string path = whip.substr(svc.base().size());
    const std::string offer = kOfferThatNeverConnects;
    // The service can be built without the ingest. It then still has the route and answers 503
    // with a reason, which is all this test checks in that case.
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
    // The Location header is the ingest path, a slash and the session's id, so what follows the
    // slash must match the session_id in the list below.
    const std::string session = location.substr(path.size() + 1);

    const Json sessions = bodyOf(http.Get("/api/v1/dev/ingest-sessions"))["sessions"];
    // The session is listed as soon as the offer is answered, although no peer ever connects to
    // it.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["session_id"], session);
    EXPECT_EQ(sessions[0]["stream"], uuid);
    EXPECT_EQ(sessions[0]["recording_path"].get<std::string>().rfind(svc.dir() + "/recordings/", 0), 0u);

    // Another stream key cannot end this session; the right one can, once.
    EXPECT_EQ(http.Delete(("/whip/" + std::string(32, 'b') + "/" + session).c_str())->status, 404);
    EXPECT_EQ(http.Delete(location.c_str())->status, 200);
    // The first DELETE used the session up, so the second finds nothing and says so, as it does
    // for a wrong stream key.
    EXPECT_EQ(http.Delete(location.c_str())->status, 404);
    EXPECT_EQ(bodyOf(http.Post(path.c_str(), "not an offer", "application/sdp"))["message"].is_string(), true);
}

TEST(LocalServiceWhip, ExternalWhipUrlIsHandedOutAsConfigured) {
    RunningService svc(std::string("pw"), {}, "https://ingest.example.org/whip/rehearsal");
    auto c = svc.client();
    const std::string token = login(c, "pw");
    httplib::Headers auth{{"Authorization", "Bearer " + token}};
    const std::string uuid = bodyOf(c.Get("/api/v1/creator/home", auth))["stream"]["uuid"];
    // The address comes back letter for letter, with no stream key added, and the same from the
    // publish info as from go-live below. The two are built by different routes, so both are
    // checked.
    EXPECT_EQ(bodyOf(c.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth))["whip_url"],
              "https://ingest.example.org/whip/rehearsal");
    EXPECT_EQ(bodyOf(c.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "", "application/json"))["publish"]["whip_url"],
              "https://ingest.example.org/whip/rehearsal");
}

// Our ingest wants the stream key it hands out with the publish info, on
// POST and DELETE alike; publish info for another ingest carries none.
TEST(LocalServiceWhip, TheIngestWantsTheStreamKeyItHandsOut) {
    RunningService svc(std::string("pw"), {}, {}, [](LocalServiceConfig& c) { c.requireWhipToken = true; });
    auto c = svc.client();
    const httplib::Headers auth{{"Authorization", "Bearer " + login(c, "pw")}};
    const std::string uuid = bodyOf(c.Get("/api/v1/creator/home", auth))["stream"]["uuid"];
    const Json info = bodyOf(c.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth));
    const std::string key = info["whip_token"];
    EXPECT_EQ(key.size(), 48u);
    EXPECT_EQ(bodyOf(c.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "",
                            "application/json"))["publish"]["whip_token"],
              key)
        << "one key per stream";
    // Cutting off the base address leaves the path the client needs. This works because no
    // external address is configured for this first service.
    const std::string path = info["whip_url"].get<std::string>().substr(svc.base().size());
    const struct {
        const char* name;
        httplib::Headers headers;
        int status;
    } posts[] = {
        {"no key", {}, 401},
        {"another key", {{"Authorization", "Bearer " + std::string(48, 'a')}}, 401},
        {"the key without its scheme", {{"Authorization", key}}, 401},
        {"the sign-in token is no stream key", auth, 401},
        {"the key", {{"Authorization", "Bearer " + key}}, 400}, // through to the ingest: not an offer
    };
    // The body is no valid offer on purpose. A request that passes the key check is then refused
    // by the ingest with 400, which tells it apart from the 401 of the key check and starts no
    // session.
    for (const auto& p : posts) {
        auto r = c.Post(path.c_str(), p.headers, "not an offer", "application/sdp");
        ASSERT_TRUE(r) << p.name;
        EXPECT_EQ(r->status, p.status) << p.name << ": " << r->body;
        EXPECT_EQ(r->body.find(key), std::string::npos) << p.name << ": the key in an answer";
    }
    // The session does not exist, so the two answers show the order of the checks: without the key
    // 401, with it 404. Someone without the key cannot find out which sessions exist.
    EXPECT_EQ(c.Delete((path + "/some-session").c_str())->status, 401);
    EXPECT_EQ(c.Delete((path + "/some-session").c_str(), {{"Authorization", "Bearer " + key}})->status, 404);

    // The key is required here too, but the ingest is another server. The key belongs to this
    // service's own ingest and must not be handed out for a different one.
    RunningService elsewhere(std::string("pw"), {}, "https://ingest.example.org/whip/rehearsal",
                             [](LocalServiceConfig& cfg) { cfg.requireWhipToken = true; });
    auto e = elsewhere.client();
    const httplib::Headers eauth{{"Authorization", "Bearer " + login(e, "pw")}};
    const std::string euuid = bodyOf(e.Get("/api/v1/creator/home", eauth))["stream"]["uuid"];
    EXPECT_FALSE(bodyOf(e.Get(("/api/v1/streams/" + euuid + "/publish").c_str(), eauth)).contains("whip_token"));
}

TEST_F(LocalServiceTest, UploadNamesNeverChooseWhereFilesGo) {
    // A Unix path that climbs up, the same with backslashes, and an absolute path. The content is
    // real MP3, so each upload succeeds: the name is stripped of its folders, not refused.
    for (const char* name : {"../../evil.sh", "..\\..\\evil.mp3", "/etc/evil"}) {
        auto r = upload("audio", name, halvix::test::testMediaBytes("mp3"), "/api/v1/streams/" + uuid + "/library");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 201) << r->body;
        const Json asset = bodyOf(r)["asset"];
        const std::string original = asset["original_filename"];
        EXPECT_EQ(original.find('/'), std::string::npos) << original;
        EXPECT_EQ(original.find('\\'), std::string::npos) << original;
        EXPECT_EQ(original.find('\n'), std::string::npos) << original;
        const std::string url = asset["url"];
        // The last part of the address is the name the service gave the file, and it has to exist
        // directly in the media folder.
        const std::string file = url.substr(url.rfind('/') + 1);
        EXPECT_TRUE(fs::exists(fs::path(svc.dir()) / "media" / file)) << url;
    }
    for (const auto& e : fs::recursive_directory_iterator(svc.dir()))
        EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists("/etc/evil"));
    EXPECT_FALSE(fs::exists(fs::path(svc.dir()).parent_path() / "evil.sh"));
}

TEST_F(LocalServiceTest, UploadedFilesAreServedBackAndRemovedWithTheirItem) {
    const std::string bytes = halvix::test::testMediaBytes("png");
    auto r = upload("image", "photo.PNG", bytes, "/api/v1/streams/" + uuid + "/gallery",
                    {{"caption", "Choir", "", ""}});
    ASSERT_EQ(r->status, 201) << r->body;
    const Json item = bodyOf(r)["image"];
    EXPECT_EQ(item["caption"], "Choir");
    const std::string url = item["url"];
    const std::string path = url.substr(svc.base().size());
    auto file = http.Get(path.c_str());
    ASSERT_EQ(file->status, 200);
    // Compares every byte: the picture comes back as it was sent, not re-encoded.
    EXPECT_EQ(file->body, bytes);
    // The upload was labelled application/octet-stream and named .PNG in capitals, yet it is
    // served with its real type.
    EXPECT_EQ(file->get_header_value("Content-Type"), "image/png");

    // Deleting the item has to remove the file as well; the address on the next line would
    // otherwise go on working for anyone who has it.
    ASSERT_EQ(http.Delete(("/api/v1/streams/" + uuid + "/gallery/" + std::to_string(item["id"].get<int>())).c_str(), auth)->status, 200);
    EXPECT_EQ(http.Get(path.c_str())->status, 404);
    // Nothing half-written is left behind.
    for (const auto& e : fs::directory_iterator(fs::path(svc.dir()) / "media"))
        EXPECT_EQ(e.path().filename().string().rfind(".upload-", 0), std::string::npos);
}

TEST_F(LocalServiceTest, MediaRoutesServeOnlyTheServicesOwnFiles) {
    auto r = upload("image", "photo.png", halvix::test::testMediaBytes("png"), "/api/v1/streams/" + uuid + "/gallery");
    ASSERT_EQ(r->status, 201) << r->body;
    const fs::path media = fs::path(svc.dir()) / "media";
    const fs::path db = fs::path(svc.dir()) / "service.sqlite3";
    // Names the service could have given, standing for what it did not store.
    const std::string toDb = std::string(32, 'a') + ".mp3", toPasswd = std::string(32, 'b') + ".txt",
                      hardLink = std::string(32, 'c') + ".jpg", fifo = std::string(32, 'd') + ".mp3",
                      folder = std::string(32, 'e') + ".png";
    fs::create_symlink(db, media / toDb);
    fs::create_symlink("/etc/passwd", media / toPasswd);
    // A hard link is a regular file with nothing to follow, so refusing symbolic links does not
    // catch it. Its link count is above one, which a file stored by the service would not show.
    fs::create_hard_link(db, media / hardLink);
    // Opening a FIFO for reading normally blocks until someone writes to it. A service that did so
    // would never answer, and the request would end without a result at the client's time limit.
    ASSERT_EQ(::mkfifo((media / fifo).c_str(), 0600), 0);
    fs::create_directory(media / folder);
    for (const auto& name : {toDb, toPasswd, hardLink, fifo, folder}) {
        auto got = http.Get(("/media/" + name).c_str());
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->status, 404) << name;
        // "SQLite format 3" is how every SQLite database file starts, and "root:" is in the usual
        // password file, so either text would show that the link's target was sent.
        EXPECT_EQ(got->body.find("SQLite format 3"), std::string::npos) << name;
        EXPECT_EQ(got->body.find("root:"), std::string::npos) << name;
    }
    // The service's own file is still served, and storage carries on.
    const std::string url = bodyOf(r)["image"]["url"];
    EXPECT_EQ(http.Get(url.substr(svc.base().size()).c_str())->status, 200);
    EXPECT_EQ(upload("image", "more.png", halvix::test::testMediaBytes("png"), "/api/v1/streams/" + uuid + "/gallery")
                  ->status,
              201);
    // The two uploaded pictures and nothing else: the entries planted in the folder do not turn
    // into gallery items.
    EXPECT_EQ(bodyOf(http.Get(("/api/v1/streams/" + uuid + "/gallery").c_str(), auth))["images"].size(), 2u);
}

// Replacing a background means storing the new file, switching the stream to it and removing the
// old one. When several requests overlap, two of them could take the same file for the old one and
// leave another behind; 24 uploads at once try to provoke that.
TEST_F(LocalServiceTest, RacingBackgroundReplacementsLeaveNoOrphanFile) {
    const std::string png = halvix::test::testMediaBytes("png");
    std::vector<std::thread> uploads;
    std::atomic<int> stored{0};
    for (int i = 0; i < 24; ++i)
        uploads.emplace_back([&] {
            // Each thread has its own client, since requests on a shared one would queue up behind
            // each other and not race.
            auto c = svc.client();
            auto r = c.Post(("/api/v1/streams/" + uuid + "/gallery/background").c_str(), auth,
                            httplib::MultipartFormDataItems{{"image", png, "bg.png", "application/octet-stream"}});
            if (r && r->status == 200) ++stored;
        });
    for (auto& t : uploads) t.join();
    EXPECT_EQ(stored, 24);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(svc.dir()) / "media")) files.push_back(e.path().filename());
    ASSERT_EQ(files.size(), 1u) << "replaced backgrounds left behind";
    const std::string shown = bodyOf(http.Get(("/api/v1/public/streams/" + uuid).c_str()))["background_url"];
    // One file being left is not enough: it has to be the one the public page points to, or the
    // page would show a broken picture.
    EXPECT_EQ(shown.substr(shown.rfind('/') + 1), files.front());
}

// ---- scripture references ----

struct RefCase {
    const char* text;
    // Zero stands for "not given": "Psalm 23" is book 19, chapter 23 with from and to at 0, and
    // "genesis" is book 1 with the rest at 0. A single verse fills from and leaves to at 0.
    int book, chapter, from, to; // book 0: not a reference
};

// The accepted rows vary the separator (colon, dot, space), the way of numbering (1, first, II)
// and the abbreviation: "1 Cor 13:4-7" becomes book 46, chapter 13, verses 4 to 7. The refused
// ones are an ambiguous letter, an unknown book, a range that runs backwards, trailing text and an
// empty string.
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
        // This test uses the database class without a service around it, so it has to create the
        // table itself. The table starts empty; the verses found below are put there by the
        // Scripture object.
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
        // A book suggested by name points to its beginning, so each reference ends in " 1:1",
        // whose four characters are compared here.
        for (const auto& b : books) EXPECT_EQ(b.ref.substr(b.ref.size() - 4), " 1:1") << b.ref;
    }
    fs::remove_all(dir);
}

// ---- sign-in: cost, throttling, token life ----

// Every key derivation the service asks for, in order.
struct KdfCall {
    std::string password;
    // Only the length is kept: salts are random, so their content could not be compared, while a
    // different length would mean different work.
    std::size_t saltLength;
    int rounds;
};

// If an unknown e-mail were answered without deriving a key, the faster answer would tell which
// accounts exist. The test compares the recorded calls of three sign-ins, so it does not depend on
// how fast the machine is.
TEST(LocalServiceSignIn, UnknownAndKnownAccountsRunTheSameKeyDerivation) {
    // A derivation that records each call and costs nothing, so the test
    // reads the work each path does instead of timing it.
    std::mutex m;
    std::vector<KdfCall> calls;
    // Runs on the service's threads, hence the lock. It uses m and calls by reference; both are
    // declared before svc and so are still there while the service shuts down.
    auto kdf = [&](std::string_view password, std::string_view salt, int rounds) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back({std::string(password), salt.size(), rounds});
        // The result depends on both password and salt, so the right password still verifies and a
        // wrong one still fails, which the statuses expected below rely on.
        return halvix::service::sha256Hex(std::string(salt) + ":" + std::string(password));
    };
    RunningService svc(std::string("correct horse"), {}, {}, [&](LocalServiceConfig& c) {
        c.passwordRounds = halvix::service::kDefaultPasswordRounds;
        c.passwordKdf = kdf;
    });
    auto c = svc.client();
    auto attempt = [&](const std::string& email, const std::string& password) {
        auto r =
            c.Post("/api/v1/auth/login", Json{{"email", email}, {"password", password}}.dump(), "application/json");
        return r ? r->status : -1;
    };
    // The first sign-in waits for the start-up hashes (the demo account's
    // and the one unknown e-mails are checked against).
    ASSERT_EQ(attempt("warm-up@halvix.local", "x"), 422);
    auto callsOf = [&](const std::string& email, const std::string& password, int status) {
        {
            // The lock is released before the attempt is made. The derivation takes the same mutex
            // on a service thread, so holding it across the request would block the sign-in until
            // the client gave up.
            std::lock_guard<std::mutex> lock(m);
            calls.clear();
        }
        EXPECT_EQ(attempt(email, password), status) << email;
        std::lock_guard<std::mutex> lock(m);
        return calls;
    };
    const auto known = callsOf("demo@halvix.local", "wrong guess", 422);
    const auto unknown = callsOf("nobody@halvix.local", "wrong guess", 422);
    const auto right = callsOf("demo@halvix.local", "correct horse", 200);
    for (const auto* path : {&known, &unknown, &right}) {
        // This also covers the successful sign-in: the stored hash already has the configured
        // cost, so no second derivation follows to renew it.
        ASSERT_EQ(path->size(), 1u) << "one derivation per sign-in, no more, no less";
        EXPECT_EQ(path->front().rounds, halvix::service::kDefaultPasswordRounds);
        EXPECT_EQ(path->front().saltLength, 32u);
    }
    EXPECT_EQ(known.front().password, "wrong guess");
    EXPECT_EQ(unknown.front().password, "wrong guess"); // the guess itself is derived, not skipped
}

TEST(LocalServiceSecrets, TheDefaultDerivationIsPbkdf2HmacSha256AtTheRealCost) {
    using namespace halvix::service;
    // Published PBKDF2-HMAC-SHA256 vectors ("password", "salt", 32 bytes).
    EXPECT_EQ(pbkdf2Sha256Hex("password", "salt", 1),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(pbkdf2Sha256Hex("password", "salt", 2),
              "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    // A derivation that returns an empty text is enough, because the round count is written into
    // the stored form beside the result. The check reads it back without doing 600,000 rounds.
    EXPECT_EQ(passwordRounds(hashPassword("x", kDefaultPasswordRounds, [](auto, auto, int) { return std::string(); })),
              600000);
    EXPECT_EQ(LocalServiceConfig{}.passwordRounds, kDefaultPasswordRounds);
}

TEST(LocalServiceSignIn, RepeatedFailuresGet429UntilTheWindowPasses) {
    RunningService svc(std::string("correct horse"), {}, {}, [](LocalServiceConfig& c) {
        c.loginFailuresPerAccount = 3;
        c.loginFailuresPerAddress = 5;
        c.loginWindowSeconds = 600;
    });
    auto c = svc.client();
    auto attempt = [&](const std::string& email, const std::string& password) {
        return c.Post("/api/v1/auth/login", Json{{"email", email}, {"password", password}}.dump(), "application/json");
    };
    // Written with capitals here and in lower case below: both have to count towards the same
    // account, or changing the case would give new attempts.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("Demo@Halvix.local", "guess")->status, 422);
    // The account is closed for now from here, even to the right password; the answer says so.
    auto r = attempt("demo@halvix.local", "correct horse");
    ASSERT_EQ(r->status, 429);
    // The clock has not moved since the failures, so the whole window of 600 seconds is left,
    // which the message rounds to 10 minutes.
    EXPECT_EQ(r->get_header_value("Retry-After"), "600");
    EXPECT_EQ(bodyOf(r)["message"], "Too many sign-in attempts. Try again in 10 minutes.");
    // One second past the window, so all three failures have left it. The client still comes from
    // the same address, so only time has opened the account again.
    svc.clock += 601;
    EXPECT_FALSE(login(c).empty());
}

// A sign-in attempt sent raw from `from` (a loopback address of its own).
int signInFrom(const RunningService& svc, const std::string& from, const std::string& email,
               const std::string& password) {
    const std::string body = Json{{"email", email}, {"password", password}}.dump();
    const std::string answer =
        rawExchange(svc.port(),
                    "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    from);
    // An answer starts like "HTTP/1.1 429 ", where the status takes up characters 9 to 11. A
    // missing or cut answer gives 0, which matches no expected status.
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(LocalServiceSignIn, FailuresElsewhereNeverLockTheOperatorOut) {
    RunningService svc(std::string("correct horse"), {}, {}, [](LocalServiceConfig& c) {
        c.loginFailuresPerAccount = 3;
        c.loginFailuresPerAddress = 5;
    });
    // Made-up e-mails from the operator's own address, far past every limit.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(signInFrom(svc, "127.0.0.1", "guess" + std::to_string(i) + "@example.org", "x"), 422) << i;
    // Guesses at the real account from another machine close it there only.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(signInFrom(svc, "127.0.3.3", "demo@halvix.local", "guess"), 422);
    // The right password from the address that guessed is still refused, which shows that the
    // three failures were counted there.
    EXPECT_EQ(signInFrom(svc, "127.0.3.3", "demo@halvix.local", "correct horse"), 429);
    // A web page of another site cannot even try: its requests are not counted.
    auto c = svc.client();
    // Ten attempts on the real account from the operator's own address, far more than the three
    // allowed. Had they been counted, the sign-in after the loop would get 429 and not 200.
    for (int i = 0; i < 10; ++i) {
        auto r = c.Post("/api/v1/auth/login", httplib::Headers{{"Origin", "http://evil.example"}},
                        Json{{"email", "demo@halvix.local"}, {"password", "guess"}}.dump(), "text/plain");
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 422);
    }
    EXPECT_EQ(signInFrom(svc, "127.0.0.1", "demo@halvix.local", "correct horse"), 200);
    EXPECT_FALSE(login(c).empty());
}

TEST(LocalServiceSignIn, LimiterRules) {
    using halvix::service::LoginLimiter;
    // One call to the limiter with its time given by hand, so no clock is needed. The steps build
    // on each other: an expected wait depends on all the failures above it, so inserting or moving
    // a row changes later results.
    struct Step {
        const char* what; // "fail", "ok" or "ask"
        const char* account;
        const char* address;
        bool known; // the account exists (for fail)
        std::int64_t at;
        // The wait runs until the oldest failure that counts leaves the window. For account a the
        // failures are at 0 and 10, so at 11 it is 0 + 100 - 11 = 89. For x they are at 20 and 23,
        // so at 24 it is 20 + 100 - 24 = 96. At 31 the address has real failures at 0, 10 and 30,
        // giving 0 + 100 - 31 = 69.
        std::int64_t wait; // expected for ask
    };
    // 2 failures per account and address, 3 on real accounts per address, within 100 s.
    const Step steps[] = {
        {"fail", "a", "A", true, 0, 0},
        {"fail", "a", "A", true, 10, 0},
        {"ask", "a", "A", false, 11, 89}, // a is closed from A…
        {"ask", "a", "B", false, 11, 0},  // …not from B
        {"ask", "b", "A", false, 11, 0},
        {"fail", "x", "A", false, 20, 0},
        {"fail", "y", "A", false, 21, 0},
        {"fail", "z", "A", false, 22, 0},
        {"fail", "x", "A", false, 23, 0},
        {"ask", "b", "A", false, 24, 0},  // made-up names never close the address
        {"ask", "x", "A", false, 24, 96}, // but each is closed from there
        {"fail", "b", "A", true, 30, 0},
        {"ask", "b", "A", false, 31, 69}, // three failures on real accounts: the address is out…
        {"ask", "q", "A", false, 31, 69}, // …whatever the name
        {"ask", "a", "B", false, 31, 0},
        {"ask", "a", "A", false, 99, 1},
        {"ask", "b", "A", false, 100, 0}, // the failure at 0 has left the window
        {"ok", "a", "A", false, 101, 0},
        {"ask", "a", "A", false, 101, 0},
    };
    LoginLimiter limiter({2, 3, 100});
    for (const auto& s : steps) {
        const std::string w = s.what, address = std::string("10.0.0.") + (*s.address == 'A' ? "1" : "2");
        if (w == "fail") limiter.failed(s.account, address, s.known, s.at);
        else if (w == "ok") limiter.succeeded(s.account, address);
        else
            EXPECT_EQ(limiter.retryAfter(s.account, address, s.at), s.wait)
                << s.account << "@" << s.address << " at " << s.at;
    }
}

TEST(LocalServiceSignIn, TokensSlideWithUseAndExpireWhenIdle) {
    RunningService svc(std::string("correct horse"), {}, {},
                       [](LocalServiceConfig& c) { c.tokenIdleSeconds = 3600; });
    auto c = svc.client();
    const httplib::Headers auth{{"Authorization", "Bearer " + login(c)}};
    // Three steps of 3000 seconds make 9000, well beyond the idle limit of 3600. The token
    // survives because each request starts the idle time anew; with a fixed life, the second one
    // would fail.
    for (int i = 0; i < 3; ++i) { // used every 50 minutes: stays valid for 2.5 hours
        svc.clock += 3000;
        ASSERT_EQ(c.Get("/api/v1/me", auth)->status, 200) << i;
    }
    // One second more than the idle limit since the last request.
    svc.clock += 3601;
    auto r = c.Get("/api/v1/me", auth);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(bodyOf(r)["message"], "Unauthenticated.");
}

// Uses three stages on one folder: a service creates the account, the test swaps in a hash with
// another cost while no service is running, and a second service signs in. The stored hash is then
// read directly.
TEST(LocalServiceSignIn, OlderHashesStillSignInAndAreRehashed) {
    const std::string dir = makeTempDir();
    { RunningService first(std::string("pw-old"), dir); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/service.sqlite3").c_str(), &db), SQLITE_OK);
    // The cost is part of the stored text, so this hash can be checked although the service is set
    // to a different one.
    const std::string old = halvix::service::hashPassword("pw-old", 120000);
    const std::string sql = "UPDATE users SET password_hash = '" + old + "'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        RunningService again(std::string("pw-old"), dir);
        auto c = again.client();
        EXPECT_FALSE(login(c, "pw-old").empty());
    }
    ASSERT_EQ(sqlite3_open((dir + "/service.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT password_hash FROM users", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    // 1000 is the cost RunningService configures. Finding it in place of 120000 shows that the
    // hash was written anew; the password itself has not changed.
    EXPECT_EQ(halvix::service::passwordRounds(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))), 1000);
    sqlite3_finalize(q);
    sqlite3_close(db);
    fs::remove_all(dir);
}

// ---- storage ----

TEST(LocalServiceStorage, StartUpRemovesLeftoversAndOrphansButKeepsWhatIsReferenced) {
    const std::string dir = makeTempDir();
    std::string kept;
    {
        RunningService svc(std::string("pw"), dir);
        auto c = svc.client();
        const httplib::Headers auth{{"Authorization", "Bearer " + login(c, "pw")}};
        const std::string uuid = bodyOf(c.Get("/api/v1/creator/home", auth))["stream"]["uuid"];
        auto r = c.Post(
            ("/api/v1/streams/" + uuid + "/library").c_str(), auth,
            httplib::MultipartFormDataItems{{"audio", halvix::test::testMediaBytes("mp3"), "a.mp3", "audio/mpeg"}});
        ASSERT_EQ(r->status, 201);
        const std::string url = bodyOf(r)["asset"]["url"];
        // The name under which the service stored the file, taken from the address. It is the one
        // media file the database refers to, so it has to survive the restart.
        kept = url.substr(url.rfind('/') + 1);
    }
    const fs::path media = fs::path(dir) / "media";
    // The first name has the form of an upload in progress, the second that of a finished file
    // without a database entry. Both look like the service's own, which is why start-up may remove
    // them; notes.txt does not and has to stay.
    for (const char* name : {".upload-0123456789abcdef0123456789abcdef.mp3", "0123456789abcdef0123456789abcdef.jpg"})
        std::ofstream(media / name) << "left over by a crash";
    std::ofstream(media / "notes.txt") << "not ours: never touched";
    { RunningService again(std::string("pw"), dir); }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(media)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order. After sorting, the kept file comes first: its name
    // is made of hexadecimal digits, which all sort before the n of notes.txt.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kept, "notes.txt"}));
    fs::remove_all(dir);
}

TEST(LocalServiceStorage, AGivenFolderKeepsItsPermissionsAndNewOnesArePrivate) {
    const std::string shared = makeTempDir();
    // Open to everyone with the sticky bit set, as /tmp usually is. A service that tightened such
    // a folder would lock out its other users.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    { RunningService svc(std::string("pw"), shared); }
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms::all | fs::perms::sticky_bit);
    const auto privateOnly = fs::perms::owner_all;
    // The folder above is open to all, so what the service creates inside has to be closed by its
    // own permissions.
    EXPECT_EQ(fs::status(fs::path(shared) / "media").permissions(), privateOnly);
    EXPECT_EQ(fs::status(fs::path(shared) / "service.sqlite3").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    // Neither of the two levels exists yet, so the service creates the folder itself and is then
    // expected to make it private, unlike the one it was given.
    const fs::path fresh = fs::path(shared) / "new" / "data";
    { RunningService svc(std::string("pw"), fresh.string()); }
    EXPECT_EQ(fs::status(fresh).permissions(), privateOnly);
    fs::remove_all(shared);
}

TEST(LocalServiceStorage, ASecondServiceCannotOpenTheSameDataFolder) {
    const std::string dir = makeTempDir();
    {
        RunningService first(std::string("pw"), dir);
        try {
            // The exception comes out of the constructor, so the destructor of second never runs.
            // As the folder was passed in, there is nothing of its own to remove, and first keeps
            // its data.
            RunningService second(std::string("pw"), dir);
            ADD_FAILURE() << "a second service started on the same data folder";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
        }
        auto c = first.client();
        EXPECT_FALSE(login(c, "pw").empty()); // the first one carries on
    }
    { RunningService again(std::string("pw"), dir); } // free once the first has stopped
    fs::remove_all(dir);
}

TEST(LocalServiceStorage, UploadsThatWouldFillTheDiskAreRefused) {
    // About 4.6 × 10^18 bytes, more than any disk has free, so every upload fails the rule. A
    // quarter of the maximum leaves room to add an upload's size without overflowing.
    RunningService svc(std::string("pw"), {}, {}, [](LocalServiceConfig& c) { c.minFreeBytes = UINT64_MAX / 4; });
    auto c = svc.client();
    const httplib::Headers auth{{"Authorization", "Bearer " + login(c, "pw")}};
    const std::string uuid = bodyOf(c.Get("/api/v1/creator/home", auth))["stream"]["uuid"];
    auto r = c.Post(("/api/v1/streams/" + uuid + "/gallery").c_str(), auth,
                    httplib::MultipartFormDataItems{{"image", "png bytes", "a.png", "image/png"}});
    ASSERT_TRUE(r);
    // The content is no real picture, but the answer is 507 and not 415: the space is checked
    // before the content is judged.
    EXPECT_EQ(r->status, 507);
    EXPECT_TRUE(bodyOf(r)["message"].is_string());
    EXPECT_TRUE(fs::is_empty(fs::path(svc.dir()) / "media"));
}

TEST(LocalServiceStorage, TheBibleIsLoadedAtStartUpWithoutARequest) {
    RunningService svc(std::string("pw"), {}, {}, [](LocalServiceConfig& c) { c.loadScriptureInBackground = true; });
    auto c = svc.client();
    const std::string token = login(c, "pw"); // served while the text loads
    ASSERT_FALSE(token.empty());
    auto verses = [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2((svc.dir() + "/service.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM verses", -1, &q, nullptr);
        // If the table cannot be queried, prepare leaves q null and the count is 0, so the poll
        // just tries again. Finalising a null statement is allowed and does nothing.
        const int n = q && sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int(q, 0) : 0;
        sqlite3_finalize(q);
        sqlite3_close(db);
        return n;
    };
    pollUntil([&] { return verses() >= 31102; }, kAwaitMs, "the Bible loaded");
    // The poll stops as soon as the count is reached or its time runs out, so this line decides
    // the test. It wants the exact number of verses: more would mean that some were loaded twice
    // under other numbers.
    EXPECT_EQ(verses(), 31102);
}

// ---- the ingest: session life, recordings, WHEP ----

class IngestOnService : public testing::Test {
public:
    // The media time limit of 1.5 seconds lets the reaping test finish quickly, and the 48 KB
    // limit makes recordings move on to a new file within a second or so. The members below are
    // initialised in order, each using the ones before it.
    RunningService svc{std::string("correct horse"), {}, {}, [](LocalServiceConfig& c) {
                           c.ingestMediaTimeoutMs = 1500;
                           c.recordingMaxBytes = 48 * 1024;
                       }};
    httplib::Client http = svc.client();
    httplib::Headers auth{{"Authorization", "Bearer " + login(http)}};
    std::string uuid = bodyOf(http.Get("/api/v1/creator/home", auth))["stream"]["uuid"];
    std::string whip = bodyOf(http.Get(("/api/v1/streams/" + uuid + "/publish").c_str(), auth))["whip_url"];

    Json sessions() { return bodyOf(http.Get("/api/v1/dev/ingest-sessions")); }
    // An unknown id gives an empty object, so callers can use value() with a default. They ask for
    // "active" with default true: a session missing from the list then counts as still running,
    // and a wait for its end does not succeed by mistake.
    Json session(const std::string& id) {
        const Json all = sessions();
        for (const auto& s : all["sessions"])
            if (s["session_id"] == id) return s;
        return Json::object();
    }
    // The id is the last part of the address the ingest gave the publisher in its Location header.
    static std::string idOf(const halvix::test::ToneSender& s) {
        const std::string l = s.location();
        return l.substr(l.rfind('/') + 1);
    }
    void SetUp() override {
        // Skipping here spares every ingest test its own check. The members are already
        // initialised by then, so they must not need a working ingest.
        if (!sessions()["available"].get<bool>()) GTEST_SKIP() << "built without the WHIP ingest";
    }
};

TEST_F(IngestOnService, ASessionWhoseMediaStopsIsReapedAndShownEnded) {
    halvix::test::ToneSender sender(whip, 440.0);
    std::string error;
    ASSERT_TRUE(sender.start(&error)) << error;
    const std::string id = idOf(sender);
    // Waits until media really flows. Without this the session could end for never having
    // connected, which is another reason than the one tested here.
    ASSERT_TRUE(pollUntil([&] { return session(id).value("packets", 0) > 20; }, 8000)) << sessions().dump();
    sender.vanish(); // no DELETE, no more packets
    // Has to exceed the media time limit of 1500 ms by a good margin, as the reaper also needs
    // time to notice and to tear the session down.
    ASSERT_TRUE(pollUntil([&] { return !session(id).value("active", true); }, 8000)) << sessions().dump();
    const Json s = session(id);
    EXPECT_EQ(s["end_reason"], "media stopped");
    EXPECT_EQ(sessions()["active_sessions"], 0);
    EXPECT_GT(s["packets"].get<int>(), 20); // the statistics stay readable
}

TEST_F(IngestOnService, ANewPublisherReplacesTheOldOneAndRecordingsRotate) {
    halvix::test::ToneSender first(whip, 440.0), second(whip, 660.0);
    std::string error;
    ASSERT_TRUE(first.start(&error)) << error;
    const std::string a = idOf(first);
    // 510 kbit/s fills a 48 KB file in under a second.
    ASSERT_TRUE(pollUntil([&] { return session(a)["recording_paths"].size() >= 3; }, 10000)) << sessions().dump();
    ASSERT_TRUE(second.start(&error)) << error;
    const std::string b = idOf(second);
    // The new publisher's start does not wait for the old session to be gone, so its end is polled
    // for.
    ASSERT_TRUE(pollUntil([&] { return !session(a).value("active", true); }, 15000));
    EXPECT_EQ(session(a)["end_reason"], "replaced");
    EXPECT_TRUE(session(b)["active"].get<bool>()) << sessions().dump();
    EXPECT_EQ(sessions()["active_sessions"], 1);
    // The first file keeps the old name; every piece is a complete Ogg stream.
    const Json paths = session(a)["recording_paths"];
    // Rotation adds names to the list and does not rename the first file, so recording_path goes
    // on pointing to something that exists.
    EXPECT_EQ(paths[0], session(a)["recording_path"]);
    for (const auto& p : paths) {
        std::ifstream in(p.get<std::string>(), std::ios::binary);
        // An Ogg page header takes 27 bytes, plus one byte for the size of its single segment, so
        // the Opus header starts at byte 28 and its 8-letter mark OpusHead ends at 36. Finding it
        // in each file shows that every piece can be played without the ones before it.
        std::string head(36, '\0');
        in.read(head.data(), 36);
        EXPECT_EQ(head.substr(0, 4), "OggS") << p;
        EXPECT_NE(head.find("OpusHead"), std::string::npos) << p;
    }
}

TEST_F(IngestOnService, APipelineErrorEndsTheSessionWithItsReason) {
    // The recording cannot be written: a file stands where its folder should be.
    const fs::path recordings = fs::path(svc.dir()) / "recordings";
    fs::remove_all(recordings);
    std::ofstream(recordings) << "in the way";
    halvix::test::ToneSender sender(whip, 440.0);
    std::string error;
    // The publisher still connects normally: the recording fails later, inside the pipeline, and
    // so is reported as the session's end and not as a refused offer.
    ASSERT_TRUE(sender.start(&error)) << error;
    const std::string id = idOf(sender);
    ASSERT_TRUE(pollUntil([&] { return !session(id).value("active", true); }, 8000)) << sessions().dump();
    // The text after the prefix comes from the media library and may differ between versions, so
    // the beginning alone is compared.
    EXPECT_EQ(session(id)["end_reason"].get<std::string>().rfind("error: ", 0), 0u) << session(id).dump();
    EXPECT_EQ(sessions()["active_sessions"], 0);
    EXPECT_FALSE(login(http).empty()); // the service carries on
}

TEST_F(IngestOnService, WhepListenersPlayTheStreamWithoutLoss) {
    halvix::test::WhepListener early(svc.base() + "/whep/" + uuid);
    EXPECT_FALSE(early.start());
    EXPECT_EQ(early.httpStatus(), 404); // not on air yet
    // A publisher that answered but never connected is not on the air either.
    ASSERT_EQ(http.Post(whip.substr(svc.base().size()).c_str(), kOfferThatNeverConnects, "application/sdp")->status,
              201);
    halvix::test::WhepListener tooEarly(svc.base() + "/whep/" + uuid);
    EXPECT_FALSE(tooEarly.start());
    // 409 here against 404 above: the stream now has a publisher, but no media to pass on.
    EXPECT_EQ(tooEarly.httpStatus(), 409);
    EXPECT_EQ(sessions()["listeners"], 0);
    // The stream's owner reads the count of its own broadcast.
    auto counted = [&] {
        // The owner's route needs the token and gives the count of one stream, while the dev route
        // used above counts the whole service. Both have to agree.
        return bodyOf(http.Get(("/api/v1/streams/" + uuid + "/listeners").c_str(), auth))["listeners"].get<int>();
    };
    EXPECT_EQ(counted(), 0);

    halvix::test::ToneSender sender(whip, 440.0);
    std::string error;
    // The publisher that never connected still holds the stream at this point; this one takes its
    // place.
    ASSERT_TRUE(sender.start(&error)) << error;
    const std::string id = idOf(sender);
    halvix::test::WhepListener a(svc.base() + "/whep/" + uuid), b(svc.base() + "/whep/" + uuid);
    ASSERT_TRUE(a.start(&error)) << error;
    ASSERT_TRUE(b.start(&error)) << error;
    ASSERT_TRUE(pollUntil([&] { return a.packets() > 100 && b.packets() > 100; }, 10000))
        << a.packets() << " " << b.packets();
    EXPECT_EQ(a.lost(), 0u);
    EXPECT_EQ(b.lost(), 0u);
    EXPECT_EQ(session(id)["listeners"], 2);
    EXPECT_EQ(counted(), 2);
    a.stop();
    // Polled, because the service may need a moment to remove the listener. The remaining one
    // shows that a leaving listener does not disturb the others.
    EXPECT_TRUE(pollUntil([&] { return session(id)["listeners"] == 1; }, 15000));
    EXPECT_EQ(counted(), 1);
    // When the publisher leaves, its listeners go with it.
    sender.stop();
    // The listeners do not leave by themselves here: b is still connected when the publisher
    // stops, so the service has to end it.
    EXPECT_TRUE(pollUntil([&] { return sessions()["listeners"] == 0; }, 15000)) << sessions().dump();
}

TEST_F(IngestOnService, TheListenerLimitHoldsWhenListenersArriveTogether) {
    // A second service with a limit of its own, beside the fixture's. The fixture is still useful
    // for its check that the ingest was built.
    RunningService limited{std::string("correct horse"), {}, {}, [](LocalServiceConfig& c) { c.maxListeners = 3; }};
    auto c = limited.client();
    const httplib::Headers a{{"Authorization", "Bearer " + login(c)}};
    const std::string id = bodyOf(c.Get("/api/v1/creator/home", a))["stream"]["uuid"];
    halvix::test::ToneSender sender(bodyOf(c.Get(("/api/v1/streams/" + id + "/publish").c_str(), a))["whip_url"],
                                    440.0);
    std::string error;
    ASSERT_TRUE(sender.start(&error)) << error;
    // A listener that comes before there is media is refused with another status, which would
    // spoil the count, so the crowd waits for the first packets.
    ASSERT_TRUE(pollUntil(
        [&] { return bodyOf(c.Get("/api/v1/dev/ingest-sessions"))["sessions"][0].value("packets", 0) > 0; }, 15000));
    std::vector<std::unique_ptr<halvix::test::WhepListener>> crowd;
    for (int i = 0; i < 10; ++i)
        crowd.push_back(std::make_unique<halvix::test::WhepListener>(limited.base() + "/whep/" + id));
    std::vector<std::thread> arrivals;
    // All ten start at the same time. If the service looked at the count and added the listener in
    // two separate steps, several could pass the check together and more than three would get in.
    for (auto& l : crowd) arrivals.emplace_back([&l] { l->start(); });
    for (auto& t : arrivals) t.join();
    int admitted = 0, turnedAway = 0;
    for (auto& l : crowd) {
        if (l->httpStatus() == 201) ++admitted;
        if (l->httpStatus() == 503) ++turnedAway;
    }
    EXPECT_EQ(admitted, 3);
    // With the 3 admitted this makes 10, so every listener got one of the two expected answers and
    // none failed in some other way.
    EXPECT_EQ(turnedAway, 7);
    EXPECT_EQ(bodyOf(c.Get("/api/v1/dev/ingest-sessions"))["listeners"], 3);
}

// Threads of this process, from the kernel's view.
int threadCount() {
    // The kernel keeps one entry per thread in this folder, so threads started by libraries are
    // counted as well.
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Offers that never connect, made from four threads at once; the ids answered.
std::vector<std::string> deadSessions(halvix::ingest::WhipIngest& ingest, int count) {
    std::vector<std::string> ids;
    std::mutex m;
    std::vector<std::thread> offers;
    for (int t = 0; t < 4; ++t)
        offers.emplace_back([&] {
            // Each of the four threads makes a quarter, so count has to be a multiple of 4: 40
            // gives 10 each and 8 gives 2, but 10 would make only 8 sessions.
            for (int i = 0; i < count / 4; ++i) {
                const auto r = ingest.handleOffer(kOfferThatNeverConnects);
                // Taken after the offer has been answered. Locking before it would make the offers
                // wait for each other and lose the simultaneous start the tests want.
                std::lock_guard<std::mutex> lock(m);
                if (r.status == 201) ids.push_back(r.sessionId);
            }
        });
    for (auto& t : offers) t.join();
    return ids;
}

TEST(IngestTeardown, DeadSessionsAreTornDownTogetherAndGiveBackWhatTheyHeld) {
    halvix::ingest::WhipIngest::Settings settings;
    settings.recordingsDirectory = makeTempDir();
    settings.iceTimeoutMs = 0; // ended below, all at once, as replaced sessions are
    halvix::ingest::WhipIngest ingest(settings);
    // Counted once the ingest exists, so threads it starts for itself are part of the base and do
    // not look like leftovers later.
    const int before = threadCount();
    const auto ids = deadSessions(ingest, 40);
    ASSERT_EQ(ids.size(), 40u);
    EXPECT_EQ(ingest.pipelineCount(), 40);
    EXPECT_GT(threadCount(), before + 40) << "each session runs threads of its own";
    // Returns without waiting for the teardown, so all forty are under way together; the poll
    // below waits for the pipelines to go.
    for (const auto& id : ids) EXPECT_TRUE(ingest.endSessionSoon(id, "replaced"));
    pollUntil([&] { return ingest.pipelineCount() == 0; }, 30000, "every pipeline torn down");
    EXPECT_EQ(ingest.pipelineCount(), 0);
    EXPECT_EQ(ingest.activeSessionCount(), 0);
    // The statistics have to outlive the pipeline. The reason also shows that the sessions lasted
    // until the loop above and did not end on their own.
    for (const auto& id : ids) EXPECT_EQ(ingest.stats(id)->endReason, "replaced") << id;
    // Nothing recorded, so nothing to wait for; and the threads are gone again.
    pollUntil([&] { return threadCount() <= before + 2; }, kAwaitMs, "the sessions' threads gone");
    // The margin of two allows for a few threads that do not belong to a session. Forty sessions
    // that each left a single thread behind would be far above it.
    EXPECT_LE(threadCount(), before + 2);
    fs::remove_all(settings.recordingsDirectory);
}

TEST(IngestTeardown, SessionsThatNeverConnectEndByThemselves) {
    halvix::ingest::WhipIngest::Settings settings;
    settings.recordingsDirectory = makeTempDir();
    // Half a second, so the sessions end soon. Nothing in this test ends them: the poll can
    // succeed only if the ingest notices by itself that no peer came.
    settings.iceTimeoutMs = 500;
    halvix::ingest::WhipIngest ingest(settings);
    const auto ids = deadSessions(ingest, 8);
    ASSERT_EQ(ids.size(), 8u);
    pollUntil([&] { return ingest.pipelineCount() == 0; }, 30000, "every pipeline torn down");
    EXPECT_EQ(ingest.pipelineCount(), 0);
    // Tells this ending apart from "media stopped", which is for sessions that had received
    // packets, and from "replaced".
    for (const auto& id : ids) EXPECT_EQ(ingest.stats(id)->endReason, "never connected") << id;
    fs::remove_all(settings.recordingsDirectory);
}

} // namespace
