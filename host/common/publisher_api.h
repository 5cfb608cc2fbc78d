#pragma once
// The publisher's face towards the channel plug-in.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/common/engine_api.h"
#include "host/common/host_error.h"

namespace halvix {

enum class PublishState { Idle, Connecting, Connected, Failed };

inline const char* publishStateText(PublishState s) {
    switch (s) {
    case PublishState::Idle: return "idle";
    case PublishState::Connecting: return "connecting";
    case PublishState::Connected: return "connected";
    case PublishState::Failed: return "failed";
    }
    return "idle";
}

inline std::optional<PublishState> publishStateFromText(const std::string& t) {
    if (t == "idle") return PublishState::Idle;
    if (t == "connecting") return PublishState::Connecting;
    if (t == "connected") return PublishState::Connected;
    if (t == "failed") return PublishState::Failed;
    return std::nullopt;
}

// A stream on air as the receiver's reports show it; -1 for what is not
// known (a receiver that sends no reports, a service that counts no listeners).
struct StreamHealth {
    double bitrateBps = -1;  // what we send
    double roundTripMs = -1; // to the receiver and back
    double lossPercent = -1; // of our packets, since its last report
    int listeners = -1;      // as the service counts them
    bool operator==(const StreamHealth&) const = default;
};

class WhipPublisherApi {
public:
    virtual ~WhipPublisherApi() = default;

    // Completion runs exactly once, on the main thread, with no error on
    // success (except after stop() or the publisher's destruction).
    using Completion = std::function<void(std::optional<HostError>)>;
    virtual void goLive(const std::string& whipUrl, Completion completion) = 0;
    // The same to an endpoint that wants a stream key: `bearerToken` goes
    // with every request to it as "Authorization: Bearer …" (empty: none).
    // A publisher that cannot send one refuses a key rather than drop it.
    virtual void goLive(const std::string& whipUrl, const std::string& bearerToken, Completion completion) {
        if (bearerToken.empty()) return goLive(whipUrl, std::move(completion));
        if (completion) completion(HostError("WHIP", 1, "This publisher cannot send a stream key"));
    }
    virtual void stop() = 0;
    // Stops like stop(); `done` runs on the main thread once the endpoint
    // was told the session ended (or at once when there was none).
    virtual void stop(std::function<void()> done) {
        stop();
        if (done) done();
    }

    // The event (a broadcast with its pauses) is over: its safety recording
    // is closed, and the next go-live starts a new one. A go-live after a
    // plain stop() continues the event's recording.
    virtual void endEvent() {}

    // The engine whose master bus is sent; held weakly by the publisher and
    // its capture injector.
    virtual void setAudioEngine(std::weak_ptr<MasterFeedSource> engine) = 0;

    std::function<void(PublishState)> onState;
    std::function<void(const std::string&)> onIce;
    // A session's safety recording started, at this path.
    std::function<void(const std::string&)> onRecording;
    // A live session failed and is being re-established: attempt number
    // (1, 2, ...) and the wait before it, in ms.
    std::function<void(int attempt, int delayMs)> onReconnecting;
    // Every few seconds while on air.
    std::function<void(const StreamHealth&)> onHealth;
    // Something the operator should know that is no failure, in words.
    std::function<void(const std::string&)> onNote;
};

} // namespace halvix
