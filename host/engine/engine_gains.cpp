// Faders, mutes, cues and the master: one place turns them into mixer
// volumes, the publish gain and the monitor volume.
#include <mutex>

#include "host/engine/native_audio_engine.h"
#include "host/engine/rules/levels.h"

namespace halvix {

void NativeAudioEngine::applyGains() {
    using engine::channelVolumeFor;
    micMixer_->setOutputVolume(channelVolumeFor(mix_->micMuted, mix_->micFader));
    playlistMixer_->setOutputVolume(channelVolumeFor(mix_->playlistMuted, mix_->playlistFader));
    masterMixer_->setOutputVolume(1.0f);
    {
        std::lock_guard lock(mix_->bufferLock);
        mix_->ring.setCachedPublishGain(engine::publishGainFor(mix_->micMuted, mix_->micFader, mix_->masterFader));
    }
    if (nodesAttached_) graph_->mainMixerNode()->setOutputVolume(monitorVolume());
}

float NativeAudioEngine::monitorVolume() const {
    return engine::monitorVolumeFor(mix_->masterFader, micCue_, playlistCue_);
}

void NativeAudioEngine::setGains(std::optional<float> mic, std::optional<float> playlist, std::optional<float> master) {
    if (mic) mix_->micFader = engine::nonNegative(*mic);
    if (playlist) mix_->playlistFader = engine::nonNegative(*playlist);
    if (master) mix_->masterFader = engine::nonNegative(*master);
    // No flush: the ring is the broadcast, and a fader drag is normal use.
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
