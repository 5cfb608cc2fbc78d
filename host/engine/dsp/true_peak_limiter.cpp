#include "host/engine/dsp/true_peak_limiter.h"

#include <algorithm>
#include <cmath>

namespace halvix::engine::dsp {

namespace {

// The detector aims 0.3 dB under the ceiling: two 4x interpolators (ours
// and a meter's) read the same peak a few hundredths of a dB apart, and
// the Opus encoder adds its own overshoot (about 0.1 dB at 510 kbit/s on a
// full-band burst, measured at the ingest): the ceiling holds where
// listeners decode the stream, not only at the engine's output.
constexpr float kDetectorMarginDb = 0.3f;

} // namespace

TruePeakLimiter::TruePeakLimiter(double sampleRate)
    : releaseCoeff_(float(1.0 - std::exp(-1.0 / (0.150 * sampleRate)))), ceiling_(0.0f) {
    setCeilingDbtp(kDefaultCeilingDbtp);
    window_.fill(1.0f);
}

void TruePeakLimiter::setCeilingDbtp(float db) {
    db = std::clamp(db, -12.0f, 0.0f);
    ceilingDb_.store(db, std::memory_order_relaxed);
    ceiling_.store(std::pow(10.0f, (db - kDetectorMarginDb) / 20.0f), std::memory_order_relaxed);
}

void TruePeakLimiter::process(float* interleaved, int frames, int channels) noexcept {
    channels = std::clamp(channels, 1, 2);
    for (int done = 0; done < frames; done += TruePeakDetector::kMaxFrames)
        processBlock(interleaved + std::size_t(done) * std::size_t(channels),
                     std::min(frames - done, TruePeakDetector::kMaxFrames), channels);
}

void TruePeakLimiter::processBlock(float* interleaved, int frames, int channels) noexcept {
    const bool on = enabled_.load(std::memory_order_relaxed);
    if (!on) {
        // Only the delay, so that switching the limiter never moves the
        // programme in time; the gain starts afresh when it comes back.
        for (int f = 0; f < frames; ++f) {
            for (int c = 0; c < channels; ++c) {
                auto& line = delay_[std::size_t(c)];
                float& x = interleaved[f * channels + c];
                std::swap(x, line[std::size_t(delayPos_)]);
            }
            if (++delayPos_ == kDelay) delayPos_ = 0;
        }
        envelope_ = 1.0f;
        window_.fill(1.0f);
        windowSum_ = kLookahead;
        minHead_ = minTail_ = 0;
        previousPeak_ = 0.0f;
        gainNow_.store(1.0f, std::memory_order_relaxed);
        return;
    }
    const float ceiling = ceiling_.load(std::memory_order_relaxed);
    detector_.process(interleaved, frames, channels, peaks_.data());
    constexpr unsigned kMask = kQueue - 1;
    float gain = 1.0f;
    for (int f = 0; f < frames; ++f) {
        // A frame takes the peaks of the intervals on both its sides.
        const float interval = peaks_[std::size_t(f)];
        const float peak = std::max(interval, previousPeak_);
        previousPeak_ = interval;

        // Gain the frame needs, then the look-ahead's minimum of it.
        const float need = peak > ceiling ? ceiling / peak : 1.0f;
        const std::int64_t i = index_++;
        while (minTail_ != minHead_ && queueGain_[(minTail_ - 1) & kMask] >= need) --minTail_;
        queueGain_[minTail_ & kMask] = need;
        queueIndex_[minTail_ & kMask] = i;
        ++minTail_;
        while (queueIndex_[minHead_ & kMask] <= i - kLookahead) ++minHead_;
        const float lowest = queueGain_[minHead_ & kMask];

        // Down at once, back up with the release; then smoothed.
        envelope_ = lowest < envelope_ ? lowest : envelope_ + (lowest - envelope_) * releaseCoeff_;
        windowSum_ += double(envelope_) - double(window_[std::size_t(windowPos_)]);
        window_[std::size_t(windowPos_)] = envelope_;
        if (++windowPos_ == kLookahead) windowPos_ = 0;
        gain = float(windowSum_ * (1.0 / kLookahead));

        // The delayed frame goes out with that gain.
        for (int c = 0; c < channels; ++c) {
            auto& line = delay_[std::size_t(c)];
            float& x = interleaved[f * channels + c];
            const float out = line[std::size_t(delayPos_)];
            line[std::size_t(delayPos_)] = x;
            x = out * gain;
        }
        if (++delayPos_ == kDelay) delayPos_ = 0;
    }
    // The running sum drifts by rounding; it is recomputed once a block.
    double sum = 0.0;
    for (float v : window_) sum += v;
    windowSum_ = sum;
    gainNow_.store(gain, std::memory_order_relaxed);
}

} // namespace halvix::engine::dsp
