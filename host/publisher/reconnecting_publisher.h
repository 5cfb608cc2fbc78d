#pragma once
// Keeps a live broadcast on air across lost sessions.
//
// Each attempt is a fresh session object from the factory; a session that
// fails after it was on air is replaced after a growing pause (2 s, x1.5,
// at most 30 s), until one connects, 20 attempts were made, or the endpoint
// answers with an HTTP 4xx (the stream is gone or the token no longer
// valid: trying again cannot help). The service's stream state is never
// touched here. stop() ends the attempts.
//
// The safety recording belongs to the broadcast, not to an attempt: one
// file per event, running on through every reconnection; stop() (a pause)
// ends its current Ogg stream, the next goLive chains a new one onto the
// same file, and endEvent() closes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/common/publisher_api.h"
#include "host/publisher/safety_recorder.h"

class QTimer;

namespace halvix {

class NativeWhipPublisher;

struct ReconnectPolicy {
    int firstDelayMs = 2000;
    double factor = 1.5;
    int maxDelayMs = 30000;
    int maxAttempts = 20;

    // Wait before attempt `attempt` (1-based); nullopt when no attempt
    // should be made (too many, or the last answer was an HTTP 4xx other
    // than 408 and 429, which ask to come back later). A Retry-After of the
    // last answer lengthens the wait to what the endpoint asked.
    std::optional<int> delayBefore(int attempt, int lastHttpStatus, std::optional<int> retryAfterMs = {}) const;
};

class ReconnectingPublisher : public WhipPublisherApi {
public:
    using SessionFactory = std::function<std::unique_ptr<NativeWhipPublisher>()>;
    // `recordingDirectory` empty: no safety recording.
    explicit ReconnectingPublisher(SessionFactory factory, ReconnectPolicy policy = {},
                                   std::string recordingDirectory = {});
    ~ReconnectingPublisher() override;

    void goLive(const std::string& whipUrl, Completion completion) override;
    void goLive(const std::string& whipUrl, const std::string& bearerToken, Completion completion) override;
    void stop() override;
    void stop(std::function<void()> done) override;
    void endEvent() override;
    void setAudioEngine(std::weak_ptr<MasterFeedSource> engine) override;

    PublishState state() const { return state_; }
    // Attempts since the broadcast was last on air (0 while it is).
    int attempt() const { return attempt_; }
    // The session of the current attempt; null between attempts.
    NativeWhipPublisher* session() const { return session_.get(); }
    const SafetyRecorder& recorder() const { return *recorder_; }

private:
    void startSession(Completion completion);
    void onSessionState(PublishState s);
    void scheduleReconnect();
    void retire();
    void setState(PublishState s);

    SessionFactory factory_;
    ReconnectPolicy policy_;
    std::weak_ptr<MasterFeedSource> engine_;
    std::unique_ptr<NativeWhipPublisher> session_;
    std::unique_ptr<SafetyRecorder> recorder_;
    std::unique_ptr<QTimer> retry_;
    std::string url_;
    std::string token_;      // the stream key, for every attempt
    bool wasLive_ = false;   // a session of this broadcast has been on air
    int attempt_ = 0;
    std::uint64_t generation_ = 0; // bumps on goLive/stop; stale callbacks do nothing
    PublishState state_ = PublishState::Idle;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace halvix
