#pragma once
// The hand-over of finished master blocks from the render thread to every
// consumer queue (MasterFeed) subscribed to them.
//
// The render thread is the only writer of every queue and never waits: it
// reads the current list of queues through an atomic pointer. Subscribing
// and unsubscribing (any other thread) publish a new list and wait until
// the render thread has left the old one before freeing it; that wait is a
// few microseconds of the caller's time, never the render thread's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/common/master_feed.h"

namespace halvix::engine::graph {

class FeedFanout {
public:
    FeedFanout() = default;
    ~FeedFanout();
    FeedFanout(const FeedFanout&) = delete;
    FeedFanout& operator=(const FeedFanout&) = delete;

    std::shared_ptr<MasterFeed> subscribe(std::int64_t capacityFrames, double sampleRate);
    void unsubscribe(const std::shared_ptr<MasterFeed>& feed);
    std::size_t subscribers() const;

    // Render thread: pushes `frames` stereo frames to every queue.
    void push(const float* stereo, int frames) noexcept;
    // Blocks pushed so far (whether or not anyone was subscribed).
    std::uint64_t blocksPushed() const { return passes_.load(std::memory_order_relaxed); }

private:
    struct List {
        std::vector<std::shared_ptr<MasterFeed>> feeds;
    };
    void replace(std::unique_ptr<List> next);

    mutable std::mutex writers_; // subscribe / unsubscribe
    std::unique_ptr<List> current_;
    std::atomic<List*> live_{nullptr};
    std::atomic<bool> inUse_{false};
    std::atomic<std::uint64_t> passes_{0};
};

} // namespace halvix::engine::graph
