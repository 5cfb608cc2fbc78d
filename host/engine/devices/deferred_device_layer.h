#pragma once
// A device layer whose connection to the audio server is made on a thread
// of its own, so that creating the engine never waits for the server: the
// window can show while the server answers.
//
// The connection settles once: on the layer `connect` returns, or on a
// VirtualDeviceLayer when it returns null (no server answered). No call
// ever waits for it. Until then every call answers at once with what is
// known, which is nothing: an empty snapshot (not ok), an invalid format,
// "not determined" authorization, no streams (openStreams throws). A caller
// that needs the devices asks settled() or queues work with whenSettled().
// Events of the settled layer are passed on as this layer's own.
//
// Destroying the layer while the connection is still being made does not
// wait for it either: the connecting thread owns what it shares with us and
// drops the layer it made when nobody wants it any more.
#include <functional>
#include <memory>

#include "host/engine/devices/device_layer.h"

namespace halvix::engine {

class DeferredDeviceLayer final : public DeviceLayer {
public:
    using Connect = std::function<std::shared_ptr<DeviceLayer>()>;

    // What setDefaultInput() answers before the connection settled.
    static constexpr int kNotSettled = -1;

    explicit DeferredDeviceLayer(Connect connect);
    ~DeferredDeviceLayer() override;

    bool settled() const override;
    void whenSettled(std::function<void()> then) override;

    // False until the connection settled on the virtual devices.
    bool isVirtual() const override;
    DeviceSnapshot snapshot() override;
    int setDefaultInput(std::uint32_t id) override;
    StreamFormat inputFormat(std::uint32_t id) override;
    std::unique_ptr<DeviceStreams> openStreams(bool wantInput, std::uint32_t inputId, std::uint32_t outputId) override;
    MicAuthorization authorization() override;
    bool ensureConnected() override;
    bool reopenStreams(std::uint32_t inputId, std::uint32_t outputId) override;
    ClockStats clockStats() const override;
    RealtimeState realtime(AudioThread thread) const override;
    bool reopenInput(std::uint32_t inputId) override;
    std::optional<std::string> openedInputUid() const override;

    // What this layer and its connecting thread share (deferred_device_layer.cpp).
    struct Shared;

private:
    // The settled layer, or null while there is none yet.
    std::shared_ptr<DeviceLayer> current() const;

    std::shared_ptr<Shared> shared_;
};

} // namespace halvix::engine
