#pragma once
// The local service's HTTP/1.1 server: event-driven connections on Boost.Beast
// (Asio), handlers on bounded worker lanes.
//
// Connections cost no thread. Reading a request's head, its body and writing
// its answer are asynchronous and each step has a deadline, so a client that
// trickles bytes (slow-loris), idles on keep-alive or stops reading is closed
// after a few seconds and never holds a worker. Only a complete request is
// handed to a worker, on the lane its route names: the console's calls, the
// sign-in, uploads, the publisher's WHIP exchange, the public pages and the
// WHEP listeners each have threads of their own, so a crowd on one lane never
// queues the others. Event streams (Server-Sent Events) hold no worker either:
// the server writes each event to its subscribers itself.
//
// The types below keep the names of the small subset of cpp-httplib's
// Request/Response the routes were written against.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace halvix::service::http {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int x = std::tolower(static_cast<unsigned char>(a[i])),
                      y = std::tolower(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One capture of a route's pattern.
struct Match : std::string {
    using std::string::string;
    Match(std::string s) : std::string(std::move(s)) {}
    const std::string& str() const { return *this; }
};

struct Request {
    std::string method;                             // "HEAD" is served as "GET"
    std::string target;                             // as sent: path and query
    std::string path;                               // percent-decoded, without the query
    std::multimap<std::string, std::string> params; // query parameters, decoded
    Headers headers;
    std::string body; // empty for routes that read their body themselves
    std::string remote_addr;
    int remote_port = 0;
    std::vector<Match> matches; // [0] the whole path, then the captures

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string get_header_value(const std::string& name) const;
    bool has_param(const std::string& name) const { return params.count(name) > 0; }
    std::string get_param_value(const std::string& name) const;
    bool is_multipart_form_data() const;
    // Whether the request announced an empty body (no Content-Length > 0, not chunked).
    bool bodyless() const;
};

// A file answered from an open descriptor (the server closes it).
struct FileBody {
    int fd = -1;
    std::uint64_t size = 0;
};

// An event stream: after the head, the connection belongs to `topic`'s
// subscribers and gets every event published there; `first` is sent at once.
// `sequence` orders it against what is published: an event published with a
// higher number while the stream was being set up is sent after `first`.
struct EventStream {
    std::string topic;
    std::string first; // one event, already formatted (see formatEvent)
    std::uint64_t sequence = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;
    std::optional<EventStream> events;

    void set_header(const std::string& name, const std::string& value) {
        headers.erase(name);
        headers.emplace(name, value);
    }
    void set_content(std::string content, const std::string& type) {
        body = std::move(content);
        set_header("Content-Type", type);
    }
    void set_redirect(const std::string& url, int code = 302) {
        status = code;
        set_header("Location", url);
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// One part of a multipart body as it begins.
struct MultipartFormData {
    std::string name, filename, content_type;
};
using PartBegin = std::function<bool(const MultipartFormData&)>;
using PartData = std::function<bool(const char*, std::size_t)>;
// Reads the request's multipart body on the handler's thread, part by part;
// false when the body was malformed, cut short, or a callback said stop.
class ContentReader {
public:
    using Fn = std::function<bool(const PartBegin&, const PartData&)>;
    ContentReader(Fn fn, std::function<bool()> overLimit) : fn_(std::move(fn)), overLimit_(std::move(overLimit)) {}
    bool operator()(const PartBegin& begin, const PartData& data) const { return fn_(begin, data); }
    // Whether reading stopped because the body outgrew the upload limit.
    bool overLimit() const { return overLimit_ && overLimit_(); }

private:
    Fn fn_;
    std::function<bool()> overLimit_;
};

using Handler = std::function<void(const Request&, Response&)>;
using ReaderHandler = std::function<void(const Request&, Response&, const ContentReader&)>;

// The worker lanes. Each has its own threads and queue.
enum class Lane { console, signIn, upload, publish, page, listen };

// "event: <name>\ndata: <one line>\n\n"
std::string formatEvent(const std::string& name, const std::string& data);

struct ServerLimits {
    int headerTimeoutMs = 5000; // from connect, or the end of the previous answer, to a complete head
    int bodyTimeoutMs = 10000;  // a small body, complete
    int uploadStallMs = 30000;  // an upload that sends nothing this long is dropped
    int writeTimeoutMs = 30000; // an answer (or one event) not taken this long drops the connection
    int maxRequestsPerConnection = 100;
    int maxConnections = 4000;
    int maxConnectionsPerAddress = 32;
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;        // routes that take their body whole
    std::uint64_t maxUploadBytes = 512ull << 20; // routes that read it themselves
    std::size_t laneQueue = 256;                 // requests waiting per lane; more get 503
    int ioThreads = 2;
    int eventKeepAliveMs = 20000; // a comment line to every subscriber this often
};

// Thread counts per lane.
struct LaneThreads {
    int console = 4, signIn = 2, upload = 3, publish = 2, page = 4, listen = 4;
};

// Runs before routing on the I/O thread with the request's head (body not
// read yet). Returning true answers with `res` at once and closes.
using Admission = std::function<bool(const Request&, Response&)>;
// Turns an error status without a body into the answer's body.
using ErrorBody = std::function<void(Response&)>;

class Server {
public:
    Server(ServerLimits limits, LaneThreads threads);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void Get(const std::string& pattern, Lane lane, Handler h);
    void Post(const std::string& pattern, Lane lane, Handler h);
    void Delete(const std::string& pattern, Lane lane, Handler h);
    // A route that reads its (multipart) body itself, streamed.
    void PostWithReader(const std::string& pattern, Lane lane, ReaderHandler h);

    void setAdmission(Admission a);
    void setErrorBody(ErrorBody e);

    // Binds; port 0 picks a free one. Returns the port; throws std::runtime_error.
    int bind(const std::string& host, int port);
    // Serves until stop(); blocking.
    void serve();
    // Stops accepting, closes every connection and lets workers finish their
    // current request. Safe from any thread, more than once.
    void stop();

    // Sends an event to every subscriber of `topic` (already formatted), and
    // keeps it for those still being set up (see EventStream::sequence).
    // Subscribers that lag keep only the newest event.
    void publish(const std::string& topic, const std::string& event, std::uint64_t sequence);
    std::size_t subscriberCount(const std::string& topic) const;

    struct Counters {
        std::size_t connections = 0, subscribers = 0;
        std::uint64_t refusedConnections = 0, timedOut = 0;
    };
    Counters counters() const;
    // Requests waiting for a worker of `lane`.
    std::size_t waiting(Lane lane) const;

    struct Impl; // the connections in http_server.cpp reach it

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace halvix::service::http
