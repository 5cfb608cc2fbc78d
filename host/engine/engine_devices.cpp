// Input and output devices: the lists the UI shows, binding a choice to the
// graph, the system default input, hot-plug announcements and microphone
// permission.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>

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
