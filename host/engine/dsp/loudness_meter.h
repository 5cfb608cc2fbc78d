#pragma once
// EBU R128 loudness of the finished master bus, measured with libebur128:
// momentary (400 ms), short-term (3 s) and integrated (gated, since the
// last reset: the start of the event), and the true peak of the last three
// seconds (our own 4x detector, TruePeakDetector: libebur128's resampler
// cost more than everything else on the master tap together).
//
// add() runs on the graph's service thread (the master tap), never on the
// render thread; the readings are atomics any thread may read. A reset
// asked for from the main thread is carried out by the next add(), on the
// service thread, so the measuring state has one owner.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/engine/dsp/true_peak.h"

namespace halvix::engine::dsp {

class LoudnessMeter {
public:
    struct Reading {
        std::optional<double> momentaryLufs, shortTermLufs, integratedLufs, truePeakDbtp;
    };

    explicit LoudnessMeter(double sampleRate = 48000.0);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Service thread: one block of the master bus, planar left and right.
    void add(const float* left, const float* right, std::int64_t frames);
    // Any thread: the integrated measure starts again from the next block.
    void reset() { resetAsked_.store(true, std::memory_order_release); }

    // Any thread.
    Reading reading() const;

private:
    void restart();

    double rate_;
    void* state_ = nullptr; // libebur128's state (its type is an unnamed struct)
    TruePeakDetector peak_;
    std::vector<float> interleaved_, blockPeaks_;
    std::atomic<bool> resetAsked_{false};
    std::atomic<double> momentary_, shortTerm_, integrated_, truePeak_;
    // The true peak of each of the last 30 100 ms stretches.
    static constexpr int kPeakSlots = 30;
    double peaks_[kPeakSlots] = {};
    int peakSlot_ = 0;
    std::int64_t slotFrames_ = 0;
    std::int64_t frames_ = 0; // since the last reset
    std::int64_t sinceReading_ = 0;
};

} // namespace halvix::engine::dsp
