#include "native_whip_publisher.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>

#include "mix_capture_injector.h"
#include "opus_tuning.h"
#include "session_pipeline.h"

namespace halvix {
namespace {

constexpr int kIceWaitTickMs = 50;
constexpr int kIceWaitTicks = 30;
constexpr int kPostTimeoutMs = 15000;
constexpr int kDeleteTimeoutMs = 60000;
constexpr int kStatsIntervalMs = 500;
constexpr qint64 kUnknownPaceTimeoutMs = 8000;
constexpr int kFlowTimeoutMs = 2000;

HostError whipError(int code, const std::string& text) { return HostError("WHIP", code, text); }

// Errors of the WebRTC stack keep its own message.
HostError stackError(const GError* err, const char* fallback) {
    return HostError("WebRTC", err ? err->code : 0, err ? err->message : fallback);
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

template <typename F>
void postToMain(F&& f) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::forward<F>(f), Qt::QueuedConnection);
}

// "stun:host:port" (the usual URI form) → "stun://host:port" (webrtcbin's).
std::string stunForWebrtcbin(const std::string& url) {
    if (url.rfind("stun://", 0) == 0) return url;
    if (url.rfind("stun:", 0) == 0) return "stun://" + url.substr(5);
    return url;
}

} // namespace

// ---------------------------------------------------------------------------
struct NativeWhipPublisher::Impl : std::enable_shared_from_this<NativeWhipPublisher::Impl> {
    NativeWhipPublisher* owner = nullptr;
    PublisherSettings settings;

    // Session ("factory", "pc", "audioTrack" of the session are all held by
    // the pipeline; the peer connection is its webrtcbin).
    std::unique_ptr<SessionPipeline> factory;
    GstElement* pc = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    QUrl resourceURL;
    MixCaptureInjector mixInjector;
    PublishState state = PublishState::Idle;
    std::string iceState = "new";
    std::weak_ptr<PublishMixSource> audioEngine;

    // Every session has a number; work queued by an older session finds a
    // different number and does nothing.
    std::uint64_t session = 0;
    struct Pending {
        Completion completion;
        bool finished = false;
    };
    std::shared_ptr<Pending> pending;
    std::unique_ptr<QNetworkAccessManager> nam;
    QPointer<QNetworkReply> postReply;
    std::unique_ptr<QTimer> iceWait;
    std::unique_ptr<QTimer> peerWatch;
    std::string lastReportPrint;
    QElapsedTimer sinceReport;
    bool sawReport = false;
    qint64 longestReportGapMs = 0;
    int peerTimeoutMs = 4000;
    std::unique_ptr<QTimer> flowWatch;
    int lastHttpStatus = 0;
    int flowTimeoutMs = kFlowTimeoutMs;

    QNetworkAccessManager& network() {
        if (!nam) nam = std::make_unique<QNetworkAccessManager>();
        return *nam;
    }

    void setState(PublishState s) {
        state = s;
        if (owner && owner->onState) owner->onState(s);
    }
    void setIce(const std::string& text) {
        iceState = text;
        if (owner && owner->onIce) owner->onIce(text);
    }

    // The finishing completion: always a queued call on the main thread, at
    // most once, and never for a publisher that is gone.
    void finish(std::optional<HostError> error) {
        if (!pending || pending->finished) return;
        pending->finished = true;
        auto p = pending;
        std::weak_ptr<Impl> weak = weak_from_this();
        postToMain([weak, p, error]() {
            if (!weak.lock()) return;
            if (p->completion) p->completion(error);
        });
    }
    void fail(HostError error) {
        setState(PublishState::Failed);
        finish(std::move(error));
    }

    // Runs `f` on the main thread if the publisher and the session `id`
    // still exist when it gets there.
    template <typename F>
    void hop(std::uint64_t id, F&& f) {
        std::weak_ptr<Impl> weak = weak_from_this();
        postToMain([weak, id, f = std::forward<F>(f)]() mutable {
            auto self = weak.lock();
            if (!self || self->session != id) return;
            f(*self);
        });
    }

    void stopSession(bool notify);
    void goLive(const std::string& whipUrl, Completion completion);
    std::string nextRecordingPath() const;
    void startFlowWatch(std::uint64_t id);
    void preferOpusCodec(GstWebRTCRTPTransceiver* t, SessionPipeline& f);
    void applyMaxAudioBitrate(GstElement* peer);
    void createOffer(std::uint64_t id, const std::string& whipUrl);
    void setLocalOffer(std::uint64_t id, GstWebRTCSessionDescription* offer,
                       std::function<void(Impl&, std::optional<HostError>)> done);
    void waitForIceThenPublish(std::uint64_t id, const std::string& whipUrl);
    void postOffer(std::uint64_t id, const std::string& whipUrl);
    void onPostReply(std::uint64_t id, QNetworkReply* reply, const QUrl& whipUrl);
    void sendDelete(const QUrl& resource);
    void stopThen(std::function<void()> done);
    void deleteOrphan(QNetworkReply* reply, const QUrl& whipUrl);
    void applyAnswer(std::uint64_t id, const std::string& sdp);
    void startPeerWatch(std::uint64_t id);
    void onStatsReport(const std::string& print, bool hasReport);
};

// Signal link from a session's webrtcbin to the publisher; freed with the
// webrtcbin.
struct SessionLink {
    std::weak_ptr<NativeWhipPublisher::Impl> impl;
    std::uint64_t id;
    SessionPipeline* pipeline;
};

namespace {

void freeLink(gpointer data, GClosure*) { delete static_cast<SessionLink*>(data); }

void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* link = static_cast<SessionLink*>(data);
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    const std::string text = iceText(s);
    auto impl = link->impl;
    const std::uint64_t id = link->id;
    postToMain([impl, id, text]() {
        auto self = impl.lock();
        if (!self || self->session != id) return;
        self->setIce(text);
        if (text == "connected" || text == "completed") {
            self->setState(PublishState::Connected);
        } else if (text == "failed" || text == "disconnected") {
            self->setState(PublishState::Failed);
        }
    });
}

// Opens the RTP gate once DTLS and ICE are both up (any thread).
void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* link = static_cast<SessionLink*>(data);
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
        link->pipeline->gateOpen.store(true, std::memory_order_release);
}

GstBusSyncReply onBus(GstBus*, GstMessage* msg, gpointer data) {
    auto* link = static_cast<SessionLink*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        const std::string text = err ? err->message : "pipeline error";
        const int code = err ? err->code : 0;
        if (err) g_error_free(err);
        // The safety recording failing costs the recording, never the air.
        const bool fromRecording = link->pipeline->recording && GST_MESSAGE_SRC(msg) &&
                                   gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg),
                                                              GST_OBJECT(link->pipeline->recording));
        g_warning("publisher: %s%s", fromRecording ? "safety recording: " : "", text.c_str());
        if (!fromRecording) {
            auto impl = link->impl;
            const std::uint64_t id = link->id;
            postToMain([impl, id, text, code]() {
                auto self = impl.lock();
                if (!self || self->session != id) return;
                // While connecting or on air alike: a broken send pipeline
                // sends nothing, so the session has failed.
                if (self->state == PublishState::Connecting || self->state == PublishState::Connected)
                    self->fail(HostError("WebRTC", code, text));
            });
        }
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void freeBusLink(gpointer data) { delete static_cast<SessionLink*>(data); }

// Reads the error a webrtcbin promise reply carries, if any.
std::optional<HostError> replyError(GstPromise* p, const char* fallback) {
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return HostError("WebRTC", 0, fallback);
    const GstStructure* r = gst_promise_get_reply(p);
    if (r && gst_structure_has_field(r, "error")) {
        GError* err = nullptr;
        gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
        HostError e = stackError(err, fallback);
        if (err) g_error_free(err);
        return e;
    }
    return std::nullopt;
}

// A promise whose reply is handed to `f` (on webrtcbin's thread).
template <typename F>
GstPromise* promiseWith(F f) {
    auto* fn = new std::function<void(GstPromise*)>(std::move(f));
    return gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer d) { (*static_cast<std::function<void(GstPromise*)>*>(d))(p); }, fn,
        [](gpointer d) { delete static_cast<std::function<void(GstPromise*)>*>(d); });
}

} // namespace

// ---------------------------------------------------------------------------
void NativeWhipPublisher::Impl::stopSession(bool notify) {
    ++session; // everything queued by the old session is now stale
    if (resourceURL.isValid() && !resourceURL.isEmpty()) sendDelete(resourceURL);
    resourceURL = QUrl();
    // A POST still on its way is left to finish: if it created a resource
    // after all, that resource is deleted when the reply comes (see postOffer).
    postReply = nullptr;
    iceWait.reset();
    peerWatch.reset();
    flowWatch.reset();
    if (transceiver) {
        gst_object_unref(transceiver);
        transceiver = nullptr;
    }
    pc = nullptr;
    factory.reset(); // closes the pipeline synchronously
    pending.reset();
    if (notify) {
        setIce("closed");
        setState(PublishState::Idle);
    } else {
        iceState = "closed";
        state = PublishState::Idle;
    }
}

namespace {
// Every DELETE still on its way, from any session (main thread only): the
// program waits for them when it quits.
std::vector<QPointer<QNetworkReply>>& deletesInFlight() {
    static std::vector<QPointer<QNetworkReply>> replies;
    return replies;
}
} // namespace

void NativeWhipPublisher::Impl::sendDelete(const QUrl& resource) {
    QNetworkRequest req(resource);
    req.setTransferTimeout(kDeleteTimeoutMs);
    QNetworkReply* reply = network().deleteResource(req);
    auto& pending = deletesInFlight();
    pending.erase(std::remove(pending.begin(), pending.end(), nullptr), pending.end());
    pending.push_back(reply);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void afterPendingWhipDeletes(std::function<void()> done) {
    if (!done) return;
    auto& pending = deletesInFlight();
    pending.erase(std::remove(pending.begin(), pending.end(), nullptr), pending.end());
    std::vector<QNetworkReply*> open;
    for (const auto& r : pending)
        if (r && !r->isFinished()) open.push_back(r.data());
    if (open.empty()) {
        postToMain([done]() { done(); });
        return;
    }
    auto left = std::make_shared<std::size_t>(open.size());
    for (QNetworkReply* r : open)
        QObject::connect(r, &QNetworkReply::finished, r, [left, done]() {
            if (--*left == 0) done();
        });
}

// Ends the session like stopSession; `done` runs on the main thread once the
// endpoint answered the DELETE (and any other still on its way), or at once
// when there is none.
void NativeWhipPublisher::Impl::stopThen(std::function<void()> done) {
    stopSession(true);
    afterPendingWhipDeletes(std::move(done));
}

std::string NativeWhipPublisher::Impl::nextRecordingPath() const {
    if (settings.safetyRecordingDirectory.empty()) return {};
    return safetyRecordingFile(settings.safetyRecordingDirectory, QDateTime::currentDateTime());
}

// A send pipeline that stops producing (a stuck encoder, a dead send
// thread) would leave the session "connected" with nothing on air: when no
// buffer reaches the payloader for kFlowTimeoutMs, the session has failed.
void NativeWhipPublisher::Impl::startFlowWatch(std::uint64_t id) {
    flowWatch = std::make_unique<QTimer>();
    flowWatch->setInterval(kStatsIntervalMs);
    auto last = std::make_shared<std::uint64_t>(factory ? factory->payloaderBuffers.load() : 0);
    auto still = std::make_shared<QElapsedTimer>();
    still->start();
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(flowWatch.get(), &QTimer::timeout, [weak, id, last, still]() {
        auto self = weak.lock();
        if (!self || self->session != id || !self->factory) return;
        const std::uint64_t now = self->factory->payloaderBuffers.load();
        if (now != *last) {
            *last = now;
            still->restart();
            return;
        }
        if (self->state != PublishState::Connected || still->elapsed() < self->flowTimeoutMs) return;
        self->flowWatch.reset();
        self->fail(HostError("WebRTC", 0, "The audio stopped reaching the encoder"));
    });
    flowWatch->start();
}

void NativeWhipPublisher::Impl::deleteOrphan(QNetworkReply* reply, const QUrl& whipUrl) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray location = reply->rawHeader("Location");
    if (status < 200 || status > 299 || location.isEmpty()) return;
    const QUrl rel(QString::fromUtf8(location), QUrl::StrictMode);
    if (!rel.isValid()) return;
    const QUrl resolved = whipUrl.resolved(rel);
    if (resolved.isValid()) sendDelete(resolved);
}

void NativeWhipPublisher::Impl::preferOpusCodec(GstWebRTCRTPTransceiver* t, SessionPipeline& f) {
    if (!t) return;
    // What this session can send: the encodings its payloader produces.
    GstPad* src = gst_element_get_static_pad(f.payloader, "src");
    GstCaps* templ = src ? gst_pad_get_pad_template_caps(src) : nullptr;
    if (src) gst_object_unref(src);
    GstCaps* prefs = gst_caps_new_empty();
    for (guint i = 0; templ && i < gst_caps_get_size(templ); ++i) {
        const GValue* names = gst_structure_get_value(gst_caps_get_structure(templ, i), "encoding-name");
        std::vector<std::string> list;
        if (names && GST_VALUE_HOLDS_LIST(names)) {
            for (guint k = 0; k < gst_value_list_get_size(names); ++k)
                list.push_back(g_value_get_string(gst_value_list_get_value(names, k)));
        } else if (names && G_VALUE_HOLDS_STRING(names)) {
            list.push_back(g_value_get_string(names));
        }
        for (const auto& name : list) {
            gchar* lower = g_ascii_strdown(name.c_str(), -1);
            const bool opus = g_strcmp0(lower, "opus") == 0;
            g_free(lower);
            if (!opus) continue;
            gst_caps_append_structure(
                prefs, gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                         G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, 111, "clock-rate",
                                         G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING, "2", nullptr));
        }
    }
    if (templ) gst_caps_unref(templ);
    if (!gst_caps_is_empty(prefs)) g_object_set(t, "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
}

void NativeWhipPublisher::Impl::applyMaxAudioBitrate(GstElement* peer) {
    if (!peer) return;
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(peer, "get-transceivers", &transceivers);
    if (!transceivers) return;
    for (guint i = 0; i < transceivers->len; ++i) {
        auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
        g_object_get(t, "kind", &kind, nullptr);
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(t, "sender", &sender, nullptr);
        // Only audio senders that carry our capture (the session's one).
        if (sender && (kind == GST_WEBRTC_KIND_AUDIO || kind == GST_WEBRTC_KIND_UNKNOWN) && t == transceiver) {
            gst_webrtc_rtp_sender_set_priority(sender, GST_WEBRTC_PRIORITY_TYPE_HIGH);
            if (factory && factory->encoder) g_object_set(factory->encoder, "bitrate", kMaxAudioBitrate, nullptr);
        }
        if (sender) gst_object_unref(sender);
    }
    g_array_unref(transceivers);
}

void NativeWhipPublisher::Impl::goLive(const std::string& whipUrl, Completion completion) {
    stopSession(true);
    const std::uint64_t id = session;
    pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    setState(PublishState::Connecting);

    if (auto engine = audioEngine.lock()) engine->flushPublishRing();

    factory = HXMakePeerConnectionFactory(false, &mixInjector, nextRecordingPath());
    if (!factory) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    if (!factory->recordingPath.empty() && owner && owner->onRecording) owner->onRecording(factory->recordingPath);

    // The peer connection: bundle everything, gather once, STUN only when
    // configured.
    GstElement* peer = factory->webrtc;
    if (!peer) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    g_object_set(peer, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!settings.stunUrl.empty())
        g_object_set(peer, "stun-server", stunForWebrtcbin(settings.stunUrl).c_str(), nullptr);
    {
        GObject* ice = nullptr;
        g_object_get(peer, "ice-agent", &ice, nullptr);
        if (ice) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
                g_object_set(ice, "ice-tcp", FALSE, nullptr);
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
                GObject* agent = nullptr;
                g_object_get(ice, "agent", &agent, nullptr);
                if (agent) {
                    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                        g_object_set(agent, "upnp", FALSE, nullptr);
                    g_object_unref(agent);
                }
            }
            g_object_unref(ice);
        }
    }
    auto self = shared_from_this();
    g_signal_connect_data(peer, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState),
                          new SessionLink{self, id, factory.get()}, freeLink, GConnectFlags(0));
    g_signal_connect_data(peer, "notify::connection-state", G_CALLBACK(onConnectionState),
                          new SessionLink{self, id, factory.get()}, freeLink, GConnectFlags(0));
    GstBus* bus = gst_element_get_bus(factory->pipeline);
    gst_bus_set_sync_handler(bus, onBus, new SessionLink{self, id, factory.get()}, freeBusLink);
    gst_object_unref(bus);
    pc = peer;

    // Send-only transceiver for the capture ("audio0" in stream "halvix").
    factory->webrtcSink = gst_element_request_pad_simple(peer, "sink_%u");
    if (!factory->webrtcSink) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    g_object_get(factory->webrtcSink, "transceiver", &transceiver, nullptr);
    if (transceiver) g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (transceiver) {
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        if (sender) {
            gst_webrtc_rtp_sender_set_priority(sender, GST_WEBRTC_PRIORITY_TYPE_HIGH);
            gst_object_unref(sender);
        }
    }
    preferOpusCodec(transceiver, *factory);
    GstPad* qsrc = gst_element_get_static_pad(factory->sendQueue, "src");
    const bool linked = gst_pad_link(qsrc, factory->webrtcSink) == GST_PAD_LINK_OK;
    gst_object_unref(qsrc);
    if (!linked) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    // From here on the engine's mix flows; its RTP stays behind the gate
    // until the connection is up.
    factory->start();
    createOffer(id, whipUrl);
}

void NativeWhipPublisher::Impl::createOffer(std::uint64_t id, const std::string& whipUrl) {
    std::weak_ptr<Impl> weak = weak_from_this();
    GstPromise* promise = promiseWith([weak, id, whipUrl](GstPromise* p) {
        GstWebRTCSessionDescription* offer = nullptr;
        std::optional<HostError> error = replyError(p, "Offer failed");
        if (!error) {
            const GstStructure* r = gst_promise_get_reply(p);
            if (r) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        postToMain([weak, id, whipUrl, offer, error]() {
            auto self = weak.lock();
            if (!self || self->session != id) {
                if (offer) gst_webrtc_session_description_free(offer);
                return;
            }
            if (error) {
                if (offer) gst_webrtc_session_description_free(offer);
                self->fail(*error);
                return;
            }
            gchar* text = offer && offer->sdp ? gst_sdp_message_as_text(offer->sdp) : nullptr;
            const bool empty = !text || !*text;
            g_free(text);
            if (empty) {
                if (offer) gst_webrtc_session_description_free(offer);
                self->fail(whipError(2, "Empty offer from WebRTC"));
                return;
            }
            self->setLocalOffer(id, offer, [id, whipUrl](Impl& s, std::optional<HostError> err) {
                if (err) {
                    s.fail(*err);
                    return;
                }
                s.applyMaxAudioBitrate(s.pc);
                s.waitForIceThenPublish(id, whipUrl);
            });
        });
    });
    g_signal_emit_by_name(pc, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
}

void NativeWhipPublisher::Impl::setLocalOffer(std::uint64_t id, GstWebRTCSessionDescription* offer,
                                              std::function<void(Impl&, std::optional<HostError>)> done) {
    // `offer` is owned here from now on.
    gchar* original = gst_sdp_message_as_text(offer->sdp);
    const std::string rewritten = preferHighQualityOpus(original);
    g_free(original);

    auto fallback = [id, offer, done](Impl& s) {
        // The stack's own offer, as it made it.
        std::weak_ptr<Impl> weak = s.weak_from_this();
        GstPromise* p2 = promiseWith([weak, id, done](GstPromise* p) {
            std::optional<HostError> err = replyError(p, "Could not set the local description");
            postToMain([weak, id, done, err]() {
                auto self = weak.lock();
                if (!self || self->session != id) return;
                done(*self, err);
            });
        });
        g_signal_emit_by_name(s.pc, "set-local-description", offer, p2);
        gst_promise_unref(p2);
        gst_webrtc_session_description_free(offer);
    };

    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(rewritten.c_str(), &msg) != GST_SDP_OK || !msg) {
        if (msg) gst_sdp_message_free(msg);
        fallback(*this);
        return;
    }
    GstWebRTCSessionDescription* tuned = gst_webrtc_session_description_new(offer->type, msg);
    std::weak_ptr<Impl> weak = weak_from_this();
    // Ownership of `offer` passes to whichever path runs; if the session is
    // gone by then it is freed.
    auto* held = new std::function<void(Impl*)>([fallback, offer](Impl* s) {
        if (s) fallback(*s);
        else gst_webrtc_session_description_free(offer);
    });
    GstPromise* p1 = promiseWith([weak, id, done, held](GstPromise* p) {
        std::optional<HostError> err = replyError(p, "Could not set the local description");
        postToMain([weak, id, done, held, err]() {
            std::unique_ptr<std::function<void(Impl*)>> fb(held);
            auto self = weak.lock();
            if (!self || self->session != id) {
                (*fb)(nullptr);
                return;
            }
            GstWebRTCSessionDescription* local = nullptr;
            if (self->pc) g_object_get(self->pc, "local-description", &local, nullptr);
            const bool hasLocal = local != nullptr;
            if (local) gst_webrtc_session_description_free(local);
            if (!err && hasLocal) {
                (*fb)(nullptr); // frees the unused original offer
                done(*self, std::nullopt);
                return;
            }
            (*fb)(self.get());
        });
    });
    g_signal_emit_by_name(pc, "set-local-description", tuned, p1);
    gst_promise_unref(p1);
    gst_webrtc_session_description_free(tuned);
}

void NativeWhipPublisher::Impl::waitForIceThenPublish(std::uint64_t id, const std::string& whipUrl) {
    auto complete = [](GstElement* peer) {
        GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        if (peer) g_object_get(peer, "ice-gathering-state", &g, nullptr);
        return g == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    };
    if (complete(pc)) {
        postOffer(id, whipUrl);
        return;
    }
    iceWait = std::make_unique<QTimer>();
    iceWait->setInterval(kIceWaitTickMs);
    auto ticks = std::make_shared<int>(0);
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(iceWait.get(), &QTimer::timeout, [weak, id, whipUrl, ticks, complete]() {
        auto self = weak.lock();
        if (!self || self->session != id) return;
        *ticks += 1;
        if (complete(self->pc) || *ticks >= kIceWaitTicks) {
            self->iceWait->stop();
            self->postOffer(id, whipUrl);
        }
    });
    iceWait->start();
}

void NativeWhipPublisher::Impl::postOffer(std::uint64_t id, const std::string& whipUrl) {
    if (!pc) {
        fail(whipError(3, "Peer connection missing"));
        return;
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(pc, "local-description", &local, nullptr);
    std::string sdp;
    if (local) {
        gchar* text = gst_sdp_message_as_text(local->sdp);
        sdp = text ? text : "";
        g_free(text);
        gst_webrtc_session_description_free(local);
    }
    if (sdp.empty()) {
        fail(whipError(3, "No local session description yet"));
        return;
    }
    const QUrl url(QString::fromStdString(whipUrl), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
        fail(whipError(4, "Bad WHIP URL"));
        return;
    }
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/sdp"));
    req.setRawHeader("Accept", "application/sdp");
    req.setTransferTimeout(kPostTimeoutMs);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    lastHttpStatus = 0;
    QNetworkReply* reply = network().post(req, QByteArray::fromStdString(sdp));
    postReply = reply;
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak, id, reply, url]() {
        reply->deleteLater();
        auto self = weak.lock();
        if (!self) return;
        if (self->session != id) {
            // The session was stopped before its answer came: nothing is
            // applied and nobody is told, but a resource the endpoint made
            // for it would stay behind, so it is deleted.
            self->deleteOrphan(reply, reply->url().isValid() ? reply->url() : url);
            return;
        }
        self->postReply = nullptr;
        // The session's resource is relative to the URL that answered,
        // which differs from the one asked after a redirect.
        self->onPostReply(id, reply, reply->url().isValid() ? reply->url() : url);
    });
}

void NativeWhipPublisher::Impl::onPostReply(std::uint64_t id, QNetworkReply* reply, const QUrl& whipUrl) {
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid() && reply->error() != QNetworkReply::NoError) {
        fail(HostError("Network", static_cast<int>(reply->error()), reply->errorString().toStdString()));
        return;
    }
    const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    lastHttpStatus = status;
    const QByteArray body = reply->readAll();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(body);
    const bool usable = status >= 200 && status <= 299 && !body.isEmpty() && !utf8.hasError() && !text.isEmpty();
    if (!usable) {
        fail(whipError(5, "WHIP publish failed (HTTP " + std::to_string(status) + "). Check stream is online."));
        return;
    }
    const QByteArray location = reply->rawHeader("Location");
    if (!location.isEmpty()) {
        const QUrl rel(QString::fromUtf8(location), QUrl::StrictMode);
        const QUrl resolved = rel.isValid() ? whipUrl.resolved(rel) : QUrl();
        resourceURL = resolved.isValid() ? resolved : QUrl();
    }
    applyAnswer(id, text.toStdString());
}

void NativeWhipPublisher::Impl::applyAnswer(std::uint64_t id, const std::string& sdp) {
    if (!pc) return; // stopped meanwhile: nothing is applied, no completion
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
        if (msg) gst_sdp_message_free(msg);
        fail(HostError("WebRTC", 0, "The answer is not a session description"));
        return;
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    std::weak_ptr<Impl> weak = weak_from_this();
    GstPromise* promise = promiseWith([weak, id](GstPromise* p) {
        std::optional<HostError> err = replyError(p, "Could not set the remote description");
        postToMain([weak, id, err]() {
            auto self = weak.lock();
            if (!self || self->session != id) return;
            if (err) {
                self->fail(*err);
                return;
            }
            if (self->pc) self->applyMaxAudioBitrate(self->pc);
            self->setState(PublishState::Connected);
            self->finish(std::nullopt);
            self->startPeerWatch(id);
            self->startFlowWatch(id);
        });
    });
    g_signal_emit_by_name(pc, "set-remote-description", answer, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
}

// webrtcbin keeps ICE "completed" after the far end vanished. The receiver
// reports (RTCP RR) it sends about our stream do stop, so they are watched:
// when none arrives for peerTimeoutMs while connected, the peer is gone.
void NativeWhipPublisher::Impl::startPeerWatch(std::uint64_t id) {
    sawReport = false;
    longestReportGapMs = 0;
    lastReportPrint.clear();
    sinceReport.start();
    peerWatch = std::make_unique<QTimer>();
    peerWatch->setInterval(kStatsIntervalMs);
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(peerWatch.get(), &QTimer::timeout, [weak, id]() {
        auto self = weak.lock();
        if (!self || self->session != id || !self->pc) return;
        GstPromise* promise = promiseWith([weak, id](GstPromise* p) {
            std::string print;
            bool has = false;
            if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
                if (const GstStructure* r = gst_promise_get_reply(p)) {
                    const int n = gst_structure_n_fields(r);
                    for (int i = 0; i < n; ++i) {
                        const GValue* v = gst_structure_get_value(r, gst_structure_nth_field_name(r, i));
                        if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
                        const GstStructure* st = gst_value_get_structure(v);
                        GstWebRTCStatsType type;
                        if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
                        if (type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) continue;
                        has = true;
                        // Everything the report carries except the time the
                        // statistics were taken.
                        GstStructure* copy = gst_structure_copy(st);
                        gst_structure_remove_field(copy, "timestamp");
                        gchar* s = gst_structure_to_string(copy);
                        print += s;
                        g_free(s);
                        gst_structure_free(copy);
                    }
                }
            }
            postToMain([weak, id, print, has]() {
                auto self = weak.lock();
                if (!self || self->session != id) return;
                self->onStatsReport(print, has);
            });
        });
        g_signal_emit_by_name(self->pc, "get-stats", nullptr, promise);
        gst_promise_unref(promise);
    });
    peerWatch->start();
}

void NativeWhipPublisher::Impl::onStatsReport(const std::string& print, bool hasReport) {
    if (hasReport && print != lastReportPrint) {
        if (sawReport) longestReportGapMs = std::max<qint64>(longestReportGapMs, sinceReport.elapsed());
        lastReportPrint = print;
        sawReport = true;
        sinceReport.restart();
        return;
    }
    if (!sawReport || state != PublishState::Connected) return;
    // Receivers report at their own pace (every second for many, every five
    // for some): allow a few of their own intervals, and never less than the
    // configured time. Until a second report shows the pace, assume a slow one.
    const qint64 limit = longestReportGapMs > 0
                             ? std::max<qint64>(peerTimeoutMs, longestReportGapMs * 5 / 2)
                             : std::max<qint64>(peerTimeoutMs, kUnknownPaceTimeoutMs);
    if (sinceReport.elapsed() < limit) return;
    peerWatch.reset();
    setIce("disconnected");
    setState(PublishState::Failed);
}

// ---------------------------------------------------------------------------
NativeWhipPublisher::NativeWhipPublisher(PublisherSettings settings) : impl_(std::make_shared<Impl>()) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    impl_->owner = this;
    impl_->settings = std::move(settings);
}

NativeWhipPublisher::~NativeWhipPublisher() {
    impl_->owner = nullptr;
    // Ends the session without callbacks. A DELETE that is still on its way
    // keeps the network manager alive until it is done.
    impl_->stopSession(false);
    if (impl_->nam) {
        QNetworkAccessManager* nam = impl_->nam.release();
        const auto replies = nam->findChildren<QNetworkReply*>();
        if (replies.isEmpty()) {
            delete nam;
        } else {
            for (QNetworkReply* r : replies)
                QObject::connect(r, &QNetworkReply::finished, nam, [nam]() {
                    if (nam->findChildren<QNetworkReply*>().size() <= 1) nam->deleteLater();
                });
        }
    }
}

void NativeWhipPublisher::goLive(const std::string& whipUrl, Completion completion) {
    impl_->goLive(whipUrl, std::move(completion));
}

void NativeWhipPublisher::stop() { impl_->stopSession(true); }
void NativeWhipPublisher::stop(std::function<void()> done) { impl_->stopThen(std::move(done)); }

void NativeWhipPublisher::setAudioEngine(std::weak_ptr<PublishMixSource> engine) {
    impl_->audioEngine = engine;
    impl_->mixInjector.setEngine(std::move(engine));
}

PublishState NativeWhipPublisher::state() const { return impl_->state; }
std::string NativeWhipPublisher::iceState() const { return impl_->iceState; }
std::string NativeWhipPublisher::resourceUrl() const { return impl_->resourceURL.toString().toStdString(); }
MixCaptureInjector& NativeWhipPublisher::mixInjector() { return impl_->mixInjector; }
std::string NativeWhipPublisher::recordingPath() const {
    return impl_->factory ? impl_->factory->recordingPath : std::string();
}
int NativeWhipPublisher::lastHttpStatus() const { return impl_->lastHttpStatus; }
GstElement* NativeWhipPublisher::pipeline() const { return impl_->factory ? impl_->factory->pipeline : nullptr; }
std::int64_t NativeWhipPublisher::underruns() const { return impl_->mixInjector.underruns(); }
void NativeWhipPublisher::setPeerTimeoutMs(int ms) { impl_->peerTimeoutMs = ms; }
void NativeWhipPublisher::setFlowTimeoutMs(int ms) { impl_->flowTimeoutMs = ms; }

std::string defaultSafetyRecordingDirectory() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return {};
    return QDir(base).filePath(QStringLiteral("Halvix Live Studio")).toStdString();
}

std::string safetyRecordingFile(const std::string& directory, const QDateTime& at) {
    QDir dir(QString::fromStdString(directory));
    if (!dir.mkpath(QStringLiteral("."))) return {};
    const QString stem = QStringLiteral("Broadcast ") + at.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
    QString name = stem + QStringLiteral(".ogg");
    // Two sessions in one second (a quick reconnect) get their own files.
    for (int n = 2; dir.exists(name); ++n) name = stem + QStringLiteral(" (%1).ogg").arg(n);
    return dir.filePath(name).toStdString();
}

} // namespace halvix
