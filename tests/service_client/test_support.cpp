/*
 * Plays the server side of HTTP on loopback for client tests, and takes multipart bodies apart for
 * inspection. A test queues replies; the server's own thread accepts one connection at a time,
 * reads one request, records it, takes the front reply, sends it and closes. The queue, the
 * records and the stop flag are shared between the two threads under one mutex. Replies must be
 * queued before the request arrives, since the server does not wait for one.
 */
#include "tests/service_client/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {
// The cast matters: std::tolower is undefined for negative values, which a plain char above 127
// can be.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

std::string RecordedRequest::header(const std::string& name) const {
    // The first match wins when a name is repeated. An empty result may also be a header sent
    // without a value; hasHeader tells the two apart.
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
}

ScriptedServer::ScriptedServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; getsockname
    // then reads back the number chosen.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("scripted server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because run uses listenFd_ without a lock and needs it listening already.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Join before closing: the thread may still be polling the descriptor. The wait lasts up to
    // one 50 ms poll, or until a request being served is done.
    thread_.join();
    ::close(listenFd_);
}

void ScriptedServer::push(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void ScriptedServer::push(int status, std::string contentType, std::string body) {
    ScriptedReply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
    r.body = std::move(body);
    push(std::move(r));
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

RecordedRequest ScriptedServer::last() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) throw std::runtime_error("no request recorded");
    return requests_.back();
}

void ScriptedServer::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    script_.clear();
}

SilentListener::SilentListener() {
    // accept is never called on this socket. The kernel completes the handshakes by itself and
    // holds the connections in the backlog.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("silent listener: cannot listen");
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
}

void ScriptedServer::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        // The short time-out brings the loop back to the stop flag even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd >= 0) serve(fd);
    }
}

void ScriptedServer::serve(int fd) {
    std::string data;
    char buf[65536];
    std::size_t headerEnd = std::string::npos;
    // Gives false after five seconds of silence, at end of stream or on a read error, so a stalled
    // client cannot hold the thread for good.
    auto readMore = [&]() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!readMore()) {
            ::close(fd);
            return;
        }
    RecordedRequest req;
    const std::string head = data.substr(0, headerEnd);
    std::size_t pos = head.find("\r\n");
    req.requestLine = head.substr(0, pos);
    // pos stands on the CRLF before the next header line. For "GET / HTTP/1.1\r\nA: b" it is 14,
    // so the line starts at 16; no further CRLF is found, and npos ends the loop.
    while (pos != std::string::npos && pos < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = next;
    }
    const std::string lengthText = req.header("Content-Length");
    const std::size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
    // Part of the body may have arrived with the head, so the total is compared. If the client
    // stops early, the shorter body is still recorded.
    while (data.size() < headerEnd + 4 + length)
        if (!readMore()) break;
    req.body = data.substr(headerEnd + 4, length);

    ScriptedReply reply;
    {
        std::lock_guard lock(mutex_);
        // Recorded before anything is sent, so a client that has its answer will find the request
        // in requests().
        requests_.push_back(req);
        if (script_.empty()) {
            reply.status = 500;
            reply.reason = "Not scripted";
        } else {
            reply = script_.front();
            script_.pop_front();
        }
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // The length announced is that of the full body: with 10 bytes and cutAfter 4, the client is
    // promised 10 and gets 4.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
           reply.body.substr(0, reply.cutAfter);
    std::size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE
        // could end the test process. send may take only part, hence the loop.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

std::vector<MultipartPart> parseMultipart(const std::string& contentType, const std::string& body) {
    std::vector<MultipartPart> parts;
    const auto b = contentType.find("boundary=");
    if (b == std::string::npos) return parts;
    std::string boundary = contentType.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string delimiter = "--" + boundary;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // Two dashes right after the delimiter mark the end of the whole body.
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2; // CRLF
        const std::size_t headEnd = body.find("\r\n\r\n", pos);
        // The CRLF before a delimiter belongs to the delimiter, so it is searched for together
        // with it and stays out of the part's body.
        const std::size_t next = body.find("\r\n" + delimiter, headEnd);
        if (headEnd == std::string::npos || next == std::string::npos) break;
        MultipartPart part;
        std::size_t lineStart = pos;
        while (lineStart < headEnd) {
            std::size_t lineEnd = body.find("\r\n", lineStart);
            if (lineEnd > headEnd) lineEnd = headEnd;
            const std::string line = body.substr(lineStart, lineEnd - lineStart);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                part.headers[lower(line.substr(0, colon))] = value;
            }
            lineStart = lineEnd + 2;
        }
        part.body = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        // Skips that CRLF, leaving pos on the delimiter as the loop expects.
        pos = next + 2;
    }
    return parts;
}

} // namespace testsupport
