#pragma once
// ICE of a publish session: how webrtcbin's agent is set up, what its states
// read as, and the wait for candidate gathering before the offer is sent
// (all candidates travel in the offer; nothing is trickled afterwards).
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/publisher/ice_server.h"
#include "toolkit/gst/gst_handles.h"

namespace halvix {

// Bundles everything, gathers once, uses the first STUN server and every
// TURN server of `servers`, only relayed candidates when `relayOnly`, and
// keeps the agent off TCP host candidates and UPnP.
void configureIce(GstElement* webrtc, const std::vector<IceServer>& servers, bool relayOnly = false);

// "new", "checking", "connected", … as the publisher reports it.
const char* iceText(GstWebRTCICEConnectionState state);

// True once webrtcbin gathered all its candidates.
bool iceGatheringComplete(GstElement* webrtc);

// Calls `ready` once `webrtc` finished gathering, or after kTicks checks
// kTickMs apart at the latest (the offer then carries what was found). Runs
// on the main thread; nothing is called once the wait is destroyed.
class IceGatheringWait {
public:
    static constexpr int kTickMs = 50;
    static constexpr int kTicks = 30;

    // `webrtc` is read at each check: it must outlive the wait.
    IceGatheringWait(GstElement* webrtc, std::function<void()> ready);

private:
    QTimer timer_;
    int ticks_ = 0;
};

} // namespace halvix
