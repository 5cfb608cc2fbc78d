#include "host/publisher/native_whip_publisher.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <map>
#include <vector>

#include "host/publisher/gst_callbacks.h"
#include "host/publisher/ice_setup.h"
#include "host/publisher/mix_capture_injector.h"
#include "host/publisher/offer_text.h"
#include "host/publisher/peer_liveness.h"
#include "host/publisher/safety_recorder.h"
#include "host/publisher/sdp_negotiation.h"
#include "host/publisher/session_pipeline.h"
#include "host/publisher/whip_http.h"
#include "toolkit/async/main_thread.h"
#include "toolkit/gst/gst_handles.h"
#include "toolkit/product.h"

namespace halvix {
namespace {

// How often the watches of a connected session look at it.
constexpr int kStatsIntervalMs = 500;
constexpr int kFlowTimeoutMs = 2000;
// How long after the answer the receiver has to show it gets our packets.
constexpr int kDeliveryTimeoutMs = 8000;
// How often the operator is told how the stream is doing.
constexpr int kHealthIntervalMs = 2000;

} // namespace

// One publish session at a time, step by step: pipeline and peer connection
// (goLive), offer (createOffer, setLocalOffer), candidates
// (waitForIceThenPublish), the WHIP exchange (postOffer, onPostReply), the
// answer (applyAnswer), then the watches of the live session.
struct NativeWhipPublisher::Impl : std::enable_shared_from_this<NativeWhipPublisher::Impl> {
    NativeWhipPublisher* owner = nullptr;
    PublisherSettings settings;

    // The session: its pipeline ("factory") holds every element; the peer
    // connection `pc` is the pipeline's webrtcbin.
    std::unique_ptr<SessionPipeline> factory;
    GstElement* pc = nullptr;
    gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver;
    // webrtcbin's signals to this session; they go before the pipeline does.
    std::vector<gst::SignalHandler> peerSignals;
    QUrl resourceURL;
    MixCaptureInjector mixInjector;
    // A publisher used on its own records each of its sessions; a
    // reconnecting broadcast leaves the directory empty and records the
    // event itself, across its sessions.
    std::unique_ptr<SafetyRecorder> recorder;
    PublishState state = PublishState::Idle;
    std::string iceState = "new";
    std::weak_ptr<MasterFeedSource> audioEngine;

    // Every session has a number; work queued by an older session finds a
    // different number and does nothing.
    std::uint64_t session = 0;
    struct Pending {
        Completion completion;
        bool finished = false;
    };
    std::shared_ptr<Pending> pending;
    WhipHttp http;
    std::unique_ptr<IceGatheringWait> iceWait;
    std::unique_ptr<QTimer> peerWatch;
    ReceiverReports reports;
    QElapsedTimer sinceReport;
    QElapsedTimer sinceAdvance;
    int peerTimeoutMs = 4000;
    // On air: the receiver showed it gets our packets, or cannot say (it
    // sends no reports). Until then the session is still connecting.
    bool onAir = false;
    QElapsedTimer sinceAnswer;
    int deliveryTimeoutMs = kDeliveryTimeoutMs;
    StatsSample lastSample;
    QElapsedTimer sinceHealth;
    int listeners = -1; // as the service counts them, when it does
    std::unique_ptr<QTimer> flowWatch;
    int lastHttpStatus = 0;
    std::optional<int> lastRetryAfterMs;
    std::string postedTo; // the WHIP URL of the session's POST
    int flowTimeoutMs = kFlowTimeoutMs;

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
        toolkit::postToMainThread([weak, p, error]() {
            if (!weak.lock()) return;
            if (p->completion) p->completion(error);
        });
    }
    void fail(HostError error) {
        setState(PublishState::Failed);
        finish(std::move(error));
    }

    // Runs `f` on the main thread (from any thread) if the publisher and the
    // session `id` still exist when it gets there.
    template <typename F>
    static void hop(std::weak_ptr<Impl> weak, std::uint64_t id, F f) {
        toolkit::postToMainThread([weak, id, f]() mutable {
            auto self = weak.lock();
            if (!self || self->session != id) return;
            f(*self);
        });
    }

    void stopSession(bool notify);
    void stopThen(std::function<void()> done);
    void goLive(const std::string& whipUrl, const std::string& bearerToken, Completion completion);
    void watchSession(std::uint64_t id);
    void applyMaxAudioBitrate();
    void nameMidInPackets();
    void startOffer(std::uint64_t id, const std::string& whipUrl, std::vector<IceServer> announced);
    void createOffer(std::uint64_t id, const std::string& whipUrl);
    void setLocalOffer(std::uint64_t id, SharedDescription offer,
                       std::function<void(Impl&, std::optional<HostError>)> done);
    void waitForIceThenPublish(std::uint64_t id, const std::string& whipUrl);
    void postOffer(std::uint64_t id, const std::string& whipUrl);
    void onPostReply(std::uint64_t id, const WhipPostReply& reply);
    void applyAnswer(std::uint64_t id, const std::string& sdp);
    void startPeerWatch(std::uint64_t id);
    void onStatsReport(const StatsSample& sample);
    void reportHealth(const StatsSample& sample);
    void startFlowWatch(std::uint64_t id);
};

// ---------------------------------------------------------------------------
void NativeWhipPublisher::Impl::stopSession(bool notify) {
    ++session; // everything queued by the old session is now stale
    onAir = false;
    listeners = -1;
    if (resourceURL.isValid() && !resourceURL.isEmpty()) http.deleteResource(resourceURL);
    resourceURL = QUrl();
    // A POST still on its way is left to finish: if it created a resource
    // after all, that resource is deleted when the reply comes (see postOffer).
    iceWait.reset();
    peerWatch.reset();
    flowWatch.reset();
    peerSignals.clear();
    transceiver.reset();
    pc = nullptr;
    factory.reset(); // closes the pipeline synchronously
    mixInjector.audioProcessingRelease();
    if (recorder) recorder->close(); // the file is complete once stop() returns
    pending.reset();
    if (notify) {
        setIce("closed");
        setState(PublishState::Idle);
    } else {
        iceState = "closed";
        state = PublishState::Idle;
    }
}

// Ends the session like stopSession; `done` runs on the main thread once the
// endpoint answered the DELETE (and any other still on its way), or at once
// when there is none.
void NativeWhipPublisher::Impl::stopThen(std::function<void()> done) {
    stopSession(true);
    afterPendingWhipDeletes(std::move(done));
}

void NativeWhipPublisher::Impl::goLive(const std::string& whipUrl, const std::string& bearerToken,
                                       Completion completion) {
    stopSession(true);
    http.setBearerToken(bearerToken);
    const std::uint64_t id = session;
    pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    setState(PublishState::Connecting);

    factory = HXMakePeerConnectionFactory(false, &mixInjector);
    if (!factory) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    if (recorder) {
        const std::string path = recorder->resume();
        if (!path.empty() && owner && owner->onRecording) owner->onRecording(path);
    }

    GstElement* peer = factory->webrtc;
    if (!peer) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    pc = peer;
    watchSession(id);

    // Send-only transceiver for the capture ("audio0" in stream "halvix").
    factory->webrtcSink.reset(gst_element_request_pad_simple(peer, "sink_%u"));
    if (!factory->webrtcSink) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    g_object_set(factory->webrtcSink.get(), "msid", kStreamId, nullptr);
    transceiver = sendOnlyTransceiver(factory->webrtcSink.get());
    preferOpusCodec(transceiver.get(), factory->payloader, factory->ssrc);
    gst::ObjectPtr<GstPad> queueSrc(gst_element_get_static_pad(factory->sendQueue, "src"));
    if (gst_pad_link(queueSrc.get(), factory->webrtcSink.get()) != GST_PAD_LINK_OK) {
        fail(whipError(1, "Failed to create peer connection"));
        return;
    }
    // From here on the engine's mix flows; its RTP stays behind the gate
    // until the connection is up.
    factory->start();
    // The ICE servers must be known before the offer gathers candidates:
    // those of the settings, those the endpoint announced last time, and
    // those it names when asked now.
    const std::optional<QUrl> endpoint = WhipHttp::endpoint(whipUrl);
    if (!endpoint) {
        startOffer(id, whipUrl, {});
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    http.askIceServers(*endpoint, [weak, id, whipUrl](std::vector<IceServer> servers) {
        auto self = weak.lock();
        if (!self || self->session != id) return;
        self->startOffer(id, whipUrl, std::move(servers));
    });
}

// Every ICE server an endpoint announced, by endpoint (main thread only).
std::map<std::string, std::vector<IceServer>>& announcedIceServers() {
    static std::map<std::string, std::vector<IceServer>> servers;
    return servers;
}

void NativeWhipPublisher::Impl::startOffer(std::uint64_t id, const std::string& whipUrl,
                                           std::vector<IceServer> announced) {
    if (!announced.empty()) announcedIceServers()[whipUrl] = announced;
    std::vector<IceServer> servers;
    if (!settings.stunUrl.empty()) servers.push_back({settings.stunUrl, {}, {}});
    servers.insert(servers.end(), settings.iceServers.begin(), settings.iceServers.end());
    const auto known = announcedIceServers().find(whipUrl);
    if (known != announcedIceServers().end()) servers.insert(servers.end(), known->second.begin(), known->second.end());
    configureIce(pc, servers, settings.relayOnly);
    createOffer(id, whipUrl);
}

// What webrtcbin and the pipeline report about session `id`, from their own
// threads.
void NativeWhipPublisher::Impl::watchSession(std::uint64_t id) {
    std::weak_ptr<Impl> weak = weak_from_this();
    SessionPipeline* pipeline = factory.get();
    peerSignals.push_back(gst::onPropertyChanged(pc, "ice-connection-state", [weak, id](GstElement* webrtc) {
        GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "ice-connection-state", &s, nullptr);
        const std::string text = iceText(s);
        hop(weak, id, [text](Impl& self) {
            self.setIce(text);
            const auto next = publishStateForIce(text);
            if (next == PublishState::Failed) {
                self.peerWatch.reset();
                self.fail(HostError("WebRTC", 0, "The connection to the service was lost (ICE " + text + ")"));
            } else if (next == PublishState::Connected && self.onAir) {
                // Connected means on air, and that needs the receiver's word first.
                self.setState(PublishState::Connected);
            }
        });
    }));
    // Opens the RTP gate once DTLS and ICE are both up. Neither handler
    // below touches the session object: a notification or a message can
    // still be on its way on another thread while the session closes.
    peerSignals.push_back(
        gst::onPropertyChanged(pc, "connection-state", [gate = pipeline->gateOpen](GstElement* webrtc) {
            GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &s, nullptr);
            if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) gate->store(true, std::memory_order_release);
        }));
    gst::handleBusMessages(pipeline->pipeline.get(), [weak, id](GstMessage* msg) {
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return;
        GError* raw = nullptr;
        gst_message_parse_error(msg, &raw, nullptr);
        gst::ErrorPtr err(raw);
        const std::string text = err ? err->message : "pipeline error";
        const int code = err ? err->code : 0;
        g_warning("publisher: %s", text.c_str());
        hop(weak, id, [text, code](Impl& self) {
            // While connecting or on air alike: a broken send pipeline sends
            // nothing, so the session has failed.
            if (self.state == PublishState::Connecting || self.state == PublishState::Connected)
                self.fail(HostError("WebRTC", code, text));
        });
    });
}

void NativeWhipPublisher::Impl::applyMaxAudioBitrate() {
    halvix::applyMaxAudioBitrate(pc, transceiver.get(), factory.get());
}

// The packets carry the mid the offer gave the media (nothing is sent before
// the connection is up, so every packet has it).
void NativeWhipPublisher::Impl::nameMidInPackets() {
    const std::string mid = transceiverMid(transceiver.get());
    if (factory && factory->midExtension && !mid.empty())
        g_object_set(factory->midExtension.get(), "mid", mid.c_str(), nullptr);
}

void NativeWhipPublisher::Impl::createOffer(std::uint64_t id, const std::string& whipUrl) {
    std::weak_ptr<Impl> weak = weak_from_this();
    halvix::createOffer(pc, [weak, id, whipUrl](SharedDescription offer, std::optional<HostError> error) {
        hop(weak, id, [id, whipUrl, offer, error](Impl& self) {
            if (error) {
                self.fail(*error);
                return;
            }
            if (sdpText(offer.get()).empty()) {
                self.fail(whipError(2, "Empty offer from WebRTC"));
                return;
            }
            self.setLocalOffer(id, offer, [id, whipUrl](Impl& s, std::optional<HostError> err) {
                if (err) {
                    s.fail(*err);
                    return;
                }
                s.applyMaxAudioBitrate();
                s.waitForIceThenPublish(id, whipUrl);
            });
        });
    });
}

// The offer tuned for Opus quality becomes the local description; when
// webrtcbin refuses it, the stack's own offer, as it made it.
void NativeWhipPublisher::Impl::setLocalOffer(std::uint64_t id, SharedDescription offer,
                                              std::function<void(Impl&, std::optional<HostError>)> done) {
    auto original = [id, offer, done](Impl& s) {
        setLocalDescription(s.pc, *offer, [weak = s.weak_from_this(), id, done](std::optional<HostError> err) {
            hop(weak, id, [done, err](Impl& self) { done(self, err); });
        });
    };
    const gst::DescriptionPtr tuned = tunedOffer(*offer);
    if (!tuned) {
        original(*this);
        return;
    }
    setLocalDescription(pc, *tuned, [weak = weak_from_this(), id, done, original](std::optional<HostError> err) {
        hop(weak, id, [done, original, err](Impl& self) {
            if (!err && hasLocalDescription(self.pc)) {
                done(self, std::nullopt);
                return;
            }
            original(self);
        });
    });
}

void NativeWhipPublisher::Impl::waitForIceThenPublish(std::uint64_t id, const std::string& whipUrl) {
    if (iceGatheringComplete(pc)) {
        postOffer(id, whipUrl);
        return;
    }
    // The wait belongs to this session: stopSession ends it.
    iceWait = std::make_unique<IceGatheringWait>(pc, [this, id, whipUrl]() { postOffer(id, whipUrl); });
}

void NativeWhipPublisher::Impl::postOffer(std::uint64_t id, const std::string& whipUrl) {
    if (!pc) {
        fail(whipError(3, "Peer connection missing"));
        return;
    }
    const std::string local = localDescriptionText(pc);
    if (local.empty()) {
        fail(whipError(3, "No local session description yet"));
        return;
    }
    const std::optional<QUrl> endpoint = WhipHttp::endpoint(whipUrl);
    if (!endpoint) {
        fail(whipError(4, "Bad WHIP URL"));
        return;
    }
    lastHttpStatus = 0;
    lastRetryAfterMs.reset();
    postedTo = whipUrl;
    std::weak_ptr<Impl> weak = weak_from_this();
    http.postOffer(*endpoint, offerForEndpoint(local), [weak, id](WhipPostReply reply) {
        auto self = weak.lock();
        if (!self) return;
        if (self->session != id) {
            // The session was stopped before its answer came: nothing is
            // applied and nobody is told, but a resource the endpoint made
            // for it would stay behind, so it is deleted.
            if (reply.resource && reply.resource->isValid()) self->http.deleteResource(*reply.resource);
            return;
        }
        self->onPostReply(id, reply);
    });
}

void NativeWhipPublisher::Impl::onPostReply(std::uint64_t id, const WhipPostReply& reply) {
    lastHttpStatus = reply.httpStatus;
    lastRetryAfterMs = reply.retryAfterMs;
    // Too late for this session's candidates; the next attempt uses them.
    if (!reply.iceServers.empty()) announcedIceServers()[postedTo] = reply.iceServers;
    if (reply.error) {
        fail(*reply.error);
        return;
    }
    if (reply.resource) resourceURL = *reply.resource;
    applyAnswer(id, reply.answerSdp);
}

void NativeWhipPublisher::Impl::applyAnswer(std::uint64_t id, const std::string& sdp) {
    if (!pc) return; // stopped meanwhile: nothing is applied, no completion
    const gst::DescriptionPtr answer = parseAnswer(sdp);
    if (!answer) {
        fail(HostError("WebRTC", 0, "The answer is not a session description"));
        return;
    }
    setRemoteDescription(pc, *answer, [weak = weak_from_this(), id](std::optional<HostError> err) {
        hop(weak, id, [id, err](Impl& self) {
            if (err) {
                self.fail(*err);
                return;
            }
            if (self.pc) self.applyMaxAudioBitrate();
            self.nameMidInPackets(); // webrtcbin gives the transceiver its mid once negotiated
            // On air once the receiver's reports show our packets (see onStatsReport).
            self.sinceAnswer.start();
            self.startPeerWatch(id);
            self.startFlowWatch(id);
        });
    });
}

// Polls webrtcbin's statistics for the receiver reports of the far end
// (see peer_liveness.h).
void NativeWhipPublisher::Impl::startPeerWatch(std::uint64_t id) {
    reports = ReceiverReports{};
    lastSample = StatsSample{};
    sinceReport.start();
    sinceAdvance.start();
    sinceHealth.start();
    peerWatch = std::make_unique<QTimer>();
    peerWatch->setInterval(kStatsIntervalMs);
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(peerWatch.get(), &QTimer::timeout, [weak, id]() {
        auto self = weak.lock();
        if (!self || self->session != id || !self->pc) return;
        const std::uint32_t ssrc = self->factory ? self->factory->ssrc : 0;
        const gst::PromisePtr promise = gst::promiseWith([weak, id, ssrc](GstPromise* p) {
            StatsSample sample;
            if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
                sample = receiverReports(gst_promise_get_reply(p), ssrc);
            hop(weak, id, [sample](Impl& s) { s.onStatsReport(sample); });
        });
        g_signal_emit_by_name(self->pc, "get-stats", nullptr, promise.get());
    });
    peerWatch->start();
}

void NativeWhipPublisher::Impl::onStatsReport(const StatsSample& sample) {
    if (!onAir) {
        const bool transportUp = factory && factory->gateOpen->load();
        switch (judgeDelivery(sample, transportUp, sinceAnswer.elapsed(), deliveryTimeoutMs)) {
        case DeliveryVerdict::Waiting:
            return;
        case DeliveryVerdict::NoConnection:
            peerWatch.reset();
            fail(HostError("WebRTC", 0, "The connection to the service could not be made"));
            return;
        case DeliveryVerdict::NotReceiving:
            peerWatch.reset();
            fail(whipError(6, kNotReceivingText));
            return;
        case DeliveryVerdict::NoReports:
            if (owner && owner->onNote)
                owner->onNote("The service sends no receiver reports, so it cannot confirm it gets the broadcast.");
            break;
        case DeliveryVerdict::Receiving:
            break;
        }
        onAir = true;
        setState(PublishState::Connected);
        finish(std::nullopt);
    }
    reportHealth(sample);
    const qint64 since = sinceReport.elapsed();
    switch (
        judgePeer(reports, sample, state == PublishState::Connected, since, sinceAdvance.elapsed(), peerTimeoutMs)) {
    case PeerVerdict::NewReport: {
        const bool advanced = !reports.seen || sample.highestSeq != reports.highestSeq;
        reports = withNewReport(std::move(reports), sample, since);
        sinceReport.restart();
        if (advanced) sinceAdvance.restart();
        return;
    }
    case PeerVerdict::Waiting:
        return;
    case PeerVerdict::Gone:
        peerWatch.reset();
        setIce("disconnected");
        setState(PublishState::Failed);
        return;
    case PeerVerdict::NotReceiving:
        // The transport is up and the receiver answers, but our packets no
        // longer reach its stream.
        peerWatch.reset();
        fail(whipError(6, kNotReceivingText));
        return;
    }
}

// Every kHealthIntervalMs while on air: bitrate, round trip, loss.
void NativeWhipPublisher::Impl::reportHealth(const StatsSample& sample) {
    if (lastSample.packetsSent == 0) {
        lastSample = sample;
        sinceHealth.restart();
        return;
    }
    if (sinceHealth.elapsed() < kHealthIntervalMs) return;
    StreamHealth health = healthBetween(lastSample, sample, sinceHealth.elapsed() / 1000.0);
    health.listeners = listeners;
    lastSample = sample;
    sinceHealth.restart();
    if (owner && owner->onHealth) owner->onHealth(health);
}

// Watches the buffers reaching the payloader (see peer_liveness.h).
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
        switch (judgeFlow(*last, now, self->state == PublishState::Connected, still->elapsed(), self->flowTimeoutMs)) {
        case FlowVerdict::Moving:
            *last = now;
            still->restart();
            return;
        case FlowVerdict::Still:
            return;
        case FlowVerdict::Stalled:
            self->flowWatch.reset();
            self->fail(HostError("WebRTC", 0, "The audio stopped reaching the encoder"));
            return;
        }
    });
    flowWatch->start();
}

// ---------------------------------------------------------------------------
NativeWhipPublisher::NativeWhipPublisher(PublisherSettings settings) : impl_(std::make_shared<Impl>()) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    impl_->owner = this;
    impl_->settings = std::move(settings);
    if (!impl_->settings.safetyRecordingDirectory.empty())
        impl_->recorder =
            std::make_unique<SafetyRecorder>(impl_->settings.safetyRecordingDirectory, eventRecordingFile);
}

NativeWhipPublisher::~NativeWhipPublisher() {
    impl_->owner = nullptr;
    // Ends the session without callbacks. A DELETE that is still on its way
    // keeps the network manager alive until it is done.
    impl_->stopSession(false);
    impl_->http.release();
}

void NativeWhipPublisher::goLive(const std::string& whipUrl, Completion completion) {
    impl_->goLive(whipUrl, std::string(), std::move(completion));
}

void NativeWhipPublisher::goLive(const std::string& whipUrl, const std::string& bearerToken, Completion completion) {
    impl_->goLive(whipUrl, bearerToken, std::move(completion));
}

void NativeWhipPublisher::stop() { impl_->stopSession(true); }
void NativeWhipPublisher::stop(std::function<void()> done) { impl_->stopThen(std::move(done)); }

void NativeWhipPublisher::setAudioEngine(std::weak_ptr<MasterFeedSource> engine) {
    impl_->audioEngine = engine;
    if (impl_->recorder) impl_->recorder->setEngine(engine);
    impl_->mixInjector.setEngine(std::move(engine));
}

PublishState NativeWhipPublisher::state() const { return impl_->state; }
std::string NativeWhipPublisher::iceState() const { return impl_->iceState; }
std::string NativeWhipPublisher::resourceUrl() const { return impl_->resourceURL.toString().toStdString(); }
MixCaptureInjector& NativeWhipPublisher::mixInjector() { return impl_->mixInjector; }
std::string NativeWhipPublisher::recordingPath() const {
    return impl_->recorder && impl_->factory ? impl_->recorder->path() : std::string();
}
int NativeWhipPublisher::lastHttpStatus() const { return impl_->lastHttpStatus; }
std::optional<int> NativeWhipPublisher::lastRetryAfterMs() const { return impl_->lastRetryAfterMs; }
GstElement* NativeWhipPublisher::pipeline() const { return impl_->factory ? impl_->factory->pipeline.get() : nullptr; }
std::int64_t NativeWhipPublisher::underruns() const { return impl_->mixInjector.underruns(); }
void NativeWhipPublisher::setPeerTimeoutMs(int ms) { impl_->peerTimeoutMs = ms; }
void NativeWhipPublisher::setFlowTimeoutMs(int ms) { impl_->flowTimeoutMs = ms; }
void NativeWhipPublisher::setDeliveryTimeoutMs(int ms) { impl_->deliveryTimeoutMs = ms; }
void NativeWhipPublisher::setPostTimeoutMs(int ms) { impl_->http.setPostTimeoutMs(ms); }

std::string defaultSafetyRecordingDirectory() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return {};
    return QDir(base).filePath(QString::fromUtf8(toolkit::product::kName)).toStdString();
}

std::string eventRecordingFile(const std::string& directory) {
    return safetyRecordingFile(directory, QDateTime::currentDateTime());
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
