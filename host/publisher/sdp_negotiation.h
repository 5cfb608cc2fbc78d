#pragma once
// Offer and answer on webrtcbin, and the codec tuning of the send-only
// transceiver. The callbacks of the asynchronous steps run on webrtcbin's
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/common/host_error.h"
#include "toolkit/gst/gst_handles.h"

namespace halvix {

struct SessionPipeline;

// A session description that can travel between threads in copied callbacks.
using SharedDescription = std::shared_ptr<GstWebRTCSessionDescription>;
SharedDescription shareDescription(gst::DescriptionPtr description);

// The SDP text of `description`; empty for none.
std::string sdpText(const GstWebRTCSessionDescription* description);
// webrtcbin's local description as SDP text; empty while there is none.
std::string localDescriptionText(GstElement* webrtc);
bool hasLocalDescription(GstElement* webrtc);

// Asks for an offer; `done` gets it (null when the stack gave none) or the
// stack's error.
void createOffer(GstElement* webrtc, std::function<void(SharedDescription, std::optional<HostError>)> done);

// `offer` with every Opus payload at its highest quality; null when the
// rewritten text does not parse.
gst::DescriptionPtr tunedOffer(const GstWebRTCSessionDescription& offer);

// The endpoint's answer; null when the text is not a session description.
gst::DescriptionPtr parseAnswer(const std::string& sdp);

// Sets a description; `done` gets the stack's error, if any.
void setLocalDescription(GstElement* webrtc, const GstWebRTCSessionDescription& description,
                         std::function<void(std::optional<HostError>)> done);
void setRemoteDescription(GstElement* webrtc, const GstWebRTCSessionDescription& description,
                          std::function<void(std::optional<HostError>)> done);

// Makes the transceiver of `sinkPad` send-only, its sender high priority.
// Returns the transceiver; null when the pad has none.
gst::ObjectPtr<GstWebRTCRTPTransceiver> sendOnlyTransceiver(GstPad* sinkPad);

// Limits the transceiver's codecs to the Opus encodings `payloader` produces,
// each with the stream's `ssrc` and the sdes:mid header extension, so that
// every offer announces both (see offer_text.h).
void preferOpusCodec(GstWebRTCRTPTransceiver* transceiver, GstElement* payloader, std::uint32_t ssrc);

// The mid the local description gave the transceiver; empty before there is one.
std::string transceiverMid(GstWebRTCRTPTransceiver* transceiver);

// After each negotiation step: the sender of `ours` (the session's one audio
// transceiver) at high priority and the session's encoder at the highest
// bitrate.
void applyMaxAudioBitrate(GstElement* webrtc, GstWebRTCRTPTransceiver* ours, SessionPipeline* session);

} // namespace halvix
