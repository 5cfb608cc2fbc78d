// LocalService: start-up, serving and stopping. The service's state is in
// service_context.h, its routes in the *_routes.cpp files and whip_mount.cpp.
#include "service/local/local_service.h"

#include "service/local/allowed_hosts.h"
#include "service/local/demo_account.h"
#include "service/local/http_server.h"
#include "service/local/http_support.h"
#include "service/local/routes.h"
#include "service/local/security.h"
#include "service/local/service_context.h"
#include "service/local/storage.h"
#include "service/local/stream_events.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace halvix::service {

// An empty variable counts as unset. Without a usable HOME the path becomes relative to the
// working directory.
std::string defaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/halvix-local-service";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/halvix-local-service";
}

LocalServiceConfig configFromEnvironment() {
    LocalServiceConfig c;
    c.requireWhipToken = true;
    if (const char* p = std::getenv("HALVIX_SERVICE_PORT"); p && *p) c.port = std::atoi(p);
    if (const char* d = std::getenv("HALVIX_SERVICE_DATA_DIR"); d && *d) c.dataDir = d;
    if (const char* pw = std::getenv("HALVIX_DEMO_PASSWORD"); pw && *pw) c.demoPassword = std::string(pw);
    if (const char* w = std::getenv("HALVIX_WHIP_URL"); w && *w) c.whipUrl = w;
    return c;
}

// The routes work on ctx through a reference, so ctx has to outlive the server and the loader
// thread. It is declared first and therefore destroyed last; the destructor of LocalService also
// tears the others down explicitly.
struct LocalService::Impl {
    ServiceContext ctx;
    std::unique_ptr<http::Server> server;
    std::atomic<int> port{0};
    std::atomic<bool> stopped{false};
    std::thread scriptureLoader;

    // Called from bind() once storage, limiter and ingest are in place, and before the socket is
    // bound, so the routes are installed by the time a connection can arrive.
    void makeServer() {
        const auto& c = ctx.config;
        http::ServerLimits limits;
        limits.headerTimeoutMs = c.headerTimeoutMs;
        limits.maxConnectionsPerAddress = c.maxConnectionsPerAddress;
        limits.maxConnections = c.maxConnections;
        limits.maxBodyBytes = kMaxJsonBody;
        limits.maxUploadBytes = c.maxUploadBytes;
        server = std::make_unique<http::Server>(limits, http::LaneThreads{});
        auto& s = *server;
        installServerPolicy(s, ctx);
        installAuthRoutes(s, ctx);
        installStreamRoutes(s, ctx);
        installUploadRoutes(s, ctx);
        installScriptureRoutes(s, ctx);
        installPublicRoutes(s, ctx);
        installWhipMount(s, ctx);
        // A borrowed pointer: the unique_ptr owns the server, and the destructor clears this one
        // before freeing it.
        ctx.server = server.get();
    }
};

LocalService::LocalService(LocalServiceConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->ctx.config = std::move(config);
    if (impl_->ctx.config.dataDir.empty()) impl_->ctx.config.dataDir = defaultDataDir();
}

// The loader thread uses ctx and must be joined here, since destroying a joinable std::thread ends
// the program. Cancelling first keeps that join short.
LocalService::~LocalService() {
    stop();
    if (impl_->ctx.scripture) impl_->ctx.scripture->cancelLoading();
    if (impl_->scriptureLoader.joinable()) impl_->scriptureLoader.join();
    impl_->ctx.server = nullptr;
    impl_->server.reset(); // before the context its routes use
}

// Brings the service up in dependency order: storage, sign-in, background loading, ingest, then
// routes and socket. The base URL comes last because it needs the real port.
int LocalService::bind(const std::function<void(const std::string&)>& announce) {
    auto& d = *impl_;
    auto& ctx = d.ctx;
    const auto& config = ctx.config;
    openStorage(ctx);
    sweepMedia(ctx, announce);
    ctx.limiter = std::make_unique<LoginLimiter>(LoginLimiter::Limits{
        config.loginFailuresPerAccount, config.loginFailuresPerAddress, config.loginWindowSeconds});
    // Runs on its own thread, so start-up does not wait for the many hash rounds. Rounds and kdf
    // are captured by value, and share() lets several threads read the one result.
    ctx.unknownUserHash = std::async(std::launch::async, [rounds = config.passwordRounds, kdf = config.passwordKdf] {
                              return hashPassword(randomPassword(16), rounds, kdf);
                          }).share();
    ensureDemoAccount(ctx, announce);
    computeAllowedHosts(ctx);
    if (config.loadScriptureInBackground) {
        // The first verse lookup should not wait for the text, and nothing
        // else should wait for the lookup: load it now, off the request path.
        d.scriptureLoader = std::thread([&ctx] {
            try {
                ctx.scripture->ensureLoaded();
            } catch (const std::exception& e) {
                // stop() sets stopping before it cancels the load, so an error caused by that
                // cancellation stays quiet.
                if (!ctx.stopping) std::cerr << "halvix-local-service: scripture not loaded: " << e.what() << std::endl;
            }
        });
    }
    halvix::ingest::WhipIngest::Settings settings;
    settings.recordingsDirectory = ctx.recordingsDir.string();
    settings.iceTimeoutMs = config.ingestIceTimeoutMs;
    settings.mediaTimeoutMs = config.ingestMediaTimeoutMs;
    settings.recordingMaxSeconds = config.recordingMaxSeconds;
    settings.recordingMaxBytes = config.recordingMaxBytes;
    settings.maxListeners = config.maxListeners;
    ctx.ingest = std::make_unique<halvix::ingest::WhipIngest>(settings);
    // The listen pages learn when the publisher connects and leaves.
    ctx.ingest->setSessionObserver([&ctx](const std::string& session, bool) {
        std::string uuid;
        {
            // Both maps must agree before anyone is told. If a stream has moved from session A to
            // B, a late notice about A finds B as the current one and is dropped.
            std::lock_guard l(ctx.sessionsMutex);
            auto it = ctx.sessionStream.find(session);
            if (it == ctx.sessionStream.end()) return;
            auto current = ctx.streamSession.find(it->second);
            if (current == ctx.streamSession.end() || current->second != session) return;
            uuid = it->second;
        }
        // Runs after the lock is released, using the copied uuid, so other threads are not held up
        // on sessionsMutex meanwhile.
        streamChanged(ctx, uuid);
    });
    d.makeServer();
    const int port = d.server->bind(config.host, config.port);
    // With a configured port of 0 this is the port the system chose.
    d.port = port;
    std::string host = config.host;
    // A wildcard address can be bound but is no useful destination, so the URL names loopback
    // instead. An IPv6 address needs brackets in a URL: "::1" becomes "[::1]".
    if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // Trailing slashes are stripped below so that apiBase() can append "/api/v1" without doubling
    // one.
    ctx.base = config.publicBase.empty() ? "http://" + host + ":" + std::to_string(port) : config.publicBase;
    while (!ctx.base.empty() && ctx.base.back() == '/') ctx.base.pop_back();
    announce("listening on http://" + host + ":" + std::to_string(port));
    return port;
}

// Returns at once if bind() has not made a server or stop() came first.
void LocalService::serve() {
    if (impl_->stopped || !impl_->server) return;
    impl_->server->serve();
}

void LocalService::stop() {
    if (!impl_) return;
    // The exchange lets just the first caller go on; later calls, including the destructor's,
    // return immediately.
    if (impl_->stopped.exchange(true)) return;
    auto& ctx = impl_->ctx;
    ctx.stopping = true;
    if (ctx.scripture) ctx.scripture->cancelLoading();
    // Offers being answered give up and every session ends at once, so the
    // server's workers are free to stop.
    if (ctx.ingest) ctx.ingest->shutdown();
    if (impl_->server) impl_->server->stop();
}

// Stays 0 until bind() succeeds; baseUrl() is likewise empty before then.
int LocalService::port() const { return impl_->port; }

std::string LocalService::baseUrl() const { return impl_->ctx.base; }

std::string LocalService::apiBase() const { return impl_->ctx.base + "/api/v1"; }

} // namespace halvix::service
