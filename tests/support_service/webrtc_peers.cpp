/*
 * Provides two WebRTC test peers built on GStreamer: one publishes Opus tones to an HTTP endpoint,
 * the other receives a stream and counts its packets. Both follow the same path: build a pipeline
 * around webrtcbin, set it playing, create an offer with its candidates, post it and apply the
 * answer. The location returned by the server is kept so that stopping can delete the session
 * there. Packet counts are updated by pad probes on GStreamer's threads and read from the test's
 * thread.
 */
#include "tests/support_service/webrtc_peers.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

namespace halvix::test {

namespace {

void initGst() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The test binary may have initialised GStreamer itself already.
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    });
}

struct Url {
    std::string origin; // http://host:port
    std::string path;
};

Url splitUrl(const std::string& url) {
    static const std::regex re(R"(^(https?://[^/]+)(/.*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, re)) return {};
    return {m[1].str(), m[2].matched ? m[2].str() : "/"};
}

// Waits for a webrtcbin promise from a thread that is not webrtcbin's.
GstStructure* await(GstElement* webrtc, const char* signal, gpointer arg) {
    GstPromise* p = gst_promise_new();
    if (arg) g_signal_emit_by_name(webrtc, signal, arg, p);
    else g_signal_emit_by_name(webrtc, signal, nullptr, p);
    GstStructure* out = nullptr;
    // The reply belongs to the promise and goes away with it, so the caller gets a copy to free.
    // Null means there was no reply, which some signals also give on success.
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(p))
        out = gst_structure_copy(gst_promise_get_reply(p));
    gst_promise_unref(p);
    return out;
}

// Creates an offer, applies it, waits for all candidates and returns its text.
std::string offerWithCandidates(GstElement* webrtc) {
    GstStructure* reply = await(webrtc, "create-offer", nullptr);
    GstWebRTCSessionDescription* offer = nullptr;
    // This hands out a copy of the description, which stays valid after the reply is freed and
    // must be freed here.
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (reply) gst_structure_free(reply);
    if (!offer) return {};
    reply = await(webrtc, "set-local-description", offer);
    if (reply) gst_structure_free(reply);
    gst_webrtc_session_description_free(offer);
    // The offer is posted once and no candidates follow it, so they must be in the text. The wait
    // is at most 150 × 20 ms = 3 seconds; after that the offer goes out with those found so far.
    for (int i = 0; i < 150; ++i) {
        GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &g, nullptr);
        if (g == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
        g_usleep(20000);
    }
    // Read back from webrtcbin because the description first created does not hold the candidates
    // gathered since.
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    if (!local) return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
}

bool applyAnswer(GstElement* webrtc, const std::string& sdpText) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK) return false;
    // The description takes over sdp, so freeing the answer frees both.
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstStructure* reply = await(webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
    // An empty reply counts as success; only an "error" field marks a refused answer.
    const bool ok = !reply || !gst_structure_has_field(reply, "error");
    if (reply) gst_structure_free(reply);
    return ok;
}

// Posts an offer; returns the answer and the resource's location (absolute).
bool exchange(const std::string& endpoint, const std::string& offer, std::string& answer, std::string& location,
              int& status, std::string* error, const std::string& token = {}) {
    const Url u = splitUrl(endpoint);
    httplib::Client http(u.origin);
    http.set_read_timeout(15, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto r = http.Post(u.path, headers, offer, "application/sdp");
    // Set before the checks, so the caller sees the code of a refusal too; 0 means no HTTP answer
    // came at all.
    status = r ? r->status : 0;
    if (!r || r->status != 201) {
        if (error) *error = "POST " + endpoint + ": " + (r ? std::to_string(r->status) + " " + r->body : "no answer");
        return false;
    }
    answer = r->body;
    const std::string where = r->get_header_value("Location");
    // The header may be absolute or relative: "/whip/abc" gets the endpoint's origin put in front,
    // while a value starting with "http" is kept.
    location = where.rfind("http", 0) == 0 ? where : u.origin + where;
    return true;
}

// The outcome is ignored, as this is only cleanup. An empty location does nothing, which makes
// repeated stops harmless.
void deleteResource(const std::string& location, const std::string& token = {}) {
    if (location.empty()) return;
    const Url u = splitUrl(location);
    httplib::Client http(u.origin);
    http.set_read_timeout(5, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    http.Delete(u.path, headers);
}

} // namespace

// ---------------------------------------------------------------------------
struct ToneSender::Impl {
    std::string url;
    double frequency, rightFrequency;
    int bitrate;
    std::string token;
    GstElement* pipeline = nullptr;
    // Borrowed from the pipeline, which holds the reference, so release() clears both pointers
    // together.
    GstElement* webrtc = nullptr;
    std::string location;
    std::atomic<std::uint64_t> sent{0};

    void release() {
        if (!pipeline) return;
        // Going to NULL stops the streaming threads, so no probe still uses this object when the
        // pipeline is dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        pipeline = webrtc = nullptr;
    }
};

ToneSender::ToneSender(std::string whipUrl, double frequencyHz, double rightFrequencyHz, int bitrate,
                       std::string bearerToken)
    : impl_(std::make_unique<Impl>()) {
    impl_->token = std::move(bearerToken);
    initGst();
    impl_->url = std::move(whipUrl);
    impl_->frequency = frequencyHz;
    impl_->rightFrequency = rightFrequencyHz;
    impl_->bitrate = bitrate;
}

ToneSender::~ToneSender() { stop(); }

bool ToneSender::start(std::string* error) {
    auto& d = *impl_;
    // Tail shared by both layouts. With 20 ms frames it yields about 50 RTP packets a second, and
    // the closing "w." links it into webrtcbin.
    const std::string encode = "audioconvert ! opusenc bitrate=" + std::to_string(d.bitrate) +
                               " frame-size=20 ! rtpopuspay pt=111 name=pay ! "
                               "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111 ! w. ";
    auto tone = [](double hz, double volume) {
        return "audiotestsrc is-live=true wave=sine volume=" + std::to_string(volume) + " freq=" + std::to_string(hz);
    };
    // With a positive rightFrequency, two mono tones are panned fully left and fully right and
    // then mixed, the right one at half the level. Otherwise one tone fills both channels.
    const std::string desc =
        "webrtcbin name=w bundle-policy=max-bundle " +
        (d.rightFrequency > 0.0
             ? "audiomixer name=m ! audio/x-raw,rate=48000,channels=2 ! " + encode + tone(d.frequency, 0.5) +
                   " ! audio/x-raw,rate=48000,channels=1 ! audiopanorama panorama=-1 ! m. " +
                   tone(d.rightFrequency, 0.25) +
                   " ! audio/x-raw,rate=48000,channels=1 ! audiopanorama panorama=1 ! m."
             : tone(d.frequency, 0.5) + " ! audio/x-raw,rate=48000,channels=2 ! " + encode);
    GError* err = nullptr;
    d.pipeline = gst_parse_launch(desc.c_str(), &err);
    if (!d.pipeline) {
        if (error) *error = err ? err->message : "pipeline";
        if (err) g_error_free(err);
        return false;
    }
    // The parsed pipeline comes with a floating reference; sinking it makes it ours, to be matched
    // by the unref in release().
    gst_object_ref_sink(d.pipeline);
    d.webrtc = gst_bin_get_by_name(GST_BIN(d.pipeline), "w");
    gst_object_unref(d.webrtc); // the pipeline keeps it
    GstElement* pay = gst_bin_get_by_name(GST_BIN(d.pipeline), "pay");
    GstPad* src = gst_element_get_static_pad(pay, "src");
    // Counts buffers as they leave the payloader, before webrtcbin, so the number says what was
    // produced and not what arrived.
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad*, GstPadProbeInfo*, gpointer data) {
                          ++static_cast<Impl*>(data)->sent;
                          return GST_PAD_PROBE_OK;
                      },
                      &d, nullptr);
    gst_object_unref(src);
    gst_object_unref(pay);
    // webrtcbin must have left the NULL state before it can create an offer.
    gst_element_set_state(d.pipeline, GST_STATE_PLAYING);
    const std::string offer = offerWithCandidates(d.webrtc);
    std::string answer;
    int status = 0;
    // The steps stop at the first failure. If only the answer fails to apply, location is already
    // set, so a later stop() still deletes the server's resource.
    if (offer.empty() || !exchange(d.url, offer, answer, d.location, status, error, d.token) ||
        !applyAnswer(d.webrtc, answer)) {
        // Keeps the more exact message from exchange() when there is one.
        if (error && error->empty()) *error = "negotiation failed";
        d.release();
        return false;
    }
    return true;
}

// Clearing the location last means a second call, such as the destructor's, sends no further
// DELETE.
void ToneSender::stop() {
    impl_->release();
    deleteResource(impl_->location, impl_->token);
    impl_->location.clear();
}

// Drops the connection without telling the server. The location is cleared so that the destructor
// does not send the DELETE after all.
void ToneSender::vanish() {
    impl_->release();
    impl_->location.clear();
}

std::string ToneSender::location() const { return impl_->location; }
std::uint64_t ToneSender::packetsSent() const { return impl_->sent; }

// ---------------------------------------------------------------------------
struct WhepListener::Impl {
    std::string url;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::string location;
    int status = 0;
    // Guards packets, lost and lastSeq, which the probe changes on a streaming thread.
    std::mutex mutex;
    std::uint64_t packets = 0, lost = 0;
    int lastSeq = -1;
    std::atomic<bool> connected{false};

    void release() {
        if (!pipeline) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        pipeline = webrtc = nullptr;
    }

    static GstPadProbeReturn onRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!buf || !gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        const int seq = gst_rtp_buffer_get_seq(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        std::lock_guard lock(d->mutex);
        if (d->lastSeq >= 0) {
            // Sequence numbers are 16 bits and wrap: 65534 followed by 1 gives a gap of 2, for
            // 65535 and 0.
            const int gap = (seq - d->lastSeq - 1 + 65536) % 65536;
            // A duplicate gives 65535 and a slightly late packet a value near it, so the limit
            // keeps both from counting as huge losses. Jumps of 1000 or more are not counted
            // either.
            if (gap < 1000) d->lost += static_cast<std::uint64_t>(gap);
        }
        d->lastSeq = seq;
        ++d->packets;
        return GST_PAD_PROBE_OK;
    }

    // Each received stream goes to a fakesink; the probe counts its packets.
    static void onPad(GstElement*, GstPad* pad, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        // The signal fires for sink pads as well; received media comes out of source pads.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Takes packets as they arrive instead of by timestamp, and without a preroll that could
        // hold up the running pipeline.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(d->pipeline), sink);
        // A new element starts in the NULL state and would not accept data until it follows the
        // pipeline.
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onRtp, d, nullptr);
        // Means that a stream's pad has appeared, which can be before its first packet is counted.
        d->connected = true;
    }
};

WhepListener::WhepListener(std::string whepUrl) : impl_(std::make_unique<Impl>()) {
    initGst();
    impl_->url = std::move(whepUrl);
}

WhepListener::~WhepListener() { stop(); }

bool WhepListener::start(std::string* error) {
    auto& d = *impl_;
    d.pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(d.pipeline);
    d.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(d.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(d.pipeline), d.webrtc);
    // Connected before the pipeline plays, so no pad can appear unseen.
    g_signal_connect(d.webrtc, "pad-added", G_CALLBACK(Impl::onPad), &d);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2");
    GstWebRTCRTPTransceiver* trans = nullptr;
    // The listener sends nothing, so without this receive-only transceiver the offer would have no
    // audio section.
    g_signal_emit_by_name(d.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
    gst_caps_unref(caps);
    // Only the returned reference is given up; webrtcbin keeps its own.
    if (trans) gst_object_unref(trans);
    gst_element_set_state(d.pipeline, GST_STATE_PLAYING);
    const std::string offer = offerWithCandidates(d.webrtc);
    std::string answer;
    // The HTTP status goes straight into the object, so httpStatus() can report why a start was
    // refused.
    if (offer.empty() || !exchange(d.url, offer, answer, d.location, d.status, error) || !applyAnswer(d.webrtc, answer)) {
        if (error && error->empty()) *error = "negotiation failed";
        d.release();
        return false;
    }
    return true;
}

void WhepListener::stop() {
    impl_->release();
    deleteResource(impl_->location);
    impl_->location.clear();
}

int WhepListener::httpStatus() const { return impl_->status; }
std::uint64_t WhepListener::packets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->packets;
}
std::uint64_t WhepListener::lost() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lost;
}
bool WhepListener::connected() const { return impl_->connected; }

} // namespace halvix::test
