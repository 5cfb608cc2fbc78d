/*
 * Turns webrtcbin statistics, counters and elapsed times into verdicts on the far end and the send
 * path. receiverReports condenses one statistics reply into a StatsSample; judgePeer compares that
 * with the ReceiverReports of earlier polls, and withNewReport folds it in after a NewReport
 * verdict. No state is kept here between calls, so the caller holds the samples, counts and clocks
 * and passes them in each time.
 */
#include "host/publisher/peer_liveness.h"

#include <algorithm>

#include "toolkit/gst/gst_handles.h"

namespace halvix {

std::optional<PublishState> publishStateForIce(const std::string& iceState) {
    if (iceState == "connected" || iceState == "completed") return PublishState::Connected;
    if (iceState == "failed" || iceState == "disconnected") return PublishState::Failed;
    return std::nullopt;
}

std::int64_t reportSilenceLimitMs(std::int64_t longestGapMs, int peerTimeoutMs) {
    // With a peer timeout of 4000, a longest gap of 1000 gives 2500 and so stays at 4000, while a
    // gap of 5000 gives 12500. With no gap known the limit is 8000. Multiplying before dividing
    // keeps the half in integer arithmetic.
    return longestGapMs > 0 ? std::max<std::int64_t>(peerTimeoutMs, longestGapMs * 5 / 2)
                            : std::max<std::int64_t>(peerTimeoutMs, kUnknownPaceTimeoutMs);
}

PeerVerdict judgePeer(const ReceiverReports& reports, const StatsSample& sample, bool connected,
                      std::int64_t sinceReportMs, std::int64_t sinceAdvanceMs, int peerTimeoutMs) {
    const std::int64_t limit = reportSilenceLimitMs(reports.longestGapMs, peerTimeoutMs);
    if (sample.hasReport && sample.print != reports.lastPrint) {
        // The report differs but its highest sequence number does not, so no further packet
        // arrived. Until sinceAdvanceMs reaches the limit this still counts as NewReport. The
        // first report cannot be stuck, having nothing to compare with.
        const bool stuck = reports.seen && sample.highestSeq == reports.highestSeq;
        return connected && stuck && sinceAdvanceMs >= limit ? PeerVerdict::NotReceiving : PeerVerdict::NewReport;
    }
    // Before the first report silence is never judged as Gone here; judgeDelivery covers that
    // phase.
    if (!reports.seen || !connected) return PeerVerdict::Waiting;
    return sinceReportMs < limit ? PeerVerdict::Waiting : PeerVerdict::Gone;
}

DeliveryVerdict judgeDelivery(const StatsSample& sample, bool transportUp, std::int64_t sinceAnswerMs, int confirmMs) {
    // Checked first, so a report counts even when it comes after confirmMs.
    if (sample.hasReport) return DeliveryVerdict::Receiving;
    if (sinceAnswerMs < confirmMs) return DeliveryVerdict::Waiting;
    if (!transportUp) return DeliveryVerdict::NoConnection;
    return sample.receiverHeard ? DeliveryVerdict::NotReceiving : DeliveryVerdict::NoReports;
}

StreamHealth healthBetween(const StatsSample& before, const StatsSample& now, double seconds) {
    StreamHealth h;
    // A byte count below the earlier one would wrap around in the unsigned subtraction, so the
    // bitrate is then left unset. As an example, 127500 bytes more in 2 seconds give 510000 bit/s.
    if (seconds > 0 && now.bytesSent >= before.bytesSent && now.packetsSent > 0)
        h.bitrateBps = double(now.bytesSent - before.bytesSent) * 8.0 / seconds;
    if (now.hasReport) {
        if (now.roundTripS >= 0) h.roundTripMs = now.roundTripS * 1000.0;
        h.lossPercent = std::clamp(now.fractionLost, 0.0, 1.0) * 100.0;
    }
    return h;
}

ReceiverReports withNewReport(ReceiverReports reports, const StatsSample& sample, std::int64_t sinceReportMs) {
    // The time before the first report is no interval between two reports, so longestGapMs stays 0
    // until the second one.
    if (reports.seen) reports.longestGapMs = std::max(reports.longestGapMs, sinceReportMs);
    reports.lastPrint = sample.print;
    reports.highestSeq = sample.highestSeq;
    reports.seen = true;
    return reports;
}

FlowVerdict judgeFlow(std::uint64_t lastBuffers, std::uint64_t buffers, bool connected, std::int64_t stillMs,
                      int flowTimeoutMs) {
    // Compared for difference, not growth, so a counter that restarted lower also counts as
    // movement.
    if (buffers != lastBuffers) return FlowVerdict::Moving;
    if (!connected || stillMs < flowTimeoutMs) return FlowVerdict::Still;
    return FlowVerdict::Stalled;
}

namespace {

// Reads an integer field whichever of four widths and signs it is stored in. Negative values,
// missing fields and other types give 0.
std::uint64_t unsignedField(const GstStructure* s, const char* name) {
    const GValue* v = gst_structure_get_value(s, name);
    if (!v) return 0;
    if (G_VALUE_HOLDS_UINT64(v)) return g_value_get_uint64(v);
    if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
    if (G_VALUE_HOLDS_INT64(v)) return std::uint64_t(std::max<gint64>(0, g_value_get_int64(v)));
    if (G_VALUE_HOLDS_INT(v)) return std::uint64_t(std::max(0, g_value_get_int(v)));
    return 0;
}

double doubleField(const GstStructure* s, const char* name, double otherwise) {
    double d = otherwise;
    return gst_structure_get_double(s, name, &d) ? d : otherwise;
}

} // namespace

StatsSample receiverReports(const GstStructure* stats, std::uint32_t ourSsrc) {
    StatsSample sample;
    if (!stats) return sample;
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
        const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        // Entries that are not nested structures carry no statistics record and are passed over.
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* st = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
        if (type == GST_WEBRTC_STATS_INBOUND_RTP) {
            // We receive nothing: a source on our inbound side is the far
            // end making itself known through its RTCP.
            sample.receiverHeard = true;
            continue;
        }
        if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
            // Added up, so several outbound entries give one total.
            sample.bytesSent += unsignedField(st, "bytes-sent");
            sample.packetsSent += unsignedField(st, "packets-sent");
            continue;
        }
        if (type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) continue;
        // With ourSsrc 0 a report about any stream is accepted.
        if (ourSsrc != 0 && unsignedField(st, "ssrc") != ourSsrc) continue;
        sample.hasReport = true;
        sample.receiverHeard = true;
        sample.fractionLost = doubleField(st, "fraction-lost", 0);
        sample.roundTripS = doubleField(st, "round-trip-time", -1);
        // The report block itself: webrtcbin keeps it in the source's own statistics.
        const GValue* source = gst_structure_get_value(st, "gst-rtpsource-stats");
        if (source && GST_VALUE_HOLDS_STRUCTURE(source))
            sample.highestSeq = unsignedField(gst_value_get_structure(source), "rb-exthighestseq");
        // Everything the report carries except the time the statistics were
        // taken.
        gst::StructurePtr copy(gst_structure_copy(st));
        // Were the time left in, each poll would print differently and judgePeer would take an old
        // report for a new one. The field is removed from a copy because `stats` is const.
        gst_structure_remove_field(copy.get(), "timestamp");
        gst::CharPtr text(gst_structure_to_string(copy.get()));
        sample.print += text.get();
    }
    return sample;
}

} // namespace halvix
