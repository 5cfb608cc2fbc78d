#pragma once
// Watches one steady test tone in received audio, 10 ms at a time, and
// counts the windows where it is missing: its level more than 6 dB under
// the tone's usual level, or its phase off the course a continuous tone
// takes (a splice, a skip, a repeat). Used on what the ingest decoded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <vector>

namespace halvix::testing {

class ToneContinuity {
public:
    struct Window {
        double level = 0;     // amplitude of the tone (a sine of peak a reads a)
        double phase = 0;     // radians, at the window's first sample
        std::chrono::steady_clock::time_point at; // when its last sample arrived
    };
    struct Gaps {
        int windows = 0;      // windows analysed
        int gaps = 0;         // runs of missing windows
        int gapMs = 0;        // total missing time
        int longestMs = 0;
        double level = 0;     // the tone's usual level (median)
    };

    static constexpr int kWindow = 480; // 10 ms at 48 kHz

    // `hop`: samples between the starts of two windows. 480 (the default)
    // cuts the audio into plain 10 ms windows; 240 overlaps them by half, so
    // a 10 ms hole lands in the middle of at least one window whatever its
    // alignment.
    explicit ToneContinuity(double freqHz, double sampleRate = 48000, int hop = kWindow)
        : freq_(freqHz), rate_(sampleRate), hop_(std::clamp(hop, 1, kWindow)) {
        for (int i = 0; i < kWindow; ++i)
            hann_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / kWindow);
    }

    // Any thread: interleaved samples as they arrive.
    void feed(const float* samples, std::size_t frames, int channels, std::chrono::steady_clock::time_point at) {
        std::lock_guard lock(mutex_);
        for (std::size_t f = 0; f < frames; ++f) {
            double v = 0;
            for (int c = 0; c < channels; ++c) v += samples[f * channels + c];
            buf_[fill_++] = v / std::max(channels, 1);
            if (fill_ == kWindow) {
                closeWindow(at);
                std::copy(buf_ + hop_, buf_ + kWindow, buf_);
                fill_ = kWindow - hop_;
            }
        }
    }

    // Drops everything received so far (a new scenario starts).
    void reset() {
        std::lock_guard lock(mutex_);
        windows_.clear();
        fill_ = 0;
    }
    std::size_t windowCount() const {
        std::lock_guard lock(mutex_);
        return windows_.size();
    }
    std::vector<Window> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }
    // Level of the last `n` windows (median).
    double recentLevel(std::size_t n = 20) const {
        std::lock_guard lock(mutex_);
        std::vector<double> l;
        for (std::size_t i = windows_.size() > n ? windows_.size() - n : 0; i < windows_.size(); ++i)
            l.push_back(windows_[i].level);
        return median(l);
    }

    // Which windows of [from, to) (window indices; to = -1: all) miss the
    // tone: its level under half the usual level, or its phase more than
    // 0.6 rad off a continuous tone's course since the window before.
    // `usualLevel` <= 0: the median of the range.
    std::vector<bool> missing(std::size_t from = 0, long to = -1, double usualLevel = 0,
                              double* levelUsed = nullptr) const {
        std::lock_guard lock(mutex_);
        const std::size_t end = to < 0 ? windows_.size() : std::min<std::size_t>(std::size_t(to), windows_.size());
        std::vector<bool> out;
        if (from >= end) return out;
        std::vector<double> levels;
        for (std::size_t i = from; i < end; ++i) levels.push_back(windows_[i].level);
        const double level = usualLevel > 0 ? usualLevel : median(levels);
        if (levelUsed) *levelUsed = level;
        const double advance = 2 * std::numbers::pi * freq_ * hop_ / rate_;
        for (std::size_t i = from; i < end; ++i) {
            bool gone = windows_[i].level < level * 0.5;
            if (!gone && i > 0 && windows_[i - 1].level >= level * 0.5)
                gone = std::fabs(wrap(windows_[i].phase - windows_[i - 1].phase - advance)) > 0.6;
            out.push_back(gone);
        }
        return out;
    }

    // Runs of missing windows; `stepMs` is the time between two windows.
    static Gaps summarize(const std::vector<bool>& missing, double level = 0, int stepMs = 10) {
        Gaps g;
        g.windows = int(missing.size());
        g.level = level;
        int run = 0;
        auto closeRun = [&] {
            if (run == 0) return;
            ++g.gaps;
            g.gapMs += run * stepMs;
            g.longestMs = std::max(g.longestMs, run * stepMs);
            run = 0;
        };
        for (bool m : missing) {
            if (m)
                ++run;
            else
                closeRun();
        }
        closeRun();
        return g;
    }

    Gaps gaps(std::size_t from = 0, long to = -1, double usualLevel = 0) const {
        double level = 0;
        const auto flags = missing(from, to, usualLevel, &level);
        return summarize(flags, level, int(1000.0 * hop_ / rate_));
    }

    // Where the tone is, in its own samples: the phase unwrapped along the
    // windows of [from, to), divided by the tone's angular step per sample.
    // A clock that runs apart from the receiver's shows up as this
    // position drifting against the arrival times.
    std::vector<double> tonePositions(std::size_t from, std::size_t to) const {
        std::lock_guard lock(mutex_);
        std::vector<double> out;
        const double advance = 2 * std::numbers::pi * freq_ * hop_ / rate_;
        double unwrapped = 0;
        for (std::size_t i = from; i < std::min(to, windows_.size()); ++i) {
            if (i > from) unwrapped += advance + wrap(windows_[i].phase - windows_[i - 1].phase - advance);
            out.push_back(unwrapped / (2 * std::numbers::pi * freq_ / rate_));
        }
        return out;
    }

    static double wrap(double a) {
        while (a > std::numbers::pi) a -= 2 * std::numbers::pi;
        while (a < -std::numbers::pi) a += 2 * std::numbers::pi;
        return a;
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }

private:
    void closeWindow(std::chrono::steady_clock::time_point at) {
        // Hann-windowed correlation with the tone; phase referred to the
        // window's first sample on a clock that counts received samples.
        const double w = 2 * std::numbers::pi * freq_ / rate_;
        double re = 0, im = 0;
        for (int i = 0; i < kWindow; ++i) {
            const double x = buf_[i] * hann_[i];
            re += x * std::cos(w * i);
            im -= x * std::sin(w * i);
        }
        Window win;
        win.level = 4.0 * std::hypot(re, im) / kWindow; // 2/N, and /0.5 for the Hann gain
        // Phase of the tone at this window's start, as a continuous tone
        // that started at sample 0 would show it.
        win.phase = wrap(std::atan2(im, re) + std::numbers::pi / 2);
        win.at = at;
        windows_.push_back(win);
    }

    double freq_, rate_;
    int hop_;
    double hann_[kWindow];
    mutable std::mutex mutex_;
    double buf_[kWindow] = {};
    int fill_ = 0;
    std::vector<Window> windows_;
};

} // namespace halvix::testing
