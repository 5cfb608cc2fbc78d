#pragma once
// Puts the engine's publish mix into the capture path of a publish session.
//
// The session's capture branch hands every buffer to audioProcessingProcess()
// on its streaming thread, as planar float channels, before the encoder sees
// it. The injector overwrites the samples with the mix read from the engine's
// publish ring (resampled to the capture rate), applies the publish gain and
// reports the level of what goes out. With the ring (nearly) empty the
// device's own capture passes, scaled by the mic-and-master publish gain.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_api.h"

namespace halvix {

// One capture buffer: `channels` planar float arrays of `frames` samples.
struct CaptureBuffer {
    std::int64_t frames = 0;
    std::int64_t channels = 0;
    float* const* channelData = nullptr;
};

class MixCaptureInjector {
public:
    MixCaptureInjector();

    void setEngine(std::weak_ptr<PublishMixSource> engine);

    // Called before a session's capture starts (not on the streaming thread).
    // Non-positive values keep the previous setting. Also sizes the scratch
    // buffer so that processing never allocates.
    void audioProcessingInitialize(std::int64_t sampleRate, std::int64_t channels);
    // Streaming thread; rewrites the buffer in place.
    void audioProcessingProcess(const CaptureBuffer& buffer);
    void audioProcessingRelease() {}

    std::int64_t processCount() const { return processCount_.load(); }
    double processSampleRate() const { return processSampleRate_.load(); }
    std::int64_t processChannels() const { return processChannels_.load(); }

    // Frames the scratch buffer holds per read; longer buffers are read in
    // pieces of this size.
    static constexpr std::int64_t kScratchFrames = 4800; // 100 ms at 48 kHz

private:
    std::weak_ptr<PublishMixSource> engine_;
    std::atomic<std::int64_t> processCount_{0};
    std::atomic<double> processSampleRate_{48000.0};
    std::atomic<std::int64_t> processChannels_{1};
    std::vector<float> scratch_;
};

// Picks the capture device the way an operator expects: the device whose
// name matches the engine's selected input, else a built-in microphone, else
// the system default. Returns the index into `devices`, or -1.
struct CaptureDeviceInfo {
    std::string name;
    bool isDefault = false;
};
int chooseCaptureDevice(const std::string& selectedInputLabel,
                        const std::vector<CaptureDeviceInfo>& devices);

} // namespace halvix
