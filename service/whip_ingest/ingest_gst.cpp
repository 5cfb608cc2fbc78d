/*
 * Carries out the SDP offer/answer exchange on a webrtcbin, blocking the calling thread at each
 * step. An offer is parsed and checked for Opus first; answerOffer then sets it as the remote
 * description, creates an answer, applies that and polls until the candidates are gathered. Each
 * step goes through emitAndWait and must succeed before the next, since webrtcbin builds on the
 * state the last one left. A failure comes back as an empty result, with status and error filled
 * in OfferResult.
 */
#include "service/whip_ingest/ingest_gst.h"

#include "toolkit/gst/gst_webrtc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace halvix::ingest {

GstElement* makeElement(const char* factory) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e) g_printerr("whip ingest: missing GStreamer element %s\n", factory);
    return e;
}

namespace {

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

} // namespace

gst::StructurePtr emitAndWait(const std::function<void(GstPromise*)>& emit, guint64 timeoutMs) {
    auto waiter = std::make_shared<Waiter>();
    // The change callback gets its own shared_ptr to the Waiter, deleted along with the promise,
    // so neither side depends on the other finishing first.
    gst::PromisePtr promise(gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) {
            auto& w = **static_cast<std::shared_ptr<Waiter>*>(d);
            std::lock_guard<std::mutex> lock(w.m);
            w.done = true;
            w.cv.notify_all();
        },
        new std::shared_ptr<Waiter>(waiter), [](gpointer d) { delete static_cast<std::shared_ptr<Waiter>*>(d); }));
    emit(promise.get());
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(waiter->m);
        done = waiter->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiter->done; });
    }
    // The lock above must be gone by now: interrupting a pending promise calls the change callback
    // right here, and that takes the same mutex. The promise is final afterwards, so the wait
    // below returns at once.
    if (!done) gst_promise_interrupt(promise.get());
    if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    // The reply belongs to the promise, which is released on return, so the caller gets a copy.
    return gst::StructurePtr(reply ? gst_structure_copy(reply) : gst_structure_new_empty("empty-reply"));
}

gst::SdpMessagePtr parseOffer(const std::string& text, OfferResult& out) {
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw) {
        if (raw) gst_sdp_message_free(raw);
        out.status = 400;
        out.error = "offer is not SDP";
        return nullptr;
    }
    gst::SdpMessagePtr sdp(raw);
    if (opusPayloadType(sdp.get()) < 0) {
        out.status = 400;
        out.error = "offer has no Opus audio";
        return nullptr;
    }
    return sdp;
}

int opusPayloadType(const GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(m), "audio") != 0) continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
            if (g_strcmp0(attr->key, "rtpmap") != 0 || !attr->value) continue;
            // Encoding names in SDP ignore case, so the value is lowered first. For "111
            // OPUS/48000/2" atoi stops at the space and gives 111.
            gst::CharPtr low(g_ascii_strdown(attr->value, -1));
            const int pt = g_strrstr(low.get(), "opus/48000") ? std::atoi(low.get()) : -1;
            // Just the dynamic payload range counts; a number outside it is passed over and the
            // search goes on.
            if (pt >= 96 && pt <= 127) return pt;
        }
    }
    return -1;
}

std::string withStereoOpus(const std::string& sdp, int pt) {
    // The closing space ends the number, so payload type 11 does not match a line for 111.
    const std::string key = "a=fmtp:" + std::to_string(pt) + " ";
    std::string out = sdp;
    const auto at = out.find(key);
    if (at != std::string::npos) {
        const auto eol = out.find("\r\n", at);
        // Parameters are "name=value" separated by ';' ("sprop-stereo" is not "stereo").
        std::string params = ";" + out.substr(at + key.size(), eol - at - key.size());
        // With spaces gone and a leading ';', each name can be matched from its start. For
        // "minptime=10; stereo=1" the text searched is ";minptime=10;stereo=1", so just
        // ";sprop-stereo=1" is appended.
        params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
        std::string extra;
        for (const char* want : {"stereo=1", "sprop-stereo=1"})
            if (params.find(std::string(";") + want) == std::string::npos) extra += std::string(";") + want;
        out.insert(eol, extra);
        return out;
    }
    // Without an fmtp line for this payload type, a whole one goes in right after its rtpmap line;
    // without an rtpmap either, the text is returned unchanged.
    const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " ";
    const auto map = out.find(rtpmap);
    if (map == std::string::npos) return out;
    const auto eol = out.find("\r\n", map);
    out.insert(eol + 2, "a=fmtp:" + std::to_string(pt) + " minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n");
    return out;
}

std::optional<std::string> answerOffer(GstElement* webrtc, gst::SdpMessagePtr offer, int gatherTimeoutMs,
                                       const std::atomic<bool>& cancelled, OfferResult& out) {
    auto failed = [&](const std::string& what, const GstStructure* r) -> std::optional<std::string> {
        GError* raw = nullptr;
        // Reading the field yields a copy of the error, which err frees.
        if (r && gst_structure_has_field(r, "error")) gst_structure_get(r, "error", G_TYPE_ERROR, &raw, nullptr);
        gst::ErrorPtr err(raw);
        out.status = 400;
        out.error = what + (err ? std::string(": ") + err->message : std::string());
        return std::nullopt;
    };
    // The description takes over the SDP message, so offer is empty from here on.
    gst::DescriptionPtr remote(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer.release()));
    auto reply = emitAndWait(
        [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "set-remote-description", remote.get(), p); }, 5000);
    if (!reply || gst_structure_has_field(reply.get(), "error")) return failed("offer rejected", reply.get());

    reply = emitAndWait([&](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-answer", nullptr, p); }, 5000);
    GstWebRTCSessionDescription* rawAnswer = nullptr;
    if (reply) gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &rawAnswer, nullptr);
    // A time-out, an error reply and a reply without an answer all leave this null, so one test
    // covers them.
    gst::DescriptionPtr answer(rawAnswer);
    if (!answer) return failed("could not create an answer", reply.get());

    reply = emitAndWait([&](GstPromise* p) { g_signal_emit_by_name(webrtc, "set-local-description", answer.get(), p); },
                        5000);
    if (!reply || gst_structure_has_field(reply.get(), "error"))
        return failed("could not apply the answer", reply.get());

    // Milliseconds become microseconds in 64-bit arithmetic: 3000 gives 3,000,000. Running out of
    // time is no failure; the answer goes out with the candidates found so far.
    const gint64 deadline = g_get_monotonic_time() + gatherTimeoutMs * 1000LL;
    while (g_get_monotonic_time() < deadline && !cancelled && !gst::iceGatheringComplete(webrtc)) g_usleep(20 * 1000);
    if (cancelled) {
        out.status = 503;
        out.error = "the ingest is shutting down";
        return std::nullopt;
    }
    // The description is read back from webrtcbin because the gathered candidates are added to its
    // local copy, not to the answer created above.
    GstWebRTCSessionDescription* rawLocal = nullptr;
    g_object_get(webrtc, "local-description", &rawLocal, nullptr);
    gst::DescriptionPtr local(rawLocal);
    if (!local) return failed("no local description", nullptr);
    gst::CharPtr text(gst_sdp_message_as_text(local->sdp));
    return std::string(text.get());
}

} // namespace halvix::ingest
