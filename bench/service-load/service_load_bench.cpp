// What one machine carries: the built halvix-local-service with a crowd on it
// at once, then a pile of dead WHIP sessions to clear, then a stop.
//
//   * 200 listen pages: each loads /listen/<uuid> and keeps its push channel
//     (Server-Sent Events) open, each from its own loopback address;
//   * 100 slow-loris connections that trickle a header line a second (and
//     come back when closed), from addresses of their own;
//   * 50 WHEP listeners (webrtcbin in this process) playing a 510 kbit/s tone
//     published to the service's WHIP ingest.
//
// Under that load it measures the console's own API calls (signed in, from
// 127.0.0.1, on one keep-alive connection), new listen pages (connect, load
// the page, open the push channel, first state) and how fast a verse reaches
// every open page. Then 200 WHIP sessions that never connect are made on 200
// streams of the service and torn down as they fall due, with the service's
// threads, descriptors and memory before, at the peak and after; 200 sessions
// of the same ingest code in this process are ended all at once and the time
// until every pipeline is freed is taken ("reap 200 sessions"); last, the time
// SIGTERM takes to end the service with the crowd still on it.
//
//   halvix-service-load-bench [pages=200] [slow=100] [listeners=50] [seconds=20]
#include "service/whip_ingest/whip_ingest.h"
#include "tests/support_service/webrtc_peers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the built service as a child process and loads it from threads in this process, talking raw
// HTTP over loopback sockets for the crowd and httplib for the console's calls. The service is
// started twice: the first run creates the database, addStreams then writes rows into it while
// nothing has it open, and the second run is the one measured. While main times the API calls,
// background threads read the push channels, feed the slow connections and keep opening new pages.
// A verse joins the two sides: main posts it, the reader thread of Pages notes when each channel
// shows it, and main collects those times under a mutex. The crowd objects stay alive until main
// returns, so the dead-session phases and the final stop run with them still connected.
extern char** environ;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sorts its own copy, so the caller's order stays as it was. The index is p percent of the count,
// rounded down and capped at the last element: with 10 values, p 50 gives index 5 (the sixth
// smallest), p 99 gives 9.9 and so index 9, and p 100 gives 10, capped to 9, the maximum. An empty
// list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

// Takes the first three fields of the file, the 1, 5 and 15 minute averages, as text; what follows
// them is left unread.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// One sample of a process. A figure that could not be read stays 0, so a process that is gone
// shows as zeros and not as an error.
struct ProcessFigures {
    long threads = 0, rssKb = 0, fds = 0;
};

// Picks two labelled lines out of the status file by their key and counts the entries of the fd
// directory, one per open descriptor.
ProcessFigures figuresOf(pid_t pid) {
    ProcessFigures f;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "Threads:") in >> f.threads;
        else if (key == "VmRSS:") in >> f.rssKb;
        // Drops the rest of the line, such as the "kB" after VmRSS, so that the next word read is
        // the label of the following line.
        std::string rest;
        std::getline(in, rest);
    }
    // The error_code forms keep a process that exits during the walk from throwing; the loop ends
    // and the count so far stands.
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++f.fds;
    return f;
}

// The built service as a child process on a free port.
class Service {
public:
    // Stores the data directory and nothing more; start() launches the process, so two objects can
    // use the same directory one after the other.
    explicit Service(std::string dir) : dir_(std::move(dir)) {}
    ~Service() { stop(); }

    // Spawns the service with port 0, which lets the system choose a free one, and learns the
    // number from the line the service prints. False means it could not be launched or its output
    // ended before that line came.
    bool start() {
        std::vector<std::string> args = {HALVIX_LOCAL_SERVICE_BINARY,
                                         "--port",
                                         "0",
                                         "--data-dir",
                                         dir_,
                                         "--demo-password",
                                         "bench password",
                                         "--password-rounds",
                                         "1000",
                                         "--max-listeners",
                                         "100"};
        // These pointers lead into the strings of args, so args must not change or go away before
        // posix_spawn has returned. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the write end of the pipe; its stderr is not redirected and
        // shows up with the bench's own.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // The child has no use for the read end. The parent in turn closes its write end after the
        // spawn, since a copy left open here would keep read() from ever reporting the end of the
        // output.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) return false;
        ::close(fds[1]);
        out_ = fds[0];
        static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
        std::string output;
        char buf[1024];
        while (port_ == 0) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            // End of output before a port was found: the child closed its stdout, normally by
            // exiting. Without this the loop would spin on a dead pipe.
            if (n <= 0) break;
            output.append(buf, static_cast<std::size_t>(n));
            std::smatch m;
            if (std::regex_search(output, m, listening)) port_ = std::stoi(m[1].str());
        }
        // A failed start still goes on to create the drain thread, and stop() later waits for the
        // child and joins that thread as usual.
        if (port_ == 0) std::fprintf(stderr, "service did not start: %s\n", output.c_str());
        // Keep its output flowing so it never blocks on a full pipe.
        drain_ = std::thread([fd = out_] {
            char b[4096];
            while (::read(fd, b, sizeof b) > 0) {}
        });
        return port_ != 0;
    }
    // SIGTERM and wait: seconds until it was gone.
    double stop() {
        // Makes a second call harmless: after an explicit stop() the destructor gets here with
        // pid_ at -1 and returns. The check matters, as kill() with -1 would signal every process
        // this user may signal.
        if (pid_ <= 0) return 0;
        const auto t = Clock::now();
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Taken as soon as the child has been waited for, so joining the drain thread is not part
        // of the figure. The wait has no time limit of its own.
        const double took = msSince(t) / 1000.0;
        pid_ = -1;
        port_ = 0;
        // Join first, close after: the thread ends by itself when the pipe reports its end, and
        // closing earlier would pull the descriptor from under its read().
        if (drain_.joinable()) drain_.join();
        ::close(out_);
        return took;
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0, out_ = -1;
    std::thread drain_;
};

int connectFrom(const std::string& from, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        return -1;
    }
    return fd;
}

std::string address(int block, int i) {
    return "127." + std::to_string(block) + "." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// One send() on a blocking socket; a short write counts as failure and is not resumed.
// MSG_NOSIGNAL turns a connection closed by the other side into an error return in place of a
// SIGPIPE.
bool sendAll(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads until `done(received)` or `limitMs`; false on close or time-out.
bool readUntil(int fd, std::string& in, const std::function<bool(const std::string&)>& done, int limitMs) {
    // One deadline for the whole wait, so an answer that trickles in cannot stretch the limit by
    // sending a byte now and then.
    const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
    // The test runs before each read, so data already in `in` can satisfy it at once, and a peer
    // that closes right after its last byte still counts as success. On failure `in` keeps what
    // had arrived.
    while (!done(in)) {
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// True once the head has ended and, if a Content-Length is given, that many body bytes followed.
// With the blank line found at offset 40 and a length of 5, 40 + 4 + 5 = 49 bytes are needed. An
// answer without that header counts as whole as soon as its head is there.
bool wholeAnswer(const std::string& s) {
    const auto end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto cl = s.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops at the line end after the digits.
    return cl == std::string::npos || s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
}

// The open listen pages: one push channel each, read by one thread.
class Pages {
public:
    // Opens the pages one after the other on the calling thread and starts the reader last, so
    // fds_ and buffers_ no longer change size once two threads are at work.
    Pages(int port, std::string uuid, int count) : port_(port), uuid_(std::move(uuid)) {
        for (int i = 0; i < count; ++i) {
            const std::string from = address(1, i);
            // The page itself, over a keep-alive connection the page then leaves idle.
            const int page = connectFrom(from, port_);
            std::string got;
            if (page >= 0 && sendAll(page, "GET /listen/" + uuid_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                readUntil(page, got, wholeAnswer, 10000);
            // Kept even when it is -1, which is why the destructor checks before closing. The
            // result of the page load is not looked at here; failed_ counts push channels alone.
            idle_.push_back(page);
            const int fd = connectFrom(from, port_);
            if (fd < 0 ||
                !sendAll(fd, "GET /api/v1/public/streams/" + uuid_ +
                                 "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")) {
                ++failed_;
                continue;
            }
            // fds_ and buffers_ grow together, so one index names the same channel in both. After
            // a failure that index no longer equals the i its address was made from.
            fds_.push_back(fd);
            buffers_.emplace_back();
        }
        reader_ = std::thread([this] { read(); });
    }
    // The reader must have ended before its descriptors are closed. It sees the flag after at most
    // one poll() time-out, about 100 ms.
    ~Pages() {
        stop_ = true;
        reader_.join();
        for (int fd : fds_) ::close(fd);
        for (int fd : idle_)
            if (fd >= 0) ::close(fd);
    }
    // Channels whose request was sent and that have not been closed since; the service's answer to
    // the request is not checked.
    int open() const { return static_cast<int>(fds_.size()) - dropped_; }
    int failed() const { return failed_; }
    int dropped() const { return dropped_; }
    // Forgets who showed `ref` (before it is shown again).
    void forget(const std::string& ref) {
        // Both maps have to go together: with a page still listed in firstSeen_, its next showing
        // of the same ref would not be recorded.
        std::lock_guard<std::mutex> lock(m_);
        seen_.erase(ref);
        firstSeen_.erase(ref);
    }
    // When each page first showed `ref` (ms after `since`); pages not showing it yet are missing.
    std::vector<double> arrivals(const std::string& ref, Clock::time_point since) {
        // Times are relative to `since` and can be negative: a page that showed the verse 3 ms
        // before the API answer reached the caller is returned as -3.
        std::lock_guard<std::mutex> lock(m_);
        std::vector<double> out;
        auto it = seen_.find(ref);
        if (it == seen_.end()) return out;
        for (auto t : it->second) out.push_back(std::chrono::duration<double, std::milli>(t - since).count());
        return out;
    }

private:
    void read() {
        // The reader thread: waits on all channels at once, cuts what arrives into events and
        // notes the first time each channel shows a ref.
        std::vector<pollfd> p(fds_.size());
        std::vector<bool> gone(fds_.size(), false);
        // The raw string has its own delimiter because the pattern itself contains a bracket
        // followed by a quote, which would end a plain one.
        static const std::regex ref(R"re("ref":"([^"]+)")re");
        while (!stop_) {
            // poll() skips entries with a negative descriptor, so a closed channel keeps its index
            // and no longer wakes the loop.
            for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {gone[i] ? -1 : fds_[i], POLLIN, 0};
            // The time-out lets the loop look at stop_ even when no channel has anything to say.
            if (::poll(p.data(), p.size(), 100) <= 0) continue;
            // One time for the whole round, taken before any parsing, so a channel late in the
            // list is not charged for the work done on those ahead of it.
            const auto now = Clock::now();
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[16384];
                const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
                if (n <= 0) {
                    gone[i] = true;
                    ++dropped_;
                    continue;
                }
                auto& b = buffers_[i];
                b.append(buf, static_cast<std::size_t>(n));
                // An event ends with an empty line. Whole ones are cut off the front and a partial
                // one waits for the next read: "data: a\n\ndata: b" yields one event and leaves
                // "data: b" in the buffer.
                for (auto end = b.find("\n\n"); end != std::string::npos; end = b.find("\n\n")) {
                    const std::string event = b.substr(0, end);
                    b.erase(0, end + 2);
                    std::smatch m;
                    if (std::regex_search(event, m, ref)) {
                        std::lock_guard<std::mutex> lock(m_);
                        auto& firsts = firstSeen_[m[1].str()];
                        // insert() reports true just for the first showing by this channel, so a
                        // ref repeated in a later event adds no second arrival.
                        if (firsts.insert(i).second) seen_[m[1].str()].push_back(now);
                    }
                }
            }
        }
    }

    int port_;
    std::string uuid_;
    std::vector<int> fds_, idle_;
    std::vector<std::string> buffers_;
    std::atomic<bool> stop_{false};
    // Raised by the reader while main reads it through open() and dropped(), hence atomic. failed_
    // can be a plain int, as it is final before the reader starts.
    std::atomic<int> dropped_{0};
    int failed_ = 0;
    std::thread reader_;
    // Guards seen_ and firstSeen_, which the reader fills and main reads and erases.
    std::mutex m_;
    // For each ref the arrival times, one per channel; firstSeen_ holds the indices of the
    // channels already counted.
    std::map<std::string, std::vector<Clock::time_point>> seen_;
    std::map<std::string, std::set<std::size_t>> firstSeen_;
};

// Connections that never finish their request head.
class SlowLoris {
public:
    // Opens all connections before the thread starts; from then on the thread alone touches fds_
    // until the destructor has joined it.
    SlowLoris(int port, int count) : port_(port) {
        for (int i = 0; i < count; ++i) fds_.push_back(open(i));
        thread_ = std::thread([this] { run(); });
    }
    ~SlowLoris() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int closedByService() const { return closed_; }

private:
    // Sends the request line and one header but no empty line, so the head stays unfinished.
    // Returns -1 when the connection failed, which run() takes as a slot to try again.
    int open(int i) {
        const int fd = connectFrom(address(2, i), port_);
        if (fd >= 0) sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        return fd;
    }
    void run() {
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
                char b[256];
                // 0 means the service closed its side. An open connection with nothing to read
                // gives -1 under MSG_DONTWAIT, so this never blocks the round; bytes that do
                // arrive are thrown away.
                if (fds_[i] >= 0 && ::recv(fds_[i], b, sizeof b, MSG_DONTWAIT) == 0) { // closed on us: come back
                    ::close(fds_[i]);
                    fds_[i] = -1;
                    ++closed_;
                }
                // Covers both a connection just closed and one that failed to open earlier, so a
                // refused slot is retried once a round. A live one gets one more header line and
                // stays unfinished.
                if (fds_[i] < 0) fds_[i] = open(static_cast<int>(i));
                else sendAll(fds_[i], "X-Slow: 1\r\n");
            }
            // Sets the pace of one line a second per connection, and means the destructor may wait
            // about that long for the thread.
            std::this_thread::sleep_for(1s);
        }
    }
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

// A new listen page: connect, load the page, open the push channel, first state.
double newPageMs(int port, const std::string& uuid, const std::string& from, bool& ok) {
    const auto t = Clock::now();
    // Stays false on every early return, so the time returned then is just how long the failed
    // attempt took, and the caller leaves it out of its figures.
    ok = false;
    const int page = connectFrom(from, port);
    if (page < 0) return msSince(t);
    std::string in;
    const bool loaded =
        sendAll(page, "GET /listen/" + uuid + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
        readUntil(page, in, wholeAnswer, 20000) && in.rfind("HTTP/1.1 200", 0) == 0;
    ::close(page);
    if (!loaded) return msSince(t);
    const int events = connectFrom(from, port);
    if (events < 0) return msSince(t);
    std::string ev;
    ok = sendAll(events, "GET /api/v1/public/streams/" + uuid + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
         readUntil(
             events, ev,
             [](const std::string& s) {
                 // Needs the start of a state event and the empty line after it, so half an event
                 // does not stop the clock. The second search starts at the event itself, because
                 // the empty line that ends the HTTP head would match as well.
                 return s.find("event: state\ndata: ") != std::string::npos &&
                        s.find("\n\n", s.find("event: state")) != std::string::npos;
             },
             20000);
    // Read before the close, which is not part of what a visitor waits for.
    const double ms = msSince(t);
    ::close(events);
    return ms;
}

// One POST from `from`; the answer's status (0 when there was none).
int postFrom(const std::string& from, int port, const std::string& path, const std::string& body,
             const std::string& type, const std::string& bearer = {}) {
    const int fd = connectFrom(from, port);
    if (fd < 0) return 0;
    std::string in;
    const bool ok =
        sendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
                        (bearer.empty() ? std::string() : "\r\nAuthorization: Bearer " + bearer) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body) &&
        readUntil(fd, in, wholeAnswer, 30000);
    ::close(fd);
    // In "HTTP/1.1 201 Created" the status is the three characters from offset 9. The length check
    // keeps a cut-off answer away from stoi.
    return ok && in.size() > 12 ? std::stoi(in.substr(9, 3)) : 0;
}

// A well-formed offer of one Opus audio track with no ICE candidates in it. No client stands
// behind it, so the service can answer and set up a session, but no connection ever follows.
const std::string kOfferThatNeverConnects =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=setup:actpass\r\na=rtpmap:111 opus/48000/2\r\n";

// Streams beyond the demo account's one, straight into its storage (service stopped).
std::vector<std::string> addStreams(const std::string& dir, int count) {
    // Returns the keys in the order of the inserts. A failed insert leaves a gap in that order and
    // a shorter list, so callers that pair key i with stream bench-i must first check the count.
    std::vector<std::string> keys;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/service.sqlite3").c_str(), &db) != SQLITE_OK) return keys;
    std::mt19937_64 rng{std::random_device{}()};
    // One transaction for all rows; otherwise SQLite would commit, and by default sync to disk,
    // once per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        char key[33], uuid[40];
        // Two 64-bit numbers at 16 hex digits each make 32 characters, and the buffer's 33rd holds
        // the terminator.
        std::snprintf(key, sizeof key, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        // Numbered with leading zeros, such as bench-00000007. main relies on this prefix to tell
        // these streams from the demo account's own, and builds the same names again to fetch
        // their WHIP keys.
        std::snprintf(uuid, sizeof uuid, "bench-%08d", i);
        const std::string sql = std::string("INSERT INTO streams(uuid, org_id, title, stream_key, updated_at) "
                                            "VALUES('") +
                                uuid + "', 1, 'Bench', '" + key + "', 'now')";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) keys.push_back(key);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return keys;
}

} // namespace

int main(int argc, char** argv) {
    // atoi() gives 0 for text that is no number, which the clamps accept for the three counts and
    // raise to 5 for the seconds. The listeners stop at 100 because the service is started with
    // --max-listeners 100.
    const int pageCount = std::clamp(argc > 1 ? std::atoi(argv[1]) : 200, 0, 2000);
    const int slowCount = std::clamp(argc > 2 ? std::atoi(argv[2]) : 100, 0, 2000);
    const int listenerCount = std::clamp(argc > 3 ? std::atoi(argv[3]) : 50, 0, 100);
    const int seconds = std::clamp(argc > 4 ? std::atoi(argv[4]) : 20, 5, 300);
    constexpr int kDeadSessions = 200;
    // For writes made by libraries, which do not all pass MSG_NOSIGNAL: a connection closed by the
    // service must not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(), loadAverage().c_str());

    // mkdtemp() writes the final name over the X's in place, so dir holds the real path
    // afterwards.
    std::string dir = (fs::temp_directory_path() / "halvix-service-load-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    std::vector<std::string> keys;
    {
        // The inner scope matters: its end stops this first service, so addStreams finds the
        // tables in place and no process using them.
        Service first(dir); // makes the storage
        if (!first.start()) return 1;
    }
    keys = addStreams(dir, kDeadSessions);
    Service service(dir);
    // The later phases index keys up to kDeadSessions - 1, so a single failed insert ends the run
    // here.
    if (!service.start() || keys.size() != kDeadSessions) return 1;
    const int port = service.port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // Used from main's thread alone and, unlike the crowd, without a source address of its own.
    httplib::Client console("127.0.0.1", port);
    console.set_keep_alive(true);
    console.set_read_timeout(30, 0);
    auto login = console.Post("/api/v1/auth/login", R"({"email":"demo@halvix.local","password":"bench password"})",
                              "application/json");
    if (!login || login->status != 200) return 1;
    const httplib::Headers auth{{"Authorization", "Bearer " + Json::parse(login->body)["token"].get<std::string>()},
                                {"Accept", "application/json"}};
    const Json home = Json::parse(console.Get("/api/v1/creator/home", auth)->body);
    std::string uuid;
    // The account also lists the added streams; the one without the bench- prefix is the one that
    // goes live.
    for (const auto& st : home["streams"])
        if (st["uuid"].get<std::string>().rfind("bench-", 0) != 0) uuid = st["uuid"];
    const Json live =
        Json::parse(console.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "", "application/json")->body);
    // The Bible text loads on the first verse; not part of any figure.
    console.Post(("/api/v1/streams/" + uuid + "/scripture").c_str(), auth, R"({"ref":"Psalm 23:1"})",
                 "application/json");

    halvix::test::ToneSender tone(live["publish"]["whip_url"], 440.0, 0.0, 510000,
                                  live["publish"].value("whip_token", std::string()));
    std::string error;
    if (!tone.start(&error)) {
        std::fprintf(stderr, "publish failed: %s\n", error.c_str());
        return 1;
    }
    // The baseline: the publisher is already running, the crowd is not there yet.
    const auto before = figuresOf(service.pid());

    // ---- the crowd ----
    std::vector<std::unique_ptr<halvix::test::WhepListener>> listeners;
    // Up to 20 attempts with 250 ms between them, so roughly 5 s of pauses per listener. One that
    // never starts is left out, and the figures below use listeners.size(), not the number asked
    // for.
    for (int i = 0; i < listenerCount; ++i) {
        for (int attempt = 0; attempt < 20; ++attempt) { // until the publisher shows as connected
            auto l = std::make_unique<halvix::test::WhepListener>(base + "/whep/" + uuid);
            if (l->start(&error)) {
                listeners.push_back(std::move(l));
                break;
            }
            std::this_thread::sleep_for(250ms);
        }
    }
    Pages pages(port, uuid, pageCount);
    SlowLoris slow(port, slowCount);
    std::this_thread::sleep_for(2s);
    std::printf("load: %d listen pages with their push channel open (%d failed), %d slow-loris connections, "
                "%zu WHEP listeners\n",
                pages.open(), pages.failed(), slowCount, listeners.size());

    // ---- measured under the crowd ----
    std::vector<double> api, pageLoads, push;
    // pageLoads and pageFailures belong to the newPages thread until it is joined; the others are
    // touched by main alone.
    int pageFailures = 0, apiFailures = 0, pushMissing = 0, verses = 0;
    std::atomic<bool> measuring{true};
    std::thread newPages([&] {
        for (int i = 0; measuring; ++i) {
            bool ok = false;
            // Walks through 2000 addresses in block 3 before one repeats, so the new pages do not
            // share an address with the open ones.
            const double ms = newPageMs(port, uuid, address(3, i % 2000), ok);
            if (ok) pageLoads.push_back(ms);
            else ++pageFailures;
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    const std::string stream = "/api/v1/streams/" + uuid;
    for (int i = 0; Clock::now() < until; ++i) {
        const auto t = Clock::now();
        // Filled in by the scripture POST alone, and so also the sign that a push has to be waited
        // for after this call.
        std::string ref;
        auto call = [&]() -> httplib::Result {
            switch (i % 4) {
            case 0:
                return console.Get("/api/v1/creator/home", auth);
            case 1:
                return console.Get((stream + "/library").c_str(), auth);
            case 2:
                // Runs from verse 1 to 36 and round again: verses = 35 gives John 3:36 and 36
                // gives John 3:1.
                ref = "John 3:" + std::to_string(1 + verses++ % 36);
                // Before the POST, not after: the push can arrive ahead of the answer, and
                // arrivals left from the last time this verse was shown would pass for new ones.
                pages.forget(ref);
                return console.Post((stream + "/scripture").c_str(), auth, Json{{"ref", ref}}.dump(),
                                    "application/json");
            default:
                return console.Get((stream + "/scripture").c_str(), auth);
            }
        };
        auto r = call();
        if (r && r->status == 200) api.push_back(msSince(t));
        else ++apiFailures;
        if (!ref.empty() && r && r->status == 200) {
            // Every open page shows the verse.
            const auto answered = Clock::now();
            std::vector<double> got;
            // Taken once, so that a channel dropping during the wait does not move the goal.
            const std::size_t open = static_cast<std::size_t>(pages.open());
            // Asks again every 10 ms, at most 200 times, so one verse holds up the loop for about
            // 2 s at worst. This wait is not part of the API time, which was stored above.
            for (int w = 0; w < 200 && (got = pages.arrivals(ref, answered)).size() < open; ++w)
                std::this_thread::sleep_for(10ms);
            // min() keeps the unsigned subtraction from wrapping if more pages answered than were
            // counted as open. With 200 open and 197 arrivals, 3 are missing.
            pushMissing += static_cast<int>(open - std::min(open, got.size()));
            push.insert(push.end(), got.begin(), got.end());
        }
        std::this_thread::sleep_for(20ms);
    }
    // The thread must have ended before pageLoads and pageFailures are read below, as no lock
    // guards them.
    measuring = false;
    newPages.join();
    const auto peakLoad = figuresOf(service.pid());

    std::printf("console api p99: %.0f ms (p50 %.1f ms, max %.0f ms, %zu calls, %d failed)\n", percentile(api, 99),
                percentile(api, 50), percentile(api, 100), api.size(), apiFailures);
    std::printf("listen page p99: %.0f ms (p50 %.1f ms, %zu new pages: connect, page, push channel, first state; %d "
                "failed)\n",
                percentile(pageLoads, 99), percentile(pageLoads, 50), pageLoads.size(), pageFailures);
    std::printf("verse on every open page p99: %.0f ms after its answer (%zu arrivals, %d missing)\n",
                percentile(push, 99), push.size(), pushMissing);
    // Starts at the largest value so the first listener replaces it; with no listeners the print
    // shows 0 in its place.
    std::uint64_t lost = 0, fewest = UINT64_MAX;
    for (auto& l : listeners) {
        lost += l->lost();
        fewest = std::min(fewest, l->packets());
    }
    std::printf("whep listeners: %zu, fewest packets %llu, lost %llu; push channels dropped: %d; slow-loris closed by "
                "the service: %d\n",
                listeners.size(), static_cast<unsigned long long>(listeners.empty() ? 0 : fewest),
                static_cast<unsigned long long>(lost), pages.dropped(), slow.closedByService());

    // ---- 200 sessions that never connect, on 200 streams of the service ----
    auto dev = [&] {
        // An empty object on failure lets the callers' value() fall back to their default without
        // throwing.
        auto r = console.Get("/api/v1/dev/ingest-sessions");
        return r && r->status == 200 ? Json::parse(r->body) : Json::object();
    };
    // Pipelines that exist before the first dead session; they are subtracted from later counts so
    // that zero means all the dead ones are gone.
    const int pipelinesBefore = dev().value("pipelines", 0);
    // Each added stream's WHIP key, as its owner's publish info hands it out.
    std::vector<std::string> whipKeys;
    for (int i = 0; i < kDeadSessions; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "bench-%08d", i);
        auto r = console.Get(("/api/v1/streams/" + std::string(uuid) + "/publish").c_str(), auth);
        // A failed request still adds an empty string, so whipKeys[i] and keys[i] go on naming the
        // same stream.
        whipKeys.push_back(r && r->status == 200 ? Json::parse(r->body).value("whip_token", std::string())
                                                 : std::string());
    }
    const auto made0 = Clock::now();
    std::atomic<int> next{0}, answered{0};
    std::mutex answersMutex;
    std::vector<Clock::time_point> answers;
    std::atomic<bool> offering{true};
    std::vector<std::thread> offerers;
    std::atomic<int> refused{0};
    for (int t = 0; t < 16; ++t)
        offerers.emplace_back([&, t] {
            // Each offerer from an address of its own (the console's keeps its own places).
            const std::string from = address(4, t);
            // next++ is atomic, so each index goes to one thread. Each of the 16 threads ends on
            // an index past the last, which leaves next at 216.
            for (int i = next++; i < kDeadSessions; i = next++) {
                const int status =
                    postFrom(from, port, "/whip/" + keys[static_cast<std::size_t>(i)], kOfferThatNeverConnects,
                             "application/sdp", whipKeys[static_cast<std::size_t>(i)]);
                if (status != 201) ++refused;
                if (status == 201) {
                    ++answered;
                    std::lock_guard<std::mutex> lock(answersMutex);
                    // The time the answer was received, which the sampling loop takes as the start
                    // of the session's 10 s. The lock is needed because that loop reads the list
                    // while it grows.
                    answers.push_back(Clock::now());
                }
            }
        });
    // Each is due 10 s (the ingest's connect time-out) after it was made: how
    // many are due and not yet gone, sampled while they come and go.
    ProcessFigures peak = figuresOf(service.pid());
    int backlog = 0;
    Clock::time_point cleared{};
    // 3000 rounds with 100 ms of sleep are the five minutes named in the message below; the
    // queries in each round come on top.
    for (int i = 0; i < 3000; ++i) {
        const auto f = figuresOf(service.pid());
        // The sample with the most threads is kept whole, so its descriptors and memory belong to
        // that moment and are not maxima of their own.
        if (f.threads > peak.threads) peak = f;
        const int pipelines = dev().value("pipelines", -1) - pipelinesBefore;
        std::size_t due = 0, made = 0;
        {
            std::lock_guard<std::mutex> lock(answersMutex);
            made = answers.size();
            for (auto t : answers) due += Clock::now() > t + 10s ? 1 : 0;
        }
        // made - due sessions are still within their time, so pipelines beyond that number are
        // overdue. With 120 pipelines, 150 made and 40 due, 110 may still live and the backlog is
        // 10.
        backlog = std::max(backlog, pipelines - static_cast<int>(made - due));
        // The first half waits until all offers were answered or refused; without it the loop
        // would end at once, before the first session exists.
        if (made + static_cast<std::size_t>(refused) >= kDeadSessions && pipelines <= 0) {
            cleared = Clock::now();
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Needed before the counters are printed, and because the threads hold references to locals of
    // main.
    for (auto& t : offerers) t.join();
    std::this_thread::sleep_for(1s); // freed memory handed back
    const auto after = figuresOf(service.pid());
    std::printf("dead sessions on the service: %d made in %.1f s (%d offers refused; answering offers is the slow "
                "part), each torn down when due: due ones not yet gone at most %d at any sample; %s\n",
                answered.load(), answers.empty() ? 0.0 : std::chrono::duration<double>(answers.back() - made0).count(),
                refused.load(), backlog, cleared == Clock::time_point{} ? "NOT all gone within 5 minutes" : "all gone");
    std::printf(
        "service: threads %ld -> %ld under the crowd -> %ld with the dead sessions -> %ld after; fds %ld -> %ld "
        "-> %ld -> %ld; rss %ld -> %ld -> %ld -> %ld MB\n",
        before.threads, peakLoad.threads, peak.threads, after.threads, before.fds, peakLoad.fds, peak.fds, after.fds,
        before.rssKb / 1024, peakLoad.rssKb / 1024, peak.rssKb / 1024, after.rssKb / 1024);

    // ---- 200 sessions ended together: the ingest the service runs, in this process ----
    {
        halvix::ingest::WhipIngest::Settings settings;
        settings.recordingsDirectory = dir + "/bench-recordings";
        settings.iceTimeoutMs = 0; // ended below, all at once
        settings.mediaTimeoutMs = 0;
        halvix::ingest::WhipIngest ingest(settings);
        // The crowd lives in this process too, so its threads and memory are in all three samples;
        // the difference between them is what counts.
        const auto self0 = figuresOf(::getpid());
        std::vector<std::string> ids;
        std::mutex idsMutex;
        std::atomic<int> n{0};
        std::vector<std::thread> makers;
        for (int t = 0; t < 16; ++t)
            makers.emplace_back([&] {
                // n++ hands out the 200 turns among the threads. The offer is handled outside the
                // lock, so up to 16 run at a time and the mutex covers just the list of ids.
                while (n++ < kDeadSessions) {
                    const auto r = ingest.handleOffer(kOfferThatNeverConnects);
                    std::lock_guard<std::mutex> lock(idsMutex);
                    if (r.status == 201) ids.push_back(r.sessionId);
                }
            });
        for (auto& t : makers) t.join();
        const auto selfPeak = figuresOf(::getpid());
        // Started before the calls that end the sessions, so they are part of the figure. The wait
        // checks every 20 ms, which is also its resolution, and gives up after 120 s.
        const auto t0 = Clock::now();
        for (const auto& id : ids) ingest.endSessionSoon(id, "replaced"); // what a new publisher does to the old
        while (ingest.pipelineCount() > 0 && msSince(t0) < 120000) std::this_thread::sleep_for(20ms);
        const double reap = msSince(t0) / 1000.0;
        std::this_thread::sleep_for(1s);
        const auto selfAfter = figuresOf(::getpid());
        std::printf("reap 200 sessions: %.2f s (%zu unconnected sessions ended together until every pipeline was "
                    "freed; this process: threads %ld -> %ld -> %ld, rss %ld -> %ld -> %ld MB)\n",
                    reap, ids.size(), self0.threads, selfPeak.threads, selfAfter.threads, self0.rssKb / 1024,
                    selfPeak.rssKb / 1024, selfAfter.rssKb / 1024);
    }

    // ---- stop with everything still connected and 50 fresh dead sessions ----
    for (int i = 0; i < 50; ++i)
        console.Post(("/whip/" + keys[static_cast<std::size_t>(i)]).c_str(),
                     httplib::Headers{{"Authorization", "Bearer " + whipKeys[static_cast<std::size_t>(i)]}},
                     kOfferThatNeverConnects, "application/sdp");
    // Called here and not left to the destructor so that it can be timed. pages, slow and the
    // listeners are still in scope, which keeps the crowd connected while the service shuts down.
    const double stopped = service.stop();
    std::printf("sigterm exit: %.2f s (with the crowd connected, %zu listeners and 50 unconnected sessions)\n", stopped,
                listeners.size());
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    listeners.clear();
    // After the stop, when the service no longer uses the directory; the recordings folder of the
    // in-process ingest lies inside it and goes as well.
    fs::remove_all(dir);
    return 0;
}
