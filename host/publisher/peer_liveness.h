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
    std::uint64_t highestSeq = 0;  // the highest sequence number the last one showed
};

// One poll of the statistics: the receiver report about our stream, if
// any (its print is every field without the time it was taken, so a new
// report reads differently from the last), and what the rest tells about
// the far end and our own sending.
struct StatsSample {
    bool hasReport = false;
    std::string print;
    std::uint64_t highestSeq = 0; // extended highest sequence number the receiver got
    double fractionLost = 0;      // of our packets since its last report, 0..1
    double roundTripS = -1;       // from its report; -1 when not known
    bool receiverHeard = false;   // any RTCP came from the far end at all
    std::uint64_t bytesSent = 0;  // our stream, so far
    std::uint64_t packetsSent = 0;
};
enum class PeerVerdict {
    NewReport,    // a report unlike the last: the peer is there, restart the clock
    Waiting,      // nothing new, within the allowed time or not judged yet
    Gone,         // no new report for too long while connected
    NotReceiving, // reports keep coming, but for too long none shows a packet more
};

// How long without a new report, while connected, before the peer counts as
// gone. Receivers report at their own pace (every second for many, every five
// for some): a few of their own intervals, and never less than
// `peerTimeoutMs`. Until two reports show the pace, a slow one is assumed.
std::int64_t reportSilenceLimitMs(std::int64_t longestGapMs, int peerTimeoutMs);
inline constexpr std::int64_t kUnknownPaceTimeoutMs = 8000;

// `sinceAdvanceMs`: since a report last showed the highest sequence number
// moving on.
PeerVerdict judgePeer(const ReceiverReports& reports, const StatsSample& sample, bool connected,
                      std::int64_t sinceReportMs, std::int64_t sinceAdvanceMs, int peerTimeoutMs);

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

// Whether the receiver gets our packets, judged once after the connection
// is up: a report about our stream says it does. Without one after
// `confirmMs`, a receiver that sent RTCP all the same (about nothing of
// ours) is not receiving the broadcast; one that sent no RTCP at all cannot
// tell, and is taken at its word (the session goes on air unconfirmed:
// receivers need not send reports, and not sending them is no sign of a
// fault).
enum class DeliveryVerdict {
    Waiting,      // no report yet, and still time
    Receiving,    // a report about our stream came
    NoReports,    // the far end sent no RTCP at all
    NotReceiving, // it sent RTCP, none about our stream
    NoConnection, // the connection itself (ICE and DTLS) never came up
};
// `transportUp`: webrtcbin's connection state is "connected".
DeliveryVerdict judgeDelivery(const StatsSample& sample, bool transportUp, std::int64_t sinceAnswerMs, int confirmMs);

// The health of a stream on air (see publisher_api.h) between two polls:
// our send bitrate, the round trip and the loss the receiver reports.
StreamHealth healthBetween(const StatsSample& before, const StatsSample& now, double seconds);

// Reads a webrtcbin "get-stats" reply (null: nothing). With `ourSsrc` not 0
// only a report about that stream counts.
StatsSample receiverReports(const GstStructure* stats, std::uint32_t ourSsrc = 0);

} // namespace halvix
