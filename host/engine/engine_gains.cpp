// Faders, mutes, cues and the master: one place turns them into mixer
// volumes and the monitor volume. The master fader is the master mixer's
// own volume, so every consumer of the master bus gets it already applied.
#include "host/engine/native_audio_engine.h"
#include "host/engine/rules/levels.h"

namespace halvix {

void NativeAudioEngine::applyGains() {
    using engine::channelVolumeFor;
    micMixer_->setOutputVolume(channelVolumeFor(mix_->micMuted, mix_->micFader));
    playlistMixer_->setOutputVolume(channelVolumeFor(mix_->playlistMuted, mix_->playlistFader));
    masterMixer_->setOutputVolume(engine::nonNegative(mix_->masterFader));
    if (nodesAttached_) graph_->mainMixerNode()->setOutputVolume(engine::cueFactorFor(micCue_, playlistCue_));
}

float NativeAudioEngine::monitorVolume() const {
    return engine::monitorVolumeFor(mix_->masterFader, micCue_, playlistCue_);
}

void NativeAudioEngine::setGains(std::optional<float> mic, std::optional<float> playlist, std::optional<float> master) {
    if (mic) mix_->micFader = engine::nonNegative(*mic);
    if (playlist) mix_->playlistFader = engine::nonNegative(*playlist);
    if (master) mix_->masterFader = engine::nonNegative(*master);
    applyGains();
}

void NativeAudioEngine::setMutes(std::optional<bool> mic, std::optional<bool> playlist) {
    if (mic) mix_->micMuted = *mic;
    if (playlist) mix_->playlistMuted = *playlist;
    applyGains();
}

void NativeAudioEngine::setCues(std::optional<bool> mic, std::optional<bool> playlist) {
    if (mic) micCue_ = *mic;
    if (playlist) playlistCue_ = *playlist;
    applyGains();
}

} // namespace halvix
