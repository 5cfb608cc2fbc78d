#include "host/publisher/session_pipeline.h"

#include <gst/app/gstappsrc.h>
#include <gst/pbutils/pbutils.h>
#include <gst/rtp/gstrtphdrext.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>

#include "host/publisher/offer_text.h"
#include "host/publisher/opus_tuning.h"

namespace halvix {
namespace {

// Until the peer connection is up, RTP is dropped here (serialized events
// such as caps still pass).
GstPadProbeReturn gateProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* s = static_cast<SessionPipeline*>(data);
    return s->gateOpen->load(std::memory_order_acquire) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

GstPadProbeReturn countProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<SessionPipeline*>(data)->payloaderBuffers.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstElement* make(const char* factory, const char* name = nullptr) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) g_warning("publisher: GStreamer element %s is missing", factory);
    return e;
}

void dropAll(std::initializer_list<GstElement*> elements) {
    for (GstElement* x : elements) gst::adoptFloating(x); // owned for this statement only
}

// An Ogg Opus comment header naming the encoder and holding no tags. Made
// here because pbutils' default ends in a Vorbis framing bit, which Opus
// does not have and readers report as a stray byte.
gst::BufferPtr opusTags(const std::string& vendor) {
    std::string h = "OpusTags";
    auto le32 = [&h](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += char((v >> (8 * i)) & 0xff);
    };
    le32(std::uint32_t(vendor.size()));
    h += vendor;
    le32(0); // no user comments
    return gst::BufferPtr(gst_buffer_new_memdup(h.data(), h.size()));
}

} // namespace

void OpusEncoderFree::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

SessionPipeline::~SessionPipeline() { close(); }

gst::CapsPtr SessionPipeline::createEncoder() {
    int err = OPUS_OK;
    opus_.reset(opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err));
    if (!opus_ || err != OPUS_OK) {
        g_warning("publisher: no Opus encoder: %s", opus_strerror(err));
        opus_.reset();
        return nullptr;
    }
    OpusEncoder* enc = opus_.get();
    appliedBitrate_ = kMaxAudioBitrate;
    requestedBitrate_.store(kMaxAudioBitrate);
    tuneOpusEncoder(enc);
    // The decoder drops the encoder's look-ahead at the start (pre-skip).
    opus_int32 lookahead = 0;
    if (opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) lookahead = 0;
    gst::BufferPtr head(gst_codec_utils_opus_create_header(kRate, kChannels, 0 /* mono or stereo */, 1, 1, nullptr,
                                                           guint16(lookahead), 0));
    const gst::BufferPtr tags = opusTags(opus_get_version_string());
    return head ? gst::CapsPtr(gst_codec_utils_opus_create_caps_from_header(head.get(), tags.get())) : nullptr;
}

void SessionPipeline::setEncoderBitrate(int bitsPerSecond) {
    requestedBitrate_.store(bitsPerSecond, std::memory_order_relaxed);
}

void SessionPipeline::start() {
    if (!pipeline) return;
    stopping_ = false;
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
}

void SessionPipeline::close() {
    stopping_ = true; // sendBlock returns within one block's wait
    if (!pipeline) return;
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    webrtcSink.reset();
    midExtension.reset();
    pipeline.reset();
    webrtc = source = payloader = sendQueue = nullptr;
}

// Sends the next block of the ring as the engine fills it. Each block's
// timestamp counts the frames sent so far, so the stream's time is the
// engine's render time; the pace is the engine's too, because a block goes
// out as soon as it exists.
void SessionPipeline::sendBlock() {
    using clock = std::chrono::steady_clock;
    constexpr auto kBlockTime = std::chrono::milliseconds(1000 * kBlockFrames / kRate);
    if (!started_) {
        started_ = true;
        nextSilence_ = clock::now() + std::chrono::milliseconds(kStallMs);
    }
    while (!stopping_.load(std::memory_order_acquire)) {
        const auto asked = clock::now();
        const std::int64_t held = injector ? injector->waitForMix(kBlockFrames, int(kBlockTime.count())) : 0;
        const auto now = clock::now();
        bool fromRing = held >= kBlockFrames;
        if (!fromRing && now < nextSilence_) {
            // A mix source that cannot wait answers at once: do not spin on it.
            if (now - asked < std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (injector && held > kMaxBacklogFrames) injector->skip(held - kBlockFrames);

        if (fromRing && injector) {
            injector->fill(pcm_, kBlockFrames);
            nextSilence_ = now + std::chrono::milliseconds(kStallMs);
        } else {
            if (injector) injector->fillSilence(pcm_, kBlockFrames);
            else std::fill(std::begin(pcm_), std::end(pcm_), std::int16_t(0));
            nextSilence_ += kBlockTime;
        }

        const int bitrate = requestedBitrate_.load(std::memory_order_relaxed);
        if (bitrate != appliedBitrate_) {
            opus_encoder_ctl(opus_.get(), OPUS_SET_BITRATE(bitrate));
            appliedBitrate_ = bitrate;
        }
        const opus_int32 bytes = opus_encode(opus_.get(), pcm_, kBlockFrames, packet_, kMaxPacketBytes);
        if (bytes < 0) {
            // Cannot happen with a valid encoder and a full block; if it
            // does, the session fails instead of going quiet.
            const gst::ErrorPtr err(g_error_new(GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_ENCODE, "Opus encoding failed: %s",
                                                opus_strerror(bytes)));
            gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), err.get(), nullptr));
            return;
        }
        // One buffer of exactly the packet's size (a pool's fixed size would
        // not fit a packet that varies).
        gst::BufferPtr buf(gst_buffer_new_memdup(packet_, gsize(bytes)));

        if (!GST_CLOCK_TIME_IS_VALID(base_)) {
            base_ = gst_element_get_current_running_time(pipeline.get());
            if (!GST_CLOCK_TIME_IS_VALID(base_)) base_ = 0;
        }
        GST_BUFFER_PTS(buf.get()) = base_ + gst_util_uint64_scale_int(GstClockTime(sent_), GST_SECOND, kRate);
        GST_BUFFER_DURATION(buf.get()) = gst_util_uint64_scale_int(kBlockFrames, GST_SECOND, kRate);
        GST_BUFFER_OFFSET(buf.get()) = GstClockTime(sent_);
        sent_ += kBlockFrames;
        gst_app_src_push_buffer(GST_APP_SRC(source), buf.release()); // takes the buffer
        return;
    }
}

std::unique_ptr<SessionPipeline> HXMakePeerConnectionFactory(bool /*bypassVoiceProcessing*/,
                                                             MixCaptureInjector* delegate) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    auto s = std::make_unique<SessionPipeline>();
    s->injector = delegate;

    GstElement* src = make("appsrc", "mix");
    GstElement* pay = make("rtpopuspay");
    GstElement* queue = make("queue", "rtp-send");
    GstElement* webrtc = make("webrtcbin", "sendrecv");
    const gst::CapsPtr caps = s->createEncoder();
    if (!src || !pay || !queue || !webrtc || !caps) {
        dropAll({src, pay, queue, webrtc});
        return nullptr;
    }
    s->pipeline = gst::adoptFloating(gst_pipeline_new("halvix-publish"));

    // appsrc holds at most the one packet sendBlock just pushed; the limit
    // (0.8 s of packets at the highest bitrate) is only a backstop.
    g_object_set(src, "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", guint64(kMaxAudioBitrate / 8 * 4 / 5), "min-latency", gint64(10 * GST_MSECOND),
                 nullptr);
    // appsrc's own streaming thread asks for each block when it has none, so
    // there is no send thread of ours and no hand-over between two threads.
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = [](GstAppSrc*, guint, gpointer data) { static_cast<SessionPipeline*>(data)->sendBlock(); };
    gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, s.get(), nullptr);
    // The SSRC is ours, not the payloader's random pick, so the offer can
    // announce it whenever it is made.
    s->ssrc = newSsrc();
    g_object_set(pay, "pt", 111, "ssrc", guint(s->ssrc), nullptr);
    if (GstRTPHeaderExtension* mid = gst_rtp_header_extension_create_from_uri(kMidExtensionUri)) {
        s->midExtension = gst::adoptFloating(GST_ELEMENT(mid));
        gst_rtp_header_extension_set_id(mid, kMidExtensionId);
        g_signal_emit_by_name(pay, "add-extension", mid);
    } else {
        g_warning("publisher: no RTP header extension for %s", kMidExtensionUri);
    }
    // A small send queue: it must never turn into a backlog.
    g_object_set(queue, "max-size-time", static_cast<guint64>(200 * GST_MSECOND), "max-size-buffers", 0u,
                 "max-size-bytes", 0u, "leaky", 2 /* downstream: drop old */, nullptr);

    gst_bin_add_many(GST_BIN(s->pipeline.get()), src, pay, queue, webrtc, nullptr);
    if (!gst_element_link_many(src, pay, queue, nullptr)) {
        g_warning("publisher: could not link the send branch");
        return nullptr;
    }
    s->source = src;
    s->payloader = pay;
    s->sendQueue = queue;
    s->webrtc = webrtc;

    const gst::ObjectPtr<GstPad> paySink(gst_element_get_static_pad(pay, "sink"));
    gst_pad_add_probe(paySink.get(), GST_PAD_PROBE_TYPE_BUFFER, countProbe, s.get(), nullptr);
    const gst::ObjectPtr<GstPad> paySrc(gst_element_get_static_pad(pay, "src"));
    gst_pad_add_probe(paySrc.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      gateProbe, s.get(), nullptr);

    if (delegate) delegate->audioProcessingInitialize(SessionPipeline::kRate, SessionPipeline::kChannels);
    return s;
}

} // namespace halvix
