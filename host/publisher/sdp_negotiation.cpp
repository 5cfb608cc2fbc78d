/*
 * Wraps webrtcbin's negotiation signals and properties in owning handles and callbacks. An offer
 * from createOffer can go through tunedOffer, which rewrites it as text and parses it again,
 * before setLocalDescription; the endpoint's text goes through parseAnswer to
 * setRemoteDescription. The asynchronous steps return at once and report through a promise. The
 * transceiver helpers shape what an offer contains, so sendOnlyTransceiver and preferOpusCodec
 * have to come before createOffer to affect it.
 */
#include "host/publisher/sdp_negotiation.h"

#include <vector>

#include "host/publisher/gst_callbacks.h"
#include "host/publisher/offer_text.h"
#include "host/publisher/opus_tuning.h"
#include "host/publisher/session_pipeline.h"

namespace halvix {

// Ownership moves from the unique handle to the shared one, with the same freeing function; the
// description is not copied.
SharedDescription shareDescription(gst::DescriptionPtr description) {
    return SharedDescription(description.release(), gst::DescriptionFree{});
}

std::string sdpText(const GstWebRTCSessionDescription* description) {
    if (!description || !description->sdp) return {};
    gst::CharPtr text(gst_sdp_message_as_text(description->sdp));
    return text ? std::string(text.get()) : std::string();
}

namespace {

// Reading the property yields a copy that the caller owns, hence the handle. It is a snapshot:
// later changes in webrtcbin do not show in it.
gst::DescriptionPtr localDescription(GstElement* webrtc) {
    GstWebRTCSessionDescription* local = nullptr;
    if (webrtc) g_object_get(webrtc, "local-description", &local, nullptr);
    return gst::DescriptionPtr(local);
}

gst::DescriptionPtr parseDescription(GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* raw = nullptr;
    const bool parsed = gst_sdp_message_new_from_text(sdp.c_str(), &raw) == GST_SDP_OK;
    // Takes hold of the message before the result is checked, so that one left behind by a failed
    // parse is freed too.
    gst::SdpMessagePtr msg(raw);
    if (!parsed || !msg) return nullptr;
    // The new description takes over the message, so the handle must release it or it would be
    // freed twice.
    return gst::DescriptionPtr(gst_webrtc_session_description_new(type, msg.release()));
}

// Shared by the local and remote setters, which differ only in signal name and error text.
// fallback is captured as a bare pointer and read when the promise is answered, perhaps long after
// this returns, so it must outlive the call; both callers pass string literals.
void setDescription(GstElement* webrtc, const char* signal, const GstWebRTCSessionDescription& description,
                    const char* fallback, std::function<void(std::optional<HostError>)> done) {
    gst::PromisePtr promise =
        gst::promiseWith([fallback, done = std::move(done)](GstPromise* p) { done(gst::promiseError(p, fallback)); });
    g_signal_emit_by_name(webrtc, signal, &description, promise.get());
}

} // namespace

std::string localDescriptionText(GstElement* webrtc) { return sdpText(localDescription(webrtc).get()); }

bool hasLocalDescription(GstElement* webrtc) { return localDescription(webrtc) != nullptr; }

// done is called on success and on failure alike. A reply without an "offer" field gives a null
// description and no error, so a caller has to check both arguments.
void createOffer(GstElement* webrtc, std::function<void(SharedDescription, std::optional<HostError>)> done) {
    gst::PromisePtr promise = gst::promiseWith([done = std::move(done)](GstPromise* p) {
        GstWebRTCSessionDescription* offer = nullptr;
        std::optional<HostError> error = gst::promiseError(p, "Offer failed");
        if (!error) {
            const GstStructure* r = gst_promise_get_reply(p);
            // The reply belongs to the promise, but gst_structure_get hands out a copy of the
            // offer, which the handle below then owns.
            if (r) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        done(shareDescription(gst::DescriptionPtr(offer)), error);
    });
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise.get());
}

// The given offer stays unchanged; the result is a new description of the same type.
gst::DescriptionPtr tunedOffer(const GstWebRTCSessionDescription& offer) {
    return parseDescription(offer.type, preferHighQualityOpus(sdpText(&offer)));
}

gst::DescriptionPtr parseAnswer(const std::string& sdp) { return parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, sdp); }

void setLocalDescription(GstElement* webrtc, const GstWebRTCSessionDescription& description,
                         std::function<void(std::optional<HostError>)> done) {
    setDescription(webrtc, "set-local-description", description, "Could not set the local description",
                   std::move(done));
}

void setRemoteDescription(GstElement* webrtc, const GstWebRTCSessionDescription& description,
                          std::function<void(std::optional<HostError>)> done) {
    setDescription(webrtc, "set-remote-description", description, "Could not set the remote description",
                   std::move(done));
}

// Both property reads return a new reference, which the handles drop again. A transceiver without
// a sender is still made send-only and returned, just without the priority.
gst::ObjectPtr<GstWebRTCRTPTransceiver> sendOnlyTransceiver(GstPad* sinkPad) {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_object_get(sinkPad, "transceiver", &raw, nullptr);
    gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver(raw);
    if (!transceiver) return transceiver;
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    GstWebRTCRTPSender* rawSender = nullptr;
    g_object_get(transceiver.get(), "sender", &rawSender, nullptr);
    gst::ObjectPtr<GstWebRTCRTPSender> sender(rawSender);
    if (sender) gst_webrtc_rtp_sender_set_priority(sender.get(), GST_WEBRTC_PRIORITY_TYPE_HIGH);
    return transceiver;
}

// Reads the pad template rather than the current caps, so it works before anything is negotiated.
// The template may hold one encoding name or a list of them: from "OPUS" and "multiopus" only the
// first is kept, since the whole name must match.
void preferOpusCodec(GstWebRTCRTPTransceiver* transceiver, GstElement* payloader, std::uint32_t ssrc) {
    if (!transceiver) return;
    // What this session can send: the encodings its payloader produces.
    gst::ObjectPtr<GstPad> src(gst_element_get_static_pad(payloader, "src"));
    gst::CapsPtr templ(src ? gst_pad_get_pad_template_caps(src.get()) : nullptr);
    gst::CapsPtr prefs(gst_caps_new_empty());
    for (guint i = 0; templ && i < gst_caps_get_size(templ.get()); ++i) {
        const GValue* names = gst_structure_get_value(gst_caps_get_structure(templ.get(), i), "encoding-name");
        std::vector<std::string> list;
        if (names && GST_VALUE_HOLDS_LIST(names)) {
            for (guint k = 0; k < gst_value_list_get_size(names); ++k)
                list.push_back(g_value_get_string(gst_value_list_get_value(names, k)));
        } else if (names && G_VALUE_HOLDS_STRING(names)) {
            list.push_back(g_value_get_string(names));
        }
        for (const auto& name : list) {
            // Compared in lower case, but the codec entry keeps the template's own spelling.
            gst::CharPtr lower(g_ascii_strdown(name.c_str(), -1));
            if (g_strcmp0(lower.get(), "opus") != 0) continue;
            GstStructure* codec =
                gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                  name.c_str(), "payload", G_TYPE_INT, 111, "clock-rate", G_TYPE_INT, 48000,
                                  "encoding-params", G_TYPE_STRING, "2", "ssrc", G_TYPE_UINT, guint(ssrc), nullptr);
            // The field name carries the extension's id, so an id of 4 would give "extmap-4", with
            // the URI as its value.
            const std::string extmap = "extmap-" + std::to_string(kMidExtensionId);
            gst_structure_set(codec, extmap.c_str(), G_TYPE_STRING, kMidExtensionUri, nullptr);
            // The caps take ownership of codec, so it is not freed here.
            gst_caps_append_structure(prefs.get(), codec);
        }
    }
    // With no match the property is left alone, because empty caps would leave the transceiver no
    // codec to offer.
    if (!gst_caps_is_empty(prefs.get())) g_object_set(transceiver, "codec-preferences", prefs.get(), nullptr);
}

std::string transceiverMid(GstWebRTCRTPTransceiver* transceiver) {
    if (!transceiver) return {};
    gchar* raw = nullptr;
    g_object_get(transceiver, "mid", &raw, nullptr);
    gst::CharPtr mid(raw);
    return mid ? std::string(mid.get()) : std::string();
}

// Finds the session's transceiver by comparing pointers, so a null ours matches nothing and the
// encoder is left as it is. Without a session only the priority is set.
void applyMaxAudioBitrate(GstElement* webrtc, GstWebRTCRTPTransceiver* ours, SessionPipeline* session) {
    if (!webrtc) return;
    GArray* raw = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &raw);
    gst::ArrayPtr transceivers(raw);
    if (!transceivers) return;
    for (guint i = 0; i < transceivers->len; ++i) {
        // Borrowed from the array, which must stay alive through the loop; only the sender read
        // below is a reference of our own.
        auto* t = g_array_index(transceivers.get(), GstWebRTCRTPTransceiver*, i);
        // Starts as unknown, and the test below accepts unknown, so a transceiver that does not
        // report its kind is not passed over.
        GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
        g_object_get(t, "kind", &kind, nullptr);
        GstWebRTCRTPSender* rawSender = nullptr;
        g_object_get(t, "sender", &rawSender, nullptr);
        gst::ObjectPtr<GstWebRTCRTPSender> sender(rawSender);
        // Only audio senders that carry our capture (the session's one).
        if (sender && (kind == GST_WEBRTC_KIND_AUDIO || kind == GST_WEBRTC_KIND_UNKNOWN) && t == ours) {
            gst_webrtc_rtp_sender_set_priority(sender.get(), GST_WEBRTC_PRIORITY_TYPE_HIGH);
            if (session) session->setEncoderBitrate(kMaxAudioBitrate);
        }
    }
}

} // namespace halvix
