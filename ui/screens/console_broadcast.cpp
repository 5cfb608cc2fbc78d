#include "ui/screens/console_screen.h"

#include "toolkit/platform/facilities.h"
#include "ui/services/auth_state.h"

#include <utility>

namespace studio {

using toolkit::Future;
namespace T = console_texts;

// --- requests and confirmations ---------------------------------------------------------

namespace {

struct ConfirmTexts {
    QString title, text, action;
};

// What each confirmation says; End's text depends on whether listeners are
// still hearing the broadcast.
ConfirmTexts confirmTextsFor(const QString& kind, bool live) {
    if (kind == QStringLiteral("end"))
        return {T::kConfirmEndTitle, live ? T::kConfirmEndLive : T::kConfirmEndPaused, T::kConfirmEndAction};
    if (kind == QStringLiteral("pause")) return {T::kConfirmPauseTitle, T::kConfirmPauseText, T::kConfirmPauseAction};
    if (kind == QStringLiteral("signOut"))
        return {T::kConfirmSignOutTitle, T::kConfirmSignOutText, T::kConfirmSignOutAction};
    if (kind == QStringLiteral("close")) return {T::kConfirmCloseTitle, T::kConfirmCloseText, T::kConfirmCloseAction};
    return {};
}

} // namespace

QString ConsoleScreenState::confirmTitle() const { return confirmTextsFor(confirm_, live_).title; }
QString ConsoleScreenState::confirmText() const { return confirmTextsFor(confirm_, live_).text; }
QString ConsoleScreenState::confirmAction() const { return confirmTextsFor(confirm_, live_).action; }

void ConsoleScreenState::requestGoLive() {
    if (canGoLive()) goLive();
}

void ConsoleScreenState::requestPause() {
    if (canPause()) pause();
}

void ConsoleScreenState::requestPauseConfirmed() {
    if (canPause()) askConfirm(QStringLiteral("pause"));
}

void ConsoleScreenState::requestEnd() {
    if (canEnd()) askConfirm(QStringLiteral("end"));
}

void ConsoleScreenState::requestSignOut() {
    if (eventOpen_ || live_) {
        askConfirm(QStringLiteral("signOut"));
        return;
    }
    signOut();
}

bool ConsoleScreenState::interceptClose() {
    if (quitting_ || disposed_ || !(eventOpen_ || live_)) return false;
    askConfirm(QStringLiteral("close"));
    return true;
}

void ConsoleScreenState::askConfirm(const QString& kind) {
    confirm_ = kind;
    apply();
}

void ConsoleScreenState::dismissConfirm() {
    if (confirm_.isEmpty()) return;
    confirm_.clear();
    apply();
}

void ConsoleScreenState::acceptConfirm() {
    const QString kind = std::exchange(confirm_, QString());
    apply();
    if (kind == QStringLiteral("end")) {
        if (canEnd()) end();
    } else if (kind == QStringLiteral("pause")) {
        if (canPause()) pause();
    } else if (kind == QStringLiteral("signOut")) {
        signOut();
    } else if (kind == QStringLiteral("close")) {
        endAndQuit();
    }
}

// --- going live, pausing, ending --------------------------------------------------------

Future<void> ConsoleScreenState::goLive() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    const QString uuid = stream_->uuid;
    busy_ = true;
    goingLive_ = true;
    error_.reset();
    status_ = T::kConnecting;
    apply();
    const auto failure = co_await attempt(FailureWording::Publish, [&]() -> Future<void> {
        const PublishInfo info = co_await services_.auth->api().publish(uuid);
        if (!open(self)) co_return;
        // The operator's own destination, when set, in place of the service's.
        const PublishTarget target = co_await destination_->target(info);
        if (!open(self)) co_return;
        if (target.whipUrl.isEmpty()) throw StudioException(T::kNoWhipUrl);
        co_await mixer_->goLive(target.whipUrl, target.whipToken);
        if (!open(self)) co_return;
        co_await services_.auth->api().goLive(uuid);
        if (!open(self)) co_return;
        startClock();
        live_ = true;
        eventOpen_ = true;
        publishLost_ = false;
        publishNote_.clear();
        status_ = T::kOnAir;
        checkPublishHealth(); // the path may have died while the service answered
    });
    if (!open(self)) co_return;
    if (failure) {
        // The publish path is set up before the service is told; a refusal
        // anywhere tears it down again.
        co_await mixer_->stopPublish();
        if (!open(self)) co_return;
        error_ = *failure;
        status_ = eventOpen_ ? T::kPaused : T::kStandby;
    }
    busy_ = false;
    goingLive_ = false;
    apply();
}

Future<void> ConsoleScreenState::pause() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    busy_ = true;
    apply();
    const auto failure = co_await attempt(FailureWording::ServiceOnly, [&]() -> Future<void> {
        co_await services_.auth->api().pauseStream(stream_->uuid);
        if (!open(self)) co_return;
        co_await mixer_->stopPublish();
        if (!open(self)) co_return;
        stopClock();
        live_ = false;
        publishLost_ = false;
        publishNote_.clear();
        status_ = T::kPaused;
    });
    if (!open(self)) co_return;
    if (failure) error_ = *failure;
    busy_ = false;
    apply();
}

Future<void> ConsoleScreenState::end() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    busy_ = true;
    apply();
    const auto failure = co_await attempt(FailureWording::ServiceOnly, [this] { return endEvent(); });
    if (!open(self)) co_return;
    if (failure) error_ = *failure;
    busy_ = false;
    apply();
}

// The service is asked first; publishing stops only once it accepted.
Future<void> ConsoleScreenState::endEvent() {
    QPointer<ConsoleScreenState> self = this;
    co_await services_.auth->api().endStream(stream_->uuid);
    if (!open(self)) co_return;
    co_await mixer_->stopPublish();
    if (!open(self)) co_return;
    co_await mixer_->endEvent(); // one safety recording per event: this one is complete
    if (!open(self)) co_return;
    stopClock();
    liveSince_.reset();
    live_ = false;
    eventOpen_ = false;
    serviceCountsListeners_ = true; // the next event asks again
    publishLost_ = false;
    publishNote_.clear();
    elapsedMs_ = 0;
    status_ = T::kEnded;
    Q_EMIT clockChanged();
}

// --- publish health and the on-air clock ------------------------------------------------

void ConsoleScreenState::checkPublishHealth() {
    // The publisher reports "failed" when its session dies (ICE failed or
    // disconnected). While on air that means listeners hear nothing, though
    // the service still lists the stream as live: say so, and let the
    // operator decide; the service's state is left alone.
    if (!live_) {
        publishLost_ = false;
        return;
    }
    const QString state = mixer_->publishState();
    if (state == QStringLiteral("reconnecting")) {
        // The host re-establishes the session by itself; the badge stays
        // honest until it is back, and the broadcast line says which attempt.
        publishLost_ = true;
        publishNote_ = T::reconnecting(mixer_->reconnectAttempt());
        if (error_ == T::kPublishLost) error_.reset();
    } else if (state == QStringLiteral("failed") && (!publishLost_ || error_ != T::kPublishLost)) {
        publishLost_ = true;
        publishNote_.clear();
        error_ = T::kPublishLost;
    } else if (state == QStringLiteral("connected") && publishLost_) {
        publishLost_ = false;
        publishNote_.clear();
        if (error_ == T::kPublishLost) error_.reset();
    }
}

// The clock counts the event's time on air, not the attempt's: going live
// again after a pause carries on from where the pause left it (End starts
// the next event from zero). Reconnections never touch it.
void ConsoleScreenState::startClock() {
    // The silence allowed before the dead-air warning is a setting, read
    // at each go-live.
    bool ok = false;
    const double seconds =
        services_.preferences
            ? services_.preferences->getString(T::kDeadAirSecondsKey).value_or(QString()).toDouble(&ok)
            : 0.0;
    deadAir_.quietMs = ok && seconds > 0 ? qint64(seconds * 1000) : 5000;
    if (!eventOpen_) elapsedMs_ = 0;
    liveSince_ = services_.timers->nowMs() - elapsedMs_;
    if (clockTimer_) clockTimer_->cancel();
    QPointer<ConsoleScreenState> self = this;
    clockTimer_ = services_.timers->repeating(1000, [self] {
        if (!open(self) || !self->liveSince_) return;
        self->elapsedMs_ = self->services_.timers->nowMs() - *self->liveSince_;
        Q_EMIT self->clockChanged();
        // Reports may stop altogether (an engine that no longer renders):
        // the warning still follows the time.
        if (self->watchDeadAir()) self->apply();
        if (++self->clockTicks_ % kListenerCountEverySeconds == 1) self->countListeners();
    });
    Q_EMIT clockChanged();
}

// The listener count beside the stream health, asked of the service every
// few seconds on air. A service that does not count answers 404: it is not
// asked again during this event. Any other failure leaves the count unknown
// until the next answer; it never touches the broadcast.
Future<void> ConsoleScreenState::countListeners() {
    if (countingListeners_ || !serviceCountsListeners_ || !stream_ || !live_) co_return;
    QPointer<ConsoleScreenState> self = this;
    countingListeners_ = true;
    int count = -1;
    try {
        count = co_await services_.auth->api().listenerCount(stream_->uuid);
    } catch (const ApiException& e) {
        if (!open(self)) co_return;
        if (e.statusCode() == 404) serviceCountsListeners_ = false;
    } catch (const std::exception&) {}
    if (!open(self)) co_return;
    countingListeners_ = false;
    setListeners(live_ ? count : -1);
}

void ConsoleScreenState::setListeners(int count) {
    if (listeners_ == count) return;
    listeners_ = count;
    Q_EMIT listenersChanged();
}

// --- dead air ---------------------------------------------------------------------------

bool ConsoleScreenState::watchDeadAir() {
    const DeadAir before = deadAir_.state();
    const auto& s = mixer_->programSignal();
    deadAir_.update(
        services_.timers->nowMs(),
        DeadAirFacts{.live = live_, .sentQuiet = s.sentQuiet, .micStarved = s.micStarved, .serverLost = s.serverLost});
    return deadAir_.state() != before;
}

void ConsoleScreenState::stopClock() {
    if (clockTimer_) clockTimer_->cancel();
    clockTimer_.reset();
    clockTicks_ = 0;
    setListeners(-1);
}

// --- sharing the listen link ------------------------------------------------------------

Future<void> ConsoleScreenState::share() {
    const auto link = listenLink();
    if (!link || link->isEmpty()) co_return;
    if (services_.share) services_.share->copyText(*link);
    if (!open(this)) co_return;
    showSnack(T::kLinkCopied, 4000);
}

void ConsoleScreenState::shareByEmail() {
    const auto link = listenLink();
    if (!link || link->isEmpty() || !services_.share) return;
    services_.share->share(*link, T::kShareSubject);
    showSnack(T::kEmailOpened, 4000);
}

// --- signing out and quitting -----------------------------------------------------------

Future<void> ConsoleScreenState::signOut() {
    QPointer<ConsoleScreenState> self = this;
    AuthState* auth = services_.auth;
    if (stream_ && (eventOpen_ || live_)) {
        // Signing out while an event is open ends it (the operator
        // confirmed): the service would otherwise list it as live with
        // nobody at the desk. Every request is bounded by its time-out; a
        // failure does not keep the operator signed in.
        busy_ = true;
        apply();
        co_await attempt(FailureWording::Hidden, [this] { return endEvent(); });
        if (!open(self)) co_return;
    }
    // Publishing stops on its own time (the host may still be telling the
    // ingest); the sign-out itself never waits for the network.
    mixer_->stopPublish();
    // The session, not the screen, decides what shows next.
    if (auth) co_await auth->logout();
}

Future<void> ConsoleScreenState::endAndQuit() {
    QPointer<ConsoleScreenState> self = this;
    quitting_ = true;
    if (stream_ && (eventOpen_ || live_)) {
        busy_ = true;
        status_ = QStringLiteral("Ending the event\u2026");
        apply();
        // Quitting goes on whatever the service says: the publish path stops
        // with the program.
        co_await attempt(FailureWording::Hidden, [this] { return endEvent(); });
        if (!open(self)) co_return;
    }
    co_await mixer_->stopPublish();
    if (!open(self)) co_return;
    Q_EMIT quitRequested();
}

} // namespace studio
