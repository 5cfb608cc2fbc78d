#pragma once
// The GStreamer side of one publish session: the "factory" that everything of
// a session is made from. One pipeline per session:
//
//   capture source (added by bindAdmInput)
//     → audioconvert → audioresample → F32 48 kHz stereo, planar
//     → [capture probe: MixCaptureInjector rewrites the samples in place]
//     → audioconvert → opusenc → rtpopuspay → [gate] → queue → webrtcbin
//
// The gate drops RTP until the peer connection is up, so the far end gets
// live audio from the first packet instead of a burst of held-back audio.
#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mix_capture_injector.h"

namespace halvix {

struct SessionPipeline {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* captureIn = nullptr;   // first element after the capture source
    GstElement* capture = nullptr;     // the capture source, once bound
    GstElement* encoder = nullptr;     // opusenc
    GstElement* payloader = nullptr;   // rtpopuspay
    GstElement* sendQueue = nullptr;   // feeds webrtcbin
    GstPad* webrtcSink = nullptr;      // requested sink pad (owns the transceiver)
    std::string captureDeviceName;     // empty when the silent source keeps the clock

    std::atomic<bool> gateOpen{false};
    std::atomic<std::uint64_t> droppedBeforeConnect{0};

    MixCaptureInjector* injector = nullptr;

    SessionPipeline() = default;
    SessionPipeline(const SessionPipeline&) = delete;
    SessionPipeline& operator=(const SessionPipeline&) = delete;
    ~SessionPipeline();

    // Sets the pipeline to NULL and releases every handle. Safe to call twice.
    void close();
};

// Builds a session's pipeline with `delegate` as its capture post-processing
// step. The chain has no echo canceller or other voice processing, so
// `bypassVoiceProcessing` changes nothing; it is kept for callers that say
// what they want. Returns nullptr when an element is missing.
std::unique_ptr<SessionPipeline> HXMakePeerConnectionFactory(bool bypassVoiceProcessing,
                                                            MixCaptureInjector* delegate);

// Capture devices the desktop offers (no monitors of outputs), in the device
// layer's order.
struct CaptureDevice {
    CaptureDeviceInfo info;
    GstDevice* device = nullptr; // owned reference
};
std::vector<CaptureDevice> listCaptureDevices();
void releaseCaptureDevices(std::vector<CaptureDevice>& devices);

} // namespace halvix
