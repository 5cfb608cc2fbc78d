#pragma once
// A publish mix that plays a known tone, with the engine's gain inputs as
// plain fields, for tests and benchmarks of the publisher.
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>

#include "common/engine_api.h"

namespace halvix::testing {

class ToneMix : public PublishMixSource {
public:
    // Ring fields; guarded by lock_ like the engine's.
    std::int64_t ringCount = 1 << 20;     // "always full" unless a test empties it
    bool ringHasMasterGain = true;
    float cachedPublishGain = 1.0f;
    std::atomic<float> master{1.0f};
    std::atomic<bool> muted{false};
    std::atomic<double> frequency{1000.0};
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

    std::int64_t readMixResampled(std::int64_t frames, int channels, double rate, float* into) override {
        std::lock_guard<std::mutex> lock(lock_);
        ++reads;
        std::int64_t n = frames;
        if (shortRead.load() >= 0) n = std::min(frames, shortRead.load());
        const double f = frequency.load();
        const float a = amplitude.load();
        for (std::int64_t j = 0; j < n; ++j) {
            const float v = a * static_cast<float>(std::sin(phase_));
            phase_ += 2.0 * std::numbers::pi * f / rate;
            if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
            for (int c = 0; c < channels; ++c) into[j * channels + c] = v;
        }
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
};

} // namespace halvix::testing
