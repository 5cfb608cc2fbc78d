#pragma once
// Fills a publish session's outgoing audio from the engine's master bus.
//
// Each session subscribes its own queue of the engine's finished master
// blocks (master fader and limiter already applied: the engine owns every
// gain and every meter). The session's send thread asks for one block at a
// time (interleaved, the session's channels; float, or 16-bit as the Opus
// encoder takes it so the pipeline needs no converter) and the injector
// copies it out of the queue. It writes nothing back into the engine.
// Whatever the queue cannot supply is silence, counted as an underrun.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/common/master_feed.h"

namespace halvix {

class MixCaptureInjector {
public:
    // A session's queue holds this much of the master bus: more than the
    // send path's one-second backlog limit, so a held-up send thread
    // catches up rather than losing blocks.
    static constexpr std::int64_t kQueueFrames = 72000; // 1.5 s at 48 kHz

    MixCaptureInjector() = default;
    ~MixCaptureInjector();
    MixCaptureInjector(const MixCaptureInjector&) = delete;
    MixCaptureInjector& operator=(const MixCaptureInjector&) = delete;

    void setEngine(std::weak_ptr<MasterFeedSource> engine);

    // Called before a session starts sending (not on the send thread):
    // subscribes a fresh queue of the master bus (audio from now on, none
    // of an earlier session's) and resets the counters. Non-positive
    // values keep the previous setting.
    void audioProcessingInitialize(std::int64_t sampleRate, std::int64_t channels);
    // The session is over: its queue is given back to the engine.
    void audioProcessingRelease();

    // Send thread: frames queued, after waiting up to `timeoutMs` for at
    // least `frames` of them. 0 without an engine.
    std::int64_t waitForMix(std::int64_t frames, int timeoutMs);
    // Send thread: fills `frames` interleaved frames into `out` (`channels`
    // from audioProcessingInitialize: 1 takes the average of both sides, a
    // third and further channels repeat the left). Returns the frames that
    // came from the master bus; the rest are zeros and count as an underrun.
    std::int64_t fill(float* out, std::int64_t frames);
    // Send thread: the same block as 16-bit samples, rounded and clipped at
    // full scale.
    std::int64_t fill(std::int16_t* out, std::int64_t frames);
    // Send thread: a block of silence for when the engine delivers nothing
    // (stopped, not armed); counted as an underrun.
    void fillSilence(float* out, std::int64_t frames);
    void fillSilence(std::int16_t* out, std::int64_t frames);
    // Send thread: drops `frames` of the oldest queued audio (a backlog).
    void skip(std::int64_t frames);

    std::int64_t processCount() const { return processCount_.load(); }
    std::int64_t underruns() const { return underruns_.load(); }
    std::int64_t underrunFrames() const { return underrunFrames_.load(); }
    std::int64_t skippedFrames() const { return skippedFrames_.load(); }
    double processSampleRate() const { return processSampleRate_.load(); }
    std::int64_t processChannels() const { return processChannels_.load(); }
    // The current session's queue (null between sessions or without an engine).
    std::shared_ptr<MasterFeed> feed() const { return std::atomic_load(&feed_); }

private:
    void noteSilence(std::int64_t frames);

    std::weak_ptr<MasterFeedSource> engine_;
    std::shared_ptr<MasterFeed> feed_; // swapped by the main thread, read by the send thread (atomic_load)
    std::atomic<std::int64_t> processCount_{0};
    std::atomic<std::int64_t> underruns_{0};
    std::atomic<std::int64_t> underrunFrames_{0};
    std::atomic<std::int64_t> skippedFrames_{0};
    std::atomic<double> processSampleRate_{48000.0};
    std::atomic<std::int64_t> processChannels_{2};
    std::vector<float> stereo_;  // send thread: the block as the master bus has it
    std::vector<float> scratch_; // send thread: the float block behind a 16-bit one
};

} // namespace halvix
