#pragma once
// What the routes of the local service share: settings, storage, sign-in
// state, the host names it answers to and the WHIP ingest with its sessions.
// One lives in LocalService for the service's whole life; routes hold a
// reference to it.
#include "service/local/local_service.h"
#include "service/local/login_limiter.h"
#include "service/local/scripture.h"
#include "service/local/sqlite_db.h"

#include "service/whip_ingest/whip_ingest.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <unistd.h>

namespace halvix::service {

namespace http {
class Server;
}

struct ServiceContext {
    LocalServiceConfig config;
    std::unique_ptr<Database> db;
    std::unique_ptr<Scripture> scripture;
    std::string base; // public base of URLs handed out
    std::filesystem::path mediaDir, recordingsDir;
    int mediaDirFd = -1; // media files are opened relative to it
    int dataLockFd = -1; // held while the service owns the data folder
    std::unique_ptr<LoginLimiter> limiter;
    // Verified against for unknown e-mails: the same work as a real account.
    // Made off the start-up path; the first sign-in waits for it if need be.
    std::shared_future<std::string> unknownUserHash;
    std::set<std::string> allowedHosts;
    std::unique_ptr<halvix::ingest::WhipIngest> ingest;
    std::mutex sessionsMutex;
    std::map<std::string, std::string> sessionStream;  // ingest session id -> stream uuid
    std::map<std::string, std::string> streamSession;  // stream uuid -> its current ingest session
    std::map<std::string, std::string> listenerStream; // WHEP listener id -> stream uuid
    std::map<std::string, std::string> whipTokens;     // stream key -> the WHIP token handed out for it
    // The listen pages' push channel (stream_events.h).
    http::Server* server = nullptr;
    std::atomic<bool> stopping{false};
    std::mutex eventsMutex;
    std::map<std::string, std::uint64_t> eventSequence; // stream uuid -> changes announced

    std::int64_t now() const {
        if (config.clock) return config.clock();
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::string mediaUrl(const std::string& file) const { return base + "/media/" + file; }

    ServiceContext() = default;
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;
    ~ServiceContext() {
        if (mediaDirFd >= 0) ::close(mediaDirFd);
        if (dataLockFd >= 0) ::close(dataLockFd); // releases the folder's lock
    }
};

} // namespace halvix::service
