#pragma once
// Whether the far end and our own send path are still alive, decided from
// what the watches saw. The decisions are pure: the publisher polls, feeds
// them the states, times and counters, and acts on the verdict.
//
// webrtcbin keeps ICE "completed" after the far end vanished. The receiver
// reports (RTCP RR) it sends about our stream do stop, so they are watched;
// a send pipeline that stops producing (a stuck encoder, a dead send thread)
// shows as no buffer reaching the payloader.
#include <cstdint>
#include <optional>
#include <string>

#include "host/common/publisher_api.h"

typedef struct _GstStructure GstStructure;

namespace halvix {

// The publish state an ICE connection state moves the session to; none for
// the states that change nothing ("new", "checking", "closed").
std::optional<PublishState> publishStateForIce(const std::string& iceState);

// The receiver reports of the current session, as far as liveness needs them.
struct ReceiverReports {
    bool seen = false;             // one came this session
    std::string lastPrint;         // the last one, without its timestamp
    std::int64_t longestGapMs = 0; // longest time between two different ones
};

// One poll of the statistics: whether they held a receiver report, and its
// print (every remote-inbound entry without the time it was taken).
struct StatsSample {
    bool hasReport = false;
    std::string print;
};

enum class PeerVerdict {
    NewReport, // a report unlike the last: the peer is there, restart the clock
    Waiting,   // nothing new, within the allowed time or not judged yet
    Gone,      // no new report for too long while connected
};

// How long without a new report, while connected, before the peer counts as
// gone. Receivers report at their own pace (every second for many, every five
// for some): a few of their own intervals, and never less than
// `peerTimeoutMs`. Until two reports show the pace, a slow one is assumed.
std::int64_t reportSilenceLimitMs(std::int64_t longestGapMs, int peerTimeoutMs);
inline constexpr std::int64_t kUnknownPaceTimeoutMs = 8000;

PeerVerdict judgePeer(const ReceiverReports& reports, const StatsSample& sample, bool connected,
                      std::int64_t sinceReportMs, int peerTimeoutMs);

// `reports` after a NewReport verdict for `sample`, `sinceReportMs` after the
// previous one.
ReceiverReports withNewReport(ReceiverReports reports, const StatsSample& sample, std::int64_t sinceReportMs);

enum class FlowVerdict {
    Moving,  // buffers reached the payloader since the last poll: restart the clock
    Still,   // none, but not for long enough (or not connected)
    Stalled, // none for flowTimeoutMs while connected: the session has failed
};

FlowVerdict judgeFlow(std::uint64_t lastBuffers, std::uint64_t buffers, bool connected, std::int64_t stillMs,
                      int flowTimeoutMs);

// Reads the receiver reports out of a webrtcbin "get-stats" reply (null: none).
StatsSample receiverReports(const GstStructure* stats);

} // namespace halvix
