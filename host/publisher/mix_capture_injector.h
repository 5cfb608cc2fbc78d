#pragma once
// Fills a publish session's outgoing audio from the engine's publish ring.
//
// The session's send thread asks for one block at a time (interleaved, the
// session's rate and channels; float, or 16-bit as the Opus encoder takes it
// so the pipeline needs no converter). The injector reads the block from
// the ring, applies the master fader as the publish gain (ramped across the
// block, so a fader move never steps) and reports the level of what goes out.
// Whatever the ring cannot supply is silence, counted as an underrun.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/common/engine_api.h"

namespace halvix {

class MixCaptureInjector {
public:
    MixCaptureInjector() = default;

    void setEngine(std::weak_ptr<PublishMixSource> engine);

    // Called before a session starts sending (not on the send thread).
    // Non-positive values keep the previous setting. Resets the counters and
    // the gain ramp.
    void audioProcessingInitialize(std::int64_t sampleRate, std::int64_t channels);

    // Send thread: frames the ring holds, after waiting up to `timeoutMs`
    // for at least `frames` of them. 0 without an engine.
    std::int64_t waitForMix(std::int64_t frames, int timeoutMs);
    // Send thread: fills `frames` interleaved frames into `out` (`channels`
    // from audioProcessingInitialize). Returns the frames that came from the
    // ring; the rest are zeros and count as an underrun.
    std::int64_t fill(float* out, std::int64_t frames);
    // Send thread: the same block as 16-bit samples, rounded and clipped at
    // full scale (the gain and the level are taken on the float mix).
    std::int64_t fill(std::int16_t* out, std::int64_t frames);
    // Send thread: a block of silence for when the engine delivers nothing
    // (stopped, not armed); counted as an underrun.
    void fillSilence(float* out, std::int64_t frames);
    void fillSilence(std::int16_t* out, std::int64_t frames);
    // Send thread: drops `frames` of the oldest ring audio (a backlog).
    void skip(std::int64_t frames);

    std::int64_t processCount() const { return processCount_.load(); }
    std::int64_t underruns() const { return underruns_.load(); }
    std::int64_t underrunFrames() const { return underrunFrames_.load(); }
    std::int64_t skippedFrames() const { return skippedFrames_.load(); }
    double processSampleRate() const { return processSampleRate_.load(); }
    std::int64_t processChannels() const { return processChannels_.load(); }

private:
    void applyGainAndReport(PublishMixSource& engine, float* out, std::int64_t frames);
    void noteSilence(std::int64_t frames);

    std::weak_ptr<PublishMixSource> engine_;
    std::atomic<std::int64_t> processCount_{0};
    std::atomic<std::int64_t> underruns_{0};
    std::atomic<std::int64_t> underrunFrames_{0};
    std::atomic<std::int64_t> skippedFrames_{0};
    std::atomic<double> processSampleRate_{48000.0};
    std::atomic<std::int64_t> processChannels_{2};
    float appliedGain_ = -1.0f; // send thread; < 0 before the first block
    std::vector<float> discard_;
    std::vector<float> scratch_; // send thread: the float block behind a 16-bit one
};

} // namespace halvix
