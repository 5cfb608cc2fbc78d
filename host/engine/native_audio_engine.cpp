#include "native_audio_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <thread>

#include "devices/pulse_device_layer.h"
#include "devices/virtual_device_layer.h"
#include "rules/device_rules.h"
#include "rules/levels.h"
#include "rules/track_files.h"

namespace halvix {

using engine::graph::AudioGraph;
using engine::graph::AudioNode;
using engine::graph::MixerNode;
using engine::graph::PlayerNode;
using engine::graph::TapBuffer;

namespace {

HostError audioError(int code, const std::string& text) { return HostError("NativeAudio", code, text); }

} // namespace

struct NativeAudioEngine::PendingDownload {
    QPointer<QNetworkReply> reply;
    std::unique_ptr<QSaveFile> file;
    std::string title;
    std::optional<std::int64_t> assetId;
    QueueDone done;
};

NativeAudioEngine::NativeAudioEngine(std::shared_ptr<engine::DeviceLayer> devices, const EngineOptions& options)
    : devices_(std::move(devices)), options_(options),
      graph_(std::make_unique<AudioGraph>(devices_, options.clock)),
      micMixer_(std::make_shared<MixerNode>()), playlistMixer_(std::make_shared<MixerNode>()),
      masterMixer_(std::make_shared<MixerNode>()), mix_(std::make_shared<MixState>()) {
    context_ = new QObject();
    if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
    mix_->resampleScratch.reserve(8192);
}

NativeAudioEngine::~NativeAudioEngine() {
    devices_->setProblemHandler(nullptr);
    tearDown();
    graph_.reset();
    if (context_) context_->deleteLater();
}

// ---- plumbing ---------------------------------------------------------------

void NativeAudioEngine::postToMain(std::function<void()> fn) {
    if (!context_) return;
    QMetaObject::invokeMethod(context_.data(), std::move(fn), Qt::QueuedConnection);
}

void NativeAudioEngine::status(const std::string& text) {
    if (onStatus) onStatus(text);
}

void NativeAudioEngine::emitDevices() {
    if (onDevices) onDevices(listInputDevices(), selectedDeviceId_);
}

void NativeAudioEngine::emitOutputs() {
    if (onOutputs) onOutputs(listOutputDevices(), selectedOutputDeviceId_);
}

// ---- life cycle -------------------------------------------------------------

void NativeAudioEngine::attachNodesIfNeeded() {
    if (nodesAttached_) return;
    graph_->attach(micMixer_);
    graph_->attach(playlistMixer_);
    graph_->attach(masterMixer_);
    nodesAttached_ = true;
}

// Our graph has no voice-processing stage that could be switched on behind
// our back; the step stays so the rebuild reads in its usual order.
void NativeAudioEngine::ensureVoiceProcessingDisabled() {}

void NativeAudioEngine::start() {
    attachNodesIfNeeded();
    sessionReady_ = true;
    startMeters();
    watchDeviceProblems();
    emitDevices();
    emitOutputs();
    status("Native mixer ready — enable microphone");
    if (devices_->isVirtual()) status(kVirtualStatus);
}

// A device that disappears or a server that dies is reported, never fatal.
void NativeAudioEngine::watchDeviceProblems() {
    if (watchingDevices_) return;
    watchingDevices_ = true;
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QPointer<QObject> context = context_;
    devices_->setProblemHandler([weak, context](const std::string& text) {
        if (!context) return;
        QMetaObject::invokeMethod(context.data(), [weak, text] {
            if (auto self = weak.lock()) self->status(text);
        }, Qt::QueuedConnection);
    });
}

void NativeAudioEngine::armMic(const std::optional<std::string>& deviceId) {
    if (!sessionReady_) start();
    std::optional<std::string> id = deviceId;
    if (!id) id = selectedDeviceId_;
    if (!id) id = preferredConcreteInputId();
    rebuildWithRetry(id);
    armed_ = true;
    emitDevices();
    emitOutputs();
    status("Mic armed — native mixer ready");
}

void NativeAudioEngine::rebuildWithRetry(const std::optional<std::string>& deviceId) {
    try {
        rebuildAndStartOnce(deviceId, true);
    } catch (const HostError&) {
        status("Resetting audio engine…");
        resetEngineInstance();
        rebuildAndStartOnce(deviceId, false);
    }
}

void NativeAudioEngine::resetEngineInstance() {
    removeAllTapsSafely();
    graph_->stop();
    graph_ = std::make_unique<AudioGraph>(devices_, options_.clock);
    nodesAttached_ = false;
    attachNodesIfNeeded();
    for (auto& [id, node] : playerNodes_) {
        graph_->attach(node);
        if (auto file = playerFiles_.find(id); file != playerFiles_.end())
            graph_->connect(node, playlistMixer_, engine::StreamFormat{file->second.sampleRate, file->second.channels});
    }
}

void NativeAudioEngine::rebuildAndStartOnce(const std::optional<std::string>& deviceId, bool allowDeviceBind) {
    watchDeviceProblems();
    devices_->ensureConnected();
    attachNodesIfNeeded();
    removeAllTapsSafely();
    const std::vector<InputDevice> inputs = listInputDevices();
    graph_->stop();
    graph_->disconnectNodeOutput(graph_->inputNode());
    graph_->disconnectNodeOutput(micMixer_);
    graph_->disconnectNodeOutput(playlistMixer_);
    graph_->disconnectNodeOutput(masterMixer_);
    for (auto& [id, node] : playerNodes_) graph_->disconnectNodeOutput(node);

    // Input choice.
    if (deviceId && *deviceId != "default") {
        selectedDeviceId_ = deviceId;
        auto entry = std::find_if(inputs.begin(), inputs.end(),
                                  [&](const InputDevice& d) { return d.deviceId == *deviceId; });
        if (entry == inputs.end()) {
            status("Microphone not found — using system default route");
        } else if (entry->audioDeviceID != 0 && allowDeviceBind) {
            try {
                setCurrentDevice(entry->audioDeviceID, true, "input");
            } catch (const HostError&) {
                try {
                    setSystemDefaultInput(entry->audioDeviceID);
                    resetEngineInstance(); // the fresh graph opens the new default input
                } catch (const HostError&) {
                    status("Could not switch to " + entry->label +
                           ". Pick it in Sound settings → Input, then retry.");
                }
            }
        }
    } else {
        if (auto pid = preferredConcreteInputId()) {
            selectedDeviceId_ = pid;
            auto entry = std::find_if(inputs.begin(), inputs.end(),
                                      [&](const InputDevice& d) { return d.deviceId == *pid; });
            if (allowDeviceBind && entry != inputs.end() && entry->audioDeviceID != 0) {
                try {
                    setCurrentDevice(entry->audioDeviceID, true, "input");
                } catch (const HostError&) {
                }
            }
        } else {
            selectedDeviceId_ = "default";
        }
    }

    // Output choice.
    if (auto out = engine::outputToBind(listOutputDevices(), selectedOutputDeviceId_)) {
        try {
            setCurrentDevice(out->audioDeviceID, false, "output");
        } catch (const HostError&) {
        }
    }

    ensureVoiceProcessingDisabled();
    graph_->prepare();

    engine::StreamFormat format;
    for (int attempt = 0; attempt < 12; ++attempt) {
        format = graph_->inputFormat();
        if (format.valid()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!format.valid())
        throw audioError(14, "Input HW format is invalid. Choose System Default Microphone or another mic and try again.");

    std::optional<HostError> error;
    const bool connected = HXCatchException(&error, [&] {
        graph_->connect(graph_->inputNode(), micMixer_, std::nullopt);
        graph_->connect(micMixer_, masterMixer_, format);
        graph_->connect(playlistMixer_, masterMixer_, format);
        graph_->connect(masterMixer_, graph_->mainMixerNode(), std::nullopt);
        for (auto& [id, node] : playerNodes_) {
            if (auto file = playerFiles_.find(id); file != playerFiles_.end())
                graph_->connect(node, playlistMixer_,
                                engine::StreamFormat{file->second.sampleRate, file->second.channels});
        }
    });
    if (!connected) {
        const std::string text = error ? error->localizedDescription() : std::string();
        if (engine::containsCaseInsensitive(text, "HW format"))
            throw audioError(14, "Input HW format is invalid. Choose System Default Microphone or another mic and try again.");
        if (error) throw *error;
        throw audioError(11, "Could not build mixer graph. Try System Default Microphone.");
    }

    applyGains();
    micWired_ = true;
    graph_->prepare();
    try {
        graph_->start();
    } catch (const engine::graph::GraphStartError& e) {
        micWired_ = false;
        throw audioError(12, std::string("Could not start audio engine (") + e.what() +
                                 "). Check mic permission and try again.");
    }
    installMeterAndCaptureTaps();
}

void NativeAudioEngine::disarmInput() {
    removeAllTapsSafely();
    graph_->stop();
    graph_->disconnectNodeOutput(graph_->inputNode());
    micWired_ = false;
    armed_ = false;
    mix_->micLevel = 0.0f;
    ensureVoiceProcessingDisabled();
}

void NativeAudioEngine::tearDown() {
    if (meterTimer_) {
        meterTimer_->stop();
        meterTimer_->deleteLater();
        meterTimer_ = nullptr;
    }
    std::vector<std::string> pending;
    for (const auto& [id, d] : downloads_) pending.push_back(id);
    for (const auto& id : pending) cancelDownload(id, "The playlist was cleared before the download finished");
    std::vector<std::string> ids;
    for (const auto& [id, node] : playerNodes_) ids.push_back(id);
    for (const auto& id : ids) removeTrack(id);
    graph_->stop();
    if (previousSystemDefaultInput_) {
        const std::uint32_t previous = *previousSystemDefaultInput_;
        previousSystemDefaultInput_.reset();
        devices_->setDefaultInput(previous); // status ignored
    }
    sessionReady_ = armed_ = micWired_ = false;
}

// ---- gains ------------------------------------------------------------------

void NativeAudioEngine::applyGains() {
    using engine::channelVolumeFor;
    micMixer_->setOutputVolume(channelVolumeFor(mix_->micMuted, mix_->micFader));
    playlistMixer_->setOutputVolume(channelVolumeFor(mix_->playlistMuted, mix_->playlistFader));
    masterMixer_->setOutputVolume(1.0f);
    {
        std::lock_guard lock(mix_->bufferLock);
        mix_->ring.setCachedPublishGain(engine::publishGainFor(mix_->micMuted, mix_->micFader, mix_->masterFader));
    }
    if (nodesAttached_) graph_->mainMixerNode()->setOutputVolume(monitorVolume());
}

float NativeAudioEngine::monitorVolume() const {
    return engine::monitorVolumeFor(mix_->masterFader, micCue_, playlistCue_);
}

void NativeAudioEngine::setGains(std::optional<float> mic, std::optional<float> playlist,
                                 std::optional<float> master) {
    if (mic) mix_->micFader = engine::nonNegative(*mic);
    if (playlist) mix_->playlistFader = engine::nonNegative(*playlist);
    if (master) mix_->masterFader = engine::nonNegative(*master);
    flushPublishRing();
    applyGains();
}

void NativeAudioEngine::setMutes(std::optional<bool> mic, std::optional<bool> playlist) {
    if (mic) mix_->micMuted = *mic;
    if (playlist) mix_->playlistMuted = *playlist;
    flushPublishRing();
    applyGains();
}

void NativeAudioEngine::setCues(std::optional<bool> mic, std::optional<bool> playlist) {
    if (mic) micCue_ = *mic;
    if (playlist) playlistCue_ = *playlist;
    applyGains();
}

void NativeAudioEngine::flushPublishRing() {
    std::lock_guard lock(mix_->bufferLock);
    mix_->ring.flush();
}

// ---- devices ----------------------------------------------------------------

std::vector<InputDevice> NativeAudioEngine::listInputDevices() {
    return engine::buildInputList(devices_->snapshot());
}

std::vector<InputDevice> NativeAudioEngine::listOutputDevices() {
    return engine::buildOutputList(devices_->snapshot());
}

std::optional<std::string> NativeAudioEngine::preferredConcreteInputId() {
    const engine::DeviceSnapshot snap = devices_->snapshot();
    std::string defaultName;
    for (const auto& d : snap.inputs)
        if (d.id == snap.defaultInput && d.name) defaultName = *d.name;
    return engine::preferredConcreteInputId(engine::buildInputList(snap), defaultName, selectedDeviceId_);
}

// Binding a device to the input or output node means the graph opens its
// stream on that source or sink. A device the server no longer has cannot
// be bound; the status code is the server's "no such entity".
void NativeAudioEngine::setCurrentDevice(std::uint32_t id, bool input, const std::string& label) {
    if (id == 0) return;
    graph_->prepare();
    const engine::DeviceSnapshot snap = devices_->snapshot();
    const auto& list = input ? snap.inputs : snap.outputs;
    const bool present = std::any_of(list.begin(), list.end(), [&](const engine::DeviceDescription& d) {
        return d.id == id && !(d.alive && !*d.alive);
    });
    constexpr int kNoEntity = 5;
    if (!present)
        throw audioError(kNoEntity, "Failed to select " + label + " device (" + std::to_string(kNoEntity) + ").");
    if (input) {
        if (graph_->currentInputDevice() != id) graph_->setCurrentInputDevice(id);
    } else {
        if (graph_->currentOutputDevice() != id) graph_->setCurrentOutputDevice(id);
    }
}

void NativeAudioEngine::setSystemDefaultInput(std::uint32_t id) {
    if (id == 0) return;
    const std::uint32_t current = devices_->snapshot().defaultInput;
    if (current == id) return;
    if (current != 0 && !previousSystemDefaultInput_) previousSystemDefaultInput_ = current;
    if (const int s = devices_->setDefaultInput(id); s != 0)
        throw audioError(s, "Failed to set system input device (" + std::to_string(s) + ").");
}

void NativeAudioEngine::setInputDevice(const std::string& deviceId) {
    selectedDeviceId_ = deviceId;
    emitDevices();
    if (deviceId == "none") {
        disarmInput();
        status("No Input");
        return;
    }
    try {
        rebuildWithRetry(deviceId);
    } catch (const HostError&) {
        emitDevices();
        throw;
    }
    armed_ = true;
    const auto inputs = listInputDevices();
    std::string label = deviceId;
    for (const auto& d : inputs)
        if (d.deviceId == deviceId) {
            label = d.label;
            break;
        }
    if (onDevices) onDevices(inputs, selectedDeviceId_);
    emitOutputs();
    status("Input: " + label);
}

void NativeAudioEngine::setOutputDevice(const std::string& deviceId) {
    selectedOutputDeviceId_ = deviceId;
    const auto outputs = listOutputDevices();
    if (onOutputs) onOutputs(outputs, selectedOutputDeviceId_);
    std::string label = deviceId;
    for (const auto& d : outputs)
        if (d.deviceId == deviceId) {
            label = d.label;
            break;
        }
    if (!micWired_) {
        status("Cue HP: " + label);
        return;
    }
    rebuildWithRetry(selectedDeviceId_);
    armed_ = true;
    status("Cue HP: " + label);
}

void NativeAudioEngine::reloadDevices() {
    devices_->ensureConnected();
    emitDevices();
    emitOutputs();
    status("Device list refreshed");
}

std::optional<std::string> NativeAudioEngine::selectedInputLabel() const {
    if (!selectedDeviceId_) return std::nullopt;
    for (const auto& d : engine::buildInputList(devices_->snapshot()))
        if (d.deviceId == *selectedDeviceId_) return d.label;
    return std::nullopt;
}

MicAuthorization NativeAudioEngine::micAuthorization() { return devices_->authorization(); }

void NativeAudioEngine::requestMicAccess(std::function<void(bool)> done) {
    // No desktop prompt exists: the answer is known at once, delivered on
    // the main thread like any other asynchronous answer.
    const bool granted = micAuthorization() == MicAuthorization::Authorized;
    postToMain([done = std::move(done), granted] {
        if (done) done(granted);
    });
}

// ---- taps, meters, ring -----------------------------------------------------

void NativeAudioEngine::removeAllTapsSafely() {
    const AudioNode* nodes[] = {graph_->inputNode().get(), micMixer_.get(), playlistMixer_.get(),
                                masterMixer_.get()};
    for (const AudioNode* n : nodes) HXCatchException(nullptr, [&] { graph_->removeTap(n, 0); });
}

void NativeAudioEngine::writePcmToRing(MixState& m, const float* left, const float* right,
                                       std::int64_t frames, bool includesMaster) {
    if (frames <= 0) return;
    {
        std::lock_guard lock(m.bufferLock);
        m.ring.write(left, right, frames, includesMaster);
    }
    (includesMaster ? m.masterWrites : m.dryWrites).fetch_add(1);
    const int writer = includesMaster ? 1 : 2;
    const int previous = m.lastWriter.exchange(writer);
    if (previous != 0 && previous != writer) m.sourceSwitches.fetch_add(1);
}

// The mic tap sees the signal after the mic fader; the publisher applies
// cachedPublishGain to dry content itself, so the fader is undone here.
void NativeAudioEngine::writeDryMicToRing(MixState& m, const float* left, const float* right,
                                          std::int64_t frames) {
    if (frames <= 0) return;
    const float g = 1.0f / std::max(m.micFader.load(), 0.0001f);
    m.dryLeft.resize(std::size_t(frames));
    m.dryRight.resize(std::size_t(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        m.dryLeft[std::size_t(i)] = left[i] * g;
        m.dryRight[std::size_t(i)] = right[i] * g;
    }
    writePcmToRing(m, m.dryLeft.data(), m.dryRight.data(), frames, false);
}

void NativeAudioEngine::installMeterAndCaptureTaps() {
    using engine::meterLaw;
    using engine::nonNegative;
    removeAllTapsSafely();
    const engine::StreamFormat inFormat = graph_->outputFormatOf(graph_->inputNode().get());
    if (inFormat.sampleRate > 0) mix_->mixSampleRate = inFormat.sampleRate;
    std::shared_ptr<MixState> m = mix_;
    // The dry microphone fills in only after master writes have paused for
    // 50 ms. The pause is measured on the render clock carried by each tap
    // block rather than by the wall clock, so a busy machine that delivers
    // tap blocks late cannot slip dry blocks between master blocks.
    m->lastMasterRingWriteEnd = std::numeric_limits<std::int64_t>::min() / 2;
    auto masterPaused = [](const MixState& s, const TapBuffer& b) {
        return double(b.sampleTime - s.lastMasterRingWriteEnd.load()) > 0.05 * b.sampleRate;
    };

    auto channels = [](const TapBuffer& b) {
        return std::pair{b.channel(0), b.channels >= 2 ? b.channel(1) : b.channel(0)};
    };

    bool micOk = HXCatchException(nullptr, [&] {
        graph_->installTap(micMixer_, 0, 1024, std::nullopt, [m, channels, masterPaused](const TapBuffer& b) {
            if (b.channels <= 0 || b.frameLength <= 0) return;
            auto [l, r] = channels(b);
            const float rms = engine::stereoRms(l, r, b.frameLength);
            if (m->micMuted) {
                m->micLevel = 0.0f;
                return;
            }
            if (rms <= 0.0003f) return;
            const float v = meterLaw(rms * nonNegative(m->masterFader));
            m->micLevel = engine::holdLevel(v, m->micLevel);
            if (masterPaused(*m, b)) writeDryMicToRing(*m, l, r, b.frameLength);
        });
    });
    if (!micOk) {
        micOk = HXCatchException(nullptr, [&] {
            if (!(inFormat.sampleRate > 0 && inFormat.channels >= 1)) return;
            graph_->installTap(graph_->inputNode(), 0, 1024, inFormat, [m, channels, masterPaused](const TapBuffer& b) {
                if (b.channels <= 0 || b.frameLength <= 0) return;
                auto [l, r] = channels(b);
                const float rms = engine::stereoRms(l, r, b.frameLength);
                if (m->micMuted) {
                    m->micLevel = 0.0f;
                    return;
                }
                if (rms <= 0.0003f) return;
                const float v = meterLaw(rms * nonNegative(m->micFader) * nonNegative(m->masterFader));
                m->micLevel = engine::holdLevel(v, m->micLevel);
                if (masterPaused(*m, b)) writePcmToRing(*m, l, r, b.frameLength, false);
            });
        });
    }
    const bool playlistOk = HXCatchException(nullptr, [&] {
        graph_->installTap(playlistMixer_, 0, 1024, std::nullopt, [m, channels](const TapBuffer& b) {
            if (b.channels <= 0 || b.frameLength <= 0) return;
            auto [l, r] = channels(b);
            m->playlistLevel = meterLaw(engine::stereoRms(l, r, b.frameLength));
        });
    });
    const bool masterOk = HXCatchException(nullptr, [&] {
        graph_->installTap(masterMixer_, 0, options_.masterTapFrames, std::nullopt, [m, channels](const TapBuffer& b) {
            if (b.channels <= 0 || b.frameLength <= 0) return;
            if (b.sampleRate > 0) m->mixSampleRate = b.sampleRate;
            auto [l, r] = channels(b);
            const float rms = engine::stereoRms(l, r, b.frameLength);
            const float v = meterLaw(rms * nonNegative(m->masterFader));
            m->masterLevel = engine::holdLevel(v, m->masterLevel);
            if (!m->playlistMuted && m->playlistFader > 0.02f && rms > 0.0003f) {
                m->lastMasterRingWriteEnd = b.sampleTime + b.frameLength;
                writePcmToRing(*m, l, r, b.frameLength, true);
            }
        });
    });
    if (!micOk || !playlistOk || !masterOk) status("Mixer armed (some meters unavailable)");
    installDryMicTap();
}

void NativeAudioEngine::startMeters() {
    if (meterTimer_) {
        meterTimer_->stop();
        meterTimer_->deleteLater();
    }
    auto* timer = new QTimer(context_.data());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(1000 / 30);
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QObject::connect(timer, &QTimer::timeout, timer, [weak] {
        if (auto self = weak.lock()) self->meterTick();
    });
    // The timer belongs to the main thread, like the context it hangs on.
    if (QThread::currentThread() == context_->thread())
        timer->start();
    else
        QMetaObject::invokeMethod(timer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    meterTimer_ = timer;
}

void NativeAudioEngine::meterTick() {
    refreshTrackTimes();
    engine::MeterLevels levels{mix_->micLevel, mix_->playlistLevel, mix_->masterLevel};
    levels = engine::decayTick(levels);
    mix_->micLevel = levels.mic;
    mix_->playlistLevel = levels.playlist;
    mix_->masterLevel = levels.master;
    graph_->collectGarbage();
    if (onMeters) onMeters(levels.mic, levels.playlist, levels.master);
}

std::int64_t NativeAudioEngine::readMixResampled(std::int64_t frames, int channels, double targetSampleRate,
                                                 float* into) {
    std::lock_guard lock(mix_->bufferLock);
    return mix_->ring.readResampled(frames, channels, mix_->mixSampleRate.load(), targetSampleRate, into,
                                    mix_->resampleScratch);
}

void NativeAudioEngine::noteCaptureRms(float rms) {
    const float v = engine::meterLaw(rms);
    mix_->micLevel = mix_->micMuted ? 0.0f : std::max(v, mix_->micLevel * 0.5f);
    mix_->masterLevel = std::max(v, mix_->masterLevel * 0.5f);
}

// ---- tracks -----------------------------------------------------------------

std::vector<TrackState> NativeAudioEngine::tracks() const {
    std::vector<TrackState> list;
    for (const auto& [id, t] : trackMeta_) list.push_back(t);
    return list;
}

std::optional<std::string> NativeAudioEngine::tempFileOf(const std::string& trackId) const {
    auto it = tempFiles_.find(trackId);
    if (it == tempFiles_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<PlayerNode> NativeAudioEngine::playerNodeOf(const std::string& trackId) const {
    auto it = playerNodes_.find(trackId);
    return it == playerNodes_.end() ? nullptr : it->second;
}

void NativeAudioEngine::emitTracks() {
    if (onTracks) onTracks(tracks());
}

void NativeAudioEngine::answer(QueueDone done, std::optional<HostError> error) {
    if (!done) return;
    // Queued behind any report raised while queuing, so the caller sees
    // the track list before the answer.
    postToMain([done = std::move(done), error = std::move(error)] { done(error); });
}

void NativeAudioEngine::queueTrack(const std::string& id, const std::string& title, const std::string& url,
                                   std::optional<std::int64_t> assetId, QueueDone done) {
    try {
        if (!sessionReady_) start();
        attachNodesIfNeeded();
        cancelDownload(id, "The track was queued again before its download finished");
        if (playerNodes_.count(id)) removeTrack(id);
        if (engine::isRemoteTrackUrl(url)) {
            startDownload(id, title, url, assetId, std::move(done));
            return;
        }
        finishQueue(id, title, assetId, url, std::nullopt, std::move(done));
    } catch (const HostError& e) {
        answer(std::move(done), e);
    }
}

void NativeAudioEngine::startDownload(const std::string& id, const std::string& title, const std::string& url,
                                      std::optional<std::int64_t> assetId, QueueDone done) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        answer(std::move(done), audioError(2, "Bad track URL"));
        return;
    }
    const QString target = QDir(QDir::tempPath()).filePath(QString::fromStdString(engine::trackTempFileName(id, url)));
    auto pending = std::make_unique<PendingDownload>();
    pending->file = std::make_unique<QSaveFile>(target);
    if (!pending->file->open(QIODevice::WriteOnly)) {
        answer(std::move(done), audioError(5, "Could not write the track file (" +
                                                  pending->file->errorString().toStdString() + ")"));
        return;
    }
    if (!network_) network_ = new QNetworkAccessManager(context_.data());
    QNetworkRequest request(parsed);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(60000);
    QNetworkReply* reply = network_->get(request);
    pending->reply = reply;
    pending->title = title;
    pending->assetId = assetId;
    pending->done = std::move(done);
    QSaveFile* file = pending->file.get();
    downloads_[id] = std::move(pending);

    // Stream to disk as bytes arrive: a long track never sits in memory.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, file] {
        const QByteArray chunk = reply->readAll();
        if (file->write(chunk) != chunk.size()) reply->abort();
    });
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak, id, reply] {
        reply->deleteLater();
        auto self = weak.lock();
        if (!self) return;
        auto it = self->downloads_.find(id);
        if (it == self->downloads_.end() || it->second->reply != reply) return; // cancelled
        std::unique_ptr<PendingDownload> d = std::move(it->second);
        self->downloads_.erase(it);
        const int http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || (http != 0 && (http < 200 || http >= 300))) {
            d->file->cancelWriting();
            const std::string why = http >= 400 ? "HTTP " + std::to_string(http)
                                                : reply->errorString().toStdString();
            self->answer(std::move(d->done), audioError(4, "Track download failed (" + why + ")"));
            return;
        }
        d->file->write(reply->readAll());
        const std::string path = d->file->fileName().toStdString();
        if (!d->file->commit()) {
            self->answer(std::move(d->done), audioError(5, "Could not write the track file (" +
                                                               d->file->errorString().toStdString() + ")"));
            return;
        }
        self->finishQueue(id, d->title, d->assetId, path, path, std::move(d->done));
    });
}

void NativeAudioEngine::cancelDownload(const std::string& id, const std::string& why) {
    auto it = downloads_.find(id);
    if (it == downloads_.end()) return;
    std::unique_ptr<PendingDownload> d = std::move(it->second);
    downloads_.erase(it);
    if (d->reply) d->reply->abort();
    d->file->cancelWriting();
    answer(std::move(d->done), audioError(4, why));
}

void NativeAudioEngine::finishQueue(const std::string& id, const std::string& title,
                                    std::optional<std::int64_t> assetId, const std::string& path,
                                    std::optional<std::string> tempFile, QueueDone done) {
    try {
        if (playerNodes_.count(id)) removeTrack(id);
        engine::AudioFileInfo info = engine::probeAudioFile(path);
        auto node = std::make_shared<PlayerNode>();
        graph_->attach(node);
        if (micWired_) graph_->connect(node, playlistMixer_, engine::StreamFormat{info.sampleRate, info.channels});
        playerNodes_[id] = node;
        playerFiles_[id] = info;
        if (tempFile) tempFiles_[id] = *tempFile;
        trackMeta_[id] = TrackState{id, title, assetId, true, false, 0.0, info.duration()};
        emitTracks();
        answer(std::move(done), std::nullopt);
    } catch (const HostError& e) {
        // A downloaded file that is not playable goes at once.
        if (tempFile) QFile::remove(QString::fromStdString(*tempFile));
        answer(std::move(done), e);
    }
}

void NativeAudioEngine::play(const std::string& trackId) {
    auto node = playerNodes_.find(trackId);
    auto file = playerFiles_.find(trackId);
    if (node == playerNodes_.end() || file == playerFiles_.end()) throw audioError(1, "Track not found");
    node->second->stop();
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QPointer<QObject> context = context_;
    auto source = std::make_shared<engine::DecodedFileSource>(file->second, 0, engine::kGraphSampleRate);
    node->second->scheduleSource(source, [weak, context, trackId] {
        if (!context) return;
        QMetaObject::invokeMethod(context.data(), [weak, trackId] {
            auto self = weak.lock();
            if (!self) return;
            if (auto t = self->trackMeta_.find(trackId); t != self->trackMeta_.end()) t->second.playing = false;
            self->emitTracks();
        }, Qt::QueuedConnection);
    });
    node->second->play();
    if (auto t = trackMeta_.find(trackId); t != trackMeta_.end()) t->second.playing = true;
    emitTracks();
    if (!graph_->isRunning()) status("The track plays once the microphone is enabled");
}

void NativeAudioEngine::pause(const std::string& trackId) {
    if (auto node = playerNodes_.find(trackId); node != playerNodes_.end()) node->second->pause();
    if (auto t = trackMeta_.find(trackId); t != trackMeta_.end()) t->second.playing = false;
    emitTracks();
}

void NativeAudioEngine::removeTrack(const std::string& trackId) {
    cancelDownload(trackId, "The track was removed before its download finished");
    if (auto node = playerNodes_.find(trackId); node != playerNodes_.end()) {
        auto keep = node->second;
        playerNodes_.erase(node);
        keep->stop();
        graph_->detach(keep);
    }
    playerFiles_.erase(trackId);
    trackMeta_.erase(trackId);
    if (auto temp = tempFiles_.find(trackId); temp != tempFiles_.end()) {
        QFile::remove(QString::fromStdString(temp->second));
        tempFiles_.erase(temp);
    }
    emitTracks();
}

void NativeAudioEngine::refreshTrackTimes() {
    bool changed = false;
    for (auto& [id, node] : playerNodes_) {
        auto t = trackMeta_.find(id);
        if (t == trackMeta_.end()) continue;
        if (node->isPlaying() && !t->second.playing) {
            t->second.playing = true;
            changed = true;
        }
    }
    if (changed) emitTracks();
}

// ---- factory ----------------------------------------------------------------

std::shared_ptr<NativeAudioEngine> makeNativeAudioEngine(const EngineOptions& options) {
    std::shared_ptr<engine::DeviceLayer> devices = options.devices;
    if (!devices && !options.forceVirtual) devices = engine::PulseDeviceLayer::connect(1500);
    if (!devices) devices = std::make_shared<engine::VirtualDeviceLayer>();
    return std::make_shared<NativeAudioEngine>(std::move(devices), options);
}

std::shared_ptr<NativeAudioEngine> makeNativeAudioEngine(bool forceVirtual) {
    EngineOptions options;
    options.forceVirtual = forceVirtual;
    return makeNativeAudioEngine(options);
}

} // namespace halvix
