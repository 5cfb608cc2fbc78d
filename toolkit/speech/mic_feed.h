#pragma once
// The dry microphone handed to the recognizer by whoever owns the audio
// engine. The engine's tap thread pushes blocks (lock-free, no allocation);
// the recognizer's worker pulls them through a MicFeedSource, resampled to
// 16 kHz mono by libspeexdsp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/speech/audio_source.h"

struct SpeexResamplerState_;

namespace toolkit::speech {

class MicFeed {
public:
    // About five seconds at 48 kHz: a worker that falls further behind than
    // that loses the oldest audio, never blocks the engine.
    explicit MicFeed(std::size_t capacitySamples = 1 << 18);

    // Producer (one thread at a time): mixes the block to mono and queues it.
    // A full ring drops the block.
    void push(const float* left, const float* right, std::int64_t frames, double sampleRate) noexcept;

    // Consumer (one thread at a time).
    std::size_t pop(float* out, std::size_t max) noexcept;
    void dropQueued() noexcept; // forget what waited before a session began
    double sampleRate() const noexcept { return rate_.load(std::memory_order_acquire); }

    // Whether audio arrived within `within` of now: a microphone is armed.
    bool delivering(std::chrono::milliseconds within) const noexcept;
    std::uint64_t droppedSamples() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    std::vector<float> ring_;
    std::atomic<std::size_t> write_{0}, read_{0}; // free-running indices
    std::atomic<double> rate_{0.0};
    std::atomic<std::int64_t> lastPushNs_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// A recognizer session's view of a MicFeed: 16 kHz mono s16. A read waits for
// audio, but gives up with an error once the feed has been silent for
// `stallAfter` (the microphone was disarmed or its device vanished), and
// returns at once when interrupted.
class MicFeedSource final : public AudioSource {
public:
    explicit MicFeedSource(std::shared_ptr<MicFeed> feed,
                           std::chrono::milliseconds stallAfter = std::chrono::milliseconds(2000));
    ~MicFeedSource() override;
    void open() override;
    std::size_t read(std::int16_t* samples, std::size_t count) override;
    void interrupt() noexcept override { interrupted_ = true; }

    // What open() and the recognizer's probe say without a microphone.
    static constexpr const char* kNoMicrophone =
        "no_microphone: no microphone is available (arm the microphone on the desk)";

private:
    void configure(double rate);

    std::shared_ptr<MicFeed> feed_;
    std::chrono::milliseconds stallAfter_;
    std::atomic<bool> interrupted_{false};
    SpeexResamplerState_* resampler_ = nullptr;
    double rate_ = 0;
    std::vector<float> in_, out_;
    std::size_t outHead_ = 0, outTail_ = 0; // resampled samples not yet handed out
};

} // namespace toolkit::speech
