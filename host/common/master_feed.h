#pragma once
// The engine's finished master bus, as each consumer outside the engine
// takes it (the publisher's send path, the safety recording, the
// benchmarks): one queue per consumer, filled by the engine's render thread
// and emptied by the consumer's own thread.
//
// Neither side ever takes a lock. The render thread pushes every block it
// renders, after the master fader and the limiter; a queue that is full
// (its consumer fell more than its capacity behind) loses the new block,
// counted, so the render thread never waits and never touches frames the
// consumer may be reading. Only the consumer may wait: waitFor() sleeps on
// a futex that a push wakes only when someone is waiting.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace halvix {

class MasterFeed {
public:
    static constexpr int kChannels = 2; // interleaved left, right

    MasterFeed(std::int64_t capacityFrames, double sampleRate)
        : capacity_(std::max<std::int64_t>(capacityFrames, 1)),
          rate_(sampleRate),
          data_(std::size_t(capacity_ * kChannels), 0.0f) {}
    MasterFeed(const MasterFeed&) = delete;
    MasterFeed& operator=(const MasterFeed&) = delete;

    double sampleRate() const { return rate_; }
    std::int64_t capacityFrames() const { return capacity_; }

    // Producer (one thread): queues `frames` stereo frames, or drops them
    // all when they do not fit.
    void push(const float* stereo, std::int64_t frames) noexcept {
        if (frames <= 0) return;
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        if (std::int64_t(head - tail) + frames > capacity_) {
            dropped_.fetch_add(std::uint64_t(frames), std::memory_order_relaxed);
        } else {
            copyIn(head, stereo, frames);
            head_.store(head + std::uint64_t(frames), std::memory_order_seq_cst);
        }
        signal_.fetch_add(1, std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_seq_cst))
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&signal_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                      0);
    }

    // Consumer (one thread).
    std::int64_t available() const noexcept {
        return std::int64_t(head_.load(std::memory_order_seq_cst) - tail_.load(std::memory_order_relaxed));
    }
    // Copies up to `frames` queued frames into `stereo`; returns how many.
    std::int64_t read(float* stereo, std::int64_t frames) noexcept {
        const std::int64_t n = std::min(frames, available());
        if (n <= 0) return 0;
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        copyOut(tail, stereo, n);
        tail_.store(tail + std::uint64_t(n), std::memory_order_release);
        return n;
    }
    // Drops up to `frames` of the oldest queued frames; returns how many.
    std::int64_t skip(std::int64_t frames) noexcept {
        const std::int64_t n = std::min(frames, available());
        if (n <= 0) return 0;
        tail_.fetch_add(std::uint64_t(n), std::memory_order_release);
        return n;
    }
    // Waits until at least `frames` are queued or `timeout` has passed;
    // returns the frames queued.
    std::int64_t waitFor(std::int64_t frames, std::chrono::milliseconds timeout) noexcept {
        using clock = std::chrono::steady_clock;
        const auto until = clock::now() + timeout;
        for (;;) {
            waiting_.store(true, std::memory_order_seq_cst);
            const std::uint32_t seen = signal_.load(std::memory_order_seq_cst);
            const std::int64_t have = available();
            const auto now = clock::now();
            if (have >= frames || now >= until) {
                waiting_.store(false, std::memory_order_relaxed);
                return have;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
            timespec ts{time_t(left / 1000000000), long(left % 1000000000)};
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&signal_), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
        }
    }

    // Frames queued and frames lost to a full queue since the feed began.
    std::uint64_t pushedFrames() const { return head_.load(); }
    std::uint64_t droppedFrames() const { return dropped_.load(); }

private:
    void copyIn(std::uint64_t at, const float* src, std::int64_t frames) noexcept {
        const std::int64_t start = std::int64_t(at % std::uint64_t(capacity_));
        const std::int64_t first = std::min(frames, capacity_ - start);
        std::copy_n(src, first * kChannels, data_.data() + start * kChannels);
        std::copy_n(src + first * kChannels, (frames - first) * kChannels, data_.data());
    }
    void copyOut(std::uint64_t at, float* dst, std::int64_t frames) const noexcept {
        const std::int64_t start = std::int64_t(at % std::uint64_t(capacity_));
        const std::int64_t first = std::min(frames, capacity_ - start);
        std::copy_n(data_.data() + start * kChannels, first * kChannels, dst);
        std::copy_n(data_.data(), (frames - first) * kChannels, dst + first * kChannels);
    }

    const std::int64_t capacity_;
    const double rate_;
    std::vector<float> data_;
    alignas(64) std::atomic<std::uint64_t> head_{0}; // frames ever queued (producer)
    alignas(64) std::atomic<std::uint64_t> tail_{0}; // frames ever taken (consumer)
    alignas(64) std::atomic<std::uint32_t> signal_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<std::uint64_t> dropped_{0};
    static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "the futex word is 32 bits");
};

// What a consumer of the master bus needs of the engine.
class MasterFeedSource {
public:
    virtual ~MasterFeedSource() = default;
    // A new queue of `capacityFrames`; every master block the engine renders
    // from now on is pushed to it, until unsubscribeMaster(). Not to be
    // called on the render thread.
    virtual std::shared_ptr<MasterFeed> subscribeMaster(std::int64_t capacityFrames) = 0;
    // Once this returns, the engine no longer touches `feed`.
    virtual void unsubscribeMaster(const std::shared_ptr<MasterFeed>& feed) = 0;
};

} // namespace halvix
