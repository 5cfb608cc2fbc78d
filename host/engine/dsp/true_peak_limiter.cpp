#include "host/engine/dsp/true_peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvix::engine::dsp {

namespace {

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

// Kaiser window, beta 6: side lobes well under the interpolation error
// that matters for a peak reading.
double kaiser(double n, double length, double beta) {
    auto bessel0 = [](double x) {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 30; ++k) {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    };
    const double r = 2.0 * n / (length - 1.0) - 1.0;
    return bessel0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel0(beta);
}

} // namespace

TruePeakLimiter::TruePeakLimiter(double sampleRate)
    : releaseCoeff_(float(1.0 - std::exp(-1.0 / (0.150 * sampleRate)))), ceiling_(0.0f) {
    setCeilingDbtp(kDefaultCeilingDbtp);
    window_.fill(1.0f);
    required_.fill(1.0f);
    // Phase p (1..3) interpolates at t = p / 4 between the two middle taps
    // of the history; each phase is normalised to unity gain at DC.
    const int length = kPhases * kTapsPerPhase;
    for (int p = 1; p < kPhases; ++p) {
        double sum = 0.0;
        for (int k = 0; k < kTapsPerPhase; ++k) {
            // Tap k weighs input sample (k - (kTapsPerPhase/2 - 1)) relative
            // to the left middle one; t is the point between it and the next.
            const double x = double(k - (kTapsPerPhase / 2 - 1)) - double(p) / kPhases;
            const double w = kaiser(double(k * kPhases + (kPhases - p)), double(length), 6.0);
            taps_[std::size_t(p - 1)][std::size_t(k)] = float(sinc(x) * w);
            sum += sinc(x) * w;
        }
        for (auto& t : taps_[std::size_t(p - 1)]) t = float(t / sum);
    }
}

// The detector aims 0.05 dB under the ceiling: two 4x interpolators (ours
// and a meter's) read the same peak a few hundredths of a dB apart.
constexpr float kDetectorMarginDb = 0.05f;

void TruePeakLimiter::setCeilingDbtp(float db) {
    db = std::clamp(db, -12.0f, 0.0f);
    ceilingDb_.store(db, std::memory_order_relaxed);
    ceiling_.store(std::pow(10.0f, (db - kDetectorMarginDb) / 20.0f), std::memory_order_relaxed);
}

// The highest magnitude on the 4x grid over the interval that ends at the
// sample kTapsPerPhase / 2 - 1 frames ago.
float TruePeakLimiter::truePeak(int channel, float sample) noexcept {
    auto& h = history_[std::size_t(channel)];
    h[std::size_t(historyPos_)] = h[std::size_t(historyPos_ + kTapsPerPhase)] = sample;
    const float* window = h.data() + historyPos_ + 1; // oldest first, kTapsPerPhase of them
    float peak = std::fabs(window[kTapsPerPhase / 2]);
    for (const auto& phase : taps_) {
        float v = 0.0f;
        for (int k = 0; k < kTapsPerPhase; ++k) v += phase[std::size_t(k)] * window[k];
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

void TruePeakLimiter::process(float* interleaved, int frames, int channels) noexcept {
    channels = std::clamp(channels, 1, 2);
    const bool on = enabled_.load(std::memory_order_relaxed);
    const float ceiling = ceiling_.load(std::memory_order_relaxed);
    float gain = 1.0f;
    for (int f = 0; f < frames; ++f) {
        float* frame = interleaved + std::size_t(f) * std::size_t(channels);
        historyPos_ = (historyPos_ + 1) % kTapsPerPhase;
        float interval = 0.0f;
        for (int c = 0; c < channels; ++c) interval = std::max(interval, truePeak(c, frame[c]));
        // A frame takes the peaks of the intervals on both its sides.
        const float peak = std::max(interval, previousPeak_);
        previousPeak_ = interval;

        // Gain the frame needs, then the look-ahead's minimum of it.
        const float need = peak > ceiling ? ceiling / peak : 1.0f;
        const std::int64_t i = index_++;
        required_[std::size_t(i % kLookahead)] = need;
        while (
            minTail_ != minHead_ &&
            required_[std::size_t(minQueue_[std::size_t((minTail_ + kLookahead) % (kLookahead + 1))] % kLookahead)] >=
                need)
            minTail_ = (minTail_ + kLookahead) % (kLookahead + 1);
        minQueue_[std::size_t(minTail_)] = i;
        minTail_ = (minTail_ + 1) % (kLookahead + 1);
        while (minQueue_[std::size_t(minHead_)] <= i - kLookahead) minHead_ = (minHead_ + 1) % (kLookahead + 1);
        const float lowest = required_[std::size_t(minQueue_[std::size_t(minHead_)] % kLookahead)];

        // Down at once, back up with the release; then smoothed.
        envelope_ = lowest < envelope_ ? lowest : envelope_ + (lowest - envelope_) * releaseCoeff_;
        windowSum_ += double(envelope_) - double(window_[std::size_t(windowPos_)]);
        window_[std::size_t(windowPos_)] = envelope_;
        windowPos_ = (windowPos_ + 1) % kLookahead;
        gain = on ? float(windowSum_ / kLookahead) : 1.0f;

        // The delayed frame goes out with that gain.
        for (int c = 0; c < channels; ++c) {
            auto& line = delay_[std::size_t(c)];
            const float out = line[std::size_t(delayPos_)];
            line[std::size_t(delayPos_)] = frame[c];
            frame[c] = out * gain;
        }
        delayPos_ = (delayPos_ + 1) % kDelay;
    }
    // The running sum drifts by rounding; it is recomputed once a block.
    double sum = 0.0;
    for (float v : window_) sum += v;
    windowSum_ = sum;
    gainNow_.store(gain, std::memory_order_relaxed);
}

} // namespace halvix::engine::dsp
