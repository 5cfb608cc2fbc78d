// The dry microphone for listeners outside the mix (speech recognition): a
// tap on the input node, which carries the device's samples before the mic
// fader and mute are applied further down the graph.
#include "host/engine/native_audio_engine.h"

#include "host/engine/graph/graph_error.h"

namespace halvix {

using engine::graph::TapBuffer;

void NativeAudioEngine::setDryMicListener(std::shared_ptr<DryMicListener> listener) {
    dryMicListener_ = std::move(listener);
}

void NativeAudioEngine::installDryMicTap() {
    std::shared_ptr<DryMicListener> listener = dryMicListener_;
    if (!listener) return;
    // When the meters had to fall back to the input node, its one tap is
    // taken and the listener hears nothing rather than displacing the meter.
    HXCatchException(nullptr, [&] {
        graph_->installTap(graph_->inputNode(), 0, 480, std::nullopt, [listener](const TapBuffer& b) {
            if (b.channels <= 0 || b.frameLength <= 0 || b.sampleRate <= 0) return;
            const float* left = b.channel(0);
            const float* right = b.channels >= 2 ? b.channel(1) : left;
            listener->onDryMic(left, right, b.frameLength, b.sampleRate);
        });
    });
}

} // namespace halvix
