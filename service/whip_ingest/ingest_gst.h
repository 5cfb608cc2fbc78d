#pragma once
// GStreamer pieces only the ingest uses: making elements, waiting on
// webrtcbin's promises from a thread of our own, and the offer/answer
// exchange of a WHIP or WHEP session (candidates in the answer, no trickle).
#include "service/whip_ingest/whip_ingest.h"
#include "toolkit/gst/gst_handles.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace halvix::ingest {

// A new element of `factory` (floating), or nullptr with a line on stderr.
GstElement* makeElement(const char* factory);

// Makes a promise, hands it to `emit` (which passes it to a webrtcbin action
// signal) and waits for the reply at most `timeoutMs`. Call it from a thread
// that is not webrtcbin's own. A copy of the reply (an empty structure for a
// reply without one), or nothing on time-out or interruption.
gst::StructurePtr emitAndWait(const std::function<void(GstPromise*)>& emit, guint64 timeoutMs);

// The offer as SDP, or nothing with `out` set to a 400 and why.
gst::SdpMessagePtr parseOffer(const std::string& text, OfferResult& out);

// The payload type of the offer's Opus audio, or -1 when it has none.
int opusPayloadType(const GstSDPMessage* sdp);

// Browsers decode Opus as mono unless the answer says the sender is stereo.
std::string withStereoOpus(const std::string& sdp, int pt);

// Applies the remote offer, creates and applies the answer and waits for its
// candidates (at most `gatherTimeoutMs`, less once `cancelled`). The answer's
// text, or nothing with `out` set to a 400 and why.
std::optional<std::string> answerOffer(GstElement* webrtc, gst::SdpMessagePtr offer, int gatherTimeoutMs,
                                       const std::atomic<bool>& cancelled, OfferResult& out);

} // namespace halvix::ingest
