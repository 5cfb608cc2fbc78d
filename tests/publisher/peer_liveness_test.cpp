// The liveness decisions of a publish session, case by case, and the
// reading of receiver reports out of real webrtcbin statistics structures.
#include <gtest/gtest.h>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <string>
#include <vector>

#include "host/publisher/peer_liveness.h"

using namespace halvix;

namespace {

TEST(PeerLiveness, IceStateMovesThePublishState) {
    const struct {
        const char* ice;
        std::optional<PublishState> state;
    } cases[] = {
        {"new", std::nullopt},
        {"checking", std::nullopt},
        {"connected", PublishState::Connected},
        {"completed", PublishState::Connected},
        {"failed", PublishState::Failed},
        {"disconnected", PublishState::Failed},
        {"closed", std::nullopt},
        {"unknown", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(publishStateForIce(c.ice), c.state) << c.ice;
}

TEST(PeerLiveness, ReceiverReportVerdicts) {
    const ReceiverReports none{};
    const ReceiverReports unknownPace{true, "rr-1", 0};
    const ReceiverReports everySecond{true, "rr-1", 1000};
    const ReceiverReports everyFive{true, "rr-1", 5000};
    const StatsSample same{true, "rr-1"};
    const StatsSample fresh{true, "rr-2"};
    const StatsSample empty{false, ""};
    const struct {
        const char* name;
        ReceiverReports reports;
        StatsSample sample;
        bool connected;
        std::int64_t sinceMs;
        int peerTimeoutMs;
        PeerVerdict verdict;
    } cases[] = {
        {"first report", none, fresh, true, 0, 4000, PeerVerdict::NewReport},
        {"a changed report counts while not connected too", unknownPace, fresh, false, 50000, 4000,
         PeerVerdict::NewReport},
        {"a long-silent peer that reports again is back", everySecond, fresh, true, 60000, 4000,
         PeerVerdict::NewReport},
        {"no report yet is never judged", none, empty, true, 60000, 4000, PeerVerdict::Waiting},
        {"not connected is never judged", everySecond, same, false, 60000, 4000, PeerVerdict::Waiting},
        {"unknown pace: a slow receiver is assumed", unknownPace, same, true, 7999, 4000, PeerVerdict::Waiting},
        {"unknown pace: gone after the slow allowance", unknownPace, empty, true, 8000, 4000, PeerVerdict::Gone},
        {"unknown pace: a longer configured time wins", unknownPace, same, true, 9000, 10000, PeerVerdict::Waiting},
        {"fast pace: the configured time is the floor", everySecond, same, true, 3999, 4000, PeerVerdict::Waiting},
        {"fast pace: gone at the configured time", everySecond, same, true, 4000, 4000, PeerVerdict::Gone},
        {"slow pace: two and a half intervals allowed", everyFive, same, true, 12499, 4000, PeerVerdict::Waiting},
        {"slow pace: gone after two and a half intervals", everyFive, same, true, 12500, 4000, PeerVerdict::Gone},
        {"a repeated report is no sign of life", everySecond, same, true, 4500, 4000, PeerVerdict::Gone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judgePeer(c.reports, c.sample, c.connected, c.sinceMs, c.peerTimeoutMs), c.verdict) << c.name;
}

TEST(PeerLiveness, ReportHistoryLearnsTheReceiversPace) {
    ReceiverReports r;
    r = withNewReport(r, {true, "a"}, 700); // the first report shows no pace yet
    EXPECT_TRUE(r.seen);
    EXPECT_EQ(r.lastPrint, "a");
    EXPECT_EQ(r.longestGapMs, 0);
    r = withNewReport(r, {true, "b"}, 5000);
    EXPECT_EQ(r.longestGapMs, 5000);
    r = withNewReport(r, {true, "c"}, 1000); // the longest gap is kept
    EXPECT_EQ(r.longestGapMs, 5000);
    EXPECT_EQ(r.lastPrint, "c");
    EXPECT_EQ(reportSilenceLimitMs(r.longestGapMs, 4000), 12500);
}

TEST(PeerLiveness, FlowVerdicts) {
    const struct {
        const char* name;
        std::uint64_t last, now;
        bool connected;
        std::int64_t stillMs;
        FlowVerdict verdict;
    } cases[] = {
        {"buffers moved", 10, 11, true, 60000, FlowVerdict::Moving},
        {"buffers moved while connecting", 10, 11, false, 0, FlowVerdict::Moving},
        {"a short pause", 10, 10, true, 1999, FlowVerdict::Still},
        {"stalled at the timeout", 10, 10, true, 2000, FlowVerdict::Stalled},
        {"not connected: never stalled", 10, 10, false, 60000, FlowVerdict::Still},
        {"a counter that went back still moved", 10, 3, true, 60000, FlowVerdict::Moving},
    };
    for (const auto& c : cases) EXPECT_EQ(judgeFlow(c.last, c.now, c.connected, c.stillMs, 2000), c.verdict) << c.name;
}

// A "get-stats" reply as webrtcbin builds it: one field per statistic, each a
// structure with its type and the time it was taken.
GstStructure* statsReply(double timestamp, int packetsLost, bool withReceiverReport) {
    GstStructure* reply = gst_structure_new_empty("application/x-webrtc-stats");
    GstStructure* outbound = gst_structure_new("outbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                               GST_WEBRTC_STATS_OUTBOUND_RTP, "timestamp", G_TYPE_DOUBLE, timestamp,
                                               "packets-sent", G_TYPE_UINT64, guint64(timestamp), nullptr);
    gst_structure_set(reply, "outbound-rtp_1", GST_TYPE_STRUCTURE, outbound, nullptr);
    gst_structure_free(outbound);
    if (withReceiverReport) {
        GstStructure* rr = gst_structure_new("remote-inbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                             GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "timestamp", G_TYPE_DOUBLE, timestamp,
                                             "packets-lost", G_TYPE_INT, packetsLost, nullptr);
        gst_structure_set(reply, "remote-inbound-rtp_1", GST_TYPE_STRUCTURE, rr, nullptr);
        gst_structure_free(rr);
    }
    gst_structure_set(reply, "note", G_TYPE_STRING, "not a statistic", nullptr);
    return reply;
}

TEST(PeerLiveness, ReadsOnlyReceiverReportsWithoutTheirTimestamp) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    EXPECT_FALSE(receiverReports(nullptr).hasReport);

    GstStructure* noReport = statsReply(1000, 0, false);
    const StatsSample none = receiverReports(noReport);
    EXPECT_FALSE(none.hasReport);
    EXPECT_EQ(none.print, "");

    GstStructure* first = statsReply(1000, 3, true);
    GstStructure* later = statsReply(1500, 3, true);
    GstStructure* changed = statsReply(2000, 4, true);
    const StatsSample a = receiverReports(first), b = receiverReports(later), c = receiverReports(changed);
    EXPECT_TRUE(a.hasReport);
    EXPECT_NE(a.print.find("packets-lost"), std::string::npos) << a.print;
    EXPECT_EQ(a.print.find("timestamp"), std::string::npos) << a.print;
    EXPECT_EQ(a.print.find("packets-sent"), std::string::npos) << "outbound statistics are not reports";
    // Statistics taken again without a new report read the same…
    EXPECT_EQ(a.print, b.print);
    // …and a new report reads differently.
    EXPECT_NE(a.print, c.print);
    for (GstStructure* s : {noReport, first, later, changed}) gst_structure_free(s);
}

} // namespace
