// The engine's own processing: the master bus's limiter and loudness, and
// (on its unit) the microphone's voice chain. Settings are atomics the
// render thread reads between cycles; nothing here waits for it.
#include "host/engine/native_audio_engine.h"

namespace halvix {

void NativeAudioEngine::setMasterProcessing(const MasterProcessing& settings) {
    masterBus_->limiter().setEnabled(settings.limiter);
    masterBus_->limiter().setCeilingDbtp(settings.ceilingDbtp);
}

void NativeAudioEngine::resetLoudness() { mix_->loudness.reset(); }

void NativeAudioEngine::setVoiceChain(const VoiceChainSettings& s) {
    voiceChain_->set({s.highPass, s.gate, s.gateThresholdDb, s.compressor, s.compressorThresholdDb, s.compressorRatio});
}

} // namespace halvix
