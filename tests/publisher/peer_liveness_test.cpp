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

// An empty result stands for an ICE string that yields no publish state, which covers unrecognised
// text as well as new, checking and closed. A disconnected peer counts as failed at once, although
// ICE itself can recover from that state.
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

// Two clocks feed the verdict: sinceMs for the silence since the last report, and sinceAdvanceMs
// for the time since the receiver's highest sequence number rose. Both are held against the larger
// of the configured timeout and two and a half times the longest gap between reports. A gap of
// 1000 ms gives max(4000, 2500) = 4000 and one of 5000 ms gives 12500; while the gap is unknown,
// 8000 takes the place of the second figure.
TEST(PeerLiveness, ReceiverReportVerdicts) {
    const ReceiverReports none{};
    // A longest gap of 0 means the pace isn't known yet, as after a single report.
    const ReceiverReports unknownPace{true, "rr-1", 0, 100};
    const ReceiverReports everySecond{true, "rr-1", 1000, 100};
    const ReceiverReports everyFive{true, "rr-1", 5000, 100};
    // The print equals the rr-1 in the histories above, so this sample is the old report read
    // again and not a new one.
    StatsSample same{true, "rr-1"};
    same.highestSeq = 100;
    StatsSample fresh{true, "rr-2"};
    fresh.highestSeq = 150;
    StatsSample freshStuck{true, "rr-2"}; // a new report, no packet more than the last
    freshStuck.highestSeq = 100;
    const StatsSample empty{};
    const struct {
        const char* name;
        ReceiverReports reports;
        StatsSample sample;
        bool connected;
        std::int64_t sinceMs;
        std::int64_t sinceAdvanceMs;
        int peerTimeoutMs;
        PeerVerdict verdict;
    } cases[] = {
        {"first report", none, fresh, true, 0, 0, 4000, PeerVerdict::NewReport},
        {"a changed report counts while not connected too", unknownPace, fresh, false, 50000, 50000, 4000,
         PeerVerdict::NewReport},
        {"a long-silent peer that reports again is back", everySecond, fresh, true, 60000, 60000, 4000,
         PeerVerdict::NewReport},
        {"no report yet is never judged", none, empty, true, 60000, 60000, 4000, PeerVerdict::Waiting},
        {"not connected is never judged", everySecond, same, false, 60000, 60000, 4000, PeerVerdict::Waiting},
        {"unknown pace: a slow receiver is assumed", unknownPace, same, true, 7999, 7999, 4000, PeerVerdict::Waiting},
        {"unknown pace: gone after the slow allowance", unknownPace, empty, true, 8000, 8000, 4000, PeerVerdict::Gone},
        {"unknown pace: a longer configured time wins", unknownPace, same, true, 9000, 9000, 10000,
         PeerVerdict::Waiting},
        {"fast pace: the configured time is the floor", everySecond, same, true, 3999, 3999, 4000,
         PeerVerdict::Waiting},
        {"fast pace: gone at the configured time", everySecond, same, true, 4000, 4000, 4000, PeerVerdict::Gone},
        {"slow pace: two and a half intervals allowed", everyFive, same, true, 12499, 12499, 4000,
         PeerVerdict::Waiting},
        {"slow pace: gone after two and a half intervals", everyFive, same, true, 12500, 12500, 4000,
         PeerVerdict::Gone},
        {"a repeated report is no sign of life", everySecond, same, true, 4500, 4500, 4000, PeerVerdict::Gone},
        {"reports without new packets: alive for a while", everySecond, freshStuck, true, 1000, 3999, 4000,
         PeerVerdict::NewReport},
        {"reports without new packets for too long: not receiving", everySecond, freshStuck, true, 1000, 4000, 4000,
         PeerVerdict::NotReceiving},
        {"the limit follows the receiver's pace", everyFive, freshStuck, true, 5000, 12499, 4000,
         PeerVerdict::NewReport},
        {"not connected: not judged as not receiving", everySecond, freshStuck, false, 1000, 60000, 4000,
         PeerVerdict::NewReport},
    };
    // A changed print outweighs the silence, which is why a peer quiet for 60000 ms is accepted
    // again when its report is new. A new report must still show progress while connected:
    // freshStuck passes at 3999 ms without an advance and fails at 4000.
    for (const auto& c : cases)
        EXPECT_EQ(judgePeer(c.reports, c.sample, c.connected, c.sinceMs, c.sinceAdvanceMs, c.peerTimeoutMs), c.verdict)
            << c.name;
}

// A report about our own stream decides at any time; otherwise the verdict is Waiting until the
// 8000 ms passed in the loop are over. Then a session that isn't up gives NoConnection, RTCP with
// no mention of our stream gives NotReceiving, and full silence on a live connection gives
// NoReports, since it proves neither delivery nor loss.
TEST(PeerLiveness, DeliveryVerdicts) {
    StatsSample report{true, "rr"};
    report.receiverHeard = true;
    StatsSample heardOnly{};
    heardOnly.receiverHeard = true;
    const StatsSample silent{};
    const struct {
        const char* name;
        StatsSample sample;
        bool up;
        std::int64_t sinceMs;
        DeliveryVerdict verdict;
    } cases[] = {
        {"a report about our stream, at once", report, true, 0, DeliveryVerdict::Receiving},
        {"a report about our stream, late", report, true, 60000, DeliveryVerdict::Receiving},
        {"nothing yet, still time", silent, true, 7999, DeliveryVerdict::Waiting},
        {"not connected yet, still time", silent, false, 7999, DeliveryVerdict::Waiting},
        {"RTCP about nothing of ours, still time", heardOnly, true, 7999, DeliveryVerdict::Waiting},
        {"RTCP about nothing of ours: not receiving", heardOnly, true, 8000, DeliveryVerdict::NotReceiving},
        {"no RTCP at all: cannot tell", silent, true, 8000, DeliveryVerdict::NoReports},
        {"never connected: no connection, whatever else", silent, false, 8000, DeliveryVerdict::NoConnection},
    };
    for (const auto& c : cases) EXPECT_EQ(judgeDelivery(c.sample, c.up, c.sinceMs, 8000), c.verdict) << c.name;
}

// Bitrate comes from the difference between two samples, and -1 marks a value that isn't known.
// Here 127500 bytes in 2 s make 127500 * 8 / 2 = 510000 bit/s, 0.0425 s becomes 42.5 ms and a
// fraction of 0.03125 becomes 3.125 percent. In the last row the byte count falls, so a plain
// subtraction would give a nonsense rate.
TEST(PeerLiveness, HealthBetweenTwoPolls) {
    StatsSample before{};
    before.bytesSent = 100000;
    before.packetsSent = 100;
    StatsSample now = before;
    now.bytesSent = 100000 + 127500; // 2 s at 510 kbit/s
    now.packetsSent = 200;
    StatsSample reported = now;
    reported.hasReport = true;
    reported.roundTripS = 0.0425;
    reported.fractionLost = 0.03125;
    StatsSample nothingSent{};
    const struct {
        const char* name;
        StatsSample before, now;
        double seconds;
        StreamHealth health;
    } cases[] = {
        {"no report: bitrate only", before, now, 2.0, {510000, -1, -1, -1}},
        {"with a report: round trip and loss", before, reported, 2.0, {510000, 42.5, 3.125, -1}},
        {"nothing sent: nothing known", nothingSent, nothingSent, 2.0, {-1, -1, -1, -1}},
        {"counters that went back: no bitrate", now, before, 2.0, {-1, -1, -1, -1}},
    };
    for (const auto& c : cases) EXPECT_EQ(healthBetween(c.before, c.now, c.seconds), c.health) << c.name;
}

TEST(PeerLiveness, ReportHistoryLearnsTheReceiversPace) {
    ReceiverReports r;
    StatsSample a{true, "a"};
    a.highestSeq = 7;
    r = withNewReport(r, a, 700); // the first report shows no pace yet
    EXPECT_EQ(r.highestSeq, 7u);
    EXPECT_TRUE(r.seen);
    EXPECT_EQ(r.lastPrint, "a");
    // The 700 ms passed in isn't a distance between two reports. Learning it as the pace would
    // replace the longer allowance for an unknown pace with the bare 4000 ms timeout.
    EXPECT_EQ(r.longestGapMs, 0);
    r = withNewReport(r, {true, "b"}, 5000);
    EXPECT_EQ(r.longestGapMs, 5000);
    r = withNewReport(r, {true, "c"}, 1000); // the longest gap is kept
    // A shorter gap must not lower the limit, or a receiver with an uneven pace would be given up
    // too early.
    EXPECT_EQ(r.longestGapMs, 5000);
    EXPECT_EQ(r.lastPrint, "c");
    EXPECT_EQ(reportSilenceLimitMs(r.longestGapMs, 4000), 12500);
}

// A changed counter is movement whatever the connection or the clock says, and either direction
// will do: 10 to 3 is Moving. An unchanged counter becomes Stalled only when connected and still
// for the 2000 ms passed in the loop.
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
// structure with its type and the time it was taken; the receiver report
// keeps its block in the far end's source statistics.
GstStructure* statsReply(double timestamp, int packetsLost, bool withReceiverReport, guint ssrc = 42,
                         guint highestSeq = 1000, bool farEndSource = true) {
    GstStructure* reply = gst_structure_new_empty("application/x-webrtc-stats");
    // The sent counters are derived from the timestamp: 1000 gives 1000 packets and 1275000 bytes.
    // A print that took in outbound statistics would therefore change without a new report.
    GstStructure* outbound = gst_structure_new(
        "outbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_OUTBOUND_RTP, "timestamp", G_TYPE_DOUBLE,
        timestamp, "ssrc", G_TYPE_UINT, 42u, "packets-sent", G_TYPE_UINT64, guint64(timestamp), "bytes-sent",
        G_TYPE_UINT64, guint64(timestamp) * 1275, nullptr);
    gst_structure_set(reply, "outbound-rtp_1", GST_TYPE_STRUCTURE, outbound, nullptr);
    // Setting a structure field stores a copy, so the local structure is still ours to free.
    gst_structure_free(outbound);
    // The far end's own source has SSRC 7, not our 42, and shows that its RTCP arrives even when
    // no report speaks of our stream.
    if (farEndSource) {
        GstStructure* in =
            gst_structure_new("inbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_INBOUND_RTP,
                              "timestamp", G_TYPE_DOUBLE, timestamp, "ssrc", G_TYPE_UINT, 7u, nullptr);
        gst_structure_set(reply, "inbound-rtp_7", GST_TYPE_STRUCTURE, in, nullptr);
        gst_structure_free(in);
    }
    if (withReceiverReport) {
        GstStructure* block =
            gst_structure_new("application/x-rtp-source-stats", "rb-exthighestseq", G_TYPE_UINT, highestSeq, nullptr);
        GstStructure* rr = gst_structure_new(
            "remote-inbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "timestamp",
            G_TYPE_DOUBLE, timestamp, "ssrc", G_TYPE_UINT, ssrc, "packets-lost", G_TYPE_INT64, gint64(packetsLost),
            "fraction-lost", G_TYPE_DOUBLE, 0.25, "round-trip-time", G_TYPE_DOUBLE, 0.002, "gst-rtpsource-stats",
            GST_TYPE_STRUCTURE, block, nullptr);
        gst_structure_set(reply, "remote-inbound-rtp_1", GST_TYPE_STRUCTURE, rr, nullptr);
        gst_structure_free(rr);
        gst_structure_free(block);
    }
    // A plain string field among the statistics checks that the reader copes with a field that
    // isn't a structure.
    gst_structure_set(reply, "note", G_TYPE_STRING, "not a statistic", nullptr);
    // The caller owns the reply and must free it.
    return reply;
}

TEST(PeerLiveness, ReadsOnlyReceiverReportsWithoutTheirTimestamp) {
    // GStreamer must be initialised before the first reply is built from its types.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    EXPECT_FALSE(receiverReports(nullptr).hasReport);

    GstStructure* noReport = statsReply(1000, 0, false);
    const StatsSample none = receiverReports(noReport);
    EXPECT_FALSE(none.hasReport);
    EXPECT_EQ(none.print, "");
    EXPECT_TRUE(none.receiverHeard) << "the far end's own source shows it sends RTCP";
    EXPECT_EQ(none.packetsSent, 1000u);
    EXPECT_EQ(none.bytesSent, 1275000u);

    GstStructure* first = statsReply(1000, 3, true);
    // Only the timestamp and the sent counters built from it differ from first, as when the
    // statistics are polled twice between reports.
    GstStructure* later = statsReply(1500, 3, true);
    GstStructure* changed = statsReply(2000, 4, true, 42, 1050);
    const StatsSample a = receiverReports(first, 42), b = receiverReports(later, 42), c = receiverReports(changed, 42);
    EXPECT_TRUE(a.hasReport);
    EXPECT_NE(a.print.find("packets-lost"), std::string::npos) << a.print;
    // A timestamp in the print would make each poll look like a new report, and judgePeer could
    // not find a silent peer gone.
    EXPECT_EQ(a.print.find("timestamp"), std::string::npos) << a.print;
    EXPECT_EQ(a.print.find("packets-sent"), std::string::npos) << "outbound statistics are not reports";
    EXPECT_EQ(a.highestSeq, 1000u);
    EXPECT_DOUBLE_EQ(a.fractionLost, 0.25);
    EXPECT_DOUBLE_EQ(a.roundTripS, 0.002);
    // Statistics taken again without a new report read the same…
    EXPECT_EQ(a.print, b.print);
    // …and a new report reads differently.
    EXPECT_NE(a.print, c.print);
    EXPECT_EQ(c.highestSeq, 1050u);

    // A report about another stream is not one about ours; silence is silence.
    GstStructure* other = statsReply(1000, 0, true, 99, 1000, false);
    // With neither a report nor a far-end source, nothing in this reply can count as RTCP heard.
    GstStructure* silent = statsReply(1000, 0, false, 42, 1000, false);
    EXPECT_FALSE(receiverReports(other, 42).hasReport);
    EXPECT_TRUE(receiverReports(other, 0).hasReport) << "without our SSRC any report counts";
    EXPECT_FALSE(receiverReports(silent, 42).receiverHeard);
    for (GstStructure* s : {noReport, first, later, changed, other, silent}) gst_structure_free(s);
}

} // namespace
