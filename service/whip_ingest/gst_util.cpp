/*
 * Blocks a calling thread on webrtcbin's asynchronous promises and turns UPnP and ICE over TCP off
 * on its agent, with a one-time GStreamer start-up beside them. For a wait, the caller and the
 * promise's change callback share a heap-held Waiter. The callback just sets a flag under the
 * mutex; the caller then reads the result from the promise itself.
 */
#include "service/whip_ingest/gst_util.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvix::ingest::gstutil {

void ensureGstInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    });
}

namespace {
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
void onPromiseChanged(GstPromise*, gpointer data) {
    auto* w = static_cast<Waiter*>(data);
    std::lock_guard<std::mutex> lock(w->m);
    w->done = true;
    w->cv.notify_all();
}
void releaseWaiter(gpointer data) {
    delete static_cast<std::shared_ptr<Waiter>*>(data);
}
} // namespace

GstStructure* emitAndWait(const std::function<void(GstPromise*)>& emit, guint64 timeoutMs) {
    auto waiter = std::make_shared<Waiter>();
    // The promise owns this second reference, so the Waiter lives as long as the promise, even if
    // webrtcbin still holds that after the caller has returned.
    auto* hold = new std::shared_ptr<Waiter>(waiter);
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer d) { onPromiseChanged(p, static_cast<std::shared_ptr<Waiter>*>(d)->get()); },
        hold, releaseWaiter);
    emit(promise);
    {
        std::unique_lock<std::mutex> lock(waiter->m);
        waiter->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiter->done; });
    }
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(waiter->m);
        done = waiter->done;
    }
    // Interrupting runs the change callback on this thread, and that locks the Waiter's mutex, so
    // the mutex must be free here. A reply that slips in first still counts.
    if (!done) gst_promise_interrupt(promise);
    GstStructure* out = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        out = reply ? gst_structure_copy(reply) : gst_structure_new_empty("empty-reply");
    }
    gst_promise_unref(promise);
    return out;
}

void tuneIce(GstElement* webrtcbin) {
    GObject* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObjectClass* klass = G_OBJECT_GET_CLASS(ice);
    // Setting a property the object lacks raises a GLib warning, hence the look-ups.
    if (g_object_class_find_property(klass, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (g_object_class_find_property(klass, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
}

} // namespace halvix::ingest::gstutil
