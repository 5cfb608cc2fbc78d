// LocalService: start-up, serving and stopping. The service's state is in
// service_context.h, its routes in the *_routes.cpp files and whip_mount.cpp.
#include "service/local/local_service.h"

#include "service/local/allowed_hosts.h"
#include "service/local/demo_account.h"
#include "service/local/routes.h"
#include "service/local/security.h"
#include "service/local/service_context.h"
#include "service/local/storage.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace halvix::service {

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

struct LocalService::Impl {
    ServiceContext ctx;
    httplib::Server server;
    std::atomic<int> port{0};
    std::atomic<bool> serving{false}, stopped{false}, finished{false};
    std::thread scriptureLoader;

    void installRoutes() {
        installServerPolicy(server, ctx);
        installAuthRoutes(server, ctx);
        installStreamRoutes(server, ctx);
        installUploadRoutes(server, ctx);
        installScriptureRoutes(server, ctx);
        installPublicRoutes(server, ctx);
        installWhipMount(server, ctx);
    }
};

LocalService::LocalService(LocalServiceConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->ctx.config = std::move(config);
    if (impl_->ctx.config.dataDir.empty()) impl_->ctx.config.dataDir = defaultDataDir();
}

LocalService::~LocalService() {
    stop();
    if (impl_->scriptureLoader.joinable()) impl_->scriptureLoader.join();
}

int LocalService::bind(const std::function<void(const std::string&)>& announce) {
    auto& d = *impl_;
    auto& ctx = d.ctx;
    const auto& config = ctx.config;
    openStorage(ctx);
    sweepMedia(ctx, announce);
    ctx.limiter = std::make_unique<LoginLimiter>(LoginLimiter::Limits{
        config.loginFailuresPerAccount, config.loginFailuresPerAddress, config.loginWindowSeconds});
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
                std::cerr << "halvix-local-service: scripture not loaded: " << e.what() << std::endl;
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
    d.installRoutes();
    int port = config.port;
    if (port == 0) {
        port = d.server.bind_to_any_port(config.host);
        if (port <= 0) throw std::runtime_error("cannot bind " + config.host);
    } else if (!d.server.bind_to_port(config.host, port)) {
        throw std::runtime_error("cannot bind " + config.host + ":" + std::to_string(port) +
                                 " (is another service running there?)");
    }
    d.port = port;
    std::string host = config.host;
    if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    ctx.base = config.publicBase.empty() ? "http://" + host + ":" + std::to_string(port) : config.publicBase;
    while (!ctx.base.empty() && ctx.base.back() == '/') ctx.base.pop_back();
    announce("listening on http://" + host + ":" + std::to_string(port));
    return port;
}

void LocalService::serve() {
    impl_->serving = true;
    if (impl_->stopped) return;
    impl_->server.listen_after_bind();
    impl_->finished = true;
}

void LocalService::stop() {
    if (!impl_) return;
    if (impl_->stopped.exchange(true)) return;
    if (!impl_->serving) return;
    // serve() may not have reached its accept loop yet; stopping before
    // that would be lost.
    for (int i = 0; i < 2000 && !impl_->server.is_running() && !impl_->finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
}

int LocalService::port() const { return impl_->port; }

std::string LocalService::baseUrl() const { return impl_->ctx.base; }

std::string LocalService::apiBase() const { return impl_->ctx.base + "/api/v1"; }

} // namespace halvix::service
