/*
 * Pins the level rules by calling them directly with fixed numbers. It covers amplitude to meter
 * position, cue-dependent volumes, the per-tick meter fall, and stereo RMS with its hold. Only the
 * decay test carries state, feeding each result into the next call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/engine/rules/levels.h"

using namespace halvix::engine;

TEST(MeterLaw, MapsAmplitudeToMeterValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { float amplitude; float expected; };
    // The expected values lie on (20 x log10(a) + 60) / 60, held to 0..1: 0.01 gives (-40 + 60) /
    // 60 = 1/3.
    const Case cases[] = {
        {0.0f, 0.0f},        {1e-7f, 0.0f},         {-0.5f, 0.0f}, {nan, 0.0f},
        {0.001f, 0.0f},      // -60 dBFS
        {0.01f, 1.0f / 3.0f}, // -40 dBFS
        {0.1f, 2.0f / 3.0f},  {1.0f, 1.0f}, {4.0f, 1.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(meterLaw(c.amplitude), c.expected, 1e-5f) << "amplitude " << c.amplitude;
}

TEST(MonitorVolume, CueRaisesOnlyTheMonitor) {
    EXPECT_FLOAT_EQ(monitorVolumeFor(1.0f, false, false), 0.35f);
    EXPECT_FLOAT_EQ(monitorVolumeFor(0.8f, true, false), 0.8f);
    EXPECT_FLOAT_EQ(monitorVolumeFor(0.8f, false, true), 0.8f);
    EXPECT_FLOAT_EQ(monitorVolumeFor(-2.0f, true, true), 0.0f);
    // The main mixer takes the finished master bus: only the cue factor.
    EXPECT_FLOAT_EQ(cueFactorFor(false, false), 0.35f);
    EXPECT_FLOAT_EQ(cueFactorFor(true, true), 1.0f);
}

TEST(MeterDecay, FullLevelReachesZeroAfter46Ticks) {
    MeterLevels m{1.0f, 1.0f, 1.0f};
    int micTicks = 0, masterTicks = 0;
    for (int tick = 1; tick <= 200; ++tick) {
        m = decayTick(m);
        // Records the first zero tick; a level that never reaches zero leaves its counter at 0.
        if (m.mic == 0.0f && micTicks == 0) micTicks = tick;
        if (m.master == 0.0f && masterTicks == 0) masterTicks = tick;
    }
    EXPECT_EQ(micTicks, 46);
    EXPECT_EQ(m.playlist, 0.0f);
    EXPECT_GT(masterTicks, micTicks); // master falls 8 % a tick, slower
}

TEST(StereoRms, UsesBothChannelsOverTwiceTheFrames) {
    const float l[4] = {1, 1, 1, 1};
    const float r[4] = {0, 0, 0, 0};
    // Squares summing to 4 over 8 samples give sqrt(0.5).
    EXPECT_NEAR(stereoRms(l, r, 4), std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(stereoRms(l, l, 4), 1.0f, 1e-6f);
    EXPECT_EQ(stereoRms(l, r, 0), 0.0f);
    // Both results equal the larger of the first value and half the second: max(0.2, 0.5), then
    // max(0.7, 0.5).
    EXPECT_FLOAT_EQ(holdLevel(0.2f, 1.0f), 0.5f);
    EXPECT_FLOAT_EQ(holdLevel(0.7f, 1.0f), 0.7f);
}
