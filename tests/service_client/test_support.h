#pragma once
// Shared helpers of the service-client tests (futures: tests/support/await.h):
// a scripted HTTP server on loopback that records the
// exact bytes of every request and answers from a script.
#include "tests/support/await.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string requestLine;                              // "GET /path HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;

    // Value of a header (case-insensitive name); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Announce the whole body but send only this many bytes of it, then
    // close (a connection that breaks after the status line).
    std::size_t cutAfter = std::string::npos;
};

// A loopback port whose connections are taken (the handshake completes) and
// never read from nor answered: a service that hangs.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers the next request with this reply (FIFO; 500 when the script is empty).
    void push(ScriptedReply reply);
    void push(int status, std::string contentType, std::string body);
    std::vector<RecordedRequest> requests() const;
    RecordedRequest last() const;
    void clear();

private:
    void run();
    void serve(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    bool stop_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::deque<ScriptedReply> script_;
    std::vector<RecordedRequest> requests_;
};

// Splits a multipart/form-data body into its parts.
struct MultipartPart {
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};
std::vector<MultipartPart> parseMultipart(const std::string& contentType, const std::string& body);

} // namespace testsupport
