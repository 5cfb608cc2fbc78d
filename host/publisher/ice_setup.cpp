#include "host/publisher/ice_setup.h"

#include "toolkit/gst/gst_webrtc.h"

namespace halvix {

std::string stunForWebrtcbin(const std::string& url) {
    if (url.rfind("stun://", 0) == 0) return url;
    if (url.rfind("stun:", 0) == 0) return "stun://" + url.substr(5);
    return url;
}

void configureIce(GstElement* webrtc, const std::string& stunUrl) {
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!stunUrl.empty()) g_object_set(webrtc, "stun-server", stunForWebrtcbin(stunUrl).c_str(), nullptr);
    gst::tuneIceAgent(webrtc);
}

const char* iceText(GstWebRTCICEConnectionState s) { return gst::iceStateText(s); }

bool iceGatheringComplete(GstElement* webrtc) { return gst::iceGatheringComplete(webrtc); }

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
