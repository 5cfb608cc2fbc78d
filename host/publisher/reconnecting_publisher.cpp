/*
 * Runs one broadcast as a series of sessions, held one at a time in session_. The states and
 * completion of the first session go straight to the caller until it gets on air, which sets
 * wasLive_. From then on a lost session or failed attempt leads to scheduleReconnect, which
 * retires the session and arms a one-shot timer that calls startSession again with the stored url
 * and token. goLive and stop raise generation_, so that state, completion and timer callbacks from
 * before do nothing.
 */
#include "host/publisher/reconnecting_publisher.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

#include "host/publisher/native_whip_publisher.h"
#include "toolkit/async/main_thread.h"

namespace halvix {

// With the default policy attempt 1 waits 2000 ms, attempt 3 waits 2000 x 1.5 x 1.5 = 4500, and
// attempt 8 would wait about 34172 but is held to 30000. A status of 0 passes the 4xx test and
// gets the ordinary wait.
std::optional<int> ReconnectPolicy::delayBefore(int attempt, int lastHttpStatus,
                                                std::optional<int> retryAfterMs) const {
    if (attempt < 1 || attempt > maxAttempts) return std::nullopt;
    const bool later = lastHttpStatus == 408 || lastHttpStatus == 429;
    if (lastHttpStatus >= 400 && lastHttpStatus <= 499 && !later) return std::nullopt;
    const double d = firstDelayMs * std::pow(factor, attempt - 1);
    const int backoff = static_cast<int>(std::min<double>(d, maxDelayMs));
    // The endpoint's wait is applied after the cap, so it can exceed maxDelayMs: on attempt 1,
    // 60000 gives 60000, while 500 leaves the backoff of 2000.
    return retryAfterMs ? std::max(backoff, *retryAfterMs) : backoff;
}

ReconnectingPublisher::ReconnectingPublisher(SessionFactory factory, ReconnectPolicy policy,
                                             std::string recordingDirectory)
    : factory_(std::move(factory)),
      policy_(policy),
      recorder_(std::make_unique<SafetyRecorder>(std::move(recordingDirectory), eventRecordingFile)) {}

ReconnectingPublisher::~ReconnectingPublisher() {
    *alive_ = false;
    // The timer's callback holds a bare this and checks only the generation, so the timer must not
    // outlive the object.
    retry_.reset();
    session_.reset(); // ends its session quietly (and deletes the resource)
    recorder_->close();
}

void ReconnectingPublisher::setState(PublishState s) {
    state_ = s;
    if (onState) onState(s);
}

void ReconnectingPublisher::setAudioEngine(std::weak_ptr<MasterFeedSource> engine) {
    engine_ = engine;
    recorder_->setEngine(engine);
    if (session_) session_->setAudioEngine(std::move(engine));
}

// The failed session is destroyed later: its own callback may be on the
// stack right now.
void ReconnectingPublisher::retire() {
    if (!session_) return;
    NativeWhipPublisher* old = session_.release();
    // The old session lives until the posted delete runs. Four of these callbacks do not check the
    // generation, so clearing them is what keeps its late reports out.
    old->onState = nullptr;
    old->onIce = nullptr;
    old->onRecording = nullptr;
    old->onHealth = nullptr;
    old->onNote = nullptr;
    toolkit::postToMainThread([old] { delete old; });
}

void ReconnectingPublisher::goLive(const std::string& whipUrl, Completion completion) {
    goLive(whipUrl, std::string(), std::move(completion));
}

void ReconnectingPublisher::goLive(const std::string& whipUrl, const std::string& bearerToken, Completion completion) {
    // Raised before the old session is stopped, so that a state or completion it reports from
    // within stop() is already out of date.
    ++generation_;
    retry_.reset();
    if (session_) session_->stop();
    retire();
    url_ = whipUrl;
    token_ = bearerToken;
    wasLive_ = false;
    attempt_ = 0;
    // Recording starts before the session connects. A path comes back only for a newly opened
    // file, so going live again within an event does not announce it twice.
    if (const std::string path = recorder_->resume(); !path.empty() && onRecording) onRecording(path);
    startSession(std::move(completion));
}

void ReconnectingPublisher::startSession(Completion completion) {
    session_ = factory_();
    session_->setAudioEngine(engine_);
    const std::uint64_t gen = generation_;
    std::weak_ptr<bool> alive = alive_;
    session_->onIce = [this, alive](const std::string& s) {
        if (!alive.expired() && onIce) onIce(s);
    };
    session_->onRecording = [this, alive](const std::string& path) {
        if (!alive.expired() && onRecording) onRecording(path);
    };
    session_->onHealth = [this, alive](const StreamHealth& health) {
        if (!alive.expired() && onHealth) onHealth(health);
    };
    session_->onNote = [this, alive](const std::string& note) {
        if (!alive.expired() && onNote) onNote(note);
    };
    session_->onState = [this, alive, gen](PublishState s) {
        if (alive.expired() || gen != generation_) return;
        onSessionState(s);
    };
    session_->goLive(url_, token_,
                     [this, alive, gen, completion = std::move(completion)](std::optional<HostError> error) {
                         if (alive.expired() || gen != generation_) return;
                         if (!error) {
                             wasLive_ = true;
                             attempt_ = 0;
                         } else if (wasLive_ && state_ != PublishState::Failed) {
                             // An attempt that did not get through: the next one, unless the
                             // endpoint said no for good.
                             scheduleReconnect();
                         }
                         // Retries pass an empty completion, so the caller hears only the outcome
                         // of the first session.
                         if (completion) completion(error);
                     });
}

// wasLive_ is set by the completion in startSession, so a Connected that arrives before it takes
// the first branch and is still reported. While retrying, state_ keeps its old value and
// onReconnecting tells of the wait. A retry's Failed is ignored here because acting on it as well
// as on its completion would count one failure twice.
void ReconnectingPublisher::onSessionState(PublishState s) {
    if (!wasLive_) {
        setState(s); // the first session: its states are the broadcast's
        return;
    }
    switch (s) {
    case PublishState::Connected:
        attempt_ = 0;
        setState(s);
        break;
    case PublishState::Failed:
        // A lost session while on air; an attempt that fails before it got
        // on air is handled by its completion.
        if (attempt_ == 0) scheduleReconnect();
        break;
    default:
        break; // an attempt connecting: still "reconnecting" to the operator
    }
}

// A lost session leads to attempt 1 after 2000 ms and, if that fails, attempt 2 after 3000; a
// connection resets attempt_, so the next loss starts at 2000 again. When attempt 20 fails, next
// is 21 and the policy gives no delay.
void ReconnectingPublisher::scheduleReconnect() {
    // Both values are read before retire(), which empties session_.
    const int status = session_ ? session_->lastHttpStatus() : 0;
    const std::optional<int> retryAfter = session_ ? session_->lastRetryAfterMs() : std::nullopt;
    const int next = attempt_ + 1;
    const std::optional<int> delay = policy_.delayBefore(next, status, retryAfter);
    if (session_) session_->stop();
    retire();
    if (!delay) {
        wasLive_ = false;
        recorder_->pause(); // off air for good; the event's file stays open for a go-live
        setState(PublishState::Failed);
        return;
    }
    attempt_ = next;
    if (onReconnecting) onReconnecting(next, *delay);
    retry_ = std::make_unique<QTimer>();
    retry_->setSingleShot(true);
    const std::uint64_t gen = generation_;
    QObject::connect(retry_.get(), &QTimer::timeout, [this, gen] {
        if (gen != generation_) return;
        startSession({});
    });
    retry_->start(*delay);
}

// Reconnecting does not call resume(), so after this nothing more is recorded until the next
// goLive.
void ReconnectingPublisher::endEvent() { recorder_->close(); }

void ReconnectingPublisher::stop() {
    recorder_->pause();
    ++generation_;
    retry_.reset();
    wasLive_ = false;
    attempt_ = 0;
    if (session_) session_->stop();
    retire();
    state_ = PublishState::Idle;
    if (onState) onState(PublishState::Idle);
}

void ReconnectingPublisher::stop(std::function<void()> done) {
    recorder_->pause();
    ++generation_;
    retry_.reset();
    wasLive_ = false;
    attempt_ = 0;
    if (!session_) {
        // A DELETE sent by an earlier stop may still be on its way.
        setState(PublishState::Idle);
        afterPendingWhipDeletes(std::move(done));
        return;
    }
    session_->stop(std::move(done));
    retire();
    setState(PublishState::Idle);
}

} // namespace halvix
