#pragma once
// A scripted streaming service on loopback (a real HTTP server), for the
// answers the local service never gives: an account without a stream, an
// empty WHIP URL, a refused go-live. Routes answer what the test set; every
// request is recorded as "METHOD /path".
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/await.h"

namespace console_test {

class ScriptedService {
public:
    ScriptedService() {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock l(lock_);
            const std::string key = req.method + " " + req.path;
            requests_.push_back(key);
            auto it = routes_.find(key);
            if (auto d = delays_.find(key); d != delays_.end()) {
                const int ms = d->second;
                l.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                l.lock();
                it = routes_.find(key);
            }
            if (it == routes_.end()) {
                res.status = 404;
                res.set_content(R"({"message":"Not scripted."})", "application/json");
            } else {
                res.status = it->second.first;
                res.set_content(it->second.second, "application/json");
            }
            return httplib::Server::HandlerResponse::Handled;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        halvix::test::pollUntil([this] { return server_.is_running(); }, halvix::test::kAwaitMs,
                                "the service listening");
        // The sign-in every test needs.
        route("POST", "/auth/login", 200, R"({"token":"tok-1","user":{"id":1,"name":"Pastor Ann"}})");
        route("POST", "/auth/logout", 204, "");
    }
    ~ScriptedService() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string apiBase() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

    // path below the API base, e.g. "/creator/home".
    void route(const std::string& method, const std::string& path, int status, std::string body) {
        std::lock_guard l(lock_);
        routes_[method + " /api/v1" + path] = {status, std::move(body)};
    }
    // Answers this route only after `ms` (the server thread waits).
    void delay(const std::string& method, const std::string& path, int ms) {
        std::lock_guard l(lock_);
        delays_[method + " /api/v1" + path] = ms;
    }
    int count(const std::string& method, const std::string& path) const {
        std::lock_guard l(lock_);
        int n = 0;
        for (const auto& r : requests_) n += r == method + " /api/v1" + path;
        return n;
    }
    std::vector<std::string> requests() const {
        std::lock_guard l(lock_);
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<std::string, std::pair<int, std::string>> routes_;
    std::map<std::string, int> delays_;
    std::vector<std::string> requests_;
};

} // namespace console_test
