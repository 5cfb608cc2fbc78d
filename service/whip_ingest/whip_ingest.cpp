#include "service/whip_ingest/whip_ingest.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "service/whip_ingest/gst_util.h"
#include "service/whip_ingest/spectrum.h"

namespace halvix::ingest {
namespace fs = std::filesystem;
using namespace gstutil;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::size_t kRecentFrames = kRate / 2;   // level window: 0.5 s
constexpr std::size_t kSpectrumFrames = 16384;     // ~0.34 s at 48 kHz

std::string randomId() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

const char* iceText(GstWebRTCICEConnectionState s) {
    switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
    }
    return "unknown";
}

// An answer that parses as SDP but carries no media: what a broken server
// might send back.
constexpr const char* kGarbageAnswer = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

} // namespace

// ---------------------------------------------------------------------------
// One WHEP listener: appsrc (the session's Opus frames) -> rtpopuspay ->
// webrtcbin, in a pipeline of its own so a listener's trouble never reaches
// the broadcast.
struct Listener {
    std::string id, sessionId;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* src = nullptr;
    std::atomic<bool> open{true};
    gint64 createdUs = g_get_monotonic_time();
    std::mutex stateMutex;
    std::string iceState = "new";
    gint64 badSinceUs = 0; // since when ICE is not connected (0 = connected)
    bool everConnected = false;
    // Touched only by the session's fan-out thread.
    bool haveOffset = false;
    GstClockTimeDiff ptsOffset = 0;

    ~Listener() { release(); }
    void release() {
        if (!pipeline) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        pipeline = webrtc = src = nullptr;
    }

    // Hands on one Opus frame (not owned), moved onto this pipeline's timeline.
    void push(GstBuffer* frame) {
        if (!open || !src) return;
        const GstClockTime pts = GST_BUFFER_PTS(frame);
        if (!haveOffset && GST_CLOCK_TIME_IS_VALID(pts)) {
            if (GstClock* clock = gst_element_get_clock(pipeline)) {
                const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
                ptsOffset = GST_CLOCK_DIFF(pts, running);
                haveOffset = true;
                gst_object_unref(clock);
            }
        }
        GstBuffer* out = gst_buffer_copy(frame); // shares the memory
        GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
        if (haveOffset && GST_CLOCK_TIME_IS_VALID(pts)) {
            const GstClockTimeDiff t = static_cast<GstClockTimeDiff>(pts) + ptsOffset;
            GST_BUFFER_PTS(out) = t > 0 ? static_cast<GstClockTime>(t) : 0;
        } else {
            GST_BUFFER_PTS(out) = GST_CLOCK_TIME_NONE; // appsrc stamps it
        }
        gst_app_src_push_buffer(GST_APP_SRC(src), out);
    }
};

// One received stream.
struct Session {
    std::string id;
    std::string recordingPath;
    std::vector<std::string> recordingPaths;
    std::int64_t rotateSeconds = 0;
    std::uint64_t rotateBytes = 0;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::atomic<bool> active{true};
    gint64 createdUs = g_get_monotonic_time();
    std::atomic<gint64> lastPacketMonoUs{0};
    std::atomic<gint64> iceBadSinceUs{0}; // since when ICE/DTLS is not connected (0 = connected)
    std::atomic<bool> everConnected{false};
    std::atomic<bool> transportFailed{false};
    std::mutex errorMutex;
    std::string busError;     // set on a streaming thread, acted on by the reaper
    std::string requestedEnd; // endSessionSoon(): ended by the reaper
    std::string endReason;

    // WHEP fan-out, guarded by listenersMutex.
    mutable std::mutex listenersMutex;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::string opusCaps;
    std::atomic<bool> sawEos{false};
    std::mutex eosMutex;
    std::condition_variable eosCv;

    // Statistics, guarded by statsMutex (written on streaming threads).
    mutable std::mutex statsMutex;
    std::string iceState = "new";
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    gint64 firstPacketUs = 0;
    gint64 lastPacketUs = 0;
    std::uint64_t decodedFrames = 0;
    int channels = 0;
    std::vector<double> totalSumSq;
    std::vector<float> recent;        // interleaved ring, kRecentFrames frames
    std::size_t recentPos = 0;
    std::size_t recentFill = 0;
    std::vector<float> mono;          // ring of the channel mix, kSpectrumFrames
    std::size_t monoPos = 0;
    std::size_t monoFill = 0;

    WhipIngest::DecodedTap tap;

    ~Session() { releasePipeline(); }

    void fanOut(GstSample* sample) {
        GstBuffer* buf = gst_sample_get_buffer(sample);
        std::lock_guard<std::mutex> lock(listenersMutex);
        if (opusCaps.empty())
            if (GstCaps* caps = gst_sample_get_caps(sample)) {
                gchar* text = gst_caps_to_string(caps);
                opusCaps = text;
                g_free(text);
            }
        if (buf)
            for (auto& l : listeners) l->push(buf);
    }

    // Stops the pipeline; after this no streaming thread touches the session.
    void releasePipeline() {
        if (!pipeline) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        pipeline = nullptr;
        webrtc = nullptr;
    }

    void noteDecoded(const float* s, std::size_t frames, int ch) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(statsMutex);
            if (channels != ch) {
                channels = ch;
                totalSumSq.assign(ch, 0.0);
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
                recentPos = (recentPos + 1) % kRecentFrames;
                if (recentFill < kRecentFrames) ++recentFill;
                mono[monoPos] = m / static_cast<float>(ch);
                monoPos = (monoPos + 1) % kSpectrumFrames;
                if (monoFill < kSpectrumFrames) ++monoFill;
            }
            decodedFrames += frames;
        }
        if (tap) tap(id, s, frames, ch, now);
    }

    // Packet times are the stream's own (presentation time + duration), so
    // the bitrate does not depend on how bursty the arrival was.
    void notePacket(gsize size, GstClockTime pts, GstClockTime duration) {
        lastPacketMonoUs = g_get_monotonic_time();
        everConnected = true; // media arrives only over a working transport
        std::lock_guard<std::mutex> lock(statsMutex);
        if (GST_CLOCK_TIME_IS_VALID(pts)) {
            const gint64 start = static_cast<gint64>(pts / 1000);
            const gint64 end = start + (GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<gint64>(duration / 1000) : 20000);
            if (packets == 0 || start < firstPacketUs) firstPacketUs = start;
            if (end > lastPacketUs) lastPacketUs = end;
        }
        ++packets;
        bytes += size;
    }

    SessionStats snapshot() const {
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
            st.bitrateBps = span > 0.0 ? static_cast<double>(bytes) * 8.0 / span : 0.0;
            st.durationSec = static_cast<double>(decodedFrames) / kRate;
            st.channels = channels;
            st.recordingPath = recordingPath;
            st.recordingPaths = recordingPaths;
            st.endReason = endReason;
            const gint64 last = lastPacketMonoUs;
            st.secondsSinceLastPacket = last ? (g_get_monotonic_time() - last) / 1e6 : -1.0;
            for (int c = 0; c < channels; ++c) {
                double sum = 0.0;
                for (std::size_t j = 0; j < recentFill; ++j) {
                    const double v = recent[j * channels + c];
                    sum += v * v;
                }
                st.rmsPerChannel.push_back(recentFill ? std::sqrt(sum / recentFill) : 0.0);
                st.totalRmsPerChannel.push_back(
                    decodedFrames ? std::sqrt(totalSumSq[c] / static_cast<double>(decodedFrames)) : 0.0);
            }
            if (monoFill == kSpectrumFrames) {
                spectrumInput.resize(kSpectrumFrames);
                for (std::size_t j = 0; j < kSpectrumFrames; ++j)
                    spectrumInput[j] = mono[(monoPos + j) % kSpectrumFrames];
            }
        }
        if (!spectrumInput.empty()) st.dominantFrequencyHz = dominantFrequency(spectrumInput, kRate);
        {
            std::lock_guard<std::mutex> lock(listenersMutex);
            st.listeners = static_cast<int>(listeners.size());
        }
        return st;
    }
};

// ---------------------------------------------------------------------------
struct WhipIngest::Impl : std::enable_shared_from_this<WhipIngest::Impl> {
    mutable std::mutex mutex;
    Settings settings;
    IngestFailures failures;
    DecodedTap tap;
    std::vector<std::string> order;                               // active and remembered, oldest first
    std::map<std::string, std::shared_ptr<Session>> sessions;     // active only
    std::map<std::string, SessionStats> ended;                    // final statistics
    std::map<std::string, std::shared_ptr<Listener>> listeners;   // active only

    // The reaper ends sessions and listeners that failed or went quiet.
    std::thread reaper;
    std::mutex reaperMutex;
    std::condition_variable reaperWake;
    bool stopping = false;

    std::string recordingsDir() const {
        std::lock_guard<std::mutex> lock(mutex);
        return settings.recordingsDirectory.empty() ? fs::temp_directory_path().string()
                                                    : settings.recordingsDirectory;
    }

    std::shared_ptr<Session> find(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }

    OfferResult answer(const std::string& offerSdp);
    bool buildPipeline(Session& s, std::string& error);
    void scheduleKill(const std::string& id, int afterMs);
    bool end(const std::string& id, const std::string& reason, bool finishRecording);
    OfferResult answerListener(const std::string& sessionId, const std::string& offerSdp);
    bool closeListener(const std::string& id);
    void reap();
    void startReaper();
    void stopReaper();
};

namespace {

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
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &channels);
        gst_caps_unref(caps);
    }
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        const std::size_t frames = map.size / (sizeof(float) * static_cast<std::size_t>(channels));
        s->noteDecoded(reinterpret_cast<const float*>(map.data), frames, channels);
        gst_buffer_unmap(buf, &map);
    }
    return GST_PAD_PROBE_OK;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
        std::lock_guard<std::mutex> lock(s->eosMutex);
        s->sawEos = true;
        s->eosCv.notify_all();
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        g_printerr("whip ingest %s: %s\n", s->id.c_str(), err ? err->message : "error");
        {
            // Ended by the reaper: the session cannot be stopped from a streaming thread.
            std::lock_guard<std::mutex> lock(s->errorMutex);
            if (s->busError.empty()) s->busError = err ? err->message : "pipeline error";
        }
        if (err) g_error_free(err);
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Session*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    const bool up = state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                    state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
    if (up) {
        s->everConnected = true;
        s->iceBadSinceUs = 0;
    } else if (s->iceBadSinceUs == 0 && state != GST_WEBRTC_ICE_CONNECTION_STATE_NEW &&
               state != GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING) {
        s->iceBadSinceUs = g_get_monotonic_time();
    }
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) s->transportFailed = true;
    std::lock_guard<std::mutex> lock(s->statsMutex);
    s->iceState = iceText(state);
}

// DTLS failures show in the peer connection state, not in ICE's.
void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Session*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) s->transportFailed = true;
}

GstFlowReturn onOpusFrame(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    static_cast<Session*>(data)->fanOut(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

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

// Receiver reports once a second rather than every five: a sender that
// watches them for liveness then notices a vanished receiver quickly.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* f = gst_element_get_factory(element);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "rtpsession") == 0)
        g_object_set(element, "rtcp-min-interval", static_cast<guint64>(GST_SECOND), nullptr);
}

GstElement* make(const char* factory) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e) g_printerr("whip ingest: missing GStreamer element %s\n", factory);
    return e;
}

// Builds depayload → tee → (Ogg/Opus file) + (decoder → statistics) for an
// incoming RTP pad.
void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;

    GstElement* depay = make("rtpopusdepay");
    GstElement* tee = make("tee");
    GstElement* qFile = make("queue");
    GstElement* parse = make("opusparse");
    GstElement* mux = make("oggmux");
    GstElement* file = make("filesink");
    GstElement* qDec = make("queue");
    GstElement* dec = make("opusdec");
    GstElement* conv = make("audioconvert");
    GstElement* res = make("audioresample");
    GstElement* caps = make("capsfilter");
    GstElement* sink = make("fakesink");
    GstElement* qFan = make("queue");
    GstElement* fan = make("appsink");
    const bool rotate = s->rotateSeconds > 0 || s->rotateBytes > 0;
    if (rotate && file) { // one muxer and file per piece, inside splitmuxsink
        gst_object_unref(gst_object_ref_sink(file));
        file = make("splitmuxsink");
    }
    for (GstElement* e : {depay, tee, qFile, parse, mux, file, qDec, dec, conv, res, caps, sink, qFan, fan})
        if (!e) return;
    if (rotate) {
        g_object_set(file, "muxer", mux, "max-size-time", static_cast<guint64>(s->rotateSeconds) * GST_SECOND,
                     "max-size-bytes", static_cast<guint64>(s->rotateBytes), nullptr);
        g_signal_connect(file, "format-location", G_CALLBACK(onFormatLocation), s);
        mux = nullptr; // splitmuxsink owns it
    } else {
        g_object_set(file, "location", s->recordingPath.c_str(), "async", FALSE, "sync", FALSE, nullptr);
        std::lock_guard<std::mutex> lock(s->statsMutex);
        s->recordingPaths = {s->recordingPath};
    }
    GstElement* all[] = {depay, tee, qFile, parse, mux, file, qDec, dec, conv, res, caps, sink, qFan, fan};
    // Listeners get what arrives now; a stalled fan-out drops, never blocks the recording.
    g_object_set(qFan, "leaky", 2, "max-size-buffers", 50u, "max-size-time", static_cast<guint64>(0),
                 "max-size-bytes", 0u, nullptr);
    g_object_set(fan, "sync", FALSE, "async", FALSE, "max-buffers", 50u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onOpusFrame;
    gst_app_sink_set_callbacks(GST_APP_SINK(fan), &callbacks, s, nullptr);
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    // Plain concealment keeps the decoded timeline continuous over losses.
    g_object_set(dec, "plc", TRUE, nullptr);
    GstCaps* raw = gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved");
    g_object_set(caps, "caps", raw, nullptr);
    gst_caps_unref(raw);

    for (GstElement* e : all)
        if (e) gst_bin_add(GST_BIN(s->pipeline), e);
    bool ok = gst_element_link(depay, tee) && gst_element_link_many(qDec, dec, conv, res, caps, sink, nullptr) &&
              gst_element_link(qFan, fan) &&
              (rotate ? gst_element_link_pads(parse, "src", file, "audio_%u") && gst_element_link(qFile, parse)
                      : gst_element_link_many(qFile, parse, mux, file, nullptr));
    for (GstElement* branch : {qFile, qDec, qFan}) {
        GstPad* t = gst_element_request_pad_simple(tee, "src_%u");
        GstPad* q = gst_element_get_static_pad(branch, "sink");
        ok = ok && gst_pad_link(t, q) == GST_PAD_LINK_OK;
        gst_object_unref(q);
        gst_object_unref(t);
    }

    if (rotate) {
        GstPad* parseSrc = gst_element_get_static_pad(parse, "src");
        gst_pad_add_probe(parseSrc, GST_PAD_PROBE_TYPE_BUFFER, monotonicTimes, new GstClockTime(GST_CLOCK_TIME_NONE),
                          [](gpointer p) { delete static_cast<GstClockTime*>(p); });
        gst_object_unref(parseSrc);
    }
    GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
    gst_pad_add_probe(depaySrc, GST_PAD_PROBE_TYPE_BUFFER, countPacket, s, nullptr);
    gst_object_unref(depaySrc);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, decodedBlock, s, nullptr);
    gst_object_unref(sinkPad);

    for (GstElement* e : all)
        if (e) gst_element_sync_state_with_parent(e);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    ok = ok && gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
    gst_object_unref(depaySink);
    if (!ok) g_printerr("whip ingest %s: could not link the receive branch\n", s->id.c_str());
}

// The payload type of the offer's Opus audio, or -1 when it has none.
int opusPayloadType(const GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(m), "audio") != 0) continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
            if (g_strcmp0(attr->key, "rtpmap") != 0 || !attr->value) continue;
            gchar* low = g_ascii_strdown(attr->value, -1);
            int pt = -1;
            if (g_strrstr(low, "opus/48000")) pt = std::atoi(low);
            g_free(low);
            if (pt >= 96 && pt <= 127) return pt;
        }
    }
    return -1;
}

bool offerHasOpusAudio(const GstSDPMessage* sdp) { return opusPayloadType(sdp) >= 0; }

// Applies a remote offer, creates and applies the answer and waits for its
// candidates (no trickle in the basic WHIP/WHEP exchange). Returns the
// answer's text, or nothing with `out` set to a 400 and why.
std::optional<std::string> answerOffer(GstElement* webrtc, GstSDPMessage* sdp, int gatherTimeoutMs, OfferResult& out) {
    auto failed = [&](const std::string& what, GstStructure* r) -> std::optional<std::string> {
        GError* err = nullptr;
        if (r && gst_structure_has_field(r, "error")) gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
        out.status = 400;
        out.error = what + (err ? std::string(": ") + err->message : std::string());
        if (err) g_error_free(err);
        if (r) gst_structure_free(r);
        return std::nullopt;
    };
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstStructure* reply = emitAndWait(
        [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "set-remote-description", offer, p); }, 5000);
    gst_webrtc_session_description_free(offer);
    if (!reply || gst_structure_has_field(reply, "error")) return failed("offer rejected", reply);
    gst_structure_free(reply);

    reply = emitAndWait([&](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-answer", nullptr, p); }, 5000);
    GstWebRTCSessionDescription* answerDesc = nullptr;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answerDesc, nullptr);
    if (!answerDesc) return failed("could not create an answer", reply);
    gst_structure_free(reply);

    reply = emitAndWait(
        [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "set-local-description", answerDesc, p); }, 5000);
    gst_webrtc_session_description_free(answerDesc);
    if (!reply || gst_structure_has_field(reply, "error")) return failed("could not apply the answer", reply);
    gst_structure_free(reply);

    const gint64 deadline = g_get_monotonic_time() + gatherTimeoutMs * 1000LL;
    while (g_get_monotonic_time() < deadline) {
        GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &g, nullptr);
        if (g == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
        g_usleep(20 * 1000);
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    if (!local) return failed("no local description", nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string answer = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return answer;
}

} // namespace

bool WhipIngest::Impl::buildPipeline(Session& s, std::string& error) {
    s.pipeline = gst_pipeline_new(("whip-ingest-" + s.id).c_str());
    s.webrtc = gst_element_factory_make("webrtcbin", "recv");
    if (!s.pipeline || !s.webrtc) {
        error = "webrtcbin is not available";
        return false;
    }
    gst_object_ref_sink(s.pipeline);
    g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_signal_connect(s.pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
    gst_bin_add(GST_BIN(s.pipeline), s.webrtc);
    tuneIce(s.webrtc);
    g_signal_connect(s.webrtc, "pad-added", G_CALLBACK(onPadAdded), &s);
    g_signal_connect(s.webrtc, "notify::ice-connection-state", G_CALLBACK(onIceState), &s);
    g_signal_connect(s.webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), &s);
    GstBus* bus = gst_element_get_bus(s.pipeline);
    gst_bus_set_sync_handler(bus, onBusMessage, &s, nullptr);
    gst_object_unref(bus);
    if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "could not start the receive pipeline";
        return false;
    }
    return true;
}

OfferResult WhipIngest::Impl::answer(const std::string& offerSdp) {
    OfferResult out;
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offerSdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
        out.status = 400;
        out.error = "offer is not SDP";
        return out;
    }
    if (!offerHasOpusAudio(sdp)) {
        gst_sdp_message_free(sdp);
        out.status = 400;
        out.error = "offer has no Opus audio";
        return out;
    }

    auto session = std::make_shared<Session>();
    session->id = randomId();
    std::error_code ec;
    const std::string dir = recordingsDir();
    fs::create_directories(dir, ec);
    session->recordingPath = (fs::path(dir) / ("whip-" + session->id + ".opus")).string();
    {
        std::lock_guard<std::mutex> lock(mutex);
        session->tap = tap;
        session->rotateSeconds = settings.recordingMaxSeconds;
        session->rotateBytes = settings.recordingMaxBytes;
    }
    std::string error;
    if (!buildPipeline(*session, error)) {
        gst_sdp_message_free(sdp);
        out.status = 500;
        out.error = error;
        return out;
    }

    const auto answer = answerOffer(session->webrtc, sdp, settings.iceGatherTimeoutMs, out);
    if (!answer) return out;
    out.answerSdp = *answer;

    out.status = 201;
    out.sessionId = session->id;
    std::lock_guard<std::mutex> lock(mutex);
    sessions[session->id] = session;
    order.push_back(session->id);
    return out;
}

void WhipIngest::Impl::scheduleKill(const std::string& id, int afterMs) {
    std::weak_ptr<Impl> weak = shared_from_this();
    std::thread([weak, id, afterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        if (auto self = weak.lock()) self->end(id, "killed", false);
    }).detach();
}

// Ends a session: its listeners go, the recording is closed (end of stream
// through the pipeline when `finishRecording`), the pipeline is freed and
// only the final statistics stay.
bool WhipIngest::Impl::end(const std::string& id, const std::string& reason, bool finishRecording) {
    auto s = find(id);
    if (!s || !s->active.exchange(false)) return false;
    {
        std::lock_guard<std::mutex> lock(s->statsMutex);
        s->endReason = reason;
    }
    std::vector<std::shared_ptr<Listener>> gone;
    {
        std::lock_guard<std::mutex> lock(s->listenersMutex);
        gone.swap(s->listeners);
    }
    for (auto& l : gone) closeListener(l->id);
    if (finishRecording && s->pipeline) {
        gst_element_send_event(s->pipeline, gst_event_new_eos());
        std::unique_lock<std::mutex> lock(s->eosMutex);
        s->eosCv.wait_for(lock, std::chrono::seconds(2), [&] { return s->sawEos.load(); });
    }
    s->releasePipeline();
    {
        std::lock_guard<std::mutex> lock(s->statsMutex);
        s->iceState = "closed";
    }
    SessionStats final = s->snapshot();
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(id);
    ended[id] = std::move(final);
    // Forget the oldest ended sessions beyond what is kept.
    std::size_t excess = ended.size() > settings.keepEndedSessions ? ended.size() - settings.keepEndedSessions : 0;
    for (auto it = order.begin(); excess > 0 && it != order.end();) {
        if (ended.erase(*it)) {
            it = order.erase(it);
            --excess;
        } else {
            ++it;
        }
    }
    return true;
}

void WhipIngest::Impl::reap() {
    std::vector<std::pair<std::string, std::string>> toEnd; // id, reason
    std::vector<std::string> listenersToClose;
    const gint64 now = g_get_monotonic_time();
    {
        std::lock_guard<std::mutex> lock(mutex);
        const gint64 iceLimit = settings.iceTimeoutMs * 1000LL, mediaLimit = settings.mediaTimeoutMs * 1000LL;
        for (const auto& [id, s] : sessions) {
            std::string reason;
            {
                std::lock_guard<std::mutex> l(s->errorMutex);
                if (!s->busError.empty()) reason = "error: " + s->busError;
                else if (!s->requestedEnd.empty()) reason = s->requestedEnd;
            }
            const gint64 bad = s->iceBadSinceUs, last = s->lastPacketMonoUs;
            if (!reason.empty()) {
            } else if (s->transportFailed) {
                reason = "connection failed";
            } else if (iceLimit > 0 && !s->everConnected && now - s->createdUs > iceLimit) {
                reason = "never connected";
            } else if (iceLimit > 0 && bad && now - bad > iceLimit) {
                reason = "connection lost";
            } else if (mediaLimit > 0 && now - (last ? last : s->createdUs) > mediaLimit) {
                reason = last ? "media stopped" : "no media";
            }
            if (!reason.empty()) toEnd.emplace_back(id, reason);
        }
        for (const auto& [id, l] : listeners) {
            std::lock_guard<std::mutex> l2(l->stateMutex);
            const bool failed = l->iceState == "failed";
            const bool stuck = iceLimit > 0 && ((!l->everConnected && now - l->createdUs > iceLimit) ||
                                                (l->badSinceUs && now - l->badSinceUs > iceLimit));
            if (failed || stuck) listenersToClose.push_back(id);
        }
    }
    for (const auto& id : listenersToClose) closeListener(id);
    for (const auto& [id, reason] : toEnd) {
        const bool broken = reason.rfind("error", 0) == 0;
        end(id, reason, !broken);
    }
}

void WhipIngest::Impl::startReaper() {
    std::weak_ptr<Impl> weak = shared_from_this();
    reaper = std::thread([weak] {
        for (;;) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::unique_lock<std::mutex> lock(self->reaperMutex);
                self->reaperWake.wait_for(lock, std::chrono::milliseconds(250), [&] { return self->stopping; });
                if (self->stopping) return;
            }
            self->reap();
        }
    });
}

void WhipIngest::Impl::stopReaper() {
    {
        std::lock_guard<std::mutex> lock(reaperMutex);
        stopping = true;
    }
    reaperWake.notify_all();
    if (reaper.joinable()) reaper.join();
}

// ---------------------------------------------------------------------------
// WHEP listeners

namespace {


// Browsers decode Opus as mono unless the answer says the sender is stereo.
std::string withStereoOpus(const std::string& sdp, int pt) {
    const std::string key = "a=fmtp:" + std::to_string(pt) + " ";
    std::string out = sdp;
    const auto at = out.find(key);
    if (at != std::string::npos) {
        const auto eol = out.find("\r\n", at);
        // Parameters are "name=value" separated by ';' ("sprop-stereo" is not "stereo").
        std::string params = ";" + out.substr(at + key.size(), eol - at - key.size());
        params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
        std::string extra;
        for (const char* want : {"stereo=1", "sprop-stereo=1"})
            if (params.find(std::string(";") + want) == std::string::npos) extra += std::string(";") + want;
        out.insert(eol, extra);
        return out;
    }
    const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " ";
    const auto map = out.find(rtpmap);
    if (map == std::string::npos) return out;
    const auto eol = out.find("\r\n", map);
    out.insert(eol + 2, "a=fmtp:" + std::to_string(pt) + " minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n");
    return out;
}

void onListenerIce(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* l = static_cast<Listener*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    std::lock_guard<std::mutex> lock(l->stateMutex);
    l->iceState = iceText(state);
    const bool up = state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                    state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
    if (up) {
        l->everConnected = true;
        l->badSinceUs = 0;
    } else if (l->everConnected && !l->badSinceUs) {
        l->badSinceUs = g_get_monotonic_time();
    }
}

GstBusSyncReply onListenerBus(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        auto* l = static_cast<Listener*>(data);
        std::lock_guard<std::mutex> lock(l->stateMutex);
        l->iceState = "failed"; // the reaper closes it
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

} // namespace

OfferResult WhipIngest::Impl::answerListener(const std::string& sessionId, const std::string& offerSdp) {
    OfferResult out;
    auto session = find(sessionId);
    if (!session || !session->active) {
        out.status = 404;
        out.error = "The stream is not on air.";
        return out;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (static_cast<int>(listeners.size()) >= settings.maxListeners) {
            out.status = 503;
            out.error = "Too many listeners; try again later.";
            return out;
        }
    }
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offerSdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
        out.status = 400;
        out.error = "offer is not SDP";
        return out;
    }
    const int pt = opusPayloadType(sdp);
    if (pt < 0) {
        gst_sdp_message_free(sdp);
        out.status = 400;
        out.error = "offer has no Opus audio";
        return out;
    }

    auto l = std::make_shared<Listener>();
    l->id = randomId();
    l->sessionId = sessionId;
    l->pipeline = gst_pipeline_new(("whep-" + l->id).c_str());
    gst_object_ref_sink(l->pipeline);
    l->src = make("appsrc");
    GstElement* pay = make("rtpopuspay");
    l->webrtc = make("webrtcbin");
    if (!l->src || !pay || !l->webrtc) {
        gst_sdp_message_free(sdp);
        out.status = 500;
        out.error = "webrtcbin is not available";
        return out;
    }
    std::string capsText;
    {
        std::lock_guard<std::mutex> lock(session->listenersMutex);
        capsText = session->opusCaps;
    }
    if (capsText.empty()) capsText = "audio/x-opus,channel-mapping-family=(int)0,channels=(int)2,rate=(int)48000";
    GstCaps* srcCaps = gst_caps_from_string(capsText.c_str());
    g_object_set(l->src, "caps", srcCaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "max-bytes", static_cast<guint64>(64 * 1024), "leaky-type", 2 /* downstream */, nullptr);
    gst_caps_unref(srcCaps);
    g_object_set(pay, "pt", static_cast<guint>(pt), nullptr);
    g_object_set(l->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add_many(GST_BIN(l->pipeline), l->src, pay, l->webrtc, nullptr);
    tuneIce(l->webrtc);
    bool ok = gst_element_link(l->src, pay);
    GstPad* sinkPad = gst_element_request_pad_simple(l->webrtc, "sink_%u");
    GstPad* payPad = gst_element_get_static_pad(pay, "src");
    ok = ok && sinkPad && gst_pad_link(payPad, sinkPad) == GST_PAD_LINK_OK;
    if (sinkPad) {
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sinkPad, "transceiver", &trans, nullptr);
        if (trans) {
            GstCaps* pref = gst_caps_from_string(
                ("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" + std::to_string(pt))
                    .c_str());
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", pref,
                         nullptr);
            gst_caps_unref(pref);
            gst_object_unref(trans);
        }
        gst_object_unref(sinkPad);
    }
    gst_object_unref(payPad);
    g_signal_connect(l->webrtc, "notify::ice-connection-state", G_CALLBACK(onListenerIce), l.get());
    GstBus* bus = gst_element_get_bus(l->pipeline);
    gst_bus_set_sync_handler(bus, onListenerBus, l.get(), nullptr);
    gst_object_unref(bus);
    if (!ok || gst_element_set_state(l->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_sdp_message_free(sdp);
        out.status = 500;
        out.error = "could not start the listener pipeline";
        return out;
    }

    const auto answer = answerOffer(l->webrtc, sdp, settings.iceGatherTimeoutMs, out);
    if (!answer) return out;
    out.answerSdp = withStereoOpus(*answer, pt);

    {
        std::lock_guard<std::mutex> lock(session->listenersMutex);
        if (!session->active) {
            out = {};
            out.status = 404;
            out.error = "The stream is not on air.";
            return out;
        }
        session->listeners.push_back(l);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        listeners[l->id] = l;
    }
    out.status = 201;
    out.sessionId = l->id;
    return out;
}

bool WhipIngest::Impl::closeListener(const std::string& id) {
    std::shared_ptr<Listener> l;
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = listeners.find(id);
        if (it == listeners.end()) return false;
        l = it->second;
        listeners.erase(it);
        auto sit = sessions.find(l->sessionId);
        if (sit != sessions.end()) s = sit->second;
    }
    if (!l->open.exchange(false)) return false;
    if (s) {
        std::lock_guard<std::mutex> lock(s->listenersMutex);
        auto& v = s->listeners;
        v.erase(std::remove(v.begin(), v.end(), l), v.end());
    }
    l->release();
    return true;
}

// ---------------------------------------------------------------------------
WhipIngest::WhipIngest(Settings settings) : impl_(std::make_shared<Impl>()) {
    ensureGstInit();
    impl_->settings = std::move(settings);
    impl_->startReaper();
}

WhipIngest::~WhipIngest() {
    impl_->stopReaper();
    for (const auto& id : listSessions()) handleDelete(id);
}

OfferResult WhipIngest::handleOffer(const std::string& offerSdp) {
    const IngestFailures f = failures();
    if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
    if (f.status != 0) {
        OfferResult r;
        r.status = f.status;
        r.error = "refused by configuration";
        return r;
    }
    if (f.emptyBody) {
        OfferResult r;
        r.status = 201;
        r.sessionId = randomId();
        return r;
    }
    if (f.garbageSdp) {
        OfferResult r;
        r.status = 201;
        r.sessionId = randomId();
        r.answerSdp = kGarbageAnswer;
        return r;
    }
    OfferResult r = impl_->answer(offerSdp);
    if (r.status == 201 && f.killAfterMs > 0) impl_->scheduleKill(r.sessionId, f.killAfterMs);
    return r;
}

bool WhipIngest::handleDelete(const std::string& sessionId) { return impl_->end(sessionId, "deleted", true); }

bool WhipIngest::endSession(const std::string& sessionId, const std::string& reason) {
    return impl_->end(sessionId, reason, true);
}

bool WhipIngest::endSessionSoon(const std::string& sessionId, const std::string& reason) {
    auto s = impl_->find(sessionId);
    if (!s || !s->active) return false;
    {
        std::lock_guard<std::mutex> lock(s->errorMutex);
        s->requestedEnd = reason;
    }
    impl_->reaperWake.notify_all();
    return true;
}

bool WhipIngest::killSession(const std::string& sessionId) { return impl_->end(sessionId, "killed", false); }

OfferResult WhipIngest::handleListenerOffer(const std::string& sessionId, const std::string& offerSdp) {
    return impl_->answerListener(sessionId, offerSdp);
}

bool WhipIngest::closeListener(const std::string& listenerId) { return impl_->closeListener(listenerId); }

int WhipIngest::activeSessionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int n = 0;
    for (const auto& [id, s] : impl_->sessions) n += s->active ? 1 : 0;
    return n;
}

int WhipIngest::listenerCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->listeners.size());
}

void WhipIngest::setFailures(const IngestFailures& failures) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failures = failures;
}

IngestFailures WhipIngest::failures() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->failures;
}

std::string WhipIngest::recordingsDirectory() const { return impl_->recordingsDir(); }

void WhipIngest::setRecordingsDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->settings.recordingsDirectory = dir;
}

std::vector<std::string> WhipIngest::listSessions() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->order;
}

std::optional<SessionStats> WhipIngest::stats(const std::string& sessionId) const {
    if (auto s = impl_->find(sessionId)) return s->snapshot();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->ended.find(sessionId);
    if (it == impl_->ended.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> WhipIngest::recordingPath(const std::string& sessionId) const {
    const auto st = stats(sessionId);
    if (!st) return std::nullopt;
    return st->recordingPath;
}

void WhipIngest::setDecodedTap(DecodedTap tap) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tap = std::move(tap);
}

} // namespace halvix::ingest
