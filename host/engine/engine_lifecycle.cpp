// Start, stop and reconnect: building and running the graph, arming and
// disarming the microphone, and riding out an audio server that goes away
// and comes back.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

#include "host/engine/engine_internal.h"
#include "host/engine/graph/graph_error.h"
#include "host/engine/native_audio_engine.h"
#include "host/engine/rules/device_rules.h"
#include "toolkit/async/main_thread.h"

namespace halvix {

using engine::graph::AudioGraph;

namespace {

constexpr int kNoAnswerCode = 15;
constexpr const char* kBadInputFormat =
    "Input HW format is invalid. Choose System Default Microphone or another mic and try again.";

} // namespace

void NativeAudioEngine::attachNodesIfNeeded() {
    if (nodesAttached_) return;
    graph_->attach(micMixer_);
    graph_->attach(playlistMixer_);
    graph_->attach(masterMixer_);
    nodesAttached_ = true;
    installProcessors();
}

// Required no-op: our graph has no voice-processing stage to switch off; the call keeps the rebuild's usual order.
void NativeAudioEngine::ensureVoiceProcessingDisabled() {}

void NativeAudioEngine::start() {
    attachNodesIfNeeded();
    sessionReady_ = true;
    startMeters();
    watchDeviceEvents();
    devicesAnnounced_ = false; // every start reports the lists anew
    if (devices_->settled()) {
        announceDevices();
        return;
    }
    // The server has not answered yet: the lists follow when it has.
    status(kLookingForServerStatus);
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QPointer<QObject> context = context_;
    devices_->whenSettled([weak, context] {
        toolkit::postToMainThread(context.data(), [weak] {
            if (auto self = weak.lock()) self->onDevicesSettled();
        });
    });
}

// Once per session, and only once the device layer settled.
void NativeAudioEngine::announceDevices() {
    if (devicesAnnounced_ || !devices_->settled()) return;
    devicesAnnounced_ = true;
    emitDevices();
    emitOutputs();
    status(kReadyStatus);
    if (devices_->isVirtual() && !virtualReported_) {
        virtualReported_ = true;
        status(options_.forceVirtual ? kForcedVirtualStatus : kVirtualStatus);
    }
}

// The server answered (or none did): report the devices, then carry out a
// microphone choice made meanwhile. No caller waits for it any more, so a
// failure is told as a status.
void NativeAudioEngine::onDevicesSettled() {
    if (!sessionReady_) return;
    announceDevices();
    if (!pendingChoice_) return;
    const PendingChoice choice = *pendingChoice_;
    pendingChoice_.reset();
    try {
        if (choice.arm) armMic(choice.deviceId);
        else setInputDevice(choice.deviceId.value_or("default"));
    } catch (const HostError& e) {
        status(e.localizedDescription());
    } catch (const std::exception& e) {
        status(e.what());
    }
}

// Before the device layer settled nothing can be opened, and waiting for it
// would hold up the main thread: the choice is kept for onDevicesSettled().
bool NativeAudioEngine::rememberUntilSettled(bool arm, const std::optional<std::string>& deviceId) {
    if (devices_->settled()) return false;
    pendingChoice_ = PendingChoice{arm, deviceId};
    if (deviceId) selectedDeviceId_ = deviceId;
    status(kLookingForServerStatus);
    return true;
}

void NativeAudioEngine::armMic(const std::optional<std::string>& deviceId) {
    if (!sessionReady_) start();
    if (rememberUntilSettled(true, deviceId)) return;
    announceDevices();
    if (deferWhileServerLost(deviceId)) return;
    std::optional<std::string> id = deviceId;
    if (!id) id = selectedDeviceId_;
    if (!id) id = preferredConcreteInputId();
    rebuildWithRetry(id);
    armed_ = true;
    emitDevices();
    emitOutputs();
    status(kMicArmedStatus);
}

void NativeAudioEngine::rebuildWithRetry(const std::optional<std::string>& deviceId) {
    // A server that cannot list its devices cannot open them either: the
    // running graph (and the playlist going out) is left alone.
    const bool connected = devices_->ensureConnected();
    if (!devices_->snapshot().ok)
        throw audioError(kNoAnswerCode, connected ? kServerNotAnsweringStatus : kServerLostStatus);
    try {
        rebuildAndStartOnce(deviceId, true);
    } catch (const HostError&) {
        // The server stopped answering half-way: a second try cannot fare
        // better. The choice is made again once it answers.
        if (!devices_->snapshot().ok) {
            rebuildWhenBack_ = true;
            throw audioError(kNoAnswerCode, kServerNotAnsweringStatus);
        }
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
        auto entry =
            std::find_if(inputs.begin(), inputs.end(), [&](const InputDevice& d) { return d.deviceId == *deviceId; });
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
                    status("Could not switch to " + entry->label + ". Pick it in Sound settings → Input, then retry.");
                }
            }
        }
    } else {
        if (auto pid = preferredConcreteInputId()) {
            selectedDeviceId_ = pid;
            auto entry =
                std::find_if(inputs.begin(), inputs.end(), [&](const InputDevice& d) { return d.deviceId == *pid; });
            if (allowDeviceBind && entry != inputs.end() && entry->audioDeviceID != 0) {
                try {
                    setCurrentDevice(entry->audioDeviceID, true, "input");
                } catch (const HostError&) {
                    // Left unbound: the graph opens the server's default input.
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
            // Left unbound: the graph opens the server's default output.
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
    if (!format.valid()) throw audioError(14, kBadInputFormat);

    // The master bus is stereo whatever the microphone: the mic channel
    // keeps the device's channels (a mono microphone is spread to both
    // sides, so it sits in the centre) and the playlist channel is always
    // stereo, so a mono microphone never folds the music to mono.
    const engine::StreamFormat stereo{format.sampleRate, 2};
    std::optional<HostError> error;
    const bool connected = HXCatchException(&error, [&] {
        graph_->connect(graph_->inputNode(), micMixer_, std::nullopt);
        graph_->connect(micMixer_, masterMixer_, format);
        graph_->connect(playlistMixer_, masterMixer_, stereo);
        graph_->connect(masterMixer_, graph_->mainMixerNode(), std::nullopt);
        for (auto& [id, node] : playerNodes_) {
            if (auto file = playerFiles_.find(id); file != playerFiles_.end())
                graph_->connect(node, playlistMixer_,
                                engine::StreamFormat{file->second.sampleRate, file->second.channels});
        }
    });
    if (!connected) {
        const std::string text = error ? error->localizedDescription() : std::string();
        if (engine::containsCaseInsensitive(text, "HW format")) throw audioError(14, kBadInputFormat);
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
    pendingChoice_.reset();
}

// ---- the server going away and coming back -----------------------------------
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
        toolkit::postToMainThread(context.data(), [weak, kind = event.kind] {
            if (auto self = weak.lock()) self->onDeviceEvent(kind);
        });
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
        serverLost_ = serverStalled_ = false;
        const bool running = micWired_ && graph_->isRunning();
        const bool rearmed = running && rebindAfterServerReturn();
        emitDevices();
        emitOutputs();
        status(!running ? kServerBackStatus : rearmed ? kServerBackRearmedStatus : kServerBackNotRearmedStatus);
        break;
    }
    case Kind::ServerStalled:
        serverLost_ = serverStalled_ = true;
        status(kServerNotAnsweringStatus);
        break;
    case Kind::ServerAnswering:
        // The streams never closed: only a choice made meanwhile and the
        // lists are brought up to date.
        if (!serverStalled_) break;
        serverLost_ = serverStalled_ = false;
        if (rebuildWhenBack_) {
            rebuildWhenBack_ = false;
            try {
                rebuildWithRetry(selectedDeviceId_);
            } catch (const HostError& e) {
                status(e.localizedDescription());
            }
        }
        scheduleDeviceRefresh();
        status(kServerAnsweringStatus);
        break;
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

// While the server is away (or stalled) a device choice cannot be opened;
// stopping the graph to try would stop the render too. The choice is kept and made
// when the server is back.
bool NativeAudioEngine::deferWhileServerLost(const std::optional<std::string>& deviceId) {
    if (!serverLost_ || !micWired_ || !graph_->isRunning()) return false;
    if (deviceId) selectedDeviceId_ = deviceId;
    rebuildWhenBack_ = true;
    status(serverStalled_ ? kServerNotAnsweringStatus : kServerLostStatus);
    return true;
}

} // namespace halvix
