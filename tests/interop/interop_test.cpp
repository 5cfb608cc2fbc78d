// The real publisher into receivers no one here wrote (and our own ingest):
// each must have recorded or counted the session's audio as it was sent.
// bench/interop runs many sessions per receiver; here one each.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/interop/publish_session.h"
#include "tests/support/test_main.h"

using namespace halvix;
using namespace halvix::interop;

namespace {

class Interop : public ::testing::TestWithParam<const char*> {};

TEST_P(Interop, SessionDeliversStereoAudioAsSent) {
    auto receiver = makeReceiver(GetParam(), kLeftTone, kRightTone);
    if (!receiver->ok()) GTEST_SKIP() << receiver->why();
    const PublishedSession s = publishOnce(*receiver, PublisherSettings{}, 4000);
    ASSERT_TRUE(s.live) << s.error;
    std::printf("%s: go-live %.0f ms; %s\n", GetParam(), s.goLiveMs, s.result.describe().c_str());
    const SessionResult& r = s.result;
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.ssrcAnnounced);
    EXPECT_GE(r.seconds, 3.0);
    EXPECT_EQ(r.channels, 2);
    EXPECT_NEAR(r.leftHz, kLeftTone, 10.0);
    EXPECT_NEAR(r.rightHz, kRightTone, 10.0) << "channels mixed down or swapped";
    EXPECT_GT(r.bitrateBps, 450000.0);
    EXPECT_LT(r.bitrateBps, 560000.0);
    EXPECT_LE(r.lost, 0);
    EXPECT_EQ(r.gaps, 0);
    EXPECT_TRUE(r.withAudio(kLeftTone, kRightTone, 3.0)) << r.describe();
    // Confirmed by the receiver's reports: no note, and the health has them.
    EXPECT_TRUE(s.notes.empty()) << s.notes.front();
    ASSERT_FALSE(s.health.empty());
    EXPECT_NEAR(s.health.back().bitrateBps, 510000.0, 60000.0);
    EXPECT_GE(s.health.back().roundTripMs, 0.0);
    EXPECT_GE(s.health.back().lossPercent, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, Interop, ::testing::Values("ingest", "janus", "werift", "chromium"),
                         [](const auto& info) { return std::string(info.param); });

// Receivers that read the packets themselves see the mid each one carries.
TEST(InteropPackets, CarryTheMidTheOfferNamed) {
    for (const char* name : {"werift", "janus"}) {
        auto receiver = makeReceiver(name, kLeftTone, kRightTone);
        if (!receiver->ok()) GTEST_SKIP() << receiver->why();
        const PublishedSession s = publishOnce(*receiver, PublisherSettings{}, 1500);
        ASSERT_TRUE(s.live) << name << ": " << s.error;
        EXPECT_EQ(s.result.mid, "audio0") << name << ": " << s.result.describe();
    }
}

// A receiver that cannot route the stream (Janus handed an offer without
// its SSRC and mid) sends no RTCP at all, just like a receiver that never
// reports: the session cannot be confirmed, and the operator is told so.
TEST(InteropDelivery, AReceiverWithoutReportsIsOnAirUnconfirmed) {
    JanusReceiver deaf(kLeftTone, kRightTone, /*forgetSsrc=*/true);
    if (!deaf.ok()) GTEST_SKIP() << deaf.why();
    const PublishedSession s = publishOnce(deaf, PublisherSettings{}, 2500);
    ASSERT_TRUE(s.live) << s.error;
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_NE(s.notes[0].find("cannot confirm"), std::string::npos) << s.notes[0];
    ASSERT_FALSE(s.health.empty());
    EXPECT_GT(s.health.back().bitrateBps, 450000.0);
    EXPECT_EQ(s.health.back().roundTripMs, -1) << "no report, no round trip";
    EXPECT_EQ(s.result.packets, 0u) << "Janus recorded audio it could not route: " << s.result.describe();
}

} // namespace
