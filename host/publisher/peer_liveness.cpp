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
    return longestGapMs > 0 ? std::max<std::int64_t>(peerTimeoutMs, longestGapMs * 5 / 2)
                            : std::max<std::int64_t>(peerTimeoutMs, kUnknownPaceTimeoutMs);
}

PeerVerdict judgePeer(const ReceiverReports& reports, const StatsSample& sample, bool connected,
                      std::int64_t sinceReportMs, int peerTimeoutMs) {
    if (sample.hasReport && sample.print != reports.lastPrint) return PeerVerdict::NewReport;
    if (!reports.seen || !connected) return PeerVerdict::Waiting;
    return sinceReportMs < reportSilenceLimitMs(reports.longestGapMs, peerTimeoutMs) ? PeerVerdict::Waiting
                                                                                     : PeerVerdict::Gone;
}

ReceiverReports withNewReport(ReceiverReports reports, const StatsSample& sample, std::int64_t sinceReportMs) {
    if (reports.seen) reports.longestGapMs = std::max(reports.longestGapMs, sinceReportMs);
    reports.lastPrint = sample.print;
    reports.seen = true;
    return reports;
}

FlowVerdict judgeFlow(std::uint64_t lastBuffers, std::uint64_t buffers, bool connected, std::int64_t stillMs,
                      int flowTimeoutMs) {
    if (buffers != lastBuffers) return FlowVerdict::Moving;
    if (!connected || stillMs < flowTimeoutMs) return FlowVerdict::Still;
    return FlowVerdict::Stalled;
}

StatsSample receiverReports(const GstStructure* stats) {
    StatsSample sample;
    if (!stats) return sample;
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
        const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* st = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
        if (type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) continue;
        sample.hasReport = true;
        // Everything the report carries except the time the statistics were
        // taken.
        gst::StructurePtr copy(gst_structure_copy(st));
        gst_structure_remove_field(copy.get(), "timestamp");
        gst::CharPtr text(gst_structure_to_string(copy.get()));
        sample.print += text.get();
    }
    return sample;
}

} // namespace halvix
