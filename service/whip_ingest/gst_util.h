#pragma once
// Small RAII helpers for GStreamer handles used by the ingest.
#include <gst/gst.h>

#include <functional>
#include <memory>

namespace halvix::ingest::gstutil {

struct ObjectUnref {
    void operator()(gpointer p) const { if (p) gst_object_unref(p); }
};
template <typename T>
using GstPtr = std::unique_ptr<T, ObjectUnref>;

// Makes sure GStreamer is initialised once per process.
void ensureGstInit();

// Makes a promise, hands it to `emit` (which passes it to a webrtcbin action
// signal) and waits for the reply at most `timeoutMs`. Call it from a thread
// that is not webrtcbin's own. Returns a copy of the reply (the caller frees
// it with gst_structure_free), an empty structure for a reply without one,
// or nullptr on time-out or interruption.
GstStructure* emitAndWait(const std::function<void(GstPromise*)>& emit, guint64 timeoutMs);

// Tunes a webrtcbin's ICE agent for a single machine or LAN: no UPnP, no TCP.
void tuneIce(GstElement* webrtcbin);

} // namespace halvix::ingest::gstutil
