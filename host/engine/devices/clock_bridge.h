#pragma once
// Bridges between the engine's render clock and a device's clock.
//
// The engine renders on one clock: its own render thread, paced by the
// monotonic clock. A microphone or an output runs on its own crystal, a few
// hundred parts per million off. Audio crosses between the two through a
// ring; a DriftController watches the ring's fill once per render cycle and
// a resampler on the render thread turns the small ratio it asks for into
// audio, so the fill stays near its target and no block is ever dropped or
// inserted to keep up.
//
// Only when the device truly stops delivering (it vanished, the server
// died, it stalled) or stops taking audio does the ring run dry or full.
// Then the bridge plays silence, refills to its target and carries on; what
// a stalled device hands over late is skipped for the time already played
// as silence, so the latency is what it was. Every such event is counted in
// BridgeStats, which the engine shows and the tests and benchmark read.
//
// The fill the controller sees is not the ring's raw count: a device moves
// audio in bursts whose timing slips slowly against the render cycle, and
// the raw count then jumps by a whole burst every few seconds, which a
// controller would chase. Each side says when it moved audio, and the fill
// is taken as if the device moved its audio evenly; what is held at the
// target is then the ring's low point (just before a capture burst, just
// after a playback take), which is what keeps the ring from running dry.
//
// Threads: one device thread (the server's callbacks) and the render
// thread. The render side never locks or allocates: the resampler grows
// its buffers to the largest ratio it can be asked for when it is made.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/engine/devices/drift_controller.h"
#include "host/engine/graph/spsc_ring.h"

struct SpeexResamplerState_;

namespace halvix::engine {

// What a bridge did so far. Atomics: written by the bridge's threads, read
// by anyone.
struct BridgeStats {
    std::atomic<std::uint64_t> underruns{0}; // times the ring ran dry and silence was inserted
    std::atomic<std::uint64_t> overruns{0};  // times audio was dropped because the ring was full
    std::atomic<std::uint64_t> framesIn{0};  // device frames that entered (capture) or left (playback)
    std::atomic<double> fillMs{0};           // fill after the last render cycle
    std::atomic<double> smoothedFillMs{0};   // the controller's fill average
    std::atomic<double> minFillMs{1e9};      // since the last resetRange(), while running
    std::atomic<double> maxFillMs{0};
    std::atomic<double> correctionPpm{0};    // current ratio − 1, in parts per million
    std::atomic<double> driftPpm{0};         // the settled part of it: the clock error learned
    std::atomic<double> burstMs{0};          // the device's usual burst, as the fill estimate takes it
    std::atomic<int> levelSteps{0};          // steps of the fill the controller measured afresh once settled
    std::atomic<bool> tracking{false};       // the controller is settled
    std::atomic<bool> running{false};        // primed and flowing
    // Capture only: the times the device stopped delivering after it had
    // been flowing (each a run of silence played in its place, from the
    // first missing frame to the first device frame played again), and
    // how long they lasted.
    std::atomic<std::uint64_t> dropouts{0};
    std::atomic<double> dropoutMs{0};                // all of them together
    std::atomic<double> lastDropoutMs{0};            // the last one that ended
    std::atomic<bool> interrupted{false};            // a dropout is going on
    std::atomic<std::int64_t> interruptedSinceNs{0}; // when it began (monotonic)
    std::atomic<std::int64_t> openedNs{0};           // when the bridge was made (monotonic)
    std::atomic<std::int64_t> lastAudioNs{0};        // when device audio was last played (0: never)

    void resetRange() {
        minFillMs = 1e9;
        maxFillMs = 0;
    }
};

// A resampler whose ratio can be changed in fine steps while it runs.
class RatioResampler {
public:
    RatioResampler(int channels, double maxCorrection);
    ~RatioResampler();
    RatioResampler(const RatioResampler&) = delete;
    RatioResampler& operator=(const RatioResampler&) = delete;

    // Input frames per output frame, quantised to about 15 ppm.
    void setRatio(double ratio);
    // Consumes up to *inFrames and produces up to *outFrames; both are
    // updated to what was done.
    void process(const float* in, std::uint32_t* inFrames, float* out, std::uint32_t* outFrames);

private:
    SpeexResamplerState_* state_ = nullptr;
    std::uint32_t num_ = 0;
};

struct BridgeConfig {
    int channels = 1;
    double targetMs = 40.0;   // the ring's low point to hold
    // Capture: a low point this far above the target for a second is cut
    // back. Playback: a fill this far above it means nobody takes the audio.
    double headroomMs = 100.0;
    double capacityMs = 500.0;
};

// Nanoseconds on the monotonic clock, the time base every bridge call takes.
std::int64_t monotonicNs();

// When a side last moved audio and how much, for the fill estimate.
struct BurstClock {
    std::atomic<std::int64_t> atNs{0};
    std::atomic<std::size_t> frames{0};
    // The device's usual burst: the median of its last few moves, so that
    // one flood after a stall (hundreds of milliseconds handed over at once)
    // is not taken for how it moves audio from now on. Written by the
    // device's thread only.
    std::atomic<std::size_t> typical{0};
    std::size_t recent[7] = {};
    std::size_t recentCount = 0;
    void note(std::size_t n, std::int64_t nowNs);
    // Frames of the last burst that, moving evenly, would have moved by now
    // (at most one usual burst).
    double elapsedFrames(std::int64_t nowNs, double rate) const;
};

// Device → engine (the microphone). The device thread pushes what the
// server delivers; the render thread pulls exactly one cycle's frames.
class CaptureBridge {
public:
    explicit CaptureBridge(const BridgeConfig& config);

    // Device thread. What one wake-up of the device thread hands over is
    // one burst, however many pieces the server cut it into: all but its
    // last piece are pushed with `more` set.
    void push(const float* interleaved, std::size_t frames, std::int64_t nowNs, bool more = false);
    void pushSilence(std::size_t frames, std::int64_t nowNs, bool more = false);

    // Render thread: fills frames × channels samples; returns the frames
    // that carried device audio (0 while priming or after an underrun).
    int pull(float* out, int frames, std::int64_t nowNs);

    int channels() const { return config_.channels; }
    const std::shared_ptr<BridgeStats>& stats() const { return stats_; }
    const DriftController& controller() const { return controller_; }

private:
    std::size_t msToFrames(double ms) const { return std::size_t(ms * controller_.config().sampleRate / 1000.0); }
    void note(double fillFrames);
    void endDropout(std::int64_t nowNs);
    void cutBackIfLate(std::size_t& ringFrames);

    BridgeConfig config_;
    BurstClock device_;
    DriftController controller_;
    RatioResampler resampler_;
    graph::SpscFloatRing ring_;
    std::vector<float> staging_; // render thread: frames taken from the ring, not yet resampled
    std::size_t staged_ = 0;     // frames in staging_
    bool primed_ = false;
    bool recovering_ = false;    // refilling after an underrun
    std::size_t deficit_ = 0;    // frames of silence played while recovering
    std::size_t dropoutFrames_ = 0; // silence played in the dropout going on
    std::size_t owed_ = 0;          // silence played that the device may still hand over late
    int owedFor_ = 0;               // render frames left to take it from
    // The fill's lowest point in the current and the last window of about
    // a second: what the ring really holds ahead of the device's next burst.
    double windowLow_ = 1e18, lastWindowLow_ = 1e18;
    int windowFrames_ = 0;
    std::atomic<bool> overflowing_{false}; // device thread
    std::size_t burstSoFar_ = 0;           // device thread: frames of the burst being pushed
    std::shared_ptr<BridgeStats> stats_ = std::make_shared<BridgeStats>();
};

// Engine → device (the monitor output). The render thread pushes one
// cycle's stereo frames; the device thread pulls what the server asks for.
class PlaybackBridge {
public:
    explicit PlaybackBridge(const BridgeConfig& config);

    // Render thread.
    void push(const float* interleaved, int frames, std::int64_t nowNs);
    // Device thread: always fills `frames`; silence where nothing is due.
    void pull(float* out, std::size_t frames, std::int64_t nowNs);

    const std::shared_ptr<BridgeStats>& stats() const { return stats_; }

private:
    std::size_t msToFrames(double ms) const { return std::size_t(ms * controller_.config().sampleRate / 1000.0); }

    BridgeConfig config_;
    BurstClock device_;
    DriftController controller_;
    RatioResampler resampler_;
    graph::SpscFloatRing ring_;
    std::vector<float> scratch_; // render thread
    bool full_ = false;          // render thread
    std::atomic<bool> primed_{false}; // set by the device thread
    bool recovering_ = false;         // device thread, as in CaptureBridge
    std::size_t deficit_ = 0;         // device thread
    std::shared_ptr<BridgeStats> stats_ = std::make_shared<BridgeStats>();
};

} // namespace halvix::engine
