#include "host/publisher/ice_setup.h"

namespace halvix {

std::string stunForWebrtcbin(const std::string& url) {
    if (url.rfind("stun://", 0) == 0) return url;
    if (url.rfind("stun:", 0) == 0) return "stun://" + url.substr(5);
    return url;
}

namespace {

bool hasProperty(GObject* object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

} // namespace

void configureIce(GstElement* webrtc, const std::string& stunUrl) {
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!stunUrl.empty()) g_object_set(webrtc, "stun-server", stunForWebrtcbin(stunUrl).c_str(), nullptr);
    GObject* rawIce = nullptr;
    g_object_get(webrtc, "ice-agent", &rawIce, nullptr);
    gst::GObjectPtr ice(rawIce);
    if (!ice) return;
    if (hasProperty(ice.get(), "ice-tcp")) g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    if (!hasProperty(ice.get(), "agent")) return;
    GObject* rawAgent = nullptr;
    g_object_get(ice.get(), "agent", &rawAgent, nullptr);
    gst::GObjectPtr agent(rawAgent);
    if (agent && hasProperty(agent.get(), "upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
}

const char* iceText(GstWebRTCICEConnectionState s) {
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

IceGatheringWait::IceGatheringWait(GstElement* webrtc, std::function<void()> ready) {
    timer_.setInterval(kTickMs);
    QObject::connect(&timer_, &QTimer::timeout, [this, webrtc, ready = std::move(ready)]() {
        ++ticks_;
        if (!iceGatheringComplete(webrtc) && ticks_ < kTicks) return;
        timer_.stop();
        // `ready` may end the session and with it this wait: run a copy.
        const auto go = ready;
        go();
    });
    timer_.start();
}

} // namespace halvix
