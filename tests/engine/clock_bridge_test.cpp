// The clock bridges between a device's clock and the render clock, driven
// off-line: a simulated device delivers (or takes) bursts on a clock that
// runs fast or slow, the render side moves 10 ms a cycle, and the audio
// that comes out must be one continuous tone, with the ring's fill held.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <vector>

#include "host/engine/devices/clock_bridge.h"
#include "tests/support/test_audio.h"

using namespace halvix::engine;

namespace {

constexpr double kRate = 48000.0;
constexpr int kCycle = 480;
constexpr double kTone = 1000.0; // ten cycles in every 10 ms window
constexpr double kAmplitude = 0.3;

// The simulated monotonic clock: the time at which `frames` frames of the
// render clock have passed.
std::int64_t nsAt(double frames) { return std::int64_t(frames / kRate * 1e9) + 1; }

struct Spread {
    double min = 1e9, max = -1e9;
    void note(double v) {
        min = std::min(min, v);
        max = std::max(max, v);
    }
};

struct DriftCase {
    const char* name;
    double skew;    // device clock error: +500e-6 runs 500 ppm fast
    double burstMs; // how the device hands over audio
    double seconds;
};

// Audio windows of 10 ms that carry less than half the tone's power: a
// hole of silence or a cut of even a few milliseconds lands in one.
std::vector<std::size_t> weakWindows(const std::vector<float>& mono, std::size_t from, double freq) {
    const double expected = 0.25 * kAmplitude * kAmplitude;
    std::vector<std::size_t> weak;
    for (std::size_t w = from; (w + 1) * kCycle <= mono.size(); ++w)
        if (halvix::testaudio::goertzelPower(mono.data() + w * kCycle, kCycle, kRate, freq) < 0.5 * expected)
            weak.push_back(w);
    return weak;
}

class CaptureDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(CaptureDrift, FillIsHeldAndTheToneStaysWhole) {
    const DriftCase c = GetParam();
    BridgeConfig config;
    config.channels = 1;
    CaptureBridge bridge(config);
    const auto cycles = std::size_t(c.seconds * kRate / kCycle);
    const auto burst = std::size_t(c.burstMs * kRate / 1000.0);
    std::vector<float> out(cycles * kCycle, 0.0f), chunk(burst);
    std::size_t delivered = 0;
    std::size_t firstFull = 0;
    std::size_t heapAfterWarmUp = 0;
    Spread wobble;
    for (std::size_t i = 0; i < cycles; ++i) {
        // Whole bursts the device clock has produced by the end of this cycle.
        const double deviceFrames = double(i + 1) * kCycle * (1.0 + c.skew);
        while (double(delivered + burst) <= deviceFrames) {
            for (std::size_t k = 0; k < burst; ++k)
                chunk[k] = float(kAmplitude * std::sin(2.0 * M_PI * kTone * double(delivered + k) / kRate));
            delivered += burst;
            bridge.push(chunk.data(), burst, nsAt(double(delivered) / (1.0 + c.skew)));
        }
        const int got = bridge.pull(out.data() + i * kCycle, kCycle, nsAt(double((i + 1) * kCycle)));
        if (got == kCycle && firstFull == 0) firstFull = i;
        if (i == 1000) heapAfterWarmUp = mallinfo2().uordblks;
        if (i > cycles / 2) wobble.note(bridge.stats()->correctionPpm.load());
    }
    const auto& stats = *bridge.stats();
    EXPECT_EQ(stats.underruns.load(), 0u);
    EXPECT_EQ(stats.overruns.load(), 0u);
    EXPECT_EQ(mallinfo2().uordblks, heapAfterWarmUp) << "the render side allocated";
    ASSERT_GT(firstFull, 0u);
    // The device's tone, heard on the render clock, is skew higher.
    const auto weak = weakWindows(out, firstFull + 1, kTone * (1.0 + c.skew));
    EXPECT_TRUE(weak.empty()) << weak.size() << " broken windows, first at " << (weak.empty() ? 0 : weak[0]) * 10
                              << " ms";
    EXPECT_GT(stats.minFillMs.load(), 10.0);
    EXPECT_LT(stats.maxFillMs.load(), config.targetMs + c.burstMs + 20.0);
    EXPECT_NEAR(stats.smoothedFillMs.load(), config.targetMs, 3.0) << "latency drifted";
    EXPECT_NEAR(bridge.controller().learnedDrift(), c.skew, 60e-6) << "the device's clock error was learned";
    EXPECT_LT(wobble.max - wobble.min, 100.0) << "the ratio wobbles (ppm) once settled";
}

INSTANTIATE_TEST_SUITE_P(Clocks, CaptureDrift,
                         ::testing::Values(DriftCase{"fast500", 500e-6, 43, 120}, DriftCase{"slow500", -500e-6, 43, 120},
                                           DriftCase{"same", 0.0, 20, 60}, DriftCase{"fast1500", 1500e-6, 20, 120}),
                         [](const auto& info) { return std::string(info.param.name); });

class PlaybackDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(PlaybackDrift, FillIsHeldAndTheToneStaysWhole) {
    const DriftCase c = GetParam();
    BridgeConfig config;
    config.channels = 2;
    config.targetMs = 30;
    PlaybackBridge bridge(config);
    const auto cycles = std::size_t(c.seconds * kRate / kCycle);
    const auto burst = std::size_t(c.burstMs * kRate / 1000.0);
    std::vector<float> block(2 * kCycle), heard, pulled(2 * burst);
    heard.reserve(std::size_t(double(cycles * kCycle) * 1.01));
    std::size_t rendered = 0, taken = 0;
    Spread wobble;
    for (std::size_t i = 0; i < cycles; ++i) {
        for (int k = 0; k < kCycle; ++k)
            block[std::size_t(2 * k)] = block[std::size_t(2 * k + 1)] =
                float(kAmplitude * std::sin(2.0 * M_PI * kTone * double(rendered + std::size_t(k)) / kRate));
        // The device takes each burst when it starts playing it.
        const double deviceFrames = double(i + 1) * kCycle * (1.0 + c.skew);
        while (double(taken) <= deviceFrames) {
            bridge.pull(pulled.data(), burst, nsAt(double(taken) / (1.0 + c.skew)));
            for (std::size_t k = 0; k < burst; ++k) heard.push_back(pulled[2 * k]);
            taken += burst;
        }
        rendered += kCycle;
        bridge.push(block.data(), kCycle, nsAt(double(rendered)));
        if (i > cycles / 2) wobble.note(bridge.stats()->correctionPpm.load());
    }
    std::size_t start = 0;
    while (start < heard.size() && heard[start] == 0.0f) ++start;
    const auto& stats = *bridge.stats();
    EXPECT_EQ(stats.underruns.load(), 0u);
    EXPECT_EQ(stats.overruns.load(), 0u);
    const auto weak = weakWindows(heard, start / kCycle + 1, kTone / (1.0 + c.skew));
    EXPECT_TRUE(weak.empty()) << weak.size() << " broken windows, first at " << (weak.empty() ? 0 : weak[0]) * 10
                              << " ms";
    EXPECT_NEAR(stats.smoothedFillMs.load(), config.targetMs, 3.0) << "latency drifted";
    EXPECT_NEAR(stats.correctionPpm.load(), -c.skew * 1e6, 60) << "a fast device needs more frames";
    EXPECT_LT(wobble.max - wobble.min, 100.0) << "the ratio wobbles (ppm) once settled";
}

INSTANTIATE_TEST_SUITE_P(Clocks, PlaybackDrift,
                         ::testing::Values(DriftCase{"fast500", 500e-6, 10, 120}, DriftCase{"slow500", -500e-6, 20, 120},
                                           DriftCase{"same", 0.0, 10, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that stops delivering (unplugged, server gone, stalled) is the
// one time the bridge inserts silence: once, counted, and the tone comes
// back as soon as the ring is refilled. What a stalled device hands over
// late is skipped, once; a device that dumps far more than any clock error
// explains is cut back once to the target.
TEST(CaptureBridgeRecovery, OutageAndFloodAreCountedOnceAndRecovered) {
    BridgeConfig config;
    CaptureBridge bridge(config);
    std::vector<float> chunk(kCycle), out(kCycle);
    std::size_t n = 0;
    double now = 0; // render frames passed
    auto deliver = [&](std::size_t frames) {
        chunk.resize(frames);
        for (std::size_t k = 0; k < frames; ++k, ++n)
            chunk[k] = float(kAmplitude * std::sin(2.0 * M_PI * kTone * double(n) / kRate));
        bridge.push(chunk.data(), frames, nsAt(now));
    };
    auto pull = [&] {
        now += kCycle;
        return bridge.pull(out.data(), kCycle, nsAt(now));
    };
    auto toneIn = [&] { return halvix::testaudio::goertzelPower(out.data(), kCycle, kRate, kTone) > 0.01; };
    for (int i = 0; i < 500; ++i) { // 5 s running
        deliver(kCycle);
        pull();
    }
    ASSERT_TRUE(toneIn());
    int silent = 0;
    for (int i = 0; i < 50; ++i) { // 0.5 s of nothing
        pull();
        silent += toneIn() ? 0 : 1;
    }
    EXPECT_EQ(bridge.stats()->underruns.load(), 1u) << "one outage, one event";
    EXPECT_GE(silent, 40);
    int back = -1;
    for (int i = 0; i < 50 && back < 0; ++i) {
        deliver(kCycle);
        if (pull() == kCycle) back = i;
    }
    EXPECT_GE(back, 0);
    EXPECT_LE(back, int(config.targetMs / 10) + 1) << "refilled to the target, then playing";
    EXPECT_EQ(bridge.stats()->underruns.load(), 1u);

    EXPECT_EQ(bridge.stats()->overruns.load(), 0u) << "a device that started afresh owes nothing";
    // The outage is one dropout, from the first missing frame to the tone
    // playing again: the half second of nothing and the refill after it.
    EXPECT_EQ(bridge.stats()->dropouts.load(), 1u);
    EXPECT_NEAR(bridge.stats()->lastDropoutMs.load(), 500.0 - config.targetMs + 10.0 * (back + 1), 15.0);
    EXPECT_FALSE(bridge.stats()->interrupted.load());

    // A stall: nothing for 200 ms, then all of it at once. One insert while
    // it stalls, one skip when it catches up, and the fill (the latency) is
    // where it was.
    for (int i = 0; i < 100; ++i) {
        deliver(kCycle);
        pull();
    }
    const double before = bridge.stats()->fillMs.load();
    for (int i = 0; i < 20; ++i) pull();
    deliver(20 * kCycle);
    for (int i = 0; i < 100; ++i) {
        deliver(kCycle);
        pull();
    }
    EXPECT_EQ(bridge.stats()->underruns.load(), 2u);
    EXPECT_EQ(bridge.stats()->overruns.load(), 1u);
    EXPECT_NEAR(bridge.stats()->fillMs.load(), before, 12.0) << "the stall left the latency higher";
    // It played again in the cycle the held-back audio came, so the
    // dropout is the stall less what the ring held ahead of it.
    EXPECT_EQ(bridge.stats()->dropouts.load(), 2u);
    EXPECT_NEAR(bridge.stats()->lastDropoutMs.load(), 200.0 - before, 15.0);

    // 400 ms more than it should, and from then on on time: far ahead of any
    // clock error. Cut back to the target within two windows of a second.
    for (int i = 0; i < 40; ++i) deliver(kCycle);
    for (int i = 0; i < 250; ++i) {
        deliver(kCycle);
        pull();
    }
    EXPECT_EQ(bridge.stats()->overruns.load(), 2u);
    EXPECT_EQ(bridge.stats()->underruns.load(), 2u);
    EXPECT_NEAR(bridge.stats()->fillMs.load(), before, 15.0);
}

// A busy server hands over its audio a quarter of a second at a time. The
// bridge holds that much ahead instead of cutting each burst back and
// running dry before the next.
TEST(CaptureBridgeRecovery, LargeRegularBurstsPlayWithoutABreak) {
    BridgeConfig config;
    CaptureBridge bridge(config);
    std::vector<float> chunk, out(kCycle);
    double now = 0;
    constexpr int kBurstCycles = 25;
    for (int i = 0; i < 2000; ++i) { // 20 s
        if (i % kBurstCycles == 0) {
            chunk.assign(std::size_t(kBurstCycles * kCycle), 0.1f);
            bridge.push(chunk.data(), chunk.size(), nsAt(now));
        }
        now += kCycle;
        bridge.pull(out.data(), kCycle, nsAt(now));
        if (i == 500) {
            EXPECT_TRUE(bridge.stats()->running.load());
            bridge.stats()->underruns = 0; // priming is behind us
        }
    }
    EXPECT_EQ(bridge.stats()->underruns.load(), 0u);
    EXPECT_EQ(bridge.stats()->overruns.load(), 0u);
    EXPECT_EQ(bridge.stats()->dropouts.load(), 0u);
}

} // namespace

namespace {

// The render thread held up for 200 ms, then catching up in a rush: the
// output plays silence once, skips what came late once, and keeps its
// latency.
TEST(PlaybackBridgeRecovery, ARenderStallCostsOneInsertAndOneSkip) {
    BridgeConfig config;
    config.channels = 2;
    config.targetMs = 30;
    PlaybackBridge bridge(config);
    std::vector<float> block(2 * kCycle, 0.1f), heard(2 * kCycle);
    double now = 0;
    auto cycle = [&](bool render) {
        now += kCycle;
        bridge.pull(heard.data(), kCycle, nsAt(now));
        if (render) bridge.push(block.data(), kCycle, nsAt(now));
    };
    for (int i = 0; i < 300; ++i) cycle(true);
    const double before = bridge.stats()->fillMs.load();
    EXPECT_EQ(bridge.stats()->underruns.load(), 0u);
    for (int i = 0; i < 20; ++i) cycle(false);
    for (int i = 0; i < 20; ++i) bridge.push(block.data(), kCycle, nsAt(now));
    for (int i = 0; i < 300; ++i) cycle(true);
    EXPECT_EQ(bridge.stats()->underruns.load(), 1u);
    EXPECT_EQ(bridge.stats()->overruns.load(), 1u);
    EXPECT_NEAR(bridge.stats()->fillMs.load(), before, 12.0) << "the stall left the monitor later";
}

} // namespace
