#pragma once
// Trampolines from GLib/GStreamer callbacks to C++ callables. Every callable
// runs on the thread GStreamer calls from (a streaming or webrtcbin thread),
// never on the main thread: callers hop there themselves.
#include <functional>
#include <optional>

#include "host/common/host_error.h"
#include "toolkit/gst/gst_handles.h"

namespace halvix::gst {

// A promise whose reply is handed to `changed`.
PromisePtr promiseWith(std::function<void(GstPromise*)> changed);

// Waits for the promise's reply and returns the error it carries: its own
// message when webrtcbin gave one, `fallback` when there was no reply.
std::optional<HostError> promiseError(GstPromise* promise, const char* fallback);

// Calls `changed` each time `property` of `object` changes, until the
// returned holder goes.
SignalHandler onPropertyChanged(GstElement* object, const char* property, std::function<void(GstElement*)> changed);

// Hands every message of `pipeline`'s bus to `handler` as it is posted, then
// drops it. The handler lives as long as the bus.
void handleBusMessages(GstElement* pipeline, std::function<void(GstMessage*)> handler);

} // namespace halvix::gst
