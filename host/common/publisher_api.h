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

class WhipPublisherApi {
public:
    virtual ~WhipPublisherApi() = default;

    // Completion runs exactly once, on the main thread, with no error on
    // success (except after stop() or the publisher's destruction).
    using Completion = std::function<void(std::optional<HostError>)>;
    virtual void goLive(const std::string& whipUrl, Completion completion) = 0;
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
};

} // namespace halvix
