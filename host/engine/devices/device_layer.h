#pragma once
// The device layer: what the engine needs of the machine's audio devices.
// Two implementations exist: PulseDeviceLayer (a PulseAudio server, or
// PipeWire's Pulse service) and VirtualDeviceLayer (no server at all).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/common/engine_api.h"
#include "host/engine/devices/clock_bridge.h"
#include "host/engine/devices/realtime.h"
#include "host/engine/rules/device_rules.h"

namespace halvix::engine {

// Every stream the graph opens runs at this rate in 32-bit float; the
// server converts from and to each device's own rate.
constexpr double kGraphSampleRate = 48000.0;

struct StreamFormat {
    double sampleRate = 0.0;
    int channels = 0;
    bool valid() const { return sampleRate > 0.0 && channels > 0; }
};

// The streams of one graph run. readInput/writeOutput are called on the
// render thread only and must neither block nor allocate.
class DeviceStreams {
public:
    virtual ~DeviceStreams() = default;
    virtual int inputChannels() const = 0; // 0 when no input was opened
    // Fills frames x inputChannels() interleaved samples, silence where no
    // data arrived in time; returns the frames that carried real data.
    virtual int readInput(float* out, int frames) = 0;
    virtual void writeOutput(const float* stereo, int frames) = 0;
};

// Something that happened to the devices while we run. The engine turns
// each into a status line and, where needed, a rebind.
struct DeviceEvent {
    enum class Kind {
        ServerLost,      // the connection failed; the layer retries by itself
        ServerBack,      // a retry (or ensureConnected) reached the server again
        ServerGaveUp,    // the retries ran out; ensureConnected() tries again
        ServerStalled,   // connected, but a query went unanswered; calls fail at once meanwhile
        ServerAnswering, // the stalled server answered again
        DevicesChanged,  // a device appeared or vanished, or a default changed
        InputFailed,     // the open capture device vanished
        OutputFailed,    // the open playback device vanished
        RealtimeGranted, // an audio thread runs with real-time priority
        RealtimeRefused, // an audio thread was refused it (see realtime())
    };
    Kind kind;
};

// How the open streams' clock bridges are doing (null: no such stream);
// resetRange() on them starts a new measuring window.
struct ClockStats {
    std::shared_ptr<BridgeStats> capture;
    std::shared_ptr<BridgeStats> playback;
};

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;

    virtual bool isVirtual() const = 0;
    // A fresh look at the server's devices; nothing is cached.
    virtual DeviceSnapshot snapshot() = 0;
    // Makes `id` the system default input. 0 on success, else a status code.
    virtual int setDefaultInput(std::uint32_t id) = 0;
    // Format the graph's input will have on device `id` (0: the default
    // input); invalid when no such input exists.
    virtual StreamFormat inputFormat(std::uint32_t id) = 0;
    // Opens capture on `inputId` (when wanted; 0 = default) and playback on
    // `outputId` (0 = default). Throws graph::GraphStartError.
    virtual std::unique_ptr<DeviceStreams> openStreams(bool wantInput, std::uint32_t inputId,
                                                       std::uint32_t outputId) = 0;
    virtual MicAuthorization authorization() = 0;
    // Reconnects to the server when the connection was lost; true when usable.
    virtual bool ensureConnected() { return true; }
    // Points the streams opened last at other devices (after the server
    // came back) without stopping the render thread, which keeps reading
    // and writing the same bridges. False when there is nothing to reopen
    // or the devices cannot be opened.
    virtual bool reopenStreams(std::uint32_t /*inputId*/, std::uint32_t /*outputId*/) { return false; }
    // Points the running capture alone at input `inputId` (a microphone
    // plugged back in, a new default), the render and the monitor output
    // going on. False when there is no capture to point, the device has
    // another channel count, or it cannot be opened: then a rebuild does it.
    virtual bool reopenInput(std::uint32_t /*inputId*/) { return false; }
    // The server name of the source the capture runs on; absent when no
    // capture is open (no input wanted, or no microphone to open).
    virtual std::optional<std::string> openedInputUid() const { return std::nullopt; }
    virtual ClockStats clockStats() const { return {}; }
    // Whether the audio threads of the open streams got real-time
    // scheduling (Unknown: not asked, e.g. no server to keep up with).
    virtual RealtimeState realtime(AudioThread /*thread*/) const { return RealtimeState::Unknown; }
    // Whether the layer knows its server yet (see DeferredDeviceLayer):
    // calls made before then answer at once with nothing known. Runs `then`
    // once it does, at once when it already does, else on another thread
    // (where `then` must not touch this layer: it may be gone by then).
    virtual bool settled() const { return true; }
    virtual void whenSettled(std::function<void()> then) { then(); }

    // Events found while running go to this handler, called on the
    // layer's own thread.
    void setEventHandler(std::function<void(const DeviceEvent&)> handler) {
        std::lock_guard lock(eventMutex_);
        eventHandler_ = std::move(handler);
    }

protected:
    void reportEvent(DeviceEvent::Kind kind) {
        std::lock_guard lock(eventMutex_);
        if (eventHandler_) eventHandler_(DeviceEvent{kind});
    }

private:
    std::mutex eventMutex_;
    std::function<void(const DeviceEvent&)> eventHandler_;
};

} // namespace halvix::engine
