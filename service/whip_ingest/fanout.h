#pragma once
// WHEP listeners: each plays a session's received Opus frames through a
// send-only webrtcbin of its own (appsrc ! rtpopuspay ! webrtcbin), never
// re-encoded, so a listener's trouble never reaches the recording or the
// other listeners.
#include "service/whip_ingest/session.h"
#include "toolkit/gst/gst_handles.h"

#include <atomic>
#include <mutex>
#include <string>

namespace halvix::ingest {

struct Listener {
    std::string id, sessionId;
    gst::ObjectPtr<GstElement> pipeline;
    GstElement* webrtc = nullptr; // owned by the pipeline
    GstElement* src = nullptr;    // owned by the pipeline
    std::atomic<bool> open{true};
    gint64 createdUs = g_get_monotonic_time();
    std::mutex stateMutex;
    std::string iceState = "new";
    gint64 badSinceUs = 0; // since when ICE is not connected (0 = connected)
    bool everConnected = false;
    // Touched only by the session's fan-out thread.
    bool haveOffset = false;
    GstClockTimeDiff ptsOffset = 0;

    ~Listener() { release(); }
    void release();
    // Hands on one Opus frame (not owned), moved onto this pipeline's timeline.
    void push(GstBuffer* frame);
};

// Adds the branch that hands received frames to the listeners:
// `queue (leaky) ! appsink` calling Session::fanOut. Returns the queue.
GstElement* addFanOutBranch(Session& s, GstBin* bin);

// Builds and starts `l`'s pipeline for an offer with Opus at payload type
// `pt`, fed with frames of `opusCaps`, and answers the offer.
OfferResult startListener(Listener& l, const std::string& opusCaps, gst::SdpMessagePtr offer, int pt,
                          int gatherTimeoutMs, const std::atomic<bool>& cancelled);

} // namespace halvix::ingest
