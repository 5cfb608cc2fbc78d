#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/whip_ingest/whip_ingest.h"

namespace halvix::ingest {

// Holds the ingest by reference, so the ingest must outlive the server.
struct WhipIngestServer::Impl {
    WhipIngest& ingest;
    httplib::Server server;
    std::thread thread;
    std::atomic<int> port{-1};
    std::atomic<int> deletes{0};
    explicit Impl(WhipIngest& i) : ingest(i) {}
};

WhipIngestServer::WhipIngestServer(WhipIngest& ingest) : impl_(std::make_unique<Impl>(ingest)) {
    auto* d = impl_.get();
    // Idle keep-alive connections must not hold up stop() for long.
    d->server.set_keep_alive_timeout(1);
    d->server.Post(R"(/whip/([A-Za-z0-9_.-]+))", [d](const httplib::Request& req, httplib::Response& res) {
        const std::string stream = req.matches[1];
        const OfferResult r = d->ingest.handleOffer(req.body);
        res.status = r.status;
        // The stream name only shapes the Location path; handleOffer() gets just the body. Stream
        // "a" with session "x1" gives "/whip/a/x1", which the DELETE route below matches.
        if (!r.sessionId.empty()) res.set_header("Location", "/whip/" + stream + "/" + r.sessionId);
        if (r.status >= 200 && r.status < 300) {
            res.set_content(r.answerSdp, "application/sdp");
        } else {
            res.set_content(r.error.empty() ? std::string("error") : r.error, "text/plain");
        }
    });
    d->server.Delete(R"(/whip/([A-Za-z0-9_.-]+)/([A-Za-z0-9]+))",
                     [d](const httplib::Request& req, httplib::Response& res) {
                         // Counted before the lookup, so a DELETE answered with 404 counts too.
                         ++d->deletes;
                         res.status = d->ingest.handleDelete(req.matches[2]) ? 200 : 404;
                     });
}

WhipIngestServer::~WhipIngestServer() { stop(); }

int WhipIngestServer::start(int port) {
    stop();
    // Port 0 lets the system choose. Binding here, before the thread exists, lets a failure come
    // back as -1.
    const int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                                : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) return -1;
    impl_->port = bound;
    impl_->thread = std::thread([d = impl_.get()] { d->server.listen_after_bind(); });
    return bound;
}

void WhipIngestServer::stop() {
    // False before the first start and after a stop, so repeated calls do nothing more than reset
    // the port.
    if (impl_->thread.joinable()) {
        impl_->server.stop();
        impl_->thread.join();
    }
    impl_->port = -1;
}

int WhipIngestServer::port() const { return impl_->port; }

std::string WhipIngestServer::whipUrl(const std::string& stream) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port.load()) + "/whip/" + stream;
}

int WhipIngestServer::deleteCount() const { return impl_->deletes; }

} // namespace halvix::ingest
