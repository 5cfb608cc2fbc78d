#pragma once
// A master bus that plays a known tone, for tests and benchmarks of the
// publisher: like the engine's render thread, it pushes one 10 ms block
// every 10 ms on the monotonic clock into every subscribed queue, with the
// master fader already applied.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "host/common/master_feed.h"

namespace halvix::testing {

class ToneMix : public MasterFeedSource {
public:
    static constexpr int kBlock = 480;

    std::atomic<float> master{1.0f};
    std::atomic<double> frequency{1000.0};
    // Another tone on the right channel (0: the same tone on both), so a
    // receiver that mixes the channels down can be told apart.
    std::atomic<double> rightFrequency{0.0};
    std::atomic<float> amplitude{0.5f};
    // False: the engine delivers nothing (stopped, not armed).
    std::atomic<bool> delivering{true};
    // Queues subscribed so far: one per publish session.
    std::atomic<int> subscriptions{0};

    ~ToneMix() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    std::shared_ptr<MasterFeed> subscribeMaster(std::int64_t capacityFrames) override {
        auto feed = std::make_shared<MasterFeed>(capacityFrames, 48000.0);
        std::lock_guard lock(mutex_);
        feeds_.push_back(feed);
        ++subscriptions;
        if (!thread_.joinable()) {
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
        return feed;
    }
    void unsubscribeMaster(const std::shared_ptr<MasterFeed>& feed) override {
        std::lock_guard lock(mutex_);
        feeds_.erase(std::remove(feeds_.begin(), feeds_.end(), feed), feeds_.end());
    }

    // The tone itself, `frames` interleaved stereo frames after the master
    // fader, continuing where the last call ended.
    void renderTone(float* stereo, int frames) {
        const double f = frequency.load();
        const double right = rightFrequency.load();
        const float a = amplitude.load() * std::max(master.load(), 0.0f);
        for (int j = 0; j < frames; ++j) {
            const float v = a * static_cast<float>(std::sin(phase_));
            phase_ += 2.0 * std::numbers::pi * f / 48000.0;
            if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
            stereo[2 * j] = stereo[2 * j + 1] = v;
            if (right > 0.0) {
                stereo[2 * j + 1] = a * static_cast<float>(std::sin(rightPhase_));
                rightPhase_ += 2.0 * std::numbers::pi * right / 48000.0;
                if (rightPhase_ > 2.0 * std::numbers::pi) rightPhase_ -= 2.0 * std::numbers::pi;
            }
        }
    }

private:
    void run() {
        std::vector<float> block(2 * kBlock);
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            if (delivering) {
                renderTone(block.data(), kBlock);
                std::lock_guard lock(mutex_);
                for (const auto& feed : feeds_) feed->push(block.data(), kBlock);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    std::mutex mutex_; // feeds_
    std::vector<std::shared_ptr<MasterFeed>> feeds_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    // The producer thread's (or a caller of renderTone without one).
    double phase_ = 0.0;
    double rightPhase_ = 0.0;
};

} // namespace halvix::testing
