#pragma once
// Owning holders for the GLib and GStreamer references the publisher and the
// ingest take: each frees its reference the way its type wants, once, when it
// goes out of scope. `.release()` hands a reference on to a call that takes
// ownership.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

namespace halvix::gst {

struct ObjectUnref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct CapsUnref {
    void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
struct PromiseUnref {
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct StructureFree {
    void operator()(GstStructure* p) const { gst_structure_free(p); }
};
struct ErrorFree {
    void operator()(GError* p) const { g_error_free(p); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct SdpMessageFree {
    void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
};
struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
};
struct ArrayUnref {
    void operator()(GArray* p) const { g_array_unref(p); }
};
struct MessageUnref {
    void operator()(GstMessage* p) const { gst_message_unref(p); }
};
struct BufferUnref {
    void operator()(GstBuffer* p) const { gst_buffer_unref(p); }
};

// Any GstObject: GstElement, GstPad, GstBus, transceivers, senders…
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
// A plain GObject (not a GstObject), e.g. the ICE agent of webrtcbin.
using GObjectPtr = std::unique_ptr<GObject, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
// A string the caller has to g_free.
using CharPtr = std::unique_ptr<gchar, GFree>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using ArrayPtr = std::unique_ptr<GArray, ArrayUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

// Takes a newly made object's floating reference as an owned one.
template <typename T>
ObjectPtr<T> adoptFloating(T* object) {
    return ObjectPtr<T>(object ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr);
}

// A signal handler on an object; disconnected (and the object's reference
// dropped) when the holder goes.
class SignalHandler {
public:
    SignalHandler() = default;
    SignalHandler(gpointer instance, gulong id) : instance_(instance ? g_object_ref(instance) : nullptr), id_(id) {}
    ~SignalHandler() { reset(); }
    SignalHandler(SignalHandler&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    SignalHandler& operator=(SignalHandler&& other) noexcept {
        if (this != &other) {
            reset();
            instance_ = std::exchange(other.instance_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    void reset() {
        if (instance_ && id_ && g_signal_handler_is_connected(instance_, id_))
            g_signal_handler_disconnect(instance_, id_);
        if (instance_) g_object_unref(instance_);
        instance_ = nullptr;
        id_ = 0;
    }
    gulong id() const { return id_; }

private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

} // namespace halvix::gst
