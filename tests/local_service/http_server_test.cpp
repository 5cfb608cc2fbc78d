// The service's HTTP server on its own, over real sockets on loopback: slow
// and idle clients are closed without holding anyone up, bodies without a
// length are refused at once, keep-alive and per-address connections are
// bounded, a busy lane never queues another, event streams deliver in order,
// file ranges and streamed multipart bodies.
#include "service/local/http_server.h"
#include "service/local/multipart_parser.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvix::test::kAwaitMs;
using halvix::test::pollUntil;
namespace http = halvix::service::http;

namespace {

// A plain TCP client from a chosen loopback address (every 127.x.y.z is this
// machine), so a test can be many clients at once.
class RawClient {
public:
    // The source port stays 0, so the system picks one and only the source address is chosen; the
    // target is always the server on loopback. A failed connect is kept in connected_ for the test
    // to check.
    explicit RawClient(int port, const std::string& from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        // Without MSG_NOSIGNAL a write to a connection the server has closed would raise SIGPIPE
        // and end the test process. The slow-client test keeps writing to such connections.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Bytes until `done(received)` says so, the peer closes, or `limit` passes.
    std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 20s) {
        // The deadline is set once, so bytes that trickle in do not extend it.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done(in_) && !closed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout ends the wait without setting closed_: silence is not the same as a close.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[16384];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Both an orderly end (0) and an error such as a reset (negative) count as closed.
            if (n <= 0) closed_ = true;
            else in_.append(buf, static_cast<std::size_t>(n));
        }
        // Returns a copy and leaves the bytes in in_; only answer() takes any off.
        return in_;
    }
    // One whole answer (head and Content-Length body), taken off what was received.
    std::string answer(std::chrono::milliseconds limit = 20s) {
        readUntil([](const std::string& s) { return complete(s) > 0; }, limit);
        const std::size_t n = complete(in_);
        // When no whole answer came in time, n is 0 and whatever was received is handed over and
        // cleared, so an empty string means that nothing came. Otherwise the bytes of a following
        // pipelined answer stay for the next call.
        const std::string one = in_.substr(0, n ? n : in_.size());
        in_.erase(0, one.size());
        return one;
    }
    // Whether the server closed the connection within `limit`.
    bool closedByPeer(std::chrono::milliseconds limit = 20s) {
        // The condition is never met, so this reads on until the peer closes or the limit passes.
        readUntil([](const std::string&) { return false; }, limit);
        return closed_;
    }

    // Length of the first whole answer in s, or 0 while part of it is missing. With the blank line
    // at 36 and Content-Length: 2, the answer needs 36 + 4 + 2 = 42 bytes, so 41 received bytes
    // still give 0. A head without a Content-Length counts as an answer that ends with its head.
    static std::size_t complete(const std::string& s) {
        const auto end = s.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        std::size_t length = 0;
        const auto cl = s.find("Content-Length: ");
        // The comparison with end keeps a Content-Length in the body or in a later answer from
        // being taken for this one's. 16 is the length of the name, the colon and the space.
        if (cl != std::string::npos && cl < end) length = std::stoul(s.substr(cl + 16));
        return s.size() >= end + 4 + length ? end + 4 + length : 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false, closed_ = false;
    std::string in_;
};

// The version and its space take 9 characters, so the code is at 9 to 11. An empty or foreign
// answer gives 0, which matches no status a test expects.
int statusOf(const std::string& answer) {
    return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}
std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A gate a handler waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock l(m_);
        // Counted before blocking, so a test can know that a handler really holds its worker. The
        // count never goes down: it says how many arrived, not how many still wait. Once open, the
        // gate lets later callers straight through.
        ++waiting_;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool awaitWaiting(int n) {
        std::unique_lock l(m_);
        // False after 20 s, so a handler that never arrives fails the test instead of hanging it.
        return cv_.wait_for(l, 20s, [&] { return waiting_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// A server with a few routes on different lanes, serving on its own thread.
class TestServer {
public:
    explicit TestServer(http::ServerLimits limits = {}, http::LaneThreads threads = {})
        : server_(std::make_unique<http::Server>(limits, threads)) {
        auto& s = *server_;
        s.Get("/hello", http::Lane::console,
              [](const http::Request&, http::Response& res) { res.set_content("hi", "text/plain"); });
        s.Post("/echo", http::Lane::console,
               [](const http::Request& req, http::Response& res) { res.set_content(req.body, "text/plain"); });
        // Holds one worker of the page lane until the test opens the gate.
        s.Get("/block", http::Lane::page, [this](const http::Request&, http::Response& res) {
            gate.wait();
            res.set_content("let through", "text/plain");
        });
        s.Get("/file", http::Lane::page, [this](const http::Request&, http::Response& res) {
            // The descriptor is handed over in the response and not closed here. The length is the
            // file's size at this moment.
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            res.set_header("Content-Type", "application/octet-stream");
            res.file = http::FileBody{fd, static_cast<std::uint64_t>(fs::file_size(file))};
        });
        s.Get("/events", http::Lane::page, [this](const http::Request&, http::Response& res) {
            // The connection becomes a stream on channel "t". The first event is the state a new
            // subscriber starts from, and firstSequence says how recent that state is compared
            // with what was published.
            res.events = http::EventStream{"t", http::formatEvent("state", "first"), firstSequence};
        });
        s.PostWithReader("/upload", http::Lane::upload,
                         [](const http::Request&, http::Response& res, const http::ContentReader& read) {
                             // Each part adds its label and each piece of content adds its size,
                             // as in "[title|]4,[audio|a.mp3]150000,50000,". A test adds up the
                             // sizes, so it does not depend on how the body was cut.
                             std::string summary;
                             const bool ok = read(
                                 [&](const http::MultipartFormData& part) {
                                     summary += "[" + part.name + "|" + part.filename + "]";
                                     return true;
                                 },
                                 [&](const char*, std::size_t n) {
                                     summary += std::to_string(n) + ",";
                                     return true;
                                 });
                             if (!ok) {
                                 // A failed read has two causes: the body went over the upload
                                 // limit, or it was malformed or cut short.
                                 res.status = read.overLimit() ? 413 : 400;
                                 return;
                             }
                             res.set_content(summary, "text/plain");
                         });
        s.PostWithReader("/refuse-upload", http::Lane::upload,
                         [](const http::Request&, http::Response& res, const http::ContentReader&) {
                             res.status = 401; // refused before a byte of the body is read
                         });
        // Port 0 lets the system choose; bind returns the real port, which is known before the
        // serving thread starts.
        port = s.bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_->serve(); });
    }
    ~TestServer() {
        // The gate opens first, so that no handler is still blocked in it when the server is told
        // to stop. The join comes last, because serve() runs until then.
        gate.open();
        server_->stop();
        thread_.join();
    }
    http::Server& server() { return *server_; }

    int port = 0;
    Gate gate;
    // Set by the test before it requests /file; the handler reads it anew for each request.
    std::string file;
    std::uint64_t firstSequence = 0;

private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

const std::string kGetHello = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A different loopback address for each i, 200 to each value of the third part: i = 250 gives 10 +
// 1 = 11 as the third part and 2 + 50 = 52 as the last.
std::string address(int i) { return "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(2 + i % 200); }

TEST(HttpServer, SlowAndIdleClientsAreClosedWhileOthersAreAnswered) {
    http::ServerLimits limits;
    limits.headerTimeoutMs = 1000;
    TestServer t(limits);
    // More trickling clients than the old thread pool had threads, each from
    // its own address, plus a few that connect and say nothing.
    std::vector<std::unique_ptr<RawClient>> slow, idle;
    for (int i = 0; i < 60; ++i) {
        slow.push_back(std::make_unique<RawClient>(t.port, address(i)));
        ASSERT_TRUE(slow.back()->connected());
        // The blank line is left out, so the head stays incomplete however many header lines
        // follow.
        ASSERT_TRUE(slow.back()->send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<RawClient>(t.port, address(100 + i)));
    // Everyone else is served meanwhile.
    for (int i = 0; i < 3; ++i) {
        RawClient c(t.port);
        ASSERT_TRUE(c.send(kGetHello));
        EXPECT_EQ(bodyOf(c.answer()), "hi");
    }
    // A header line a second never completes the head: every slow client is closed.
    int closed = 0;
    // An open client costs up to 20 ms to check, so a round with all 60 open takes about 1.2 s
    // plus the pause. The count starts again in each round because closed_ stays set once a close
    // was seen.
    for (int round = 0; round < 30 && closed < 60; ++round) {
        closed = 0;
        for (auto& c : slow) {
            c->send("X-Trickle: 1\r\n");
            if (c->closedByPeer(20ms)) ++closed;
        }
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(closed, 60);
    for (auto& c : idle) EXPECT_TRUE(c->closedByPeer());
    // The 60 trickling clients and the 5 silent ones make 65.
    EXPECT_GE(t.server().counters().timedOut, 65u);
    // None of them got an answer: closing is all a slow client gets.
    RawClient again(t.port);
    ASSERT_TRUE(again.send(kGetHello));
    EXPECT_EQ(statusOf(again.answer()), 200);
}

struct EarlyCase {
    const char* name;
    std::string request;
    int status;
};

TEST(HttpServer, MalformedOrUnboundedRequestsAreAnsweredAtOnceAndClosed) {
    http::ServerLimits limits;
    limits.bodyTimeoutMs = 60000; // an answer that waited for a body would come far too late
    limits.headerTimeoutMs = 60000;
    limits.maxBodyBytes = 1024;
    TestServer t(limits);
    // The first two carry no length, and BodyOverTheLimit announces 5000 bytes against a limit of
    // 1024 but sends none, so it has to be refused on the number alone. HeadTooLarge is complete,
    // but one of its header lines holds 40000 characters.
    const EarlyCase cases[] = {
        {"PostWithoutLength", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", 411},
        {"PutWithoutLength", "PUT /echo HTTP/1.1\r\nHost: x\r\n\r\n", 411},
        {"BodyOverTheLimit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413},
        {"UnknownRoute", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"WrongMethod", "DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"Garbage", "\x01\x02 nonsense\r\n\r\n", 400},
        {"HeadTooLarge", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        RawClient client(t.port);
        ASSERT_TRUE(client.send(c.request)) << c.name;
        // Waits 20 s at most, well under the 60 s timeouts, so a server that waited for a body
        // would show up here as status 0.
        const std::string answer = client.answer();
        EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer;
        // The close has to be announced in the answer as well as carried out.
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
        EXPECT_TRUE(client.closedByPeer()) << c.name;
    }
}

TEST(HttpServer, KeepAliveServesABoundedNumberOfRequests) {
    http::ServerLimits limits;
    limits.maxRequestsPerConnection = 3;
    TestServer t(limits);
    RawClient c(t.port);
    std::string five;
    // All five go out in one write, so the two past the limit may already be with the server when
    // it closes.
    for (int i = 0; i < 5; ++i) five += kGetHello; // pipelined
    ASSERT_TRUE(c.send(five));
    std::vector<std::string> answers;
    for (int i = 0; i < 5; ++i) {
        const std::string a = c.answer(3s);
        // Empty means that the connection ended, or that 3 s passed without an answer.
        if (a.empty()) break;
        answers.push_back(a);
    }
    ASSERT_EQ(answers.size(), 3u);
    // The first answer must not announce a close; the third, the last one allowed, must.
    EXPECT_EQ(answers[0].find("Connection: close"), std::string::npos);
    EXPECT_NE(answers[2].find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServer, OneAddressHoldsABoundedNumberOfConnections) {
    http::ServerLimits limits;
    limits.maxConnectionsPerAddress = 4;
    TestServer t(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(t.port, "127.0.5.5"));
        ASSERT_TRUE(held.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Reading the answer shows that this connection was accepted and counted before the next
        // one opens.
        ASSERT_EQ(statusOf(held.back()->answer()), 200); // kept alive, still counted
    }
    RawClient fifth(t.port, "127.0.5.5");
    // The fifth client has sent nothing: the refusal answers the connection itself, not a request.
    const std::string refused = fifth.answer();
    EXPECT_EQ(statusOf(refused), 503) << refused;
    EXPECT_TRUE(fifth.closedByPeer());
    // Another address is not affected, and a freed place is taken again.
    RawClient other(t.port, "127.0.5.6");
    ASSERT_TRUE(other.send(kGetHello));
    EXPECT_EQ(statusOf(other.answer()), 200);
    held.pop_back();
    std::string again;
    // The server notices the closed socket in its own time, so new connections are tried until one
    // gets 200. Each closes at the end of its try and so gives its own place back.
    pollUntil(
        [&] {
            RawClient next(t.port, "127.0.5.5");
            next.send(kGetHello);
            again = next.answer();
            return statusOf(again) == 200;
        },
        kAwaitMs, "the freed place served");
    EXPECT_EQ(statusOf(again), 200) << again;
}

TEST(HttpServer, ABusyLaneNeverQueuesAnother) {
    http::ServerLimits limits;
    // Two workers and three queue places make room for five requests on the page lane; the sixth
    // must be refused.
    limits.laneQueue = 3;
    http::LaneThreads threads;
    threads.page = 2;
    TestServer t(limits, threads);
    // Every page worker is stuck and its queue is full.
    std::vector<std::unique_ptr<RawClient>> stuck;
    auto block = [&](int i) {
        stuck.push_back(std::make_unique<RawClient>(t.port, address(i)));
        ASSERT_TRUE(stuck.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    };
    for (int i = 0; i < 2; ++i) block(i);
    // The first two must be inside their handlers before more are sent. One not yet picked up
    // would take a queue place, and one of the next three could be refused.
    ASSERT_TRUE(t.gate.awaitWaiting(2));
    for (int i = 2; i < 5; ++i) block(i);
    pollUntil([&] { return t.server().waiting(http::Lane::page) >= 3; }, kAwaitMs, "three requests queued");
    // The polling stops at three or more; this makes sure that it is exactly three.
    ASSERT_EQ(t.server().waiting(http::Lane::page), 3u);
    // One more has no place: told so at once rather than left waiting.
    RawClient overflow(t.port, address(50));
    ASSERT_TRUE(overflow.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(statusOf(overflow.answer()), 503);
    // The console's lane answers meanwhile.
    for (int i = 0; i < 5; ++i) {
        // /hello runs on the console lane, whose workers the blocked page requests must not touch.
        RawClient c(t.port);
        ASSERT_TRUE(c.send(kGetHello));
        EXPECT_EQ(statusOf(c.answer()), 200);
    }
    t.gate.open();
    // The two that were running and the three that were queued all get their answer, so waiting in
    // the queue loses nothing.
    for (auto& c : stuck) EXPECT_EQ(bodyOf(c->answer()), "let through");
}

TEST(HttpServer, EventStreamsGetEveryEventInOrderAndEndWithTheirClient) {
    TestServer t;
    // The starting state counts as sequence 5, so the events published below as 6 and 7 are newer.
    // It must be set before the first request, since the handler reads it then.
    t.firstSequence = 5;
    std::vector<std::unique_ptr<RawClient>> subscribers;
    for (int i = 0; i < 20; ++i) {
        subscribers.push_back(std::make_unique<RawClient>(t.port, address(i)));
        ASSERT_TRUE(subscribers.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    auto has = [](const std::string& what) {
        return [what](const std::string& s) { return s.find(what) != std::string::npos; };
    };
    for (auto& s : subscribers) {
        const std::string head = s->readUntil(has("data: first\n\n"));
        EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    }
    // Publishing waits until all 20 are counted, so that they get the events as live subscribers
    // and not by catching up.
    pollUntil([&] { return t.server().subscriberCount("t") >= 20; }, kAwaitMs, "every subscriber counted");
    ASSERT_EQ(t.server().subscriberCount("t"), 20u);
    t.server().publish("t", http::formatEvent("state", "second"), 6);
    // A bare newline would end the data line in the middle of the event. It is expected to arrive
    // as a space, hence "third line" below.
    t.server().publish("t", http::formatEvent("state", "third\nline"), 7);
    for (auto& s : subscribers) {
        const std::string got = s->readUntil(has("data: third line\n\n"));
        const auto first = got.find("data: first"), second = got.find("data: second"),
                   third = got.find("data: third line");
        // A subscriber that fell behind may skip "second" (each event is a whole state), never reorder.
        EXPECT_LT(first, third) << got;
        // A skipped event gives npos, which is larger than any position and would fail the
        // comparison.
        if (second != std::string::npos) {
            EXPECT_LT(second, third) << got;
        }
    }
    // Set up with an older state than the newest published: gets the newest too.
    t.firstSequence = 6;
    // This stream starts from sequence 6 while the newest published is 7, and nothing is published
    // after it connects. The server has to send the missing event by itself.
    RawClient late(t.port);
    ASSERT_TRUE(late.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string caughtUp = late.readUntil(has("data: third line\n\n"));
    EXPECT_LT(caughtUp.find("data: first"), caughtUp.find("data: third line")) << caughtUp;
    // Clients that leave are forgotten.
    subscribers.clear();
    pollUntil([&] { return t.server().subscriberCount("t") <= 1; }, kAwaitMs, "the leavers forgotten");
    // The late client still holds its stream, so the count settles at 1 and not at 0.
    EXPECT_EQ(t.server().subscriberCount("t"), 1u);
}

struct RangeCase {
    const char* range; // empty: none
    int status;
    std::string body; // expected body (of "0123456789")
    // Null when the case does not check for a Content-Range.
    const char* contentRange;
};

TEST(HttpServer, FilesAnswerRangesAndHead) {
    TestServer t;
    // The process id in the name keeps test runs at the same time from sharing the file.
    t.file = (fs::temp_directory_path() / ("halvix-range-" + std::to_string(::getpid()))).string();
    // The temporary stream closes at the end of this statement, so the ten bytes are written
    // before the first request.
    std::ofstream(t.file) << "0123456789";
    // The ten bytes sit at 0 to 9 and both ends of a range are included, so 2-4 is the three bytes
    // "234". "-2" means the last two bytes, 5-99 is cut at 9, and "10-" starts just past the last
    // byte, which gives 416 with only the size in Content-Range.
    const RangeCase cases[] = {
        {"", 200, "0123456789", nullptr},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=5-99", 206, "56789", "bytes 5-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=1-2,4-5", 200, "0123456789", nullptr}, // several ranges: the whole file
    };
    for (const auto& c : cases) {
        RawClient client(t.port);
        std::string req = "GET /file HTTP/1.1\r\nHost: x\r\n";
        if (*c.range) req += std::string("Range: ") + c.range + "\r\n";
        ASSERT_TRUE(client.send(req + "\r\n"));
        const std::string a = client.answer();
        EXPECT_EQ(statusOf(a), c.status) << c.range << ": " << a;
        // The body that comes with a 416 is not compared; its Content-Range still is, below.
        if (c.status != 416) {
            EXPECT_EQ(bodyOf(a), c.body) << c.range;
        }
        if (c.contentRange) {
            EXPECT_NE(a.find(std::string("Content-Range: ") + c.contentRange), std::string::npos) << a;
        }
    }
    RawClient head(t.port);
    ASSERT_TRUE(head.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A HEAD answer names a length of 10 but sends no body. answer() would wait for those ten
    // bytes until its limit, so the read stops at the end of the head.
    const std::string a = head.readUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_NE(a.find("Content-Length: 10"), std::string::npos) << a;
    EXPECT_TRUE(bodyOf(a).empty());
    fs::remove(t.file);
}

// Writes body in the chunked transfer coding, with each size in hex. 1000 bytes in pieces of 777
// become a chunk headed 309, one headed df for the remaining 223, and the closing 0 chunk. An
// empty body gives the closing chunk alone. piece must be above 0, or the loop would not advance.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        const std::string part = body.substr(i, piece);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(HttpServer, MultipartBodiesStreamToTheHandlerAndKeepTheConnection) {
    http::ServerLimits limits;
    // 1 MiB: the 200000-byte file below fits, the 2 MiB one further down does not.
    limits.maxUploadBytes = 1 << 20;
    TestServer t(limits);
    const std::string file(200000, 'z');
    const std::string body = "--xyz\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHymn\r\n"
                             "--xyz\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.mp3\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             file + "\r\n--xyz--\r\n";
    auto head = [](const std::string& extra) {
        return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=xyz\r\n" + extra +
               "\r\n";
    };
    auto total = [](const std::string& summary, const std::string& part) {
        // Bytes reported for `part`: the numbers after its "[...]" until the next part.
        const auto at = summary.find(part);
        // The next "[" starts the next part; without one the numbers run to the end of the
        // summary. For "[title|]4,[audio|a.mp3]150000,50000," the audio part gives 200000 and the
        // title 4. The part has to be in the summary.
        const auto end = summary.find('[', at + 1);
        std::size_t sum = 0;
        std::string rest =
            summary.substr(at + part.size(), end == std::string::npos ? std::string::npos : end - at - part.size());
        for (std::size_t p = 0; p < rest.size();) {
            const auto comma = rest.find(',', p);
            sum += std::stoul(rest.substr(p, comma - p));
            p = comma + 1;
        }
        return sum;
    };
    RawClient c(t.port);
    // With a length, then chunked, then announced with 100-continue: all on one connection.
    ASSERT_TRUE(c.send(head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
    std::string a = c.answer();
    ASSERT_EQ(statusOf(a), 200) << a;
    EXPECT_EQ(total(bodyOf(a), "[title|]"), 4u);
    EXPECT_EQ(total(bodyOf(a), "[audio|a.mp3]"), file.size());
    // The chunk borders have nothing to do with the parts, and the sum must still be the file's
    // size.
    ASSERT_TRUE(c.send(head("Transfer-Encoding: chunked\r\n") + chunked(body, 777)));
    a = c.answer();
    ASSERT_EQ(statusOf(a), 200) << a;
    EXPECT_EQ(total(bodyOf(a), "[audio|a.mp3]"), file.size());
    // Only the head goes out; the body is held back until the server asks for it.
    ASSERT_TRUE(c.send(head("Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n")));
    // readUntil leaves the 100 in the buffer. It has to be taken off before the body is sent, or
    // it would be read as the answer to the upload.
    const std::string cont = c.readUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    ASSERT_EQ(cont.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << cont;
    c.answer(); // takes the 100 off
    ASSERT_TRUE(c.send(body));
    a = c.answer();
    EXPECT_EQ(statusOf(a), 200) << a;

    // Over the limit, chunked: stopped as it streams, answered, closed.
    RawClient big(t.port);
    const std::string huge = "--xyz\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"b.mp3\"\r\n\r\n" +
                             std::string(2 << 20, 'q') + "\r\n--xyz--\r\n";
    // Sent from a second thread so that this one can already read: the server may stop taking
    // bytes partway, and the send could then block or fail. Its result is not checked for that
    // reason, and the thread is joined before the client goes away.
    std::thread sender([&] { big.send(head("Transfer-Encoding: chunked\r\n") + chunked(huge, 65536)); });
    a = big.answer();
    sender.join();
    EXPECT_EQ(statusOf(a), 413) << a;

    // Refused before reading: a client waiting for 100-continue gets the refusal instead.
    RawClient waiting(t.port);
    ASSERT_TRUE(
        waiting.send("POST /refuse-upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
                     "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n"));
    a = waiting.answer();
    EXPECT_EQ(statusOf(a), 401) << a;
    // The announced 100000 bytes were never read. On a connection kept open they could not be told
    // from a next request.
    EXPECT_TRUE(waiting.closedByPeer());
}

// ---- the multipart parser, fed in pieces of every size ----

struct PartsCase {
    const char* name;
    std::string body;
    // Whether the closing boundary was reached with every part well formed.
    bool finished;
    std::string parts; // "[name|filename|type]bytes" for each part
};

TEST(MultipartParser, FindsPartsWhateverTheChunking) {
    // In TwoParts the second content begins with "--b", but the line break before it ends the
    // part's head, so it is content, and so is the similar "--c". Text before the first boundary,
    // spaces after it and text after the last one are skipped. In QuotedEscapes the escaped quote
    // and the semicolon inside quotes belong to the names, and the content is empty.
    const PartsCase cases[] = {
        {"TwoParts",
         "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nhello\r\n--b\r\n"
         "Content-Disposition: form-data; name=\"f\"; filename=\"x y.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n"
         "--b\r\n-\r\n--c\r\n--b--\r\n",
         true, "[t||]hello[f|x y.mp3|audio/mpeg]--b\r\n-\r\n--c"},
        {"PreambleAndPadding", "junk\r\n--b  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--epilogue",
         true, "[a||]1"},
        {"QuotedEscapes",
         "--b\r\nContent-Disposition: form-data; name=\"a\\\"b\"; filename=\"c;d.png\"\r\n\r\n\r\n--b--", true,
         "[a\"b|c;d.png|]"},
        {"CutShort", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf", false, "[a||]"},
        {"NoDisposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", false, ""},
        {"NotFormData", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", false, ""},
        {"BadAfterBoundary", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--bzz", false, "[a||]x"},
        {"NoBoundaryAtAll", "just some bytes", false, ""},
    };
    for (const auto& c : cases) {
        // Pieces of one byte put a cut at every position of the boundaries and heads, while the
        // last size feeds the body whole. The result must be the same for each.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.body.size()}) {
            std::string parts;
            halvix::service::MultipartParser p(
                "b",
                [&](const halvix::service::PartHead& h) {
                    parts += "[" + h.name + "|" + h.filename + "|" + h.contentType + "]";
                    return true;
                },
                [&](const char* d, std::size_t n) {
                    parts.append(d, n);
                    return true;
                });
            // The last piece may be shorter: 15 bytes in pieces of 7 go in as 7, 7 and 1. Feeding
            // stops once the parser returns false.
            for (std::size_t i = 0; i < c.body.size(); i += piece)
                if (!p.feed(c.body.data() + i, std::min(piece, c.body.size() - i))) break;
            EXPECT_EQ(p.finished(), c.finished) << c.name << " in pieces of " << piece;
            // An unfinished case that lists no parts is checked for finished() alone. One that
            // lists some also checks what was delivered before the failure.
            if (c.finished || !c.parts.empty()) {
                EXPECT_EQ(parts, c.parts) << c.name << " in pieces of " << piece;
            }
        }
    }
    // Quotes around the boundary are taken off, so it may hold a space. The media type matches in
    // either case, and the space after the semicolon may be missing.
    EXPECT_EQ(halvix::service::MultipartParser::boundaryOf("multipart/form-data; boundary=\"a b\""), "a b");
    EXPECT_EQ(halvix::service::MultipartParser::boundaryOf("Multipart/Form-Data;boundary=xyz"), "xyz");
    EXPECT_FALSE(halvix::service::MultipartParser::boundaryOf("multipart/form-data"));
    EXPECT_FALSE(halvix::service::MultipartParser::boundaryOf("text/plain; boundary=x"));
    // RFC 2046 allows a boundary 70 characters at most; 71 is the first length past that.
    EXPECT_FALSE(halvix::service::MultipartParser::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'a')));
}

} // namespace
