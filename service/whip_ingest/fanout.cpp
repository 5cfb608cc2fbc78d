/*
 * Copies the Opus frames of a publishing session to its listeners, each with a pipeline of its
 * own. Frames leave the session's pipeline at an appsink, whose callback goes through
 * Session::fanOut to Listener::push and so into each listener's appsrc. startListener builds the
 * receiving side and answers the offer; until it has set the appsrc, push drops frames. The
 * session's listenersMutex guards the list, while each listener's stateMutex guards the ICE health
 * that GStreamer callbacks write.
 */
#include "service/whip_ingest/fanout.h"

#include "service/whip_ingest/ingest_gst.h"
#include "toolkit/gst/gst_webrtc.h"

#include <gst/app/gstappsrc.h>

namespace halvix::ingest {

namespace {

// Runs on the appsink's streaming thread. The pulled sample is owned here and only lent to fanOut,
// so it is released afterwards; no sample means the stream has ended or the sink has stopped.
GstFlowReturn onOpusFrame(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    static_cast<Session*>(data)->fanOut(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Keeps the time since which an established connection has been down. Connected sets 0, a drop at
// time T sets T, a further change to failed keeps T, and a reconnect sets 0 again. Before the
// first connection it stays 0, so a listener still connecting is not counted as lost.
void onListenerIce(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* l = static_cast<Listener*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    std::lock_guard<std::mutex> lock(l->stateMutex);
    l->iceState = gst::iceStateText(state);
    const bool up =
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
    if (up) {
        l->everConnected = true;
        l->badSinceUs = 0;
    } else if (l->everConnected && !l->badSinceUs) {
        l->badSinceUs = g_get_monotonic_time();
    }
}

// Handles messages directly on the thread that posts them, so no loop has to read the bus.
// Dropping a message leaves its reference with this handler, hence the unref.
GstBusSyncReply onListenerBus(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        auto* l = static_cast<Listener*>(data);
        std::lock_guard<std::mutex> lock(l->stateMutex);
        l->iceState = "failed"; // the reaper closes it
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

OfferResult failure(int status, const std::string& error) {
    OfferResult out;
    out.status = status;
    out.error = error;
    return out;
}

} // namespace

// Can be called repeatedly. The pipeline goes to NULL first, which stops its threads before the
// elements are freed; the two borrowed pointers are cleared with it, so push finds no source.
void Listener::release() {
    if (!pipeline) return;
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    pipeline.reset();
    webrtc = src = nullptr;
}

void Listener::push(GstBuffer* frame) {
    if (!open || !src) return;
    const GstClockTime pts = GST_BUFFER_PTS(frame);
    // The offset is fixed once, at the first frame with a timestamp, so the spacing of later
    // frames is kept. A frame stamped 60 s arriving at running time 0.5 s gives -59.5 s, and the
    // next at 60.02 s plays at 0.52 s. Without a clock yet, the next frame tries again.
    if (!haveOffset && GST_CLOCK_TIME_IS_VALID(pts)) {
        if (gst::ObjectPtr<GstClock> clock{gst_element_get_clock(pipeline.get())}) {
            const GstClockTime running = gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline.get());
            ptsOffset = GST_CLOCK_DIFF(pts, running);
            haveOffset = true;
        }
    }
    // The same frame goes to every listener and each has its own timeline, so the timestamps are
    // changed on a copy.
    GstBuffer* out = gst_buffer_copy(frame); // shares the memory
    GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
    if (haveOffset && GST_CLOCK_TIME_IS_VALID(pts)) {
        const GstClockTimeDiff t = static_cast<GstClockTimeDiff>(pts) + ptsOffset;
        // A frame older than the first one could land before zero, which the unsigned timestamp
        // can't hold.
        GST_BUFFER_PTS(out) = t > 0 ? static_cast<GstClockTime>(t) : 0;
    } else {
        GST_BUFFER_PTS(out) = GST_CLOCK_TIME_NONE; // appsrc stamps it
    }
    gst_app_src_push_buffer(GST_APP_SRC(src), out); // takes `out`
}

// Holds the lock for the whole round, so the list must change only under listenersMutex. The caps
// are taken from the first sample that has them and then kept.
void Session::fanOut(GstSample* sample) {
    GstBuffer* buf = gst_sample_get_buffer(sample);
    std::lock_guard<std::mutex> lock(listenersMutex);
    if (opusCaps.empty())
        if (GstCaps* caps = gst_sample_get_caps(sample)) opusCaps = gst::CharPtr(gst_caps_to_string(caps)).get();
    if (buf)
        for (auto& l : listeners) l->push(buf);
}

// Returns null, with nothing added to the bin, if an element can't be made. The session is handed
// to the callback as a bare pointer and must outlive the sink.
GstElement* addFanOutBranch(Session& s, GstBin* bin) {
    auto queue = gst::adoptFloating(makeElement("queue"));
    auto sink = gst::adoptFloating(makeElement("appsink"));
    if (!queue || !sink) return nullptr;
    // Listeners get what arrives now; a stalled fan-out drops, never blocks the recording.
    g_object_set(queue.get(), "leaky", 2, "max-size-buffers", 50u, "max-size-time", static_cast<guint64>(0),
                 "max-size-bytes", 0u, nullptr);
    // Frames pass on at once instead of waiting for the clock, and the sink doesn't hold up the
    // pipeline's state change until data arrives.
    g_object_set(sink.get(), "sync", FALSE, "async", FALSE, "max-buffers", 50u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onOpusFrame;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, &s, nullptr);
    gst_bin_add_many(bin, queue.get(), sink.get(), nullptr);
    const bool ok = gst_element_link(queue.get(), sink.get());
    // Elements added to a bin that is already running don't take on its state by themselves.
    gst_element_sync_state_with_parent(queue.get());
    gst_element_sync_state_with_parent(sink.get());
    if (!ok) g_printerr("whip ingest %s: could not link the fan-out\n", s.id.c_str());
    return queue.get();
}

// The callbacks keep the address of `l`, so it must not move or go away while its pipeline lives.
// On failure the pipeline stays in `l` for release to stop.
OfferResult startListener(Listener& l, const std::string& opusCaps, gst::SdpMessagePtr offer, int pt,
                          int gatherTimeoutMs, const std::atomic<bool>& cancelled) {
    l.pipeline = gst::adoptFloating(gst_pipeline_new(("whep-" + l.id).c_str()));
    auto src = gst::adoptFloating(makeElement("appsrc"));
    auto pay = gst::adoptFloating(makeElement("rtpopuspay"));
    auto webrtc = gst::adoptFloating(makeElement("webrtcbin"));
    if (!l.pipeline || !src || !pay || !webrtc) return failure(500, "webrtcbin is not available");
    // Stereo at 48 kHz stands in until a frame has shown the real format.
    const std::string caps =
        opusCaps.empty() ? "audio/x-opus,channel-mapping-family=(int)0,channels=(int)2,rate=(int)48000" : opusCaps;
    gst::CapsPtr srcCaps(gst_caps_from_string(caps.c_str()));
    // When frames pile up beyond 64 KiB, the oldest are dropped, so a slow listener skips ahead
    // and push doesn't wait.
    g_object_set(src.get(), "caps", srcCaps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "max-bytes", static_cast<guint64>(64 * 1024), "leaky-type", 2 /* downstream */, nullptr);
    g_object_set(pay.get(), "pt", static_cast<guint>(pt), nullptr);
    g_object_set(webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add_many(GST_BIN(l.pipeline.get()), src.get(), pay.get(), webrtc.get(), nullptr);
    l.src = src.get();
    l.webrtc = webrtc.get();
    gst::tuneIceAgent(l.webrtc);
    bool ok = gst_element_link(src.get(), pay.get());
    // Requesting the pad creates the transceiver, which is set up below before the offer is
    // applied.
    gst::ObjectPtr<GstPad> sinkPad(gst_element_request_pad_simple(l.webrtc, "sink_%u"));
    gst::ObjectPtr<GstPad> payPad(gst_element_get_static_pad(pay.get(), "src"));
    ok = ok && sinkPad && gst_pad_link(payPad.get(), sinkPad.get()) == GST_PAD_LINK_OK;
    if (sinkPad) {
        GstWebRTCRTPTransceiver* rawTrans = nullptr;
        g_object_get(sinkPad.get(), "transceiver", &rawTrans, nullptr);
        gst::ObjectPtr<GstWebRTCRTPTransceiver> trans(rawTrans);
        if (trans) {
            // The payload type must be the one the offer gave Opus: with 111 there, both the
            // payloader and these caps say 111.
            gst::CapsPtr pref(gst_caps_from_string(
                ("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" + std::to_string(pt))
                    .c_str()));
            g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         pref.get(), nullptr);
        }
    }
    // Connected before the pipeline starts, so no ICE change or error is missed.
    g_signal_connect(l.webrtc, "notify::ice-connection-state", G_CALLBACK(onListenerIce), &l);
    gst::ObjectPtr<GstBus> bus(gst_element_get_bus(l.pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), onListenerBus, &l, nullptr);
    if (!ok || gst_element_set_state(l.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return failure(500, "could not start the listener pipeline");

    OfferResult out;
    const auto answer = answerOffer(l.webrtc, std::move(offer), gatherTimeoutMs, cancelled, out);
    // On failure answerOffer has been given `out` to fill, so it is returned as it stands.
    if (!answer) return out;
    out.answerSdp = withStereoOpus(*answer, pt);
    out.status = 201;
    out.sessionId = l.id;
    return out;
}

} // namespace halvix::ingest
