#include "toolkit/gst/gst_webrtc.h"

#include <mutex>

namespace halvix::gst {

namespace {

bool hasProperty(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

} // namespace

void ensureInitialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    });
}

void tuneIceAgent(GstElement* webrtc) {
    GObject* rawIce = nullptr;
    g_object_get(webrtc, "ice-agent", &rawIce, nullptr);
    GObjectPtr ice(rawIce);
    if (!ice) return;
    if (hasProperty(ice.get(), "ice-tcp")) g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    if (!hasProperty(ice.get(), "agent")) return;
    GObject* rawAgent = nullptr;
    g_object_get(ice.get(), "agent", &rawAgent, nullptr);
    GObjectPtr agent(rawAgent);
    if (agent && hasProperty(agent.get(), "upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
}

const char* iceStateText(GstWebRTCICEConnectionState s) {
    switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
        return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
        return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
        return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
        return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
        return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
        return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
        return "closed";
    }
    return "unknown";
}

bool iceGatheringComplete(GstElement* webrtc) {
    GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    if (webrtc) g_object_get(webrtc, "ice-gathering-state", &g, nullptr);
    return g == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
}

} // namespace halvix::gst
