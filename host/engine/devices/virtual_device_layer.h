#pragma once
// The device layer of a machine without an audio server: one silent
// "Virtual Microphone" and one discarding "Virtual Output". The graph's own
// timer clocks the render, so playlists still play into the publish path.
#include <functional>
#include <memory>
#include <mutex>

#include "host/engine/devices/device_layer.h"

namespace halvix::engine {

class VirtualDeviceLayer : public DeviceLayer {
public:
    // Fills `frames` mono samples; runs on the render thread. Tests and the
    // benchmark use it to feed a signal into the virtual microphone.
    using InputGenerator = std::function<void(float* mono, int frames)>;

    static constexpr std::uint32_t kMicrophoneId = 1;
    static constexpr std::uint32_t kOutputId = 1;

    bool isVirtual() const override { return true; }
    DeviceSnapshot snapshot() override;
    int setDefaultInput(std::uint32_t id) override;
    StreamFormat inputFormat(std::uint32_t id) override;
    std::unique_ptr<DeviceStreams> openStreams(bool wantInput, std::uint32_t inputId,
                                               std::uint32_t outputId) override;
    MicAuthorization authorization() override { return MicAuthorization::Authorized; }

    // Takes effect for streams opened afterwards.
    void setInputGenerator(InputGenerator generator);

private:
    std::mutex mutex_;
    std::shared_ptr<InputGenerator> generator_;
};

} // namespace halvix::engine
