#include "host/engine/dsp/true_peak.h"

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

TruePeakDetector::TruePeakDetector() {
    // Phase p (1..3) interpolates at p / 4 of the way from the window's
    // sample kTaps/2 - 1 to the next; each phase has unity gain at DC.
    const int length = kPhases * kTaps;
    for (int p = 1; p < kPhases; ++p) {
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const double x = double(k - (kTaps / 2 - 1)) - double(p) / kPhases;
            const double v = sinc(x) * kaiser(double(k * kPhases + (kPhases - p)), double(length), 6.0);
            taps_[std::size_t(p - 1)][std::size_t(k)] = float(v);
            sum += v;
        }
        for (auto& t : taps_[std::size_t(p - 1)]) t = float(t / sum);
    }
}

void TruePeakDetector::process(const float* interleaved, int frames, int channels, float* peaks) noexcept {
    frames = std::clamp(frames, 0, kMaxFrames);
    channels = std::clamp(channels, 1, 2);
    std::fill_n(peaks, frames, 0.0f);
    float* acc = acc_.data();
    for (int c = 0; c < channels; ++c) {
        float* line = line_[std::size_t(c)].data();
        float* in = line + (kTaps - 1);
        for (int f = 0; f < frames; ++f) in[f] = interleaved[f * channels + c];
        // Window of frame n: line[n .. n + kTaps); its middle sample is
        // line[n + kTaps/2], the interpolated points lie just before it.
        for (int f = 0; f < frames; ++f) peaks[f] = std::max(peaks[f], std::fabs(line[f + kTaps / 2]));
        for (const auto& phase : taps_) {
            std::fill_n(acc, frames, 0.0f);
            for (int k = 0; k < kTaps; ++k) {
                const float t = phase[std::size_t(k)];
                const float* x = line + k;
                for (int f = 0; f < frames; ++f) acc[f] += t * x[f];
            }
            for (int f = 0; f < frames; ++f) peaks[f] = std::max(peaks[f], std::fabs(acc[f]));
        }
        std::copy(line + frames, line + frames + (kTaps - 1), line); // the history for the next block
    }
}

} // namespace halvix::engine::dsp
