/*
 * Brings the console from a fresh screen to standby. start() hooks the mixer's change signal and
 * launches bootstrap(), which fetches the creator home, picks a stream, starts the engine,
 * refreshes the device lists and then arms a microphone or says why it did not. Progress goes
 * through status_ and error_, published by apply(). Because the screen can close during an await,
 * open(self) is asked before members are used again.
 */
#include "ui/screens/console_screen.h"

#include "ui/services/auth_state.h"
#include "ui/ui_texts.h"

namespace studio {

using toolkit::Future;
namespace T = console_texts;

void ConsoleScreenState::start() {
    // Runs once. Without a mixer started_ stays false, so a later call can still start the screen.
    if (started_ || !mixer_ || disposed_) return;
    started_ = true;
    // Connected before bootstrap(), so changes raised while the engine starts already reach
    // onMixer().
    connect(mixer_, &MixerBridge::changed, this, &ConsoleScreenState::onMixer);
    takeTokenWarning(); // a refusal that came before the screen did
    startup_ = bootstrap();
}

Future<void> ConsoleScreenState::armSavedDevice() {
    const auto saved = mixer_->savedMicDeviceId();
    if (saved && !saved->isEmpty() && *saved != QStringLiteral("none")) {
        co_await mixer_->setInputDevice(*saved);
    } else {
        co_await mixer_->armMic();
    }
}

// Loads the creator home, then starts the engine and arms the microphone
// the operator used last when the system already allows it.
Future<void> ConsoleScreenState::bootstrap() {
    QPointer<ConsoleScreenState> self = this;
    const auto failure = co_await attempt(FailureWording::ServiceOrStripped, [&]() -> Future<void> {
        const CreatorHome home = co_await services_.auth->api().creatorHome();
        if (!open(self)) co_return;
        std::optional<StreamSummary> stream = home.stream;
        // The stream named by the home wins, else the first in its list. With neither, startup
        // ends below at kNoStream and the engine is not started.
        if (!stream && !home.streams.empty()) stream = home.streams.front();
        home_ = home;
        stream_ = stream;
        // An event left open (a crash, another desk) can still be ended here.
        eventOpen_ = stream_ && stream_->eventOpen();
        loading_ = false;
        status_ = stream_ ? T::kStartingEngine : T::kNoStream;
        apply();
        if (!stream_) co_return;

        status_ = T::kStartingNative;
        apply();
        co_await mixer_->startEngine();
        if (!open(self)) co_return;
        co_await mixer_->listDevices();
        if (!open(self)) co_return;
        co_await mixer_->listOutputs();
        if (!open(self)) co_return;
        const QString permission = co_await mixer_->refreshMicPermissionStatus();
        if (!open(self)) co_return;

        if (permission == QLatin1String(halvix::protocol::micPermission::authorized)) {
            // A nested attempt keeps a microphone failure local: the operator is asked to pick
            // another one, and the library and gallery still load.
            const auto armFailure = co_await attempt(FailureWording::Stripped, [&]() -> Future<void> {
                co_await armSavedDevice();
                if (!open(self)) co_return;
                co_await mixer_->setGains(micGain_, playlistGain_, masterGain_);
                if (!open(self)) co_return;
                mixer_->clearError();
            });
            if (!open(self)) co_return;
            if (armFailure) {
                error_ = *armFailure;
                status_ = T::kPickMic;
            } else {
                error_.reset();
                status_ = T::kStandbyArmed;
            }
            apply();
        } else if (permission == QLatin1String(halvix::protocol::micPermission::denied)) {
            error_ = texts::kMicDeniedHint;
            status_ = T::kPermissionRequired;
            apply();
        } else {
            status_ = T::kChooseMic;
            apply();
        }

        sendProcessing(); // the limiter and voice chain as the operator left them
        co_await refreshLibrary();
        if (!open(self)) co_return;
        co_await refreshGallery();
    });
    if (!failure || !open(self)) co_return;
    // Cleared here too, since creatorHome() may have failed before the lambda reached its own
    // reset.
    loading_ = false;
    status_ = T::kEngineUnavailable;
    error_ = *failure;
    apply();
}

} // namespace studio
