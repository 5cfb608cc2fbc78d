// Input and output devices: the lists the UI shows, binding a choice to the
// graph, the system default input, hot-plug announcements and microphone
// permission.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "host/engine/engine_internal.h"
#include "host/engine/native_audio_engine.h"
#include "host/engine/rules/device_rules.h"
#include "toolkit/async/main_thread.h"

namespace halvix {

void NativeAudioEngine::emitDevices() {
    knownInputs_ = listInputDevices();
    if (onDevices) onDevices(knownInputs_, selectedDeviceId_);
}

void NativeAudioEngine::emitOutputs() {
    knownOutputs_ = listOutputDevices();
    if (onOutputs) onOutputs(knownOutputs_, selectedOutputDeviceId_);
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
    auto announce = [this](const std::vector<InputDevice>& from, const std::vector<InputDevice>& to, const char* prefix,
                           bool inUseMatters) {
        for (const auto& d : from) {
            if (d.deviceId == "default") continue;
            const bool kept =
                std::any_of(to.begin(), to.end(), [&](const InputDevice& e) { return e.deviceId == d.deviceId; });
            if (kept) continue;
            const bool inUse = inUseMatters && micWired_ && selectedDeviceId_ == d.deviceId;
            status(prefix + d.label + (inUse ? kChooseAnotherInputSuffix : ""));
        }
    };
    announce(knownInputs_, oldInputs, kMicConnectedPrefix, false);
    announce(oldInputs, knownInputs_, kMicDisconnectedPrefix, true);
    announce(knownOutputs_, oldOutputs, kOutputConnectedPrefix, false);
    announce(oldOutputs, knownOutputs_, kOutputDisconnectedPrefix, false);
    followInputDevices();
}

// ---- the microphone coming and going -------------------------------------------
//
// The operator chose either the system default microphone or one device.
// The default is followed: when the server's default source becomes
// another microphone the capture moves to it. One device is kept: when it
// vanished and comes back (a USB microphone plugged in again, found by its
// server name since its id is new) the capture is opened on it again. In
// both cases the render goes on; only the capture stream is reopened.

void NativeAudioEngine::noteInputChoice(const std::optional<std::string>& deviceId) {
    if (deviceId) followDefaultInput_ = *deviceId == "default";
    else followDefaultInput_ = !selectedDeviceId_ || *selectedDeviceId_ == "default" || followDefaultInput_;
    inputLost_ = false;
}

namespace {

bool isMicrophone(const engine::DeviceDescription& d) {
    return d.inputChannels > 0 && !d.aggregate.value_or(false) && d.alive.value_or(true);
}

} // namespace

void NativeAudioEngine::followInputDevices() {
    if (!micWired_ || !graph_->isRunning() || serverLost_ || !devices_->settled()) return;
    const engine::DeviceSnapshot snap = devices_->snapshot();
    if (!snap.ok) return;
    // Following the default: the default when it is a microphone, else
    // (the server fell back to a monitor) the microphone we had, once back.
    const engine::DeviceDescription *byDefault = nullptr, *byName = nullptr;
    for (const auto& d : snap.inputs) {
        if (!isMicrophone(d) || !d.uid) continue;
        if (d.id == snap.defaultInput) byDefault = &d;
        if (boundInputUid_ && *d.uid == *boundInputUid_) byName = &d;
    }
    const engine::DeviceDescription* want = followDefaultInput_ && byDefault ? byDefault : byName;
    if (!want) return;
    const auto opened = devices_->openedInputUid();
    if (!inputLost_ && opened && *opened == *want->uid) return; // already on it
    const bool wasLost = inputLost_ || !opened;
    if (!reopenInputOn(*want)) return;
    const std::string label = want->name.value_or("Input " + std::to_string(want->id));
    status((wasLost ? kMicBackPrefix : kFollowingDefaultPrefix) + label + (wasLost ? kRearmedSuffix : ""));
}

bool NativeAudioEngine::reopenInputOn(const engine::DeviceDescription& device) {
    const std::string id = std::to_string(device.id);
    if (devices_->reopenInput(device.id)) {
        graph_->setCurrentInputDevice(device.id);
        if (!followDefaultInput_ || (selectedDeviceId_ && *selectedDeviceId_ != "default")) selectedDeviceId_ = id;
    } else {
        // No capture to point elsewhere (none was open, or the channel
        // count differs): the graph is rebuilt on the device.
        const bool follow = followDefaultInput_;
        try {
            rebuildWithRetry(id);
        } catch (const HostError& e) {
            status(e.localizedDescription());
            return false;
        }
        followDefaultInput_ = follow;
        armed_ = true;
    }
    inputLost_ = false;
    rememberBoundDevices();
    emitDevices();
    return true;
}

// The capture watch: ten times a second on the main thread, it tells the
// operator about every dropout of the microphone (never silent), about a
// microphone that delivers nothing, and about a "System Default
// Microphone" that has nothing to capture.
void NativeAudioEngine::watchCapture() {
    if (captureWatch_) return;
    auto* timer = new QTimer(context_.data());
    timer->setInterval(100);
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QObject::connect(timer, &QTimer::timeout, timer, [weak] {
        if (auto self = weak.lock()) self->checkCapture();
    });
    timer->start();
    captureWatch_ = timer;
}

namespace {

std::string seconds(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
    return buf;
}

} // namespace

void NativeAudioEngine::checkCapture() {
    const auto stats = micWired_ ? devices_->clockStats().capture : nullptr;
    if (stats != watchedCapture_) {
        // Another stream: what the last one counted stays in the session's sum.
        if (watchedCapture_) {
            sessionDropouts_ += watchedCapture_->dropouts.load();
            sessionDropoutMs_ += watchedCapture_->dropoutMs.load();
        }
        watchedCapture_ = stats;
        reportedDropouts_ = 0;
        silenceReported_ = false;
    }
    if (micWired_ && graph_->isRunning() && !serverLost_ && devices_->settled() && !devices_->isVirtual()) {
        const bool noMicrophone = !devices_->openedInputUid();
        if (noMicrophone && !noMicrophoneReported_) status(kNoMicrophoneStatus);
        noMicrophoneReported_ = noMicrophone;
    }
    if (!stats) return;
    const std::uint64_t dropouts = stats->dropouts.load();
    if (dropouts > reportedDropouts_) {
        const std::uint64_t n = dropouts - reportedDropouts_;
        reportedDropouts_ = dropouts;
        silenceReported_ = false;
        status(kMicInterruptedPrefix + seconds(stats->lastDropoutMs.load()) +
               (n > 1 ? " (" + std::to_string(n) + " times)" : std::string()));
    }
    const MicCaptureHealth health = micCaptureHealth();
    // A dropout that goes on is told once it lasted a second, and again
    // with its length when it ends.
    if (health.open && !health.delivering && health.silentForMs >= 1000.0 && !silenceReported_ &&
        stats->lastAudioNs.load() != 0 && !inputLost_) {
        silenceReported_ = true;
        status(kMicSilentStatus);
    }
    const auto realtime = devices_->realtime(engine::AudioThread::Render);
    if (realtime == engine::RealtimeState::Refused && !realtimeRefusedReported_) {
        realtimeRefusedReported_ = true;
        status(kRealtimeRefusedStatus);
    }
}

NativeAudioEngine::MicCaptureHealth NativeAudioEngine::micCaptureHealth() const {
    MicCaptureHealth h;
    h.dropouts = sessionDropouts_;
    h.dropoutMs = sessionDropoutMs_;
    const auto stats = micWired_ ? devices_->clockStats().capture : nullptr;
    if (!stats) return h;
    h.dropouts += stats->dropouts.load();
    h.dropoutMs += stats->dropoutMs.load();
    h.lastDropoutMs = stats->lastDropoutMs.load();
    h.open = graph_->isRunning();
    if (!h.open) return h;
    const std::int64_t now = engine::monotonicNs();
    const std::int64_t last = std::max(stats->lastAudioNs.load(), stats->openedNs.load());
    h.delivering = stats->running.load() && !stats->interrupted.load() && now - stats->lastAudioNs.load() < 200'000'000;
    h.silentForMs = h.delivering ? 0.0 : double(now - last) / 1e6;
    return h;
}

// Until the device layer settled the lists are what is known: nothing yet.
std::vector<InputDevice> NativeAudioEngine::listInputDevices() {
    if (!devices_->settled()) return knownInputs_;
    return engine::buildInputList(devices_->snapshot());
}

std::vector<InputDevice> NativeAudioEngine::listOutputDevices() {
    if (!devices_->settled()) return knownOutputs_;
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
    noteInputChoice(deviceId);
    selectedDeviceId_ = deviceId;
    if (deviceId == "none") {
        pendingChoice_.reset();
        if (devices_->settled()) emitDevices();
        disarmInput();
        status("No Input");
        return;
    }
    if (rememberUntilSettled(false, deviceId)) return;
    emitDevices();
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
    if (!devices_->settled()) {
        // Nothing is wired yet: a pending arm binds this output when it runs.
        status(kLookingForServerStatus);
        return;
    }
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
    if (!devices_->settled()) {
        status(kLookingForServerStatus); // the lists follow when it answers
        return;
    }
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
    // No desktop prompt exists: the answer is known once the server
    // answered (at once, usually), delivered on the main thread like any
    // other asynchronous answer.
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QPointer<QObject> context = context_;
    devices_->whenSettled([weak, context, done = std::move(done)] {
        toolkit::postToMainThread(context.data(), [weak, done] {
            auto self = weak.lock();
            const bool granted = self && self->micAuthorization() == MicAuthorization::Authorized;
            if (done) done(granted);
        });
    });
}

} // namespace halvix
