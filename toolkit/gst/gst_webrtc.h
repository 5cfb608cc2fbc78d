#pragma once
// What the publisher and the ingest both do with GStreamer and webrtcbin:
// start GStreamer once, tune the ICE agent for one machine or a LAN, read ICE
// states and whether candidate gathering is done.
#include "toolkit/gst/gst_handles.h"

namespace halvix::gst {

// Initialises GStreamer once per process (any thread; later calls are free).
void ensureInitialized();

// Keeps webrtcbin's ICE agent off TCP candidates and UPnP (on one machine or
// a LAN they only cost time).
void tuneIceAgent(GstElement* webrtc);

// "new", "checking", "connected", "completed", "failed", "disconnected", "closed".
const char* iceStateText(GstWebRTCICEConnectionState state);

// True once webrtcbin gathered all its candidates.
bool iceGatheringComplete(GstElement* webrtc);

} // namespace halvix::gst
