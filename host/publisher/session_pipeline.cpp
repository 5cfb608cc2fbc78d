#include "session_pipeline.h"

#include <gst/audio/audio.h>

#include "opus_tuning.h"

namespace halvix {
namespace {

constexpr int kCaptureRate = 48000;
constexpr int kCaptureChannels = 2;

// Streaming thread of the capture branch: hands every buffer, as planar
// float channels, to the capture post-processing step.
GstPadProbeReturn captureProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* injector = static_cast<MixCaptureInjector*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buf || !injector) return GST_PAD_PROBE_OK;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) return GST_PAD_PROBE_OK;
    GstAudioInfo ainfo;
    const bool ok = gst_audio_info_from_caps(&ainfo, caps);
    gst_caps_unref(caps);
    if (!ok || GST_AUDIO_INFO_FORMAT(&ainfo) != GST_AUDIO_FORMAT_F32LE) return GST_PAD_PROBE_OK;

    buf = gst_buffer_make_writable(buf);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    GstAudioBuffer abuf;
    if (!gst_audio_buffer_map(&abuf, &ainfo, buf, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
    float* planes[8] = {};
    const int channels = std::min(GST_AUDIO_BUFFER_N_PLANES(&abuf), 8);
    if (GST_AUDIO_INFO_LAYOUT(&ainfo) == GST_AUDIO_LAYOUT_NON_INTERLEAVED) {
        for (int c = 0; c < channels; ++c) planes[c] = static_cast<float*>(GST_AUDIO_BUFFER_PLANE_DATA(&abuf, c));
        CaptureBuffer cb{static_cast<std::int64_t>(GST_AUDIO_BUFFER_N_SAMPLES(&abuf)), channels, planes};
        injector->audioProcessingProcess(cb);
        // A silent source marks its buffers as gaps, which later elements
        // skip; the samples are real now.
        GST_BUFFER_FLAG_UNSET(buf, GST_BUFFER_FLAG_GAP);
    }
    gst_audio_buffer_unmap(&abuf);
    return GST_PAD_PROBE_OK;
}

// Until the peer connection is up, RTP is dropped here (serialized events
// such as caps still pass).
GstPadProbeReturn gateProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* s = static_cast<SessionPipeline*>(data);
    if (s->gateOpen.load(std::memory_order_acquire)) return GST_PAD_PROBE_OK;
    s->droppedBeforeConnect.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_DROP;
}

GstElement* make(const char* factory, const char* name = nullptr) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) g_warning("publisher: GStreamer element %s is missing", factory);
    return e;
}

} // namespace

SessionPipeline::~SessionPipeline() { close(); }

void SessionPipeline::close() {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (webrtcSink) {
        gst_object_unref(webrtcSink);
        webrtcSink = nullptr;
    }
    gst_object_unref(pipeline);
    pipeline = nullptr;
    webrtc = captureIn = capture = encoder = payloader = sendQueue = nullptr;
}

std::unique_ptr<SessionPipeline> HXMakePeerConnectionFactory(bool /*bypassVoiceProcessing*/,
                                                            MixCaptureInjector* delegate) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    auto s = std::make_unique<SessionPipeline>();
    s->injector = delegate;
    s->pipeline = gst_pipeline_new("halvix-publish");
    gst_object_ref_sink(s->pipeline);

    GstElement* conv1 = make("audioconvert");
    GstElement* resample = make("audioresample");
    GstElement* planar = make("capsfilter");
    GstElement* conv2 = make("audioconvert");
    GstElement* enc = make("opusenc");
    GstElement* pay = make("rtpopuspay");
    GstElement* queue = make("queue");
    GstElement* webrtc = make("webrtcbin", "sendrecv");
    GstElement* all[] = {conv1, resample, planar, conv2, enc, pay, queue, webrtc};
    for (GstElement* e : all) {
        if (!e) {
            for (GstElement* x : all)
                if (x) gst_object_unref(gst_object_ref_sink(x));
            return nullptr;
        }
    }

    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT,
                                        kCaptureRate, "channels", G_TYPE_INT, kCaptureChannels, "layout",
                                        G_TYPE_STRING, "non-interleaved", nullptr);
    g_object_set(planar, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // Music, full band, constant 510 kbit/s in 20 ms frames, in-band FEC on,
    // DTX off: the encoder half of the Opus tuning.
    g_object_set(enc, "bitrate", kMaxAudioBitrate, "frame-size", 20, "inband-fec", TRUE, "dtx", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "bandwidth", "fullband");
    gst_util_set_object_arg(G_OBJECT(enc), "bitrate-type", "cbr");
    gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "generic");
    g_object_set(pay, "pt", 111, nullptr);
    // Small send queue: it must never turn into a backlog.
    g_object_set(queue, "max-size-time", static_cast<guint64>(200 * GST_MSECOND), "max-size-buffers", 0u,
                 "max-size-bytes", 0u, "leaky", 2 /* downstream: drop old */, nullptr);

    gst_bin_add_many(GST_BIN(s->pipeline), conv1, resample, planar, conv2, enc, pay, queue, webrtc, nullptr);
    if (!gst_element_link_many(conv1, resample, planar, conv2, enc, pay, queue, nullptr)) {
        g_warning("publisher: could not link the capture branch");
        return nullptr;
    }
    s->captureIn = conv1;
    s->encoder = enc;
    s->payloader = pay;
    s->sendQueue = queue;
    s->webrtc = webrtc;

    GstPad* planarSrc = gst_element_get_static_pad(planar, "src");
    gst_pad_add_probe(planarSrc, GST_PAD_PROBE_TYPE_BUFFER, captureProbe, delegate, nullptr);
    gst_object_unref(planarSrc);
    GstPad* paySrc = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(paySrc, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      gateProbe, s.get(), nullptr);
    gst_object_unref(paySrc);

    if (delegate) delegate->audioProcessingInitialize(kCaptureRate, kCaptureChannels);
    return s;
}

std::vector<CaptureDevice> listCaptureDevices() {
    std::vector<CaptureDevice> out;
    // Only the audio server's provider: probing every provider costs time
    // and finds nothing else we can capture from.
    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pulsedeviceprovider");
    if (!provider) return out;
    GList* devices = gst_device_provider_get_devices(provider);
    for (GList* l = devices; l; l = l->next) {
        GstDevice* dev = GST_DEVICE(l->data);
        gchar* klass = gst_device_get_device_class(dev);
        const bool isSource = klass && g_str_has_prefix(klass, "Audio/Source");
        g_free(klass);
        GstStructure* props = gst_device_get_properties(dev);
        bool monitor = false;
        gboolean isDefault = FALSE;
        if (props) {
            const gchar* cls = gst_structure_get_string(props, "device.class");
            monitor = cls && g_strcmp0(cls, "monitor") == 0;
            gst_structure_get_boolean(props, "is-default", &isDefault);
            gst_structure_free(props);
        }
        if (isSource && !monitor) {
            gchar* name = gst_device_get_display_name(dev);
            CaptureDevice d;
            d.info.name = name ? name : "";
            d.info.isDefault = isDefault;
            d.device = GST_DEVICE(gst_object_ref(dev));
            out.push_back(std::move(d));
            g_free(name);
        }
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(provider);
    return out;
}

void releaseCaptureDevices(std::vector<CaptureDevice>& devices) {
    for (auto& d : devices)
        if (d.device) gst_object_unref(d.device);
    devices.clear();
}

} // namespace halvix
