// The drift controller on its own, closed around an ideal ring: each 10 ms
// cycle the device adds its frames (its clock `skew` off the render
// clock), the render side takes 480 × the ratio asked for, and the ring's
// fill plus the measurement noise of the case is what the controller sees.
// No wall time: the cycles are counted.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>

#include "host/engine/devices/drift_controller.h"

using namespace halvix::engine;

namespace {

constexpr double kRate = 48000.0;
constexpr int kCycle = 480;
constexpr double kCycleSeconds = kCycle / kRate;

struct LevelCase {
    const char* name;
    double startOffsetMs; // where the fill is when the stream (re)starts, against the target
    double skew;          // the device's clock error
    double stepMs;        // the measured fill jumps by this much at 60 s and stays (0: never)
};

// The heard pitch is the ratio the resampler plays: its error against the
// device's clock, averaged over 5 s as a listener (and the benchmark) hears
// it. The largest such error from `settledFrom` seconds on is the wander.
struct Loop {
    DriftController controller;
    double fill;
    double skew;
    std::deque<double> last5s;
    double sum5s = 0;
    double wanderPpm = 0;
    double worstLearnedPpm = 0; // largest |learned − skew| seen

    Loop(double startOffsetMs, double skew_)
        : fill(DriftControllerConfig{}.targetFrames + startOffsetMs * kRate / 1000.0), skew(skew_) {}

    void run(double seconds, double settledFrom, double measuredOffsetMs, double now = 0) {
        const auto cycles = int(seconds / kCycleSeconds);
        for (int i = 0; i < cycles; ++i, now += kCycleSeconds) {
            const double ratio = controller.update(fill + measuredOffsetMs * kRate / 1000.0, kCycle);
            fill += kCycle * (1.0 + skew) - kCycle * ratio;
            const double errorPpm = (ratio - (1.0 + skew)) * 1e6;
            last5s.push_back(errorPpm);
            sum5s += errorPpm;
            if (last5s.size() > std::size_t(5.0 / kCycleSeconds)) {
                sum5s -= last5s.front();
                last5s.pop_front();
            }
            if (now >= settledFrom && last5s.size() == std::size_t(5.0 / kCycleSeconds))
                wanderPpm = std::max(wanderPpm, std::fabs(sum5s / double(last5s.size())));
            worstLearnedPpm = std::max(worstLearnedPpm, std::fabs(controller.learnedDrift() - skew) * 1e6);
        }
    }
    double levelMs() const { return (fill - controller.config().targetFrames) * 1000.0 / kRate; }
};

class DriftLevel : public ::testing::TestWithParam<LevelCase> {};

// A stream that starts a few milliseconds off its target must not have
// that offset learnt as a clock error: the pitch stays on the device's
// clock within 50 ppm from 30 s on, and the fill reaches its target.
TEST_P(DriftLevel, AStartOffsetIsDrainedNotLearned) {
    const LevelCase c = GetParam();
    Loop loop(c.startOffsetMs, c.skew);
    loop.run(60, 30, 0);
    EXPECT_LT(loop.wanderPpm, 50.0) << "pitch error of a 5 s stretch after 30 s";
    EXPECT_NEAR(loop.levelMs(), 0.0, 1.0) << "the fill did not reach its target";
    EXPECT_NEAR(loop.controller.learnedDrift(), c.skew, 60e-6);
    // Before: a 5 ms offset alone was learnt as ~500 ppm of drift.
    EXPECT_LT(loop.worstLearnedPpm, std::fabs(c.skew) * 1e6 + 150.0);
    if (c.stepMs != 0) {
        // A lasting jump of the measured fill once settled (the device
        // changed how it hands over audio): the loop follows it slowly,
        // never by a wobble a listener hears.
        ASSERT_TRUE(loop.controller.tracking());
        loop.wanderPpm = 0;
        loop.run(120, 60, c.stepMs, 60);
        EXPECT_LT(loop.wanderPpm, 50.0) << "pitch error of a 5 s stretch after a " << c.stepMs << " ms step";
        EXPECT_NEAR(loop.levelMs() + c.stepMs, 0.0, 1.0) << "the measured fill is not back on its target";
        EXPECT_NEAR(loop.controller.learnedDrift(), c.skew, 20e-6) << "the step was learnt as drift";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, DriftLevel,
    ::testing::Values(LevelCase{"above", +5, 0, 0}, LevelCase{"below", -5, 0, 0}, LevelCase{"aboveFast", +5, 500e-6, 0},
                      LevelCase{"belowSlow", -5, -500e-6, 0}, LevelCase{"farBelowFast", -15, 500e-6, 0},
                      LevelCase{"onTargetStepped", 0, 0, 3.0}, LevelCase{"onTargetSteppedDown", 0, 0, -3.0}),
    [](const auto& info) { return std::string(info.param.name); });

// After a resync (a dropout refilled the ring) the clock error learned is
// kept through the second the level is measured, and the new level is
// drained without unlearning it; once settled, slowly enough not to be
// heard (25 ppm: 5 ms in 200 s).
TEST(DriftLevel, AResyncKeepsTheClockAndDrainsTheNewLevel) {
    Loop loop(0, 300e-6);
    loop.run(120, 1e9, 0);
    ASSERT_NEAR(loop.controller.learnedDrift(), 300e-6, 20e-6);
    ASSERT_TRUE(loop.controller.tracking());
    loop.controller.resync();
    loop.fill += 5.0 * kRate / 1000.0; // the refill left the ring 5 ms higher
    const double ratio = loop.controller.update(loop.fill, kCycle);
    EXPECT_TRUE(loop.controller.measuring());
    EXPECT_NEAR(ratio - 1.0, loop.controller.learnedDrift(), 1e-9) << "the ratio moved while the level was measured";
    loop.worstLearnedPpm = 0;
    loop.wanderPpm = 0;
    loop.run(240, 125, 0, 120);
    EXPECT_FALSE(loop.controller.measuring());
    EXPECT_TRUE(loop.controller.tracking());
    EXPECT_NEAR(loop.levelMs(), 0.0, 0.5);
    EXPECT_LT(loop.wanderPpm, 40.0) << "pitch error of a 5 s stretch while the new level was drained";
    EXPECT_LT(loop.worstLearnedPpm, 20.0) << "the new level was learnt as drift";
}

// While still acquiring, the device loses 15 ms of audio at once (seen on
// a loaded PipeWire). The loop brings the fill back, but what it learns of
// the step as a clock error stays bounded, and from 40 s on the pitch is
// back on the clock.
TEST(DriftLevel, ALossWhileAcquiringIsNotLearnedInFull) {
    Loop loop(0, 0);
    loop.run(5, 1e9, 0);
    ASSERT_FALSE(loop.controller.tracking());
    loop.fill -= 15.0 * kRate / 1000.0;
    loop.run(75, 45, 0, 5);
    EXPECT_LT(loop.worstLearnedPpm, 500.0) << "the loss was learnt as drift";
    EXPECT_LT(loop.wanderPpm, 50.0) << "pitch error of a 5 s stretch from 45 s on";
    EXPECT_NEAR(loop.levelMs(), 0.0, 1.0);
}

} // namespace
