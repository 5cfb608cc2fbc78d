#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "host/publisher/mix_capture_injector.h"
#include "host/publisher/reconnecting_publisher.h"
#include "tests/publisher/tone_continuity.h"

using halvix::MixCaptureInjector;
using halvix::ReconnectPolicy;

namespace {

// The engine's side of the subscription: the test pushes master blocks
// into the queue the injector subscribed.
class FeedSource : public halvix::MasterFeedSource {
public:
    std::vector<std::shared_ptr<halvix::MasterFeed>> live;
    int subscribed = 0;
    std::shared_ptr<halvix::MasterFeed> subscribeMaster(std::int64_t capacityFrames) override {
        ++subscribed;
        live.push_back(std::make_shared<halvix::MasterFeed>(capacityFrames, 48000.0));
        return live.back();
    }
    void unsubscribeMaster(const std::shared_ptr<halvix::MasterFeed>& feed) override {
        live.erase(std::remove(live.begin(), live.end(), feed), live.end());
    }
    // `frames` frames whose left sample is `left` and right `right`.
    void push(std::int64_t frames, float left, float right) {
        std::vector<float> block;
        for (std::int64_t f = 0; f < frames; ++f) block.insert(block.end(), {left, right});
        live.back()->push(block.data(), frames);
    }
};

TEST(MixCaptureInjector, BlocksComeFromTheSessionsOwnQueueAndShortfallsAreUnderruns) {
    struct Case {
        const char* name;
        std::int64_t queued; // -1: no engine
        int channels;
        std::vector<float> frame; // what every filled frame reads
        std::int64_t expectGot;
    };
    const Case cases[] = {
        {"full queue, stereo", 10000, 2, {0.5f, -0.25f}, 480},
        {"short queue", 100, 2, {0.5f, -0.25f}, 100},
        {"empty queue", 0, 2, {0.5f, -0.25f}, 0},
        {"engine gone", -1, 2, {0.5f, -0.25f}, 0},
        {"mono session: the average", 10000, 1, {0.125f}, 480},
        {"four channels: left again", 10000, 4, {0.5f, -0.25f, 0.5f, 0.5f}, 480},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<FeedSource>();
        MixCaptureInjector inj;
        if (c.queued >= 0) inj.setEngine(engine);
        inj.audioProcessingInitialize(48000, c.channels);
        if (c.queued > 0) engine->push(c.queued, 0.5f, -0.25f);
        std::vector<float> block(480 * std::size_t(c.channels), 9.0f);
        EXPECT_EQ(inj.fill(block.data(), 480), c.expectGot) << c.name;
        EXPECT_EQ(inj.underrunFrames(), 480 - c.expectGot) << c.name;
        EXPECT_EQ(inj.underruns(), c.expectGot < 480 ? 1 : 0) << c.name;
        for (std::int64_t f = 0; f < 480; ++f)
            for (int ch = 0; ch < c.channels; ++ch)
                ASSERT_EQ(block[std::size_t(f * c.channels + ch)], f < c.expectGot ? c.frame[std::size_t(ch)] : 0.0f)
                    << c.name << " frame " << f << " channel " << ch;
    }
}

// A session hears the master bus from its own start on, never what was
// queued for an earlier one, and gives its queue back when it ends. The
// blocks arrive exactly as the engine finished them: no gain of its own.
TEST(MixCaptureInjector, EachSessionSubscribesAFreshQueueAndGivesItBack) {
    auto engine = std::make_shared<FeedSource>();
    MixCaptureInjector inj;
    inj.setEngine(engine);
    inj.audioProcessingInitialize(48000, 2);
    ASSERT_EQ(engine->live.size(), 1u);
    engine->push(960, 0.9f, 0.9f); // the first session's audio, never sent
    inj.audioProcessingInitialize(48000, 2);
    EXPECT_EQ(engine->subscribed, 2);
    ASSERT_EQ(engine->live.size(), 1u) << "the first session's queue was not given back";
    EXPECT_EQ(inj.waitForMix(480, 0), 0) << "a new session starts empty";
    engine->push(480, 0.3f, -0.3f);
    std::vector<float> block(960);
    EXPECT_EQ(inj.fill(block.data(), 480), 480);
    EXPECT_EQ(block[0], 0.3f);
    EXPECT_EQ(block[1], -0.3f);
    inj.audioProcessingRelease();
    EXPECT_TRUE(engine->live.empty());
    EXPECT_EQ(inj.fill(block.data(), 480), 0) << "no queue between sessions";
}

// The encoder takes 16-bit samples: the injector hands them over itself,
// rounded and clipped at full scale, with the same underrun counting as
// the float path.
TEST(MixCaptureInjector, SixteenBitBlockIsTheMixRoundedAndClipped) {
    struct Case {
        const char* name;
        float value;
        std::int64_t queued;
        std::int16_t expect;
    };
    const Case cases[] = {
        {"half scale", 0.5f, 10000, 16384},      {"negative", -0.25f, 10000, -8192},
        {"over full scale", 1.5f, 10000, 32767}, {"under full scale", -2.0f, 10000, -32767},
        {"short queue", 0.5f, 100, 16384},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<FeedSource>();
        MixCaptureInjector inj;
        inj.setEngine(engine);
        inj.audioProcessingInitialize(48000, 2);
        engine->push(c.queued, c.value, c.value);
        std::vector<std::int16_t> block(960 * 2, 99);
        const std::int64_t got = std::min<std::int64_t>(c.queued, 960);
        EXPECT_EQ(inj.fill(block.data(), 960), got) << c.name;
        EXPECT_EQ(inj.underrunFrames(), 960 - got) << c.name;
        for (std::int64_t i = 0; i < got * 2; ++i) ASSERT_EQ(block[i], c.expect) << c.name << " sample " << i;
        for (std::int64_t i = got * 2; i < 960 * 2; ++i) ASSERT_EQ(block[i], 0) << c.name << " sample " << i;
    }
    // Silence without an engine block: zeros, counted as an underrun.
    MixCaptureInjector inj;
    inj.audioProcessingInitialize(48000, 2);
    std::vector<std::int16_t> block(960 * 2, 99);
    inj.fillSilence(block.data(), 960);
    for (std::int16_t v : block) ASSERT_EQ(v, 0);
    EXPECT_EQ(inj.underruns(), 1);
    EXPECT_EQ(inj.underrunFrames(), 960);
}

TEST(ReconnectPolicy, BacksOffAndGivesUp) {
    const ReconnectPolicy p;
    struct Case {
        int attempt;
        int httpStatus;
        std::optional<int> delay;
    };
    const Case cases[] = {
        {1, 0, 2000},  {2, 0, 3000},   {3, 500, 4500}, {4, 0, 6750},     {8, 0, 30000},
        {20, 0, 30000}, {21, 0, std::nullopt}, {2, 404, std::nullopt}, {2, 401, std::nullopt},
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.delayBefore(c.attempt, c.httpStatus), c.delay) << "attempt " << c.attempt << " http " << c.httpStatus;
}

} // namespace

// The continuity check the end-to-end tests rely on: a clean tone has no
// gap, and a 10 ms hole (zeros or a skip) is found wherever it falls.
TEST(ToneContinuity, FindsEveryTenMillisecondHole) {
    struct Case {
        const char* name;
        int holeStart; // sample
        bool skip;     // samples dropped (the tone jumps) instead of zeroed
        int expectGaps;
    };
    const Case cases[] = {
        {"clean", -1, false, 0},          {"zeros on a window edge", 48000, false, 1},
        {"zeros mid-window", 48120, false, 1}, {"zeros a quarter in", 48360, false, 1},
        {"skip", 48200, true, 1},
    };
    for (const auto& c : cases) {
        halvix::testing::ToneContinuity meter(440, 48000, 240);
        std::vector<float> pcm;
        for (int n = 0; n < 96000; ++n) {
            if (c.holeStart >= 0 && n >= c.holeStart && n < c.holeStart + 480) {
                if (!c.skip) pcm.push_back(0.0f);
                continue;
            }
            pcm.push_back(0.3f * float(std::sin(2 * M_PI * 440 * n / 48000.0)));
        }
        meter.feed(pcm.data(), pcm.size(), 1, std::chrono::steady_clock::now());
        EXPECT_EQ(meter.gaps(4).gaps, c.expectGaps) << c.name;
    }
}
