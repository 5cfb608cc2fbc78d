#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "host/publisher/mix_capture_injector.h"
#include "host/publisher/reconnecting_publisher.h"
#include "tests/publisher/tone_continuity.h"
#include "tests/publisher/tone_mix.h"

using halvix::MixCaptureInjector;
using halvix::ReconnectPolicy;
using halvix::testing::ToneMix;

namespace {

// A ring that holds a constant value, `frames` frames of it.
class ConstantRing : public ToneMix {
public:
    float value = 0.5f;
    std::int64_t frames = 1 << 20;
    std::int64_t readMixResampled(std::int64_t want, int channels, double, float* into) override {
        const std::int64_t n = std::min(want, frames);
        frames -= n;
        for (std::int64_t i = 0; i < n * channels; ++i) into[i] = value;
        return n;
    }
};

TEST(MixCaptureInjector, MasterFaderIsRampedAcrossOneBlock) {
    auto ring = std::make_shared<ConstantRing>();
    MixCaptureInjector inj;
    inj.setEngine(ring);
    inj.audioProcessingInitialize(48000, 2);
    std::vector<float> block(480 * 2);

    inj.fill(block.data(), 480);
    for (float v : block) ASSERT_FLOAT_EQ(v, 0.5f) << "unity master";

    ring->master = 0.0f; // the fader pulled down between two blocks
    inj.fill(block.data(), 480);
    // A ramp, not a step: every sample moves by at most 1/480 of the change,
    // and the block ends on the new gain.
    float previous = 0.5f;
    for (int f = 0; f < 480; ++f) {
        EXPECT_EQ(block[2 * f], block[2 * f + 1]);
        EXPECT_LE(previous - block[2 * f], 0.5f / 480 + 1e-6f) << "frame " << f;
        previous = block[2 * f];
    }
    EXPECT_NEAR(block[2 * 479], 0.0f, 1e-6f);
    inj.fill(block.data(), 480);
    for (float v : block) ASSERT_EQ(v, 0.0f) << "held after the ramp";
    EXPECT_EQ(inj.underruns(), 0);
    EXPECT_NEAR(ring->lastRms.load(), 0.0f, 1e-6f);
}

TEST(MixCaptureInjector, ShortRingAndMissingEngineAreCountedUnderruns) {
    struct Case {
        const char* name;
        std::int64_t ringFrames; // -1: no engine
        std::int64_t expectGot;
        std::int64_t expectUnderrunFrames;
    };
    const Case cases[] = {
        {"full ring", 10000, 480, 0},
        {"short ring", 100, 100, 380},
        {"empty ring", 0, 0, 480},
        {"engine gone", -1, 0, 480},
    };
    for (const auto& c : cases) {
        auto ring = std::make_shared<ConstantRing>();
        ring->frames = std::max<std::int64_t>(c.ringFrames, 0);
        MixCaptureInjector inj;
        inj.setEngine(ring);
        if (c.ringFrames < 0) inj.setEngine(std::weak_ptr<halvix::PublishMixSource>());
        inj.audioProcessingInitialize(48000, 2);
        std::vector<float> block(480 * 2, 9.0f);
        EXPECT_EQ(inj.fill(block.data(), 480), c.expectGot) << c.name;
        EXPECT_EQ(inj.underrunFrames(), c.expectUnderrunFrames) << c.name;
        EXPECT_EQ(inj.underruns(), c.expectUnderrunFrames > 0 ? 1 : 0) << c.name;
        for (std::int64_t i = c.expectGot * 2; i < 960; ++i) ASSERT_EQ(block[i], 0.0f) << c.name << " sample " << i;
        for (std::int64_t i = 0; i < c.expectGot * 2; ++i) ASSERT_EQ(block[i], 0.5f) << c.name << " sample " << i;
    }
}

// The encoder takes 16-bit samples: the injector hands them over itself,
// rounded and clipped at full scale, with the gain taken before rounding and
// the same underrun counting as the float path.
TEST(MixCaptureInjector, SixteenBitBlockIsTheMixRoundedAndClipped) {
    struct Case {
        const char* name;
        float value;
        float master;
        std::int64_t ringFrames;
        std::int16_t expect;
    };
    const Case cases[] = {
        {"half scale", 0.5f, 1.0f, 10000, 16384},           {"negative", -0.25f, 1.0f, 10000, -8192},
        {"over full scale", 1.5f, 1.0f, 10000, 32767},      {"under full scale", -2.0f, 1.0f, 10000, -32767},
        {"gain before rounding", 1.5f, 0.5f, 10000, 24575}, {"short ring", 0.5f, 1.0f, 100, 16384},
    };
    for (const auto& c : cases) {
        auto ring = std::make_shared<ConstantRing>();
        ring->value = c.value;
        ring->frames = c.ringFrames;
        ring->master = c.master;
        MixCaptureInjector inj;
        inj.setEngine(ring);
        inj.audioProcessingInitialize(48000, 2);
        std::vector<std::int16_t> block(960 * 2, 99);
        const std::int64_t got = std::min<std::int64_t>(c.ringFrames, 960);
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
