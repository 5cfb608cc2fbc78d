#pragma once
// The publish ring: interleaved stereo float samples written by the tap
// blocks and read by the publisher's capture path. The class itself is not
// thread-safe; the engine holds its bufferLock around every call.
#include <cstdint>
#include <vector>

namespace halvix::engine {

class PublishRing {
public:
    static constexpr std::int64_t kCapacity = 144000; // samples: 1.5 s of stereo at 48 kHz

    PublishRing();

    // Writes left[i], right[i] pairs. A full ring overwrites its oldest
    // samples; a write never waits and never drops the newest audio.
    void write(const float* left, const float* right, std::int64_t frames, bool includesMaster);

    // Reads up to `frames` frames into `out` with `channels` channels
    // (<= 1: (l + r) / 2; >= 2: l, r and l again for every further channel).
    std::int64_t readInterleaved(std::int64_t frames, int channels, float* out);

    // Reads `frames` output frames at `targetRate` from ring content at
    // `sourceRate`, interpolating linearly. `scratch` is reused storage.
    std::int64_t readResampled(std::int64_t frames, int channels, double sourceRate,
                               double targetRate, float* out, std::vector<float>& scratch);

    void flush();

    std::int64_t count() const { return count_; }
    std::int64_t writeIndex() const { return write_; }
    std::int64_t readIndex() const { return read_; }
    bool hasMasterGain() const { return hasMasterGain_; }
    float cachedPublishGain() const { return cachedPublishGain_; }
    void setCachedPublishGain(float g) { cachedPublishGain_ = g; }

private:
    void push(float sample);

    std::vector<float> samples_;
    std::int64_t write_ = 0;
    std::int64_t read_ = 0;
    std::int64_t count_ = 0;
    bool hasMasterGain_ = false;
    float cachedPublishGain_ = 1.0f;
};

} // namespace halvix::engine
