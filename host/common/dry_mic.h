#pragma once
// The microphone as it arrives from the device, before the mic fader and
// mute: what listeners other than the mix (the speech recognizer) hear. A
// muted microphone can still be listened to.
#include <cstdint>
#include <memory>

namespace halvix {

// Receives dry microphone blocks on the engine's tap thread. onDryMic must not
// block, lock or allocate: copy the samples into a ring and return.
class DryMicListener {
public:
    virtual ~DryMicListener() = default;
    // `left` and `right` hold `frames` samples each at `sampleRate` (the same
    // pointer twice for a mono device).
    virtual void onDryMic(const float* left, const float* right, std::int64_t frames, double sampleRate) noexcept = 0;
};

// An engine that can hand its dry microphone out. The listener takes effect
// from the next time the microphone is armed; null removes it.
class DryMicSource {
public:
    virtual ~DryMicSource() = default;
    virtual void setDryMicListener(std::shared_ptr<DryMicListener> listener) = 0;
};

} // namespace halvix
