/*
 * Presents a fixed pair of devices, both with id 1, and opens streams on them that touch no
 * hardware. Input samples come from a generator function or are zeros, and output is dropped. The
 * generator travels from setInputGenerator to a stream as a shared pointer picked up when the
 * stream opens, so readInput takes no lock.
 */
#include "host/engine/devices/virtual_device_layer.h"

#include <algorithm>

#include "host/engine/graph/graph_error.h"

namespace halvix::engine {
namespace {

class VirtualStreams : public DeviceStreams {
public:
    VirtualStreams(bool input, std::shared_ptr<VirtualDeviceLayer::InputGenerator> generator)
        : input_(input), generator_(std::move(generator)) {}

    int inputChannels() const override { return input_ ? 1 : 0; }

    int readInput(float* out, int frames) override {
        if (!input_) return 0;
        // Two tests: the pointer is null until a generator is set, and a set one may still wrap an
        // empty function, whose call would throw.
        if (generator_ && *generator_) {
            (*generator_)(out, frames);
        } else {
            std::fill(out, out + frames, 0.0f);
        }
        return frames;
    }

    void writeOutput(const float*, int) override {}

private:
    bool input_;
    std::shared_ptr<VirtualDeviceLayer::InputGenerator> generator_;
};

} // namespace

DeviceSnapshot VirtualDeviceLayer::snapshot() {
    DeviceSnapshot s;
    s.inputs.push_back({kMicrophoneId, "Virtual Microphone", "virtual-microphone", true, 1, 0, false});
    s.outputs.push_back({kOutputId, "Virtual Output", "virtual-output", true, 0, 2, false});
    s.defaultInput = kMicrophoneId;
    s.defaultOutput = kOutputId;
    s.captureMicrophoneUids.insert("virtual-microphone");
    return s;
}

// Id 0 gets the error value 5 here, though inputFormat and openStreams accept it.
int VirtualDeviceLayer::setDefaultInput(std::uint32_t id) { return id == kMicrophoneId ? 0 : 5; }

StreamFormat VirtualDeviceLayer::inputFormat(std::uint32_t id) {
    if (id == 0 || id == kMicrophoneId) return {kGraphSampleRate, 1};
    return {};
}

std::unique_ptr<DeviceStreams> VirtualDeviceLayer::openStreams(bool wantInput, std::uint32_t inputId,
                                                               std::uint32_t outputId) {
    // The input id counts only when input is wanted, so an output-only open succeeds with any
    // input id.
    if (wantInput && inputId != 0 && inputId != kMicrophoneId)
        throw graph::GraphStartError("No such entity");
    if (outputId != 0 && outputId != kOutputId) throw graph::GraphStartError("No such entity");
    std::shared_ptr<InputGenerator> generator;
    {
        // The stream holds its own share, so a later setInputGenerator neither changes nor frees
        // the function it is using.
        std::lock_guard lock(mutex_);
        generator = generator_;
    }
    return std::make_unique<VirtualStreams>(wantInput, std::move(generator));
}

void VirtualDeviceLayer::setInputGenerator(InputGenerator generator) {
    std::lock_guard lock(mutex_);
    generator_ = std::make_shared<InputGenerator>(std::move(generator));
}

} // namespace halvix::engine
