// The hand-over of master blocks to their consumers: one queue per
// consumer, written by the render thread, read by the consumer, no lock on
// either side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/common/master_feed.h"
#include "host/engine/graph/feed_fanout.h"

using halvix::MasterFeed;
using halvix::engine::graph::FeedFanout;

namespace {

// `frames` stereo frames numbered from `first`: left n, right -n.
std::vector<float> numbered(int first, int frames) {
    std::vector<float> v;
    for (int i = 0; i < frames; ++i) v.insert(v.end(), {float(first + i), -float(first + i)});
    return v;
}

} // namespace

TEST(MasterFeed, KeepsOrderAcrossTheWrapAndLosesWholeBlocksWhenFull) {
    MasterFeed feed(1000, 48000);
    int next = 0, expected = 0;
    std::vector<float> out(2 * 1000);
    for (int round = 0; round < 7; ++round) {
        for (int b = 0; b < 2; ++b) {
            const auto block = numbered(next, 300);
            feed.push(block.data(), 300);
            next += 300;
        }
        // 600 queued: the next 480-frame block does not fit whole and is lost.
        const auto late = numbered(next, 480);
        feed.push(late.data(), 480);
        next += 480;
        ASSERT_EQ(feed.available(), 600);
        ASSERT_EQ(feed.read(out.data(), 450), 450);
        ASSERT_EQ(feed.skip(100), 100);
        ASSERT_EQ(feed.read(out.data() + 900, 450), 50);
        for (int i = 0; i < 450; ++i) ASSERT_EQ(out[2 * i], float(expected + i)) << "round " << round << " frame " << i;
        for (int i = 0; i < 50; ++i) ASSERT_EQ(out[900 + 2 * i + 1], -float(expected + 550 + i)) << "round " << round;
        expected = next;
    }
    EXPECT_EQ(feed.droppedFrames(), 7u * 480);
    EXPECT_EQ(feed.pushedFrames(), 7u * 600);
    EXPECT_EQ(feed.read(out.data(), 10), 0);
}

// The consumer may sleep until enough is queued; the producer's push wakes
// it. A consumer that is never woken would sit out its whole (long)
// timeout, which the wide bound below tells from a wake-up.
TEST(MasterFeed, WaitingConsumerIsWokenByThePushAndTimesOutWithout) {
    MasterFeed feed(48000, 48000);
    EXPECT_EQ(feed.waitFor(480, std::chrono::milliseconds(5)), 0);
    std::atomic<bool> go{false};
    std::thread producer([&] {
        while (!go) std::this_thread::yield();
        const auto block = numbered(0, 480);
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            feed.push(block.data(), 480);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    go = true;
    const std::int64_t got = feed.waitFor(1920, std::chrono::seconds(30));
    const auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    EXPECT_GE(got, 1920);
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the push did not wake the consumer";
}

// Consumers come and go while the render thread pushes: each gets the
// blocks from its own start on, none is touched after it left.
TEST(FeedFanout, ConsumersSubscribeAndLeaveWhileTheRenderThreadPushes) {
    FeedFanout fanout;
    std::atomic<bool> stop{false};
    std::atomic<int> counter{0};
    std::thread render([&] {
        std::vector<float> block(2 * 480);
        while (!stop) {
            const int n = counter.fetch_add(1);
            std::fill(block.begin(), block.end(), float(n));
            fanout.push(block.data(), 480);
        }
    });
    std::vector<std::shared_ptr<MasterFeed>> left;
    for (int i = 0; i < 300; ++i) {
        auto feed = fanout.subscribe(4800, 48000);
        std::this_thread::yield();
        fanout.unsubscribe(feed);
        left.push_back(std::move(feed));
    }
    std::vector<std::uint64_t> pushed;
    for (const auto& f : left) pushed.push_back(f->pushedFrames());
    auto kept = fanout.subscribe(4800, 48000);
    while (kept->available() < 960) std::this_thread::yield();
    stop = true;
    render.join();
    for (std::size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(left[i]->pushedFrames(), pushed[i]) << "a feed was written after it left";
    EXPECT_EQ(fanout.subscribers(), 1u);
    // Blocks arrive whole and in render order.
    std::vector<float> out(2 * 960);
    ASSERT_EQ(kept->read(out.data(), 960), 960);
    EXPECT_EQ(out[2 * 480], out[0] + 1.0f);
    EXPECT_EQ(out[2 * 479 + 1], out[0]);
}
