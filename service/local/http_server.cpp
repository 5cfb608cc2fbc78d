// The local service's HTTP server on Boost.Beast: see http_server.h.
#include "service/local/http_server.h"

#include "service/local/multipart_parser.h"

#include <utility> // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace halvix::service::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Request and response helpers

std::string Request::get_header_value(const std::string& name) const {
    // An absent header and one sent empty look the same to the caller.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

bool Request::is_multipart_form_data() const {
    const std::string type = get_header_value("Content-Type");
    return MultipartParser::boundaryOf(type).has_value() ||
           type.rfind("multipart/form-data", 0) == 0; // without a boundary: refused by the reader
}

// Chunked transfer is checked first: such a request normally has no Content-Length and would
// otherwise pass for one without a body.
bool Request::bodyless() const {
    if (get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return false;
    const std::string length = get_header_value("Content-Length");
    return length.empty() || length == "0";
}

// A line break inside `data` would end the field early, so both kinds become spaces: name "state"
// with data "a", newline, "b" is sent as "event: state" and "data: a b". The closing blank line is
// what makes the client deliver the event.
std::string formatEvent(const std::string& name, const std::string& data) {
    std::string line = data;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    return "event: " + name + "\ndata: " + line + "\n\n";
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as text and are not refused: "%41b%zz" gives "Ab%zz", and "50%" stays
// "50%". Only query strings are decoded with `plusIsSpace`; in a path a plus is a plus.
std::string percentDecode(std::string_view in, bool plusIsSpace) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%' && i + 2 < in.size()) {
            const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

// Repeated names are all kept, since `params` is a multimap. "a=1&&b&c=x=y" gives a = "1", b = ""
// and c = "x=y": empty pairs are skipped and only the first equals sign splits.
void parseQuery(std::string_view query, std::multimap<std::string, std::string>& params) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Splitting comes before decoding, so an escaped %26 or %3D stays part of the name or
        // value.
        params.emplace(percentDecode(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true));
    }
}

// The plain fallback used by Impl::fill when no error body hook is set.
const char* reasonText(int status) {
    switch (status) {
    case 400:
        return "Bad request.";
    case 403:
        return "Forbidden.";
    case 404:
        return "Not found.";
    case 405:
        return "Method not allowed.";
    case 408:
        return "The request took too long.";
    case 411:
        return "A request body needs a Content-Length (or chunked transfer).";
    case 413:
        return "The request is too large.";
    case 414:
        return "The request address is too long.";
    case 415:
        return "Unsupported content type.";
    case 416:
        return "The requested range is not available.";
    case 431:
        return "The request headers are too large.";
    case 503:
        return "The service is busy; try again shortly.";
    default:
        return "Request failed.";
    }
}

// A byte range of an open file, read with pread as the answer is written.
struct FileRangeBody {
    // Owns its descriptor: a move leaves -1 behind and the destructor closes what is left. Copying
    // is deleted because two owners would close the same descriptor twice.
    class value_type {
    public:
        value_type() = default;
        value_type(const value_type&) = delete;
        value_type& operator=(const value_type&) = delete;
        value_type(value_type&& o) noexcept : fd(std::exchange(o.fd, -1)), offset(o.offset), length(o.length) {}
        value_type& operator=(value_type&& o) noexcept {
            if (this != &o) {
                close();
                fd = std::exchange(o.fd, -1);
                offset = o.offset;
                length = o.length;
            }
            return *this;
        }
        ~value_type() { close(); }
        void close() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        int fd = -1;
        std::uint64_t offset = 0, length = 0;
    };

    static std::uint64_t size(const value_type& v) { return v.length; }

    // Beast calls get() again and again, sending each buffer before asking for the next. The
    // writer only refers to the body, so the message must live until the write has completed;
    // sendMessage sees to that.
    class writer {
    public:
        using const_buffers_type = net::const_buffer;
        template <bool isRequest, class Fields>
        writer(const bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            // An empty file ends here on the first call, without a read.
            if (sent_ >= body_.length) {
                ec = {};
                return boost::none;
            }
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf_, body_.length - sent_));
            // pread takes its own position: with offset 1000 and 65536 bytes sent it reads from
            // 66536. A short read does no harm, as sent_ advances by what actually came.
            const ssize_t n = ::pread(body_.fd, buf_, want, static_cast<off_t>(body_.offset + sent_));
            // The length has already been promised in the headers. If the file has become shorter,
            // the write has to fail; ending quietly would leave the client waiting for the rest.
            if (n <= 0) {
                ec = beast::error_code(EIO, beast::system_category());
                return boost::none;
            }
            sent_ += static_cast<std::uint64_t>(n);
            ec = {};
            return {{net::const_buffer(buf_, static_cast<std::size_t>(n)), sent_ < body_.length}};
        }

    private:
        const value_type& body_;
        std::uint64_t sent_ = 0;
        char buf_[64 * 1024];
    };
};

// One "bytes=a-b" range of a file of `size` bytes. Nothing: answer the whole
// file; {size, 0}: not satisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byteRange(const std::string& header, std::uint64_t size) {
    // Other units and lists of several ranges are not supported; they get the whole file.
    if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
    const std::string spec = header.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    // Digits only, and at most 19 of them: the largest such number is just under 10^19 and fits
    // into 64 bits, so stoull cannot overflow.
    auto number = [](const std::string& s, std::uint64_t& out) {
        if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
        out = std::stoull(s);
        return true;
    };
    std::uint64_t from = 0, to = 0;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    // For 1000 bytes, "bytes=-200" gives {800, 200} and "bytes=-5000" gives {0, 1000}. For an
    // empty file the result is {0, 0}, which is the not satisfiable case as well.
    if (a.empty()) { // the last b bytes
        if (!number(b, to) || to == 0) return std::make_pair(size, std::uint64_t{0});
        from = to >= size ? 0 : size - to;
        return std::make_pair(from, size - from);
    }
    if (!number(a, from)) return std::nullopt;
    // A start at or past the end cannot be satisfied, whereas an end before the start is a
    // malformed header and is ignored further down.
    if (from >= size) return std::make_pair(size, std::uint64_t{0});
    if (b.empty()) return std::make_pair(from, size - from);
    if (!number(b, to) || to < from) return std::nullopt;
    // The requested end is inclusive and is clipped to the file: "bytes=900-4999" of 1000 bytes
    // makes `to` 999 and the result {900, 100}.
    to = std::min(to, size - 1);
    return std::make_pair(from, to - from + 1);
}

// A worker lane: a few threads and a bounded queue.
class WorkerPool {
public:
    // At least one thread is started even for a count of 0, or jobs would be accepted and never
    // run.
    WorkerPool(int threads, std::size_t queueLimit) : limit_(queueLimit) {
        for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
    }
    ~WorkerPool() { stop(); }
    // Returns false when the queue is full and does not wait for room, so an I/O thread is not
    // held up by a busy lane. The limit counts waiting jobs, not those already running.
    bool submit(std::function<void()> job) {
        std::lock_guard lock(m_);
        if (stopping_ || jobs_.size() >= limit_) return false;
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return true;
    }
    std::size_t waiting() const {
        std::lock_guard lock(m_);
        return jobs_.size();
    }
    // Joins the threads, so it must not be called from one of them. A later call finds the list
    // empty and returns, which the destructor relies on after Server::stop().
    void stop() {
        {
            std::lock_guard lock(m_);
            if (stopping_ && threads_.empty()) return;
            stopping_ = true;
            jobs_.clear(); // waiting requests are dropped with their connections
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // The wait ends with an empty queue only when the pool is stopping. A job already
                // taken is run to its end, outside the lock.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // An exception leaving the thread's function would end the whole process.
            try {
                job();
            } catch (const std::exception& e) {
                std::cerr << "halvix-local-service: worker: " << e.what() << std::endl;
            }
        }
    }
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t limit_;
    bool stopping_ = false;
};

// Either `handler` or `reader` is set, and onHead chooses how to treat the body by looking at
// `reader`. Connections keep a pointer to their route, so all routes must be added before serving
// starts: growing the vector later could move them.
struct Route {
    std::string method;
    std::regex pattern;
    Lane lane;
    Handler handler;
    ReaderHandler reader; // set for routes that stream their body
};

class Connection;

} // namespace

// ---------------------------------------------------------------------------
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    ServerLimits limits;
    net::io_context ioc;
    // Keeps the I/O threads inside run() while nothing is pending; stop() releases it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    tcp::acceptor acceptor{ioc};
    std::vector<Route> routes;
    Admission admission;
    ErrorBody errorBody;
    std::map<Lane, std::unique_ptr<WorkerPool>> lanes;
    std::atomic<bool> stopped{false};
    std::string host;

    // Guards `live`, `perAddress` and `refused`. The map holds weak pointers, so being listed does
    // not keep a connection alive.
    mutable std::mutex connMutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
    std::map<std::string, int> perAddress;
    std::uint64_t refused = 0;
    std::atomic<std::uint64_t> timedOut{0};

    // Guards `topics` and `retained`.
    mutable std::mutex hubMutex;
    std::map<std::string, std::unordered_map<Connection*, std::weak_ptr<Connection>>> topics;
    std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<const std::string>>> retained; // newest per topic

    void accept();
    void refuse(tcp::socket socket);
    void closeAll();
    // Only an error without content of its own is given a body; text or a file set by the handler
    // is left alone.
    void fill(Response& res) const {
        if (res.status >= 400 && res.body.empty() && !res.file) {
            if (errorBody) {
                errorBody(res);
            } else {
                res.set_content(reasonText(res.status), "text/plain; charset=utf-8");
            }
        }
    }
};

namespace {

// One client connection. Lives on its own strand; a request in a worker holds
// a reference, so the connection outlives it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket, std::string address, int port)
        : server_(std::move(server)), stream_(std::move(socket)), address_(std::move(address)), port_(port) {}

    // The slot is given back when the last reference goes, so a closed connection still counts
    // while a worker holds it. This takes connMutex, so code holding that mutex must not drop what
    // could be the last reference.
    ~Connection() {
        std::lock_guard lock(server_->connMutex);
        server_->live.erase(this);
        if (auto it = server_->perAddress.find(address_); it != server_->perAddress.end() && --it->second <= 0)
            server_->perAddress.erase(it);
    }

    void start() {
        // Moves onto the strand that accept() gave the socket, so the first read already starts
        // there.
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHead(); });
    }

    // From any thread.
    void close() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    }

    // An event for this subscriber (from any thread).
    void pushEvent(std::shared_ptr<const std::string> event) {
        // Posted because publish() may run on any thread while the outbox has no lock; the strand
        // puts its users in order.
        net::post(stream_.get_executor(),
                  [self = shared_from_this(), event = std::move(event)] { self->queueEvent(std::move(event), false); });
    }

private:
    const ServerLimits& limits() const { return server_->limits; }

    void closeNow() {
        // Several operations may be pending when the socket closes, and each reports an error that
        // leads here. Only the first call does anything.
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
        // Destroying the timer cancels its wait, whose handler would otherwise hold the connection
        // until the next ping was due.
        pingTimer_.reset();
        if (!topic_.empty()) unsubscribe();
    }

    // Begins a request, the first or a later one on a kept connection. A parser serves one
    // message, so a new one is made each time, while buffer_ stays because it may already hold the
    // start of the next request.
    void readHead() {
        if (closed_ || server_->stopped) return closeNow();
        body_.reset();
        stream_body_.reset();
        route_ = nullptr;
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes));
        // The route is not known yet, so the upload limit applies for now; onHead sets
        // maxBodyBytes for routes with an ordinary handler.
        head_->body_limit(limits().maxUploadBytes);
        request_.reset();
        // This deadline also covers the quiet time between two requests on a kept connection.
        stream_.expires_after(std::chrono::milliseconds(limits().headerTimeoutMs));
        bhttp::async_read_header(stream_, buffer_, *head_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        if (ec) {
            if (ec == beast::error::timeout) ++server_->timedOut;
            // Here the client has left, has been silent too long or was cut off by us, so the
            // connection just closes. What remains are parse errors, which are answered with a
            // status.
            if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
                ec == net::error::operation_aborted || ec == net::error::connection_reset || closed_)
                return closeNow();
            const int status = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
            return answerEarly(status);
        }
        auto& h = head_->get();
        auto req = std::make_shared<Request>();
        req->method = std::string(h.method_string());
        // HEAD is routed and handled as GET; isHead_ later makes write() leave out the body while
        // keeping its length.
        isHead_ = req->method == "HEAD";
        if (isHead_) req->method = "GET";
        req->target = std::string(h.target());
        const auto q = req->target.find('?');
        // The query is cut off before decoding, so an escaped %3F does not start one. Routes see
        // the decoded path, in which %2F has become a slash.
        req->path = percentDecode(std::string_view(req->target).substr(0, q), false);
        if (q != std::string::npos) parseQuery(std::string_view(req->target).substr(q + 1), req->params);
        for (const auto& f : h) req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
        req->remote_addr = address_;
        req->remote_port = port_;
        request_ = req;
        ++served_;
        // With a limit of 100, the hundredth request finds served_ at 100 and is answered with the
        // connection closing.
        keepAlive_ = head_->keep_alive() && served_ < limits().maxRequestsPerConnection;
        const bool chunked = head_->chunked();
        const auto length = head_->content_length();
        // While this is true write() does not keep the connection, since unread body bytes would
        // be taken for the next request.
        bodyPending_ = chunked || (length && *length > 0);

        const bool takesBody = req->method == "POST" || req->method == "PUT" || req->method == "PATCH";
        // Without a length or chunked transfer there is no telling where the body ends. An
        // explicit Content-Length of 0 passes.
        if (takesBody && !chunked && !length) return answerEarly(411);
        if (server_->admission) {
            Response res;
            // A true result means `res` is already the answer. The hook runs before routing and
            // before the body is read, so a refusal costs little.
            if (server_->admission(*req, res)) return answerEarly(std::move(res));
        }
        const Route* route = nullptr;
        bool pathKnown = false;
        // The first route that fits both path and method wins, so the order of registration
        // matters. A path that fits only under another method is remembered and gives 405 instead
        // of 404.
        for (const auto& r : server_->routes) {
            std::smatch m;
            if (!std::regex_match(req->path, m, r.pattern)) continue;
            pathKnown = true;
            if (r.method != req->method) continue;
            route = &r;
            req->matches.clear();
            // Index 0 is the whole path; the pattern's groups follow from 1.
            for (const auto& part : m) req->matches.emplace_back(part.str());
            break;
        }
        if (!route) return answerEarly(pathKnown ? 405 : 404);
        route_ = route;
        // head_ stays in place here, because readMultipart later turns it into the streaming
        // parser.
        if (route->reader) return dispatch(); // the handler reads the body itself
        if (!bodyPending_) return dispatch();
        // A declared length is refused before anything is read. A chunked body declares none and
        // is caught by the parser's limit in onBody.
        if (length && *length > limits().maxBodyBytes) return answerEarly(413);
        // Beast allows a parser to change its body type only while no body bytes have been parsed,
        // so this has to come before the read.
        body_.emplace(std::move(*head_));
        head_.reset();
        body_->body_limit(limits().maxBodyBytes);
        const auto go = [self = shared_from_this()] {
            self->stream_.expires_after(std::chrono::milliseconds(self->limits().bodyTimeoutMs));
            bhttp::async_read(self->stream_, self->buffer_, *self->body_,
                              [self](beast::error_code e, std::size_t) { self->onBody(e); });
        };
        // A client that sent this header may hold its body back until told to go on, so reading
        // first could mean both sides waiting.
        if (expectsContinue())
            return writeContinue([go](bool ok) {
                if (ok) go();
            });
        go();
    }

    bool expectsContinue() const {
        std::string v = request_ ? request_->get_header_value("Expect") : std::string();
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v == "100-continue";
    }

    // Tells a client that waits before sending its body to go on.
    void writeContinue(std::function<void(bool)> then) {
        // Static because async_write only refers to the bytes, which must still exist after this
        // function has returned.
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(std::chrono::milliseconds(limits().writeTimeoutMs));
        net::async_write(stream_, net::buffer(kContinue),
                         [self = shared_from_this(), then = std::move(then)](beast::error_code ec, std::size_t) {
                             // The connection is closed first, but `then` is called in either
                             // case: readMultipart waits on a promise that only this call fulfils.
                             if (ec) self->closeNow();
                             then(!ec);
                         });
    }

    void onBody(beast::error_code ec) {
        if (ec) {
            // The client is still there and sending, so it gets an answer; after other errors the
            // connection simply closes.
            if (ec == bhttp::error::body_limit) return answerEarly(413);
            if (ec == beast::error::timeout) ++server_->timedOut;
            return closeNow();
        }
        request_->body = std::move(body_->get().body());
        body_.reset();
        bodyPending_ = false; // read whole: the connection may be kept
        dispatch();
    }

    // Hands the complete request to its lane.
    void dispatch() {
        // The job's reference keeps the connection alive in the queue and during the handler. No
        // new request is read in the meantime, so request_ and route_ stay as they are.
        auto self = shared_from_this();
        auto& pool = *server_->lanes.at(route_->lane);
        const bool queued = pool.submit([self] { self->runHandler(); });
        // submit() refuses when the lane's queue is full or the pool is stopping.
        if (!queued) answerEarly(503);
    }

    // On a worker.
    void runHandler() {
        Response res;
        try {
            if (route_->reader) {
                // The reader captures `this` and is meant for use during this call only, while the
                // job still holds the connection.
                const ContentReader reader(
                    [this](const PartBegin& begin, const PartData& data) { return readMultipart(begin, data); },
                    [this] { return overLimit_.load(); });
                route_->reader(*request_, res, reader);
            } else {
                route_->handler(*request_, res);
            }
        } catch (const std::exception& e) {
            std::cerr << "halvix-local-service: handler: " << e.what() << std::endl;
            // Drops whatever the handler had already set, so headers or a file from a half-built
            // answer do not go out with the 500.
            res = Response{};
            res.status = 500;
        }
        server_->fill(res);
        auto answer = std::make_shared<Response>(std::move(res));
        // Back to the strand, since write() uses the socket and the connection's state, which a
        // worker must not touch at the same time.
        net::post(stream_.get_executor(), [self = shared_from_this(), answer] { self->write(answer); });
    }

    // ---- streamed bodies (on the worker, with the reads on the strand) ----

    struct Chunk {
        bool ready = false;
        beast::error_code ec;
        std::size_t size = 0;
        bool done = false;
    };

    // Reads the next piece of the body into chunkBuf_, waiting on the worker.
    Chunk nextChunk() {
        // Shared, not on the stack: the worker may give up when the server stops, and a read that
        // finishes late must still find something to write its result to.
        auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto result = std::make_shared<Chunk>();
        net::post(stream_.get_executor(), [self = shared_from_this(), state, result] {
            auto finish = [state, result](beast::error_code ec, std::size_t size, bool done) {
                std::lock_guard lock(state->first);
                result->ec = ec;
                result->size = size;
                result->done = done;
                result->ready = true;
                state->second.notify_all();
            };
            if (self->closed_ || !self->stream_body_) return finish(net::error::operation_aborted, 0, false);
            if (self->stream_body_->is_done()) return finish({}, 0, true);
            auto& b = self->stream_body_->get().body();
            b.data = self->chunkBuf_.data();
            b.size = self->chunkBuf_.size();
            // Set anew for each piece, so a slow but steady upload may take long; only a stall of
            // uploadStallMs ends it.
            self->stream_.expires_after(std::chrono::milliseconds(self->limits().uploadStallMs));
            bhttp::async_read_some(
                self->stream_, self->buffer_, *self->stream_body_, [self, finish](beast::error_code ec, std::size_t) {
                    // need_buffer only says that chunkBuf_ is full, which is the ordinary end of a
                    // piece.
                    if (ec == bhttp::error::need_buffer) ec = {};
                    // The parser leaves in `size` the room it did not use: with 65000 of 65536
                    // bytes free, 536 have arrived.
                    const std::size_t got = ec ? 0 : self->chunkBuf_.size() - self->stream_body_->get().body().size;
                    finish(ec, got, !ec && self->stream_body_->is_done());
                });
        });
        std::unique_lock lock(state->first);
        // Looks up every 200 ms because a stopped io_context runs no more handlers; finish() would
        // then never be called and the worker would wait forever.
        while (!state->second.wait_for(lock, 200ms, [&] { return result->ready; }))
            if (server_->stopped && server_->ioc.stopped()) return Chunk{true, net::error::operation_aborted, 0, false};
        return *result;
    }

    // Runs on the worker and asks the strand for one piece at a time. The next piece is requested
    // only after `data` has dealt with the last, so a slow consumer slows the sender down and
    // memory use stays at one chunk here.
    bool readMultipart(const PartBegin& begin, const PartData& data) {
        const auto boundary = MultipartParser::boundaryOf(request_->get_header_value("Content-Type"));
        if (!boundary) return false;
        if (!stream_body_) {
            // Parser hand-over and 100-continue happen on the strand.
            auto ready = std::make_shared<std::promise<bool>>();
            auto fut = ready->get_future();
            net::post(stream_.get_executor(), [self = shared_from_this(), ready] {
                // Every way out of this function has to set the promise, since the worker is
                // waiting for it.
                if (self->closed_ || !self->head_) return ready->set_value(false);
                self->stream_body_.emplace(std::move(*self->head_));
                self->head_.reset();
                self->stream_body_->body_limit(self->limits().maxUploadBytes);
                if (!self->expectsContinue()) return ready->set_value(true);
                self->writeContinue([ready](bool ok) { ready->set_value(ok); });
            });
            // The same guard as in nextChunk: once the io_context has stopped, nobody is left to
            // fulfil the promise.
            while (fut.wait_for(200ms) != std::future_status::ready)
                if (server_->stopped && server_->ioc.stopped()) return false;
            if (!fut.get()) return false;
        }
        MultipartParser parser(
            *boundary,
            [&](const PartHead& p) {
                return begin(MultipartFormData{p.name, p.filename, p.contentType});
            },
            [&](const char* bytes, std::size_t n) { return data(bytes, n); });
        for (;;) {
            const Chunk c = nextChunk();
            if (c.ec) {
                // Remembered so that the handler, through the reader's second function, can tell
                // an upload that is too large from one that broke off.
                if (c.ec == bhttp::error::body_limit) overLimit_ = true;
                return false;
            }
            // Looked at before `done`, because the last piece may carry bytes and the end mark
            // together.
            if (c.size > 0 && !parser.feed(chunkBuf_.data(), c.size)) return false;
            if (c.done) {
                // The body has been read to its end, so the connection may be kept. The other ways
                // out leave a pending body marked as pending, and write() then ends the
                // connection.
                bodyPending_ = false;
                return parser.finished();
            }
        }
    }

    // ---- answers ----

    void answerEarly(int status) {
        Response res;
        res.status = status;
        answerEarly(std::move(res));
    }

    // An answer given before (all of) the body was read: the connection ends after it.
    void answerEarly(Response res) {
        keepAlive_ = false;
        if (!request_) bodyPending_ = true; // garbage: more of it may be on its way
        server_->fill(res);
        write(std::make_shared<Response>(std::move(res)));
    }

    // The completion handler captures `msg` because async_write only refers to it; without that
    // copy the message would be gone before it was sent.
    template <class Message>
    void sendMessage(std::shared_ptr<Message> msg, bool keep) {
        stream_.expires_after(std::chrono::milliseconds(limits().writeTimeoutMs));
        bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
            self->afterWrite(ec, keep);
        });
    }

    void write(const std::shared_ptr<Response>& res) {
        if (closed_) return;
        if (bodyPending_) keepAlive_ = false; // the rest of the body was not read
        if (res->events) return startEvents(*res);
        const bool keep = keepAlive_ && !server_->stopped;
        auto setHeaders = [&](auto& msg) {
            msg.result(static_cast<unsigned>(res->status));
            msg.version(11);
            // insert() keeps repeated fields, where set() would leave only the last of them.
            for (const auto& [k, v] : res->headers) msg.insert(k, v);
            msg.keep_alive(keep);
        };
        if (res->file) {
            auto msg = std::make_shared<bhttp::response<FileRangeBody>>();
            setHeaders(*msg);
            auto& body = msg->body();
            // Takes the descriptor over, leaving -1 in `res`, so it is closed together with the
            // message once that has been sent.
            body.fd = std::exchange(res->file->fd, -1);
            body.offset = 0;
            body.length = res->file->size;
            msg->set(bhttp::field::accept_ranges, "bytes");
            const std::string range = request_ ? request_->get_header_value("Range") : std::string();
            // Only a plain 200 is cut down to a range. A header that byteRange ignores leaves the
            // whole file and the status as they are.
            if (!range.empty() && res->status == 200) {
                if (auto r = byteRange(range, res->file->size)) {
                    if (r->second == 0) {
                        // The refusal carries no file, so the nested write() takes the text path.
                        // `msg` already owns the descriptor and closes it on return.
                        auto refusal = std::make_shared<Response>();
                        refusal->status = 416;
                        refusal->set_header("Content-Range", "bytes */" + std::to_string(res->file->size));
                        server_->fill(*refusal);
                        return write(refusal);
                    }
                    msg->result(bhttp::status::partial_content);
                    // The last position is inclusive, hence the minus one: {900, 100} of 1000
                    // bytes becomes "bytes 900-999/1000".
                    msg->set(bhttp::field::content_range, "bytes " + std::to_string(r->first) + "-" +
                                                              std::to_string(r->first + r->second - 1) + "/" +
                                                              std::to_string(res->file->size));
                    body.offset = r->first;
                    body.length = r->second;
                }
            }
            msg->content_length(body.length);
            if (isHead_) {
                // A message with an empty body type sends no file data. It takes over the fields
                // and status already worked out in `msg`, so HEAD reports the same range and
                // length as GET.
                auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
                setHeaders(*head);
                for (const auto& f : *msg) head->set(f.name_string(), f.value());
                head->result(msg->result());
                head->content_length(body.length);
                return sendMessage(head, keep);
            }
            return sendMessage(msg, keep);
        }
        auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
        setHeaders(*msg);
        // Measured before the body is moved away, and reported for HEAD as well, where the text
        // itself is left out.
        const std::size_t size = res->body.size();
        if (!isHead_) msg->body() = std::move(res->body);
        msg->content_length(size);
        sendMessage(msg, keep);
    }

    void afterWrite(beast::error_code ec, bool keep) {
        if (ec) return closeNow();
        // The next request is read only once this answer is out, so requests sent ahead wait in
        // buffer_ and the answers keep their order.
        if (keep) return readHead();
        lingeringClose();
    }

    // Closing with unread bytes from the client resets the connection, and the
    // client may lose the answer it has not read yet (a refused upload still
    // sending). So: end our side, read and drop briefly, then close.
    void lingeringClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        lingerUntil_ = std::chrono::steady_clock::now() + 2s;
        drain();
    }

    void drain() {
        if (closed_) return;
        // The deadline is fixed once, so each further read gets only the time that remains. A
        // client that keeps sending is cut off after 2 seconds or beyond 4 MiB (4 << 20 = 4194304
        // bytes).
        const auto left = lingerUntil_ - std::chrono::steady_clock::now();
        if (left <= 0ms || drained_ > (4u << 20)) return closeNow();
        stream_.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        stream_.async_read_some(net::buffer(chunkBuf_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->closeNow();
                                    self->drained_ += n;
                                    self->drain();
                                });
    }

    // ---- event streams ----

    void startEvents(const Response& res) {
        topic_ = res.events->topic;
        // Written by hand and not as a Beast message, since the stream has no length and stays
        // open while events follow.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                           "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
        for (const auto& [k, v] : res.headers)
            if (k != "Content-Type") head += k + ": " + v + "\r\n";
        // "retry: 3000" asks the browser to wait 3 seconds before it reconnects.
        head += "Connection: close\r\n\r\nretry: 3000\n\n";
        std::shared_ptr<const std::string> newer;
        {
            std::lock_guard lock(server_->hubMutex);
            // Subscribing and checking the retained event happen under one lock, so no event falls
            // between them. If the first state has sequence 7 and 8 has been published since, 8 is
            // sent as `newer`; anything after that finds this connection in `topics`.
            server_->topics[topic_][this] = weak_from_this();
            auto it = server_->retained.find(topic_);
            if (it != server_->retained.end() && it->second.first > res.events->sequence) newer = it->second.second;
        }
        // Events published from now on are posted to this strand and run after this function, so
        // the head and the first state go out before them.
        queueEvent(std::make_shared<const std::string>(std::move(head)), true);
        queueEvent(std::make_shared<const std::string>(res.events->first), true);
        if (newer) queueEvent(newer, false);
        watchForClose();
        schedulePing();
    }

    // A topic goes with its last subscriber, so the map does not fill with empty entries. Its
    // retained event stays for whoever connects next.
    void unsubscribe() {
        std::lock_guard lock(server_->hubMutex);
        auto it = server_->topics.find(topic_);
        if (it == server_->topics.end()) return;
        it->second.erase(this);
        if (it->second.empty()) server_->topics.erase(it);
    }

    // `keep`: never dropped for a newer one (the head, the first state).
    void queueEvent(std::shared_ptr<const std::string> event, bool keep) {
        if (closed_) return;
        if (!keep) {
            // Each event is the whole state: a lagging subscriber needs only the newest.
            while (!outbox_.empty() && !outbox_.back().second) outbox_.pop_back();
        }
        // With a kept first state and event 5 waiting, event 6 removes 5 and stops at the kept
        // entry. The event being written has already left the outbox, so it is not cut short.
        outbox_.emplace_back(std::move(event), keep);
        // A stream allows one async_write at a time; while one runs, new entries just wait and
        // writeNextEvent picks them up.
        if (!writing_) writeNextEvent();
    }

    void writeNextEvent() {
        if (closed_ || outbox_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The handler's copy keeps the text alive until it has been written.
        auto next = outbox_.front().first;
        outbox_.pop_front();
        stream_.expires_after(std::chrono::milliseconds(limits().writeTimeoutMs));
        net::async_write(stream_, net::buffer(*next),
                         [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                             if (ec) return self->closeNow();
                             // Silence between events is normal, so no deadline runs until the
                             // next write sets one.
                             self->stream_.expires_never();
                             self->writeNextEvent();
                         });
    }

    // A subscriber sends nothing; a read ends when it goes away.
    void watchForClose() {
        // Reads from the socket directly, past the timeouts of stream_, because a subscriber may
        // rightly stay quiet for as long as it likes.
        stream_.socket().async_read_some(net::buffer(chunkBuf_),
                                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                             if (ec) return self->closeNow();
                                             self->watchForClose();
                                         });
    }

    // Each wait starts the next one, and closeNow() ends the cycle by destroying the timer.
    void schedulePing() {
        if (!pingTimer_) pingTimer_.emplace(stream_.get_executor());
        pingTimer_->expires_after(std::chrono::milliseconds(limits().eventKeepAliveMs));
        pingTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            // The check is needed for more than saving traffic: a ping is queued as droppable, and
            // queueEvent would remove a waiting state event to make room for it.
            if (self->outbox_.empty() && !self->writing_) {
                static const auto kPing = std::make_shared<const std::string>(": keep-alive\n\n");
                self->queueEvent(kPing, false);
            }
            self->schedulePing();
        });
    }

    std::shared_ptr<Server::Impl> server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string address_;
    int port_ = 0;
    // These three take turns: head_ reads the headers and is then moved into body_ or
    // stream_body_, depending on the route.
    std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
    std::optional<bhttp::request_parser<bhttp::string_body>> body_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> stream_body_;
    std::shared_ptr<Request> request_;
    const Route* route_ = nullptr;
    int served_ = 0;
    bool keepAlive_ = false, isHead_ = false;
    bool bodyPending_ = false; // the request has body bytes not read yet
    std::atomic<bool> overLimit_{false};
    bool closed_ = false;
    // Used in turn for upload pieces, for draining after the answer and for watching a subscriber.
    std::array<char, 64 * 1024> chunkBuf_{};
    std::chrono::steady_clock::time_point lingerUntil_{};
    std::size_t drained_ = 0;
    // Event stream state.
    std::string topic_;
    // The flag is true for entries that must not be dropped in favour of a newer event.
    std::deque<std::pair<std::shared_ptr<const std::string>, bool>> outbox_;
    bool writing_ = false;
    std::optional<net::steady_timer> pingTimer_;
};

} // namespace

void Server::Impl::accept() {
    // Each socket gets a strand of its own, so its handlers do not overlap even with several I/O
    // threads.
    acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopped) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            auto timer = std::make_shared<net::steady_timer>(self->ioc, 50ms);
            // The handler captures `timer`, since destroying it would cancel the wait at once.
            timer->async_wait([self, timer](beast::error_code) {
                if (!self->stopped) self->accept();
            });
            return;
        }
        beast::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        // An IPv4 client on an IPv6 listener shows up with a mapped address. It is turned back
        // into plain IPv4, so the per-address limit sees one spelling.
        std::string address = peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
                                  ? net::ip::make_address_v4(net::ip::v4_mapped, peer.address().to_v6()).to_string()
                                  : peer.address().to_string();
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard lock(self->connMutex);
            int& n = self->perAddress[address];
            if (static_cast<int>(self->live.size()) >= self->limits.maxConnections ||
                n >= self->limits.maxConnectionsPerAddress) {
                // The lookup above created the entry. It is removed when no connection stands
                // behind it, or the map would grow with each refused address.
                if (n == 0) self->perAddress.erase(address);
                ++self->refused;
            } else {
                ++n;
                // Counted and listed under one lock, before the connection starts, so the limits
                // hold at once. The destructor undoes both.
                conn = std::make_shared<Connection>(self, std::move(socket), address, peer.port());
                self->live[conn.get()] = conn;
            }
        }
        if (conn) conn->start();
        else self->refuse(std::move(socket));
        self->accept();
    });
}

// Over a limit: a short answer and the connection closes; nothing is read.
void Server::Impl::refuse(tcp::socket socket) {
    Response res;
    res.status = 503;
    fill(res);
    auto text = std::make_shared<std::string>(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " +
        (res.headers.count("Content-Type") ? res.headers.find("Content-Type")->second : std::string("text/plain")) +
        "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" +
        res.body);
    // The socket and the text must outlive this function, so the handler shares them. No
    // Connection is made, as that would take one of the slots that have run out.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    net::async_write(*s, net::buffer(*text), [s, text](beast::error_code, std::size_t) {
        beast::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
    });
}

void Server::Impl::closeAll() {
    // Collected under connMutex but released after it: a pointer in `all` may be the last one, and
    // the destructor takes the same mutex.
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(connMutex);
        for (auto& [p, weak] : live)
            if (auto c = weak.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) c->close();
}

Server::Server(ServerLimits limits, LaneThreads threads) : impl_(std::make_shared<Impl>()) {
    impl_->limits = limits;
    // The set of lanes does not change after the constructor, so other threads look lanes up
    // without a lock.
    auto lane = [&](Lane l, int n) { impl_->lanes[l] = std::make_unique<WorkerPool>(n, limits.laneQueue); };
    lane(Lane::console, threads.console);
    lane(Lane::signIn, threads.signIn);
    lane(Lane::upload, threads.upload);
    lane(Lane::publish, threads.publish);
    lane(Lane::page, threads.page);
    lane(Lane::listen, threads.listen);
    impl_->work.emplace(impl_->ioc.get_executor());
}

Server::~Server() {
    stop();
    // Handlers still queued hold their connections (and those the impl):
    // let them run out on the closed sockets.
    impl_->ioc.restart();
    // restart() comes first because a stopped context would run nothing. Pending handlers own
    // connections, these own the impl, and the impl owns the context, so only running the handlers
    // breaks the circle; 3 seconds is the limit for that.
    impl_->ioc.run_for(3s);
}

// The pattern has to fit the whole decoded path, as onHead uses regex_match. HEAD requests are
// served by these routes too.
void Server::Get(const std::string& pattern, Lane lane, Handler h) {
    impl_->routes.push_back({"GET", std::regex(pattern), lane, std::move(h), {}});
}
void Server::Post(const std::string& pattern, Lane lane, Handler h) {
    impl_->routes.push_back({"POST", std::regex(pattern), lane, std::move(h), {}});
}
void Server::Delete(const std::string& pattern, Lane lane, Handler h) {
    impl_->routes.push_back({"DELETE", std::regex(pattern), lane, std::move(h), {}});
}
void Server::PostWithReader(const std::string& pattern, Lane lane, ReaderHandler h) {
    // The empty handler is never called: a set `reader` makes runHandler take the other branch.
    impl_->routes.push_back({"POST", std::regex(pattern), lane, {}, std::move(h)});
}

// Stored without a lock and read by the I/O threads, so both hooks must be set before serve().
void Server::setAdmission(Admission a) { impl_->admission = std::move(a); }
void Server::setErrorBody(ErrorBody e) { impl_->errorBody = std::move(e); }

int Server::bind(const std::string& host, int port) {
    // Every listener is a descriptor: take what the system allows.
    rlimit fds{};
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
        fds.rlim_cur = fds.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &fds);
    }
    beast::error_code ec;
    // Names are not resolved: apart from "localhost", the host must be a literal address.
    const auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) throw std::runtime_error("cannot bind " + host + ": not an address");
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& a = impl_->acceptor;
    // Each step runs only if the ones before it succeeded, so `ec` still holds the first failure
    // when the message is built.
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        // Closed so that a later bind(), on another port for example, can open the acceptor again.
        a.close(ignored);
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + " (" + ec.message() + ")");
    }
    impl_->host = host;
    // With port 0 the system chooses one, so the real port is read back from the socket.
    return a.local_endpoint().port();
}

// Blocks until stop() is called, or returns at once if that has already happened. The calling
// thread is one of the ioThreads: a setting of 4 starts 3 more.
void Server::serve() {
    auto& d = *impl_;
    if (d.stopped) return;
    d.accept();
    std::vector<std::thread> extra;
    for (int i = 1; i < d.limits.ioThreads; ++i) extra.emplace_back([&d] { d.ioc.run(); });
    d.ioc.run();
    for (auto& t : extra) t.join();
}

void Server::stop() {
    auto& d = *impl_;
    // Only the first call goes on, so the destructor may call stop() again.
    if (d.stopped.exchange(true)) return;
    net::post(d.ioc, [impl = impl_] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    d.closeAll();
    // Workers finish the request they run (its connection is closed, so its
    // answer goes nowhere); the I/O threads keep turning until they have.
    for (auto& [lane, pool] : d.lanes) pool->stop();
    // Comes after the pools have been joined, because a worker in the middle of an upload depends
    // on the I/O threads to end its wait.
    d.work.reset();
    d.ioc.stop();
}

void Server::publish(const std::string& topic, const std::string& event, std::uint64_t sequence) {
    std::vector<std::shared_ptr<Connection>> targets;
    auto shared = std::make_shared<const std::string>(event);
    {
        std::lock_guard lock(impl_->hubMutex);
        auto& kept = impl_->retained[topic];
        // Kept even when nobody is subscribed, for a client that connects later. An event arriving
        // late with a lower sequence does not replace a newer one.
        if (sequence >= kept.first) kept = {sequence, shared};
        auto it = impl_->topics.find(topic);
        if (it == impl_->topics.end()) return;
        for (auto& [p, weak] : it->second)
            if (auto c = weak.lock()) targets.push_back(std::move(c));
    }
    // Done outside hubMutex, which strands need in order to subscribe and unsubscribe. All
    // subscribers share one copy of the text.
    for (auto& c : targets) c->pushEvent(shared);
}

std::size_t Server::subscriberCount(const std::string& topic) const {
    std::lock_guard lock(impl_->hubMutex);
    auto it = impl_->topics.find(topic);
    return it == impl_->topics.end() ? 0 : it->second.size();
}

std::size_t Server::waiting(Lane lane) const { return impl_->lanes.at(lane)->waiting(); }

// The two locks are taken one after the other, never together, so the numbers may stem from
// slightly different moments.
Server::Counters Server::counters() const {
    Counters c;
    {
        std::lock_guard lock(impl_->connMutex);
        c.connections = impl_->live.size();
        c.refusedConnections = impl_->refused;
    }
    {
        std::lock_guard lock(impl_->hubMutex);
        for (const auto& [t, subs] : impl_->topics) c.subscribers += subs.size();
    }
    c.timedOut = impl_->timedOut;
    return c;
}

} // namespace halvix::service::http
