#pragma once
// A publish mix that plays a known tone, with the engine's gain inputs as
// plain fields, for tests and benchmarks of the publisher.
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>

#include "host/common/engine_api.h"

namespace halvix::testing {

class ToneMix : public PublishMixSource {
public:
    // Ring fields; guarded by lock_ like the engine's.
    std::int64_t ringCount = 1 << 20;     // > 1: a tone in real time; < 2: nothing
    bool ringHasMasterGain = true;
    float cachedPublishGain = 1.0f;
    std::atomic<float> master{1.0f};
    std::atomic<bool> muted{false};
    std::atomic<double> frequency{1000.0};
    // Another tone on the right channel (0: the same tone on both), so a
    // receiver that mixes the channels down can be told apart.
    std::atomic<double> rightFrequency{0.0};
    std::atomic<float> amplitude{0.5f};
    std::optional<std::string> inputLabel;

    std::atomic<int> flushes{0};
    std::atomic<std::int64_t> reads{0};
    std::atomic<float> lastRms{-1.0f};
    std::atomic<int> rmsReports{0};
    // How many frames readMixResampled hands out per call (-1 = all asked).
    std::atomic<std::int64_t> shortRead{-1};

    std::mutex& bufferLock() override { return lock_; }
    std::int64_t ringCountLocked() const override { return ringCount; }
    bool ringHasMasterGainLocked() const override { return ringHasMasterGain; }
    float cachedPublishGainLocked() const override { return cachedPublishGain; }
    float masterFader() const override { return master.load(); }
    bool micMuted() const override { return muted.load(); }

    // Paced like the engine: `rate` frames a second on the monotonic clock,
    // from the first wait on.
    std::int64_t waitForMix(std::int64_t frames, int timeoutMs) override {
        using namespace std::chrono;
        std::unique_lock<std::mutex> lock(lock_);
        if (!started_) {
            started_ = true;
            start_ = steady_clock::now();
        }
        if (ringCount < 2) {
            lock.unlock();
            std::this_thread::sleep_for(milliseconds(timeoutMs)); // an empty ring stays empty
            return 0;
        }
        const auto due = start_ + microseconds(1000000 * (produced_ + frames) / 48000);
        const auto limit = steady_clock::now() + milliseconds(timeoutMs);
        lock.unlock();
        std::this_thread::sleep_until(std::min(due, limit));
        lock.lock();
        const auto elapsed = duration_cast<microseconds>(steady_clock::now() - start_).count();
        return std::max<std::int64_t>(elapsed * 48 / 1000 - produced_, 0);
    }

    std::int64_t readMixResampled(std::int64_t frames, int channels, double rate, float* into) override {
        std::lock_guard<std::mutex> lock(lock_);
        ++reads;
        if (ringCount < 2) return 0;
        std::int64_t n = frames;
        if (shortRead.load() >= 0) n = std::min(frames, shortRead.load());
        const double f = frequency.load();
        const double right = rightFrequency.load();
        const float a = amplitude.load();
        for (std::int64_t j = 0; j < n; ++j) {
            const float v = a * static_cast<float>(std::sin(phase_));
            phase_ += 2.0 * std::numbers::pi * f / rate;
            if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
            for (int c = 0; c < channels; ++c) into[j * channels + c] = v;
            if (right > 0.0 && channels > 1) {
                into[j * channels + 1] = a * static_cast<float>(std::sin(rightPhase_));
                rightPhase_ += 2.0 * std::numbers::pi * right / rate;
                if (rightPhase_ > 2.0 * std::numbers::pi) rightPhase_ -= 2.0 * std::numbers::pi;
            }
        }
        produced_ += n;
        return n;
    }
    void noteCaptureRms(float rms) override {
        lastRms = rms;
        ++rmsReports;
    }
    void flushPublishRing() override {
        std::lock_guard<std::mutex> lock(lock_);
        ++flushes;
    }
    std::optional<std::string> selectedInputLabel() const override { return inputLabel; }

    void setRing(std::int64_t count, bool hasMasterGain) {
        std::lock_guard<std::mutex> lock(lock_);
        ringCount = count;
        ringHasMasterGain = hasMasterGain;
    }
    void setPublishGain(float g) {
        std::lock_guard<std::mutex> lock(lock_);
        cachedPublishGain = g;
    }

private:
    std::mutex lock_;
    double phase_ = 0.0;
    double rightPhase_ = 0.0;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    std::int64_t produced_ = 0;
};

} // namespace halvix::testing
