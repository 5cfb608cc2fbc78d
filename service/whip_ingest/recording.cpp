#include "service/whip_ingest/recording.h"

#include "service/whip_ingest/ingest_gst.h"

namespace halvix::ingest {

namespace {

// splitmuxsink stops the whole pipeline on a timestamp that goes back;
// received audio can do that after a jitter-buffer reset, so the file
// branch gets monotonic times (DTS = PTS, never earlier than the last).
GstPadProbeReturn monotonicTimes(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* last = static_cast<GstClockTime*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buf) return GST_PAD_PROBE_OK;
    buf = gst_buffer_make_writable(buf);
    GstClockTime pts = GST_BUFFER_PTS(buf);
    if (!GST_CLOCK_TIME_IS_VALID(pts) || (GST_CLOCK_TIME_IS_VALID(*last) && pts < *last)) pts = *last;
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    if (GST_CLOCK_TIME_IS_VALID(pts)) *last = pts;
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    return GST_PAD_PROBE_OK;
}

// The first piece keeps the session's file name; later ones get -1, -2, …
gchar* onFormatLocation(GstElement*, guint fragment, gpointer data) {
    auto* s = static_cast<Session*>(data);
    std::string path = s->recordingPath;
    if (fragment > 0) {
        const auto dot = path.rfind(".opus");
        path = path.substr(0, dot) + "-" + std::to_string(fragment) + ".opus";
    }
    std::lock_guard<std::mutex> lock(s->statsMutex);
    s->recordingPaths.push_back(path);
    return g_strdup(path.c_str());
}

} // namespace

GstElement* addRecordingBranch(Session& s, GstBin* bin) {
    const bool rotate = s.rotateSeconds > 0 || s.rotateBytes > 0;
    auto queue = gst::adoptFloating(makeElement("queue"));
    auto parse = gst::adoptFloating(makeElement("opusparse"));
    auto mux = gst::adoptFloating(makeElement("oggmux"));
    auto file = gst::adoptFloating(makeElement(rotate ? "splitmuxsink" : "filesink"));
    if (!queue || !parse || !mux || !file) return nullptr;
    if (rotate) {
        g_object_set(file.get(), "muxer", mux.get(), "max-size-time",
                     static_cast<guint64>(s.rotateSeconds) * GST_SECOND, "max-size-bytes",
                     static_cast<guint64>(s.rotateBytes), nullptr);
        g_signal_connect(file.get(), "format-location", G_CALLBACK(onFormatLocation), &s);
    } else {
        g_object_set(file.get(), "location", s.recordingPath.c_str(), "async", FALSE, "sync", FALSE, nullptr);
        std::lock_guard<std::mutex> lock(s.statsMutex);
        s.recordingPaths = {s.recordingPath};
    }
    // The bin takes references of its own; ours go at the end of this scope.
    gst_bin_add_many(bin, queue.get(), parse.get(), file.get(), nullptr);
    bool ok = gst_element_link(queue.get(), parse.get());
    if (rotate) {
        ok = ok && gst_element_link_pads(parse.get(), "src", file.get(), "audio_%u");
        gst::ObjectPtr<GstPad> parseSrc(gst_element_get_static_pad(parse.get(), "src"));
        gst_pad_add_probe(parseSrc.get(), GST_PAD_PROBE_TYPE_BUFFER, monotonicTimes,
                          new GstClockTime(GST_CLOCK_TIME_NONE),
                          [](gpointer p) { delete static_cast<GstClockTime*>(p); });
    } else {
        gst_bin_add(bin, mux.get());
        ok = ok && gst_element_link_many(parse.get(), mux.get(), file.get(), nullptr);
        gst_element_sync_state_with_parent(mux.get());
    }
    for (GstElement* e : {queue.get(), parse.get(), file.get()}) gst_element_sync_state_with_parent(e);
    if (!ok) g_printerr("whip ingest %s: could not link the recording\n", s.id.c_str());
    return queue.get(); // the bin holds it
}

} // namespace halvix::ingest
