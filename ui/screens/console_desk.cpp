/*
 * Drives the microphone, output and level controls of the console screen. The device actions are
 * coroutines that run their work inside attempt() and put its outcome in error_, testing
 * open(self) after waits because the screen may have gone in the meantime. The gain, mute and cue
 * actions instead change the screen's own field, call apply(), and then send the mixer the new
 * value without waiting.
 */
#include "ui/screens/console_screen.h"

#include "ui/ui_texts.h"

namespace studio {

using toolkit::Future;
namespace T = console_texts;

// --- microphone and outputs ------------------------------------------------------------

Future<void> ConsoleScreenState::enableMic() {
    QPointer<ConsoleScreenState> self = this;
    busy_ = true;
    error_.reset();
    status_ = T::kArming;
    apply();
    const auto failure = co_await attempt(FailureWording::Stripped, [&]() -> Future<void> {
        const bool granted = co_await mixer_->ensureMicAccess(true);
        // This co_return ends only the inner step, without a failure, so the same test is repeated
        // after attempt().
        if (!open(self)) co_return;
        if (!granted) throw StudioException(texts::kMicDeniedHint);
        co_await armSavedDevice();
        if (!open(self)) co_return;
        // Sends all three stored levels, including any changed before arming.
        co_await mixer_->setGains(micGain_, playlistGain_, masterGain_);
        if (!open(self)) co_return;
        co_await mixer_->listDevices();
        if (!open(self)) co_return;
        co_await mixer_->listOutputs();
        if (!open(self)) co_return;
        error_.reset();
        status_ = T::kStandbyArmed;
    });
    if (!open(self)) co_return;
    if (failure) error_ = *failure;
    busy_ = false;
    apply();
}

Future<void> ConsoleScreenState::selectMic(std::optional<QString> id) {
    if (!id) co_return;
    QPointer<ConsoleScreenState> self = this;
    const auto failure = co_await attempt(FailureWording::MicSelection, [&]() -> Future<void> {
        // Choosing no microphone needs no permission, so "none" goes straight to setInputDevice.
        if (*id != QStringLiteral("none")) {
            const bool prompt = mixer_->needsMicPermissionPrompt();
            const bool granted = co_await mixer_->ensureMicAccess(prompt);
            if (!open(self)) co_return;
            if (!granted) throw StudioException(texts::kMicDeniedHint);
        }
        co_await mixer_->setInputDevice(*id);
    });
    if (!open(self)) co_return;
    error_ = failure; // a selection that went through clears the last failure
    apply();
}

Future<void> ConsoleScreenState::reloadDevices() {
    QPointer<ConsoleScreenState> self = this;
    const auto failure = co_await attempt(FailureWording::Stripped, [this] { return mixer_->reloadDevices(); });
    if (!open(self)) co_return;
    // Assigned even when empty, so a successful reload clears an earlier error.
    error_ = failure;
    apply();
}

Future<void> ConsoleScreenState::selectOutput(std::optional<QString> id) {
    if (!id) co_return;
    QPointer<ConsoleScreenState> self = this;
    const auto failure =
        co_await attempt(FailureWording::Stripped, [this, &id] { return mixer_->setOutputDevice(*id); });
    if (!open(self)) co_return;
    error_ = failure;
    apply();
}

void ConsoleScreenState::requestSelectOutput(const QVariant& id) {
    // Without this test a null value would become an empty string and reach setOutputDevice as a
    // device id; nullopt makes selectOutput return at once.
    if (!id.isValid() || id.isNull()) {
        selectOutput(std::nullopt);
        return;
    }
    selectOutput(id.toString());
}

// --- fast actions ------------------------------------------------------------------------

void ConsoleScreenState::setMicGain(double gain) {
    // Stored as well as sent, because enableMic later passes this field to the mixer.
    micGain_ = gain;
    apply();
    mixer_->setGains(gain, std::nullopt, std::nullopt);
}

void ConsoleScreenState::setPlaylistGain(double gain) {
    playlistGain_ = gain;
    apply();
    mixer_->setGains(std::nullopt, gain, std::nullopt);
}

void ConsoleScreenState::setMasterGain(double gain) {
    masterGain_ = gain;
    apply();
    mixer_->setGains(std::nullopt, std::nullopt, gain);
}

void ConsoleScreenState::toggleMicMute() {
    micMuted_ = !micMuted_;
    apply();
    // Sends the resulting state, not a request to flip: if the microphone was unmuted, true goes
    // out, with nullopt in the playlist's place.
    mixer_->setMutes(micMuted_, std::nullopt);
}

void ConsoleScreenState::togglePlaylistMute() {
    playlistMuted_ = !playlistMuted_;
    apply();
    mixer_->setMutes(std::nullopt, playlistMuted_);
}

void ConsoleScreenState::toggleMicCue() {
    micCue_ = !micCue_;
    apply();
    mixer_->setCues(micCue_, std::nullopt);
}

void ConsoleScreenState::togglePlaylistCue() {
    playlistCue_ = !playlistCue_;
    apply();
    mixer_->setCues(std::nullopt, playlistCue_);
}

void ConsoleScreenState::setMonitorMode(bool mono) {
    // Unlike the controls above, this makes no direct mixer_ call.
    mono_ = mono;
    apply();
}

} // namespace studio
