/*
 * Lets C callbacks of GLib and GStreamer call C++ function objects. Each callable is moved to the
 * heap and passed as the user data pointer; a trampoline casts it back and calls it, and a
 * matching destroy function deletes it when GLib drops the callback. The type named in each cast
 * must therefore be exactly the one allocated.
 */
#include "host/publisher/gst_callbacks.h"

#include <string>

namespace halvix::gst {
namespace {

using PromiseFn = std::function<void(GstPromise*)>;
using ElementFn = std::function<void(GstElement*)>;
using MessageFn = std::function<void(GstMessage*)>;

void notifyTrampoline(GstElement* object, GParamSpec*, gpointer data) { (*static_cast<ElementFn*>(data))(object); }

void freeElementFn(gpointer data, GClosure*) { delete static_cast<ElementFn*>(data); }

// Returning GST_BUS_DROP leaves the unref to the handler, which `owned` takes care of. The message
// is not queued, so a callable that needs it after returning must take its own reference.
GstBusSyncReply busTrampoline(GstBus*, GstMessage* msg, gpointer data) {
    MessagePtr owned(msg);
    (*static_cast<MessageFn*>(data))(owned.get());
    return GST_BUS_DROP;
}

void freeMessageFn(gpointer data) { delete static_cast<MessageFn*>(data); }

} // namespace

PromisePtr promiseWith(std::function<void(GstPromise*)> changed) {
    auto* fn = new PromiseFn(std::move(changed));
    return PromisePtr(
        gst_promise_new_with_change_func([](GstPromise* p, gpointer d) { (*static_cast<PromiseFn*>(d))(p); }, fn,
                                         [](gpointer d) { delete static_cast<PromiseFn*>(d); }));
}

std::optional<HostError> promiseError(GstPromise* promise, const char* fallback) {
    // This blocks until the promise is settled. An interrupted or expired promise has no reply to
    // inspect and yields the fallback with code 0.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return HostError("WebRTC", 0, fallback);
    const GstStructure* r = gst_promise_get_reply(promise);
    if (r && gst_structure_has_field(r, "error")) {
        GError* raw = nullptr;
        // gst_structure_get hands out a copy of the error, which the caller must free; the reply
        // itself still belongs to the promise.
        gst_structure_get(r, "error", G_TYPE_ERROR, &raw, nullptr);
        ErrorPtr err(raw);
        // Errors of the WebRTC stack keep its own message.
        return HostError("WebRTC", err ? err->code : 0, err ? err->message : fallback);
    }
    return std::nullopt;
}

SignalHandler onPropertyChanged(GstElement* object, const char* property, std::function<void(GstElement*)> changed) {
    const std::string signal = std::string("notify::") + property;
    // The callable is not run for the current value, only on later notifications, so a caller that
    // needs the starting state must read it separately.
    const gulong id = g_signal_connect_data(object, signal.c_str(), G_CALLBACK(notifyTrampoline),
                                            new ElementFn(std::move(changed)), freeElementFn, GConnectFlags(0));
    return SignalHandler(object, id);
}

void handleBusMessages(GstElement* pipeline, std::function<void(GstMessage*)> handler) {
    // gst_element_get_bus returns a new reference, released here at the end of the scope; the
    // pipeline keeps its own.
    ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), busTrampoline, new MessageFn(std::move(handler)), freeMessageFn);
}

} // namespace halvix::gst
