#pragma once
// The master bus's true-peak limiter: nothing leaves the engine above its
// ceiling (-1 dBTP unless set otherwise), measured between the samples as
// well as on them.
//
// How it works, per stereo frame (both sides share one gain, so the image
// never moves):
//   1. the peak between this sample and its neighbours is found on a 4x
//      oversampled copy (TruePeakDetector), as true-peak meters measure it;
//   2. the gain that peak needs to sit at the ceiling is taken;
//   3. a sliding minimum over the look-ahead (2 ms) makes sure the gain is
//      already down when the peak arrives, and a release of 150 ms lets it
//      back up, never faster than the programme allows;
//   4. a moving average over the look-ahead smooths the gain, so it moves
//      in ramps, not steps (no clicks, no audible pumping on speech);
//   5. the audio, delayed by the look-ahead and the interpolator, is
//      multiplied by that gain.
// Steps 3 and 4 together guarantee that every sample is scaled by no more
// than its own peak allows: the smoothed gain at a sample's turn is an
// average of minima that all include it.
//
// Off, it still delays the audio by the same amount, so switching it never
// makes the programme jump. process() allocates nothing and takes no lock.
#include <array>
#include <atomic>
#include <cstdint>

#include "host/engine/dsp/true_peak.h"
#include "host/engine/graph/render_processor.h"

namespace halvix::engine::dsp {

class TruePeakLimiter : public graph::RenderProcessor {
public:
    static constexpr int kLookahead = 96; // 2 ms at 48 kHz
    // A frame's gain is known once the peaks on both sides of it are: half
    // the interpolator after it, plus the look-ahead.
    static constexpr int kLatency = kLookahead - 1 + TruePeakDetector::kDelay + 1;
    static constexpr float kDefaultCeilingDbtp = -1.0f;

    explicit TruePeakLimiter(double sampleRate = 48000.0);

    // Main thread, any time.
    void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void setCeilingDbtp(float db);
    float ceilingDbtp() const { return ceilingDb_.load(std::memory_order_relaxed); }
    // Gain reduction now (1 = none), for a meter.
    float gain() const { return gainNow_.load(std::memory_order_relaxed); }

    // Render thread; stereo or mono interleaved.
    void process(float* interleaved, int frames, int channels) noexcept override;

private:
    void processBlock(float* interleaved, int frames, int channels) noexcept;

    TruePeakDetector detector_;
    std::array<float, TruePeakDetector::kMaxFrames> peaks_{};
    float previousPeak_ = 0.0f;

    // Audio delay line, per channel.
    static constexpr int kDelay = kLatency;
    std::array<std::array<float, kDelay>, 2> delay_{};
    int delayPos_ = 0;

    // Sliding minimum of the required gain over the look-ahead: a monotonic
    // queue of frame indices with their gains (rings of a power of two, so
    // wrapping is a mask).
    static constexpr unsigned kQueue = 128;
    static_assert(kQueue > kLookahead);
    std::array<float, kQueue> queueGain_{};
    std::array<std::int64_t, kQueue> queueIndex_{};
    unsigned minHead_ = 0, minTail_ = 0;
    std::int64_t index_ = 0;

    // Release and moving average.
    float envelope_ = 1.0f;
    float releaseCoeff_;
    std::array<float, kLookahead> window_{};
    double windowSum_ = kLookahead;
    int windowPos_ = 0;

    std::atomic<bool> enabled_{true};
    std::atomic<float> ceilingDb_{kDefaultCeilingDbtp};
    std::atomic<float> ceiling_;
    std::atomic<float> gainNow_{1.0f};
};

} // namespace halvix::engine::dsp
