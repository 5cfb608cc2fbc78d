#pragma once
// The device layer on a Pulse server (PulseAudio itself, or PipeWire's
// Pulse service). How the server's objects become our device descriptions:
//
// - A source is an input device, a sink an output device. Our numeric id
//   is the server's object index plus one (0 stays "no device"), written in
//   decimal as the deviceId; "default" stays the synthetic first entry.
// - The operator-facing name is the object's description; the unique id we
//   compare with capture devices is the object's name.
// - A listed object is alive; one that has gone is simply not listed.
// - Monitor sources, and sinks made by combining other sinks, are treated
//   like hidden aggregate devices: never offered.
// - Capture microphones are sources whose form factor or active port says
//   microphone, headset or webcam, or whose class is "sound" (real
//   hardware) and which are not monitors.
// - The system default input is the server's default source; we change it
//   with set_default_source and put the old one back on tear-down.
// - Binding a device to the graph's input or output node means opening the
//   capture or playback stream on that source or sink. Streams never follow
//   a device elsewhere: when it vanishes the stream fails and we report it.
// - Each stream crosses to the engine's render clock through a clock
//   bridge (devices/clock_bridge.h); the server's own clock never paces
//   the render.
// - We subscribe to source, sink and server events, so device lists follow
//   hot-plugging by themselves, and we reconnect by ourselves when the
//   server dies and comes back (see "connection and reconnection").
// - Every wait on the server is bounded. A connected server that leaves a
//   query unanswered for 750 ms is taken for stalled: that is reported
//   (ServerStalled), every call fails at once from then on instead of
//   waiting again, and the answer to a probe query ends it (ServerAnswering).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "host/engine/devices/device_layer.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace halvix::engine {

// What the server tells us about one source or sink.
struct PulseDeviceFacts {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    int channels = 0;
    bool isSource = true;
    bool isMonitor = false;
    std::string deviceClass;   // device.class
    std::string formFactor;    // device.form_factor
    std::string activePort;    // name of the active port, if any
    std::string driver;
};

DeviceDescription describePulseDevice(const PulseDeviceFacts& facts);
bool isPulseCaptureMicrophone(const PulseDeviceFacts& facts);

class PulseDeviceLayer : public DeviceLayer, public std::enable_shared_from_this<PulseDeviceLayer> {
public:
    // Connects without autospawning a server; nullptr when none answers in
    // time. A server that refuses us is kept: capture is then "denied".
    static std::shared_ptr<PulseDeviceLayer> connect(int timeoutMs);
    ~PulseDeviceLayer() override;

    bool isVirtual() const override { return false; }
    DeviceSnapshot snapshot() override;
    int setDefaultInput(std::uint32_t id) override;
    StreamFormat inputFormat(std::uint32_t id) override;
    std::unique_ptr<DeviceStreams> openStreams(bool wantInput, std::uint32_t inputId,
                                               std::uint32_t outputId) override;
    MicAuthorization authorization() override;
    bool ensureConnected() override;
    bool reopenStreams(std::uint32_t inputId, std::uint32_t outputId) override;
    ClockStats clockStats() const override;
    RealtimeState realtime(AudioThread thread) const override;
    bool reopenInput(std::uint32_t inputId) override;
    std::optional<std::string> openedInputUid() const override;

    struct Loop; // the threaded main loop and context, shared with open streams

private:
    PulseDeviceLayer();
    bool connectContext(int timeoutMs);

    std::shared_ptr<Loop> loop_;
    std::atomic<bool> denied_{false};
};

} // namespace halvix::engine
