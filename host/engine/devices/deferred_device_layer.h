#pragma once
// A device layer whose connection to the audio server is made on a thread
// of its own, so that creating the engine never waits for the server: the
// window can show while the server answers.
//
// The connection settles once: on the layer `connect` returns, or on a
// VirtualDeviceLayer when it returns null (no server answered). Until then
// every DeviceLayer call waits for it, at most as long as `connect` takes;
// settled() and whenSettled() let a caller avoid the wait. Events of the
// settled layer are passed on as this layer's own.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/engine/devices/device_layer.h"

namespace halvix::engine {

class DeferredDeviceLayer final : public DeviceLayer {
public:
    using Connect = std::function<std::shared_ptr<DeviceLayer>()>;

    explicit DeferredDeviceLayer(Connect connect);
    // Waits for a connection still being made.
    ~DeferredDeviceLayer() override;

    bool settled() const override;
    void whenSettled(std::function<void()> then) override;

    bool isVirtual() const override { return layer().isVirtual(); }
    DeviceSnapshot snapshot() override { return layer().snapshot(); }
    int setDefaultInput(std::uint32_t id) override { return layer().setDefaultInput(id); }
    StreamFormat inputFormat(std::uint32_t id) override { return layer().inputFormat(id); }
    std::unique_ptr<DeviceStreams> openStreams(bool wantInput, std::uint32_t inputId, std::uint32_t outputId) override {
        return layer().openStreams(wantInput, inputId, outputId);
    }
    MicAuthorization authorization() override { return layer().authorization(); }
    bool ensureConnected() override { return layer().ensureConnected(); }
    bool reopenStreams(std::uint32_t inputId, std::uint32_t outputId) override {
        return layer().reopenStreams(inputId, outputId);
    }
    ClockStats clockStats() const override { return layer().clockStats(); }

private:
    void settle(std::shared_ptr<DeviceLayer> layer);
    // The settled layer; waits until there is one.
    DeviceLayer& layer() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable settledCv_;
    std::shared_ptr<DeviceLayer> layer_;
    std::vector<std::function<void()>> waiting_;
    std::thread thread_;
};

} // namespace halvix::engine
