/*
 * Builds the GStreamer pipeline that receives one session's audio and keeps the figures reported
 * about it. When webrtcbin exposes the sender's pad, the RTP is depayloaded and a tee feeds
 * recording, statistics and listeners. Pad probes pass packet sizes and decoded samples to the
 * Session, while signal and bus handlers note connection state and errors for the reaper to act
 * on. The handlers hold a bare Session pointer, so the Session must outlive its pipeline.
 * Streaming threads write the counters under statsMutex, and snapshot reads them under the same
 * lock.
 */
#include "service/whip_ingest/session.h"

#include "service/whip_ingest/fanout.h"
#include "service/whip_ingest/ingest_gst.h"
#include "service/whip_ingest/recording.h"
#include "service/whip_ingest/spectrum.h"
#include "toolkit/gst/gst_webrtc.h"

#include <chrono>
#include <cmath>

namespace halvix::ingest {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::size_t kRecentFrames = kRate / 2; // level window: 0.5 s
constexpr std::size_t kSpectrumFrames = 16384;   // ~0.34 s at 48 kHz

// Sits behind the depayloader, so the bytes counted are Opus payload without RTP headers.
GstPadProbeReturn countPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info))
        s->notePacket(gst_buffer_get_size(buf), GST_BUFFER_PTS(buf), GST_BUFFER_DURATION(buf));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn decodedBlock(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* s = static_cast<Session*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buf) return GST_PAD_PROBE_OK;
    int channels = kChannels;
    if (gst::CapsPtr caps{gst_pad_get_current_caps(pad)})
        gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "channels", &channels);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        // A frame is one float per channel: 7680 bytes of stereo are 7680 / (4 * 2) = 960 frames,
        // or 20 ms at 48 kHz.
        const std::size_t frames = map.size / (sizeof(float) * static_cast<std::size_t>(channels));
        s->noteDecoded(reinterpret_cast<const float*>(map.data), frames, channels);
        gst_buffer_unmap(buf, &map);
    }
    return GST_PAD_PROBE_OK;
}

// Called synchronously in whichever thread posts the message, so it just records what happened and
// wakes waiters.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* raw, gpointer data) {
    // With GST_BUS_DROP the handler keeps the message and has to release it, which this handle
    // does; nothing is queued on the bus.
    gst::MessagePtr msg(raw);
    auto* s = static_cast<Session*>(data);
    if (GST_MESSAGE_TYPE(raw) == GST_MESSAGE_EOS) {
        std::lock_guard<std::mutex> lock(s->eosMutex);
        s->sawEos = true;
        s->eosCv.notify_all();
    } else if (GST_MESSAGE_TYPE(raw) == GST_MESSAGE_ERROR) {
        GError* rawErr = nullptr;
        gst_message_parse_error(raw, &rawErr, nullptr);
        gst::ErrorPtr err(rawErr);
        g_printerr("whip ingest %s: %s\n", s->id.c_str(), err ? err->message : "error");
        // Ended by the reaper: the session cannot be stopped from a streaming thread.
        std::lock_guard<std::mutex> lock(s->errorMutex);
        // The first error stays as the reason for the end; later ones are just printed.
        if (s->busError.empty()) s->busError = err ? err->message : "pipeline error";
    }
    return GST_BUS_DROP;
}

// Turns ICE state changes into the marks that sessionOverBecause reads. New and checking neither
// start nor clear the bad period, and connected or completed ends it.
void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Session*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    const bool up =
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
    if (up) {
        s->everConnected = true;
        s->iceBadSinceUs = 0;
    } else if (s->iceBadSinceUs == 0 && state != GST_WEBRTC_ICE_CONNECTION_STATE_NEW &&
               state != GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING) {
        // Set just on entering the bad period: a disconnect at 10 s followed by another bad state
        // at 14 s still counts from 10 s.
        s->iceBadSinceUs = g_get_monotonic_time();
    }
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) s->transportFailed = true;
    std::lock_guard<std::mutex> lock(s->statsMutex);
    s->iceState = gst::iceStateText(state);
}

// DTLS failures show in the peer connection state, not in ICE's.
void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Session*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // Nothing here clears the flag again, so a failed transport ends the session even if ICE looks
    // well.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) s->transportFailed = true;
}

// Receiver reports once a second rather than every five: a sender that
// watches them for liveness then notices a vanished receiver quickly.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
    // webrtcbin creates its RTP sessions internally, so they can be reached just as they are
    // added. An element made without a factory gives null here.
    GstElementFactory* f = gst_element_get_factory(element);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "rtpsession") == 0)
        g_object_set(element, "rtcp-min-interval", static_cast<guint64>(GST_SECOND), nullptr);
}

// The branch that decodes for the statistics: queue ! opusdec ! … ! F32 48 kHz stereo ! fakesink.
GstElement* addStatisticsBranch(Session& s, GstBin* bin) {
    gst::ObjectPtr<GstElement> e[] = {
        gst::adoptFloating(makeElement("queue")),        gst::adoptFloating(makeElement("opusdec")),
        gst::adoptFloating(makeElement("audioconvert")), gst::adoptFloating(makeElement("audioresample")),
        gst::adoptFloating(makeElement("capsfilter")),   gst::adoptFloating(makeElement("fakesink"))};
    // Checked before anything joins the bin, so on a missing element the handles release the rest
    // and the pipeline is untouched.
    for (auto& x : e)
        if (!x) return nullptr;
    auto& [queue, dec, conv, res, filter, sink] = e;
    // The pipeline is already running when this sink joins: without async off it would wait for
    // preroll, and without sync off it would hold samples back to the clock.
    g_object_set(sink.get(), "async", FALSE, "sync", FALSE, nullptr);
    // Plain concealment keeps the decoded timeline continuous over losses.
    g_object_set(dec.get(), "plc", TRUE, nullptr);
    gst::CapsPtr raw(gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved"));
    g_object_set(filter.get(), "caps", raw.get(), nullptr);
    for (auto& x : e) gst_bin_add(bin, x.get());
    const bool ok =
        gst_element_link_many(queue.get(), dec.get(), conv.get(), res.get(), filter.get(), sink.get(), nullptr);
    gst::ObjectPtr<GstPad> sinkPad(gst_element_get_static_pad(sink.get(), "sink"));
    // Placed after the caps filter, so the probe can read the buffer as interleaved 32-bit floats.
    gst_pad_add_probe(sinkPad.get(), GST_PAD_PROBE_TYPE_BUFFER, decodedBlock, &s, nullptr);
    // Elements added to a running bin do not follow its state by themselves.
    for (auto& x : e) gst_element_sync_state_with_parent(x.get());
    if (!ok) g_printerr("whip ingest %s: could not link the decoder\n", s.id.c_str());
    // A borrowed pointer: the bin's own reference keeps the queue alive once e is gone.
    return queue.get();
}

// The sender's audio arrived: depayload → tee → recording, statistics, listeners.
void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    // Runs on a webrtcbin thread, so a failure can just be printed; the session itself goes on
    // until the reaper ends it.
    auto* s = static_cast<Session*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstBin* bin = GST_BIN(s->pipeline.get());
    auto depay = gst::adoptFloating(makeElement("rtpopusdepay"));
    auto tee = gst::adoptFloating(makeElement("tee"));
    if (!depay || !tee) return;
    gst_bin_add_many(bin, depay.get(), tee.get(), nullptr);
    bool ok = gst_element_link(depay.get(), tee.get());
    // All three branches are built before the first is linked. Once one is missing or fails to
    // link, ok stays false and the links after it are skipped, the incoming pad's included, so no
    // media flows at all.
    for (GstElement* branch : {addRecordingBranch(*s, bin), addStatisticsBranch(*s, bin), addFanOutBranch(*s, bin)}) {
        if (!branch) {
            ok = false;
            continue;
        }
        gst::ObjectPtr<GstPad> t(gst_element_request_pad_simple(tee.get(), "src_%u"));
        gst::ObjectPtr<GstPad> q(gst_element_get_static_pad(branch, "sink"));
        ok = ok && gst_pad_link(t.get(), q.get()) == GST_PAD_LINK_OK;
    }
    // The probe is in place before media can flow, so the first packet is counted too.
    gst::ObjectPtr<GstPad> depaySrc(gst_element_get_static_pad(depay.get(), "src"));
    gst_pad_add_probe(depaySrc.get(), GST_PAD_PROBE_TYPE_BUFFER, countPacket, s, nullptr);
    gst_element_sync_state_with_parent(depay.get());
    gst_element_sync_state_with_parent(tee.get());
    // The sender's pad is linked last, when everything downstream has been started; buffers pushed
    // into elements not yet active would be refused and stop the flow.
    gst::ObjectPtr<GstPad> depaySink(gst_element_get_static_pad(depay.get(), "sink"));
    ok = ok && gst_pad_link(pad, depaySink.get()) == GST_PAD_LINK_OK;
    if (!ok) g_printerr("whip ingest %s: could not link the receive branch\n", s->id.c_str());
}

} // namespace

bool buildReceivePipeline(Session& s, std::string& error) {
    s.pipeline = gst::adoptFloating(gst_pipeline_new(("whip-ingest-" + s.id).c_str()));
    auto webrtc = gst::adoptFloating(gst_element_factory_make("webrtcbin", "recv"));
    if (!s.pipeline || !webrtc) {
        error = "webrtcbin is not available";
        return false;
    }
    // Borrowed: the pipeline owns the element once it is added below, and releasePipeline clears
    // this pointer along with it.
    s.webrtc = webrtc.get();
    g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Connected before webrtcbin is added, so that no inner element goes unnoticed.
    g_signal_connect(s.pipeline.get(), "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
    gst_bin_add(GST_BIN(s.pipeline.get()), s.webrtc);
    gst::tuneIceAgent(s.webrtc);
    g_signal_connect(s.webrtc, "pad-added", G_CALLBACK(onPadAdded), &s);
    g_signal_connect(s.webrtc, "notify::ice-connection-state", G_CALLBACK(onIceState), &s);
    g_signal_connect(s.webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), &s);
    gst::ObjectPtr<GstBus> bus(gst_element_get_bus(s.pipeline.get()));
    // Like the signals above, this is set before the pipeline starts, so that no early error or
    // state change is lost.
    gst_bus_set_sync_handler(bus.get(), onBusMessage, &s, nullptr);
    if (gst_element_set_state(s.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "could not start the receive pipeline";
        return false;
    }
    return true;
}

// Can be called repeatedly; later calls find no pipeline and return.
void Session::releasePipeline() {
    if (!pipeline) return;
    // Going to NULL stops the streaming threads and their callbacks, and GStreamer requires that
    // state before the last reference goes. From a streaming thread this would wait for itself.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    pipeline.reset();
    webrtc = nullptr;
}

void Session::noteDecoded(const float* s, std::size_t frames, int ch) {
    // Taken before the lock, so waiting for a snapshot does not shift the time the tap receives.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        if (channels != ch) {
            channels = ch;
            totalSumSq.assign(ch, 0.0);
            // A ring of interleaved frames, with recentPos and recentFill counted in frames, not
            // floats: stereo needs 24000 * 2 entries. A new channel count changes the layout, so
            // the old contents are dropped.
            recent.assign(kRecentFrames * ch, 0.0f);
            recentPos = recentFill = 0;
        }
        if (mono.empty()) mono.assign(kSpectrumFrames, 0.0f);
        for (std::size_t j = 0; j < frames; ++j) {
            float m = 0.0f;
            for (int c = 0; c < ch; ++c) {
                const float v = s[j * ch + c];
                totalSumSq[c] += static_cast<double>(v) * v;
                recent[recentPos * ch + c] = v;
                m += v;
            }
            // Wraps from 23999 to 0, overwriting the oldest frame once the ring is full.
            recentPos = (recentPos + 1) % kRecentFrames;
            if (recentFill < kRecentFrames) ++recentFill;
            // The spectrum works on the mean of the channels, so its ring keeps its size whatever
            // the channel count.
            mono[monoPos] = m / static_cast<float>(ch);
            monoPos = (monoPos + 1) % kSpectrumFrames;
            if (monoFill < kSpectrumFrames) ++monoFill;
        }
        decodedFrames += frames;
    }
    // Called with statsMutex released, so a slow tap does not block snapshot. The samples are
    // mapped just for this call, and a tap that keeps them must copy them.
    if (tap) tap(id, s, frames, ch, now);
}

// Packet times are the stream's own (presentation time + duration), so the
// bitrate does not depend on how bursty the arrival was.
void Session::notePacket(gsize size, GstClockTime pts, GstClockTime duration) {
    // Arrival time on the local clock, which the reaper measures silence by; the stream's own
    // times below serve the bitrate.
    lastPacketMonoUs = g_get_monotonic_time();
    everConnected = true; // media arrives only over a working transport
    std::lock_guard<std::mutex> lock(statsMutex);
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
        const gint64 start = static_cast<gint64>(pts / 1000);
        // Nanoseconds become microseconds, and a missing duration counts as 20 ms. A packet at
        // 1,000,000,000 ns without one spans 1,000,000 to 1,020,000 µs.
        const gint64 end = start + (GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<gint64>(duration / 1000) : 20000);
        if (packets == 0 || start < firstPacketUs) firstPacketUs = start;
        // Keeping the latest end means a packet with an older time cannot shrink the span.
        if (end > lastPacketUs) lastPacketUs = end;
    }
    // Packets without a valid time still count here and in the bytes.
    ++packets;
    bytes += size;
}

SessionStats Session::snapshot() const {
    SessionStats st;
    std::vector<float> spectrumInput;
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        st.sessionId = id;
        st.active = active.load();
        st.iceState = iceState;
        st.packets = packets;
        st.bytes = bytes;
        const double span = (lastPacketUs - firstPacketUs) / 1e6;
        // For example, 8000 bytes over a span of 1 s give 64000 bit/s. An empty span gives 0
        // instead of a division by zero.
        st.bitrateBps = span > 0.0 ? static_cast<double>(bytes) * 8.0 / span : 0.0;
        st.durationSec = static_cast<double>(decodedFrames) / kRate;
        st.channels = channels;
        st.recordingPath = recordingPath;
        st.recordingPaths = recordingPaths;
        st.endReason = endReason;
        const gint64 last = lastPacketMonoUs;
        // -1 stands for no packet yet.
        st.secondsSinceLastPacket = last ? (g_get_monotonic_time() - last) / 1e6 : -1.0;
        for (int c = 0; c < channels; ++c) {
            double sum = 0.0;
            // Until the ring is full its first recentFill frames are the valid ones, and a sum of
            // squares does not care where the oldest frame lies.
            for (std::size_t j = 0; j < recentFill; ++j) {
                const double v = recent[j * channels + c];
                sum += v * v;
            }
            st.rmsPerChannel.push_back(recentFill ? std::sqrt(sum / recentFill) : 0.0);
            st.totalRmsPerChannel.push_back(
                decodedFrames ? std::sqrt(totalSumSq[c] / static_cast<double>(decodedFrames)) : 0.0);
        }
        // A partly filled ring would mix in its initial zeros, so the frequency is worked out just
        // from a full window.
        if (monoFill == kSpectrumFrames) {
            spectrumInput.resize(kSpectrumFrames);
            // In a full ring monoPos points at the oldest sample, so starting there puts the copy
            // in time order.
            for (std::size_t j = 0; j < kSpectrumFrames; ++j) spectrumInput[j] = mono[(monoPos + j) % kSpectrumFrames];
        }
    }
    // The analysis runs on the copy after the lock is released, so noteDecoded is not held up in
    // the streaming thread.
    if (!spectrumInput.empty()) st.dominantFrequencyHz = dominantFrequency(spectrumInput, kRate);
    {
        // Taken after statsMutex is released, so the two locks are not nested here and impose no
        // order on other code.
        std::lock_guard<std::mutex> lock(listenersMutex);
        st.listeners = static_cast<int>(listeners.size());
    }
    return st;
}

} // namespace halvix::ingest
