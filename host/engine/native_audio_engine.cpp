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
    devices_->setEventHandler(nullptr);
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
    knownInputs_ = listInputDevices();
    if (onDevices) onDevices(knownInputs_, selectedDeviceId_);
}

void NativeAudioEngine::emitOutputs() {
    knownOutputs_ = listOutputDevices();
    if (onOutputs) onOutputs(knownOutputs_, selectedOutputDeviceId_);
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
    watchDeviceEvents();
    emitDevices();
    emitOutputs();
    status("Native mixer ready — enable microphone");
    if (devices_->isVirtual() && !virtualReported_) {
        virtualReported_ = true;
        status(options_.forceVirtual ? kForcedVirtualStatus : kVirtualStatus);
    }
}

// ---- device events ------------------------------------------------------------
//
// A device that disappears or a server that dies is reported, never fatal.
// The render thread runs on the engine's own clock through all of it: the
// microphone reads silence and the playlist keeps reaching the publish
// ring while the server is away.

void NativeAudioEngine::watchDeviceEvents() {
    if (watchingDevices_) return;
    watchingDevices_ = true;
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QPointer<QObject> context = context_;
    devices_->setEventHandler([weak, context](const engine::DeviceEvent& event) {
        if (!context) return;
        QMetaObject::invokeMethod(context.data(), [weak, kind = event.kind] {
            if (auto self = weak.lock()) self->onDeviceEvent(kind);
        }, Qt::QueuedConnection);
    });
}

void NativeAudioEngine::onDeviceEvent(engine::DeviceEvent::Kind kind) {
    using Kind = engine::DeviceEvent::Kind;
    switch (kind) {
    case Kind::ServerLost:
        serverLost_ = true;
        status(kServerLostStatus);
        break;
    case Kind::ServerBack: {
        serverLost_ = false;
        const bool running = micWired_ && graph_->isRunning();
        const bool rearmed = running && rebindAfterServerReturn();
        emitDevices();
        emitOutputs();
        status(!running ? kServerBackStatus : rearmed ? kServerBackRearmedStatus : kServerBackNotRearmedStatus);
        break;
    }
    case Kind::ServerGaveUp:
        status(kServerGaveUpStatus);
        break;
    case Kind::DevicesChanged:
        scheduleDeviceRefresh();
        break;
    case Kind::InputFailed:
        status(kInputFailedStatus);
        break;
    case Kind::OutputFailed:
        status(kOutputFailedStatus);
        break;
    }
}

// One device plugged in raises several server events within milliseconds
// (a sink and its monitor, a default change): they are answered together.
void NativeAudioEngine::scheduleDeviceRefresh() {
    if (!deviceRefreshTimer_) {
        auto* timer = new QTimer(context_.data());
        timer->setSingleShot(true);
        timer->setInterval(150);
        std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
        QObject::connect(timer, &QTimer::timeout, timer, [weak] {
            if (auto self = weak.lock()) self->refreshDeviceLists();
        });
        deviceRefreshTimer_ = timer;
    }
    deviceRefreshTimer_->start();
}

void NativeAudioEngine::refreshDeviceLists() {
    if (serverLost_) return;
    const std::vector<InputDevice> oldInputs = knownInputs_, oldOutputs = knownOutputs_;
    emitDevices();
    emitOutputs();
    // What appeared and what vanished, by id; the synthetic default entry
    // only follows the server's default and is never announced.
    auto announce = [this](const std::vector<InputDevice>& from, const std::vector<InputDevice>& to,
                           const char* prefix, bool inUseMatters) {
        for (const auto& d : from) {
            if (d.deviceId == "default") continue;
            const bool kept = std::any_of(to.begin(), to.end(), [&](const InputDevice& e) { return e.deviceId == d.deviceId; });
            if (kept) continue;
            const bool inUse = inUseMatters && micWired_ && selectedDeviceId_ == d.deviceId;
            status(prefix + d.label + (inUse ? kChooseAnotherInputSuffix : ""));
        }
    };
    announce(knownInputs_, oldInputs, kMicConnectedPrefix, false);
    announce(oldInputs, knownInputs_, kMicDisconnectedPrefix, true);
    announce(knownOutputs_, oldOutputs, kOutputConnectedPrefix, false);
    announce(oldOutputs, knownOutputs_, kOutputDisconnectedPrefix, false);
}

void NativeAudioEngine::rememberBoundDevices() {
    const engine::DeviceSnapshot snap = devices_->snapshot();
    auto uidOf = [](const std::vector<engine::DeviceDescription>& list, std::uint32_t id) {
        if (id == 0) return std::string();
        for (const auto& d : list)
            if (d.id == id) return d.uid.value_or("");
        return std::string();
    };
    boundInputUid_ = uidOf(snap.inputs, graph_->currentInputDevice());
    boundOutputUid_ = uidOf(snap.outputs, graph_->currentOutputDevice());
}

// The restarted server knows our devices under new ids: find them by their
// server names and point the running streams at them. A device that did
// not come back is replaced by the server's default.
bool NativeAudioEngine::rebindAfterServerReturn() {
    if (rebuildWhenBack_) {
        rebuildWhenBack_ = false;
        try {
            rebuildWithRetry(selectedDeviceId_);
            return true;
        } catch (const HostError&) {
            return false;
        }
    }
    const engine::DeviceSnapshot snap = devices_->snapshot();
    auto idOf = [](const std::vector<engine::DeviceDescription>& list, const std::optional<std::string>& uid) {
        if (!uid || uid->empty()) return std::uint32_t(0);
        for (const auto& d : list)
            if (d.uid == *uid) return d.id;
        return std::uint32_t(0);
    };
    const std::uint32_t in = idOf(snap.inputs, boundInputUid_);
    const std::uint32_t out = idOf(snap.outputs, boundOutputUid_);
    if (!devices_->reopenStreams(in, out)) return false;
    graph_->setCurrentInputDevice(in);
    graph_->setCurrentOutputDevice(out);
    if (selectedDeviceId_ && *selectedDeviceId_ != "default" && *selectedDeviceId_ != "none")
        selectedDeviceId_ = in ? std::to_string(in) : std::string("default");
    if (selectedOutputDeviceId_ && *selectedOutputDeviceId_ != "default")
        selectedOutputDeviceId_ = out ? std::to_string(out) : std::string("default");
    if (!in || !out) rememberBoundDevices();
    return true;
}

// While the server is away a device choice cannot be opened; stopping the
// graph to try would stop the render too. The choice is kept and made
// when the server is back.
bool NativeAudioEngine::deferWhileServerLost(const std::optional<std::string>& deviceId) {
    if (!serverLost_ || !micWired_ || !graph_->isRunning()) return false;
    if (deviceId) selectedDeviceId_ = deviceId;
    rebuildWhenBack_ = true;
    status(kServerLostStatus);
    return true;
}

void NativeAudioEngine::armMic(const std::optional<std::string>& deviceId) {
    if (!sessionReady_) start();
    if (deferWhileServerLost(deviceId)) return;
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
    watchDeviceEvents();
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
    rememberBoundDevices();
    installMeterAndCaptureTaps();
}

void NativeAudioEngine::disarmInput() {
    const bool wasRunning = graph_->isRunning();
    removeAllTapsSafely();
    graph_->stop();
    graph_->disconnectNodeOutput(graph_->inputNode());
    micWired_ = false;
    armed_ = false;
    mix_->micLevel = 0.0f;
    ensureVoiceProcessingDisabled();
    // "No Input" takes the microphone off the desk, not the playlist: the
    // graph runs on without its input, so tracks keep playing and going out.
    if (wasRunning) {
        try {
            graph_->start();
            installMeterAndCaptureTaps();
        } catch (const engine::graph::GraphStartError&) {
            status("Audio output unavailable");
        }
    }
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
    // No flush: the ring is the broadcast, and a fader drag is normal use.
    applyGains();
}

void NativeAudioEngine::setMutes(std::optional<bool> mic, std::optional<bool> playlist) {
    if (mic) mix_->micMuted = *mic;
    if (playlist) mix_->playlistMuted = *playlist;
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
    if (deferWhileServerLost(deviceId)) return;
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
    if (deferWhileServerLost(std::nullopt)) return;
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

void NativeAudioEngine::writeMixToRing(MixState& m, const float* left, const float* right, std::int64_t frames) {
    if (frames <= 0) return;
    {
        std::lock_guard lock(m.bufferLock);
        m.ring.write(left, right, frames, true);
    }
    m.masterWrites.fetch_add(1);
    m.ringFilled.notify_all();
}

// The publish ring carries the master bus every block, whatever it holds
// (silence included): one source on one clock, so the published stream
// has no seams. The mic and playlist taps only feed the meters.
void NativeAudioEngine::installMeterAndCaptureTaps() {
    using engine::meterLaw;
    using engine::nonNegative;
    removeAllTapsSafely();
    const engine::StreamFormat inFormat = graph_->outputFormatOf(graph_->inputNode().get());
    if (inFormat.sampleRate > 0) mix_->mixSampleRate = inFormat.sampleRate;
    std::shared_ptr<MixState> m = mix_;

    auto channels = [](const TapBuffer& b) {
        return std::pair{b.channel(0), b.channels >= 2 ? b.channel(1) : b.channel(0)};
    };
    // `faders`: what the tapped signal still lacks to read as it sounds on
    // the master bus.
    auto micMeter = [m, channels](const TapBuffer& b, float faders) {
        if (b.channels <= 0 || b.frameLength <= 0) return;
        auto [l, r] = channels(b);
        if (m->micMuted) {
            m->micLevel = 0.0f;
            return;
        }
        const float rms = engine::stereoRms(l, r, b.frameLength);
        if (rms <= 0.0003f) return;
        m->micLevel = engine::holdLevel(meterLaw(rms * faders), m->micLevel);
    };

    bool micOk = HXCatchException(nullptr, [&] {
        graph_->installTap(micMixer_, 0, 1024, std::nullopt,
                           [m, micMeter](const TapBuffer& b) { micMeter(b, nonNegative(m->masterFader)); });
    });
    if (!micOk) {
        micOk = HXCatchException(nullptr, [&] {
            if (!(inFormat.sampleRate > 0 && inFormat.channels >= 1)) return;
            graph_->installTap(graph_->inputNode(), 0, 1024, inFormat, [m, micMeter](const TapBuffer& b) {
                micMeter(b, nonNegative(m->micFader) * nonNegative(m->masterFader));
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
            m->masterLevel = engine::holdLevel(meterLaw(rms * nonNegative(m->masterFader)), m->masterLevel);
            writeMixToRing(*m, l, r, b.frameLength);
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

std::int64_t NativeAudioEngine::waitForMix(std::int64_t frames, int timeoutMs) {
    std::unique_lock lock(mix_->bufferLock);
    mix_->ringFilled.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                              [&] { return mix_->ring.count() / 2 >= frames; });
    return mix_->ring.count() / 2;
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
