#pragma once
// True peak: the highest magnitude of a signal between its samples as well
// as on them, found on a 4x oversampled copy (a 48-tap Kaiser-windowed sinc
// interpolator), the way true-peak meters read it.
//
// Works a block at a time: the interpolation runs as straight loops over
// the block (vectorised at -O3), with the last samples of the previous
// block kept as history. Allocates nothing.
#include <array>

namespace halvix::engine::dsp {

class TruePeakDetector {
public:
    static constexpr int kPhases = 4;       // oversampling factor
    static constexpr int kTaps = 12;        // interpolator taps per phase
    static constexpr int kMaxFrames = 1024; // longest block
    // peaks[n] covers the interval that ends at input frame n - kDelay.
    static constexpr int kDelay = kTaps / 2 - 1;

    TruePeakDetector();

    // For each frame of `interleaved` (`channels` 1 or 2, up to kMaxFrames
    // frames), the highest magnitude over all channels of the interval
    // ending kDelay frames earlier, written to peaks[0..frames).
    void process(const float* interleaved, int frames, int channels, float* peaks) noexcept;

private:
    std::array<std::array<float, kTaps>, kPhases - 1> taps_{};
    // Per channel: kTaps - 1 samples of history, then the block.
    std::array<std::array<float, kTaps - 1 + kMaxFrames>, 2> line_{};
    std::array<float, kMaxFrames> acc_{};
};

} // namespace halvix::engine::dsp
