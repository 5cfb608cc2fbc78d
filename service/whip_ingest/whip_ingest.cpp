#include "whip_ingest.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "gst_util.h"
#include "spectrum.h"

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
// One received stream.
struct Session {
    std::string id;
    std::string recordingPath;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::atomic<bool> active{true};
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
        return st;
    }
};

// ---------------------------------------------------------------------------
struct WhipIngest::Impl : std::enable_shared_from_this<WhipIngest::Impl> {
    mutable std::mutex mutex;
    Settings settings;
    IngestFailures failures;
    DecodedTap tap;
    std::vector<std::string> order;
    std::map<std::string, std::shared_ptr<Session>> sessions;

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
        if (err) g_error_free(err);
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Session*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    std::lock_guard<std::mutex> lock(s->statsMutex);
    s->iceState = iceText(state);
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
    GstElement* all[] = {depay, tee, qFile, parse, mux, file, qDec, dec, conv, res, caps, sink};
    for (GstElement* e : all)
        if (!e) return;

    g_object_set(file, "location", s->recordingPath.c_str(), "async", FALSE, "sync", FALSE, nullptr);
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    // Plain concealment keeps the decoded timeline continuous over losses.
    g_object_set(dec, "plc", TRUE, nullptr);
    GstCaps* raw = gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved");
    g_object_set(caps, "caps", raw, nullptr);
    gst_caps_unref(raw);

    for (GstElement* e : all) gst_bin_add(GST_BIN(s->pipeline), e);
    bool ok = gst_element_link(depay, tee) && gst_element_link_many(qFile, parse, mux, file, nullptr) &&
              gst_element_link_many(qDec, dec, conv, res, caps, sink, nullptr);
    GstPad* t1 = gst_element_request_pad_simple(tee, "src_%u");
    GstPad* t2 = gst_element_request_pad_simple(tee, "src_%u");
    GstPad* q1 = gst_element_get_static_pad(qFile, "sink");
    GstPad* q2 = gst_element_get_static_pad(qDec, "sink");
    ok = ok && gst_pad_link(t1, q1) == GST_PAD_LINK_OK && gst_pad_link(t2, q2) == GST_PAD_LINK_OK;
    gst_object_unref(q1);
    gst_object_unref(q2);
    gst_object_unref(t1);
    gst_object_unref(t2);

    GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
    gst_pad_add_probe(depaySrc, GST_PAD_PROBE_TYPE_BUFFER, countPacket, s, nullptr);
    gst_object_unref(depaySrc);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, decodedBlock, s, nullptr);
    gst_object_unref(sinkPad);

    for (GstElement* e : all) gst_element_sync_state_with_parent(e);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    ok = ok && gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
    gst_object_unref(depaySink);
    if (!ok) g_printerr("whip ingest %s: could not link the receive branch\n", s->id.c_str());
}

bool offerHasOpusAudio(const GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(m), "audio") != 0) continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
            if (g_strcmp0(attr->key, "rtpmap") != 0 || !attr->value) continue;
            gchar* low = g_ascii_strdown(attr->value, -1);
            const bool opus = g_strrstr(low, "opus/48000") != nullptr;
            g_free(low);
            if (opus) return true;
        }
    }
    return false;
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
    }
    std::string error;
    if (!buildPipeline(*session, error)) {
        gst_sdp_message_free(sdp);
        out.status = 500;
        out.error = error;
        return out;
    }

    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstElement* webrtc = session->webrtc;
    GstStructure* reply = emitAndWait(
        [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "set-remote-description", offer, p); }, 5000);
    gst_webrtc_session_description_free(offer);
    auto failed = [&](const std::string& what, GstStructure* r) {
        GError* err = nullptr;
        if (r && gst_structure_has_field(r, "error")) gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
        out.status = 400;
        out.error = what + (err ? std::string(": ") + err->message : std::string());
        if (err) g_error_free(err);
        if (r) gst_structure_free(r);
        return out;
    };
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

    // Give the answer its candidates (no trickle in WHIP's basic exchange).
    const gint64 deadline = g_get_monotonic_time() + settings.iceGatherTimeoutMs * 1000LL;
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
    out.answerSdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);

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
        if (auto self = weak.lock()) {
            if (auto s = self->find(id)) {
                if (s->active.exchange(false)) {
                    s->releasePipeline();
                    std::lock_guard<std::mutex> lock(s->statsMutex);
                    s->iceState = "closed";
                }
            }
        }
    }).detach();
}

// ---------------------------------------------------------------------------
WhipIngest::WhipIngest(Settings settings) : impl_(std::make_shared<Impl>()) {
    ensureGstInit();
    impl_->settings = std::move(settings);
}

WhipIngest::~WhipIngest() {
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

bool WhipIngest::handleDelete(const std::string& sessionId) {
    auto s = impl_->find(sessionId);
    if (!s || !s->active.exchange(false)) return false;
    // End of stream through both branches closes the Ogg file properly.
    gst_element_send_event(s->pipeline, gst_event_new_eos());
    {
        std::unique_lock<std::mutex> lock(s->eosMutex);
        s->eosCv.wait_for(lock, std::chrono::seconds(2), [&] { return s->sawEos.load(); });
    }
    s->releasePipeline();
    std::lock_guard<std::mutex> lock(s->statsMutex);
    s->iceState = "closed";
    return true;
}

bool WhipIngest::killSession(const std::string& sessionId) {
    auto s = impl_->find(sessionId);
    if (!s || !s->active.exchange(false)) return false;
    s->releasePipeline();
    std::lock_guard<std::mutex> lock(s->statsMutex);
    s->iceState = "closed";
    return true;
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
    auto s = impl_->find(sessionId);
    if (!s) return std::nullopt;
    return s->snapshot();
}

std::optional<std::string> WhipIngest::recordingPath(const std::string& sessionId) const {
    auto s = impl_->find(sessionId);
    if (!s) return std::nullopt;
    return s->recordingPath;
}

void WhipIngest::setDecodedTap(DecodedTap tap) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tap = std::move(tap);
}

} // namespace halvix::ingest
