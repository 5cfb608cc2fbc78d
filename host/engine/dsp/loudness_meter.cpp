/*
 * Measures a stereo signal block by block and publishes four readings. add() interleaves a block
 * once, feeds it to both libebur128 and the peak detector, and about every tenth of a second
 * stores the results in atomics that reading() loads. Inside the atomics NaN means no reading;
 * reading() turns it into an empty optional.
 */
#include "host/engine/dsp/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace halvix::engine::dsp {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

ebur128_state* ebur(void* state) { return static_cast<ebur128_state*>(state); }

// Drops infinities as well as NaN: libebur128 reports minus infinity when the signal is silent or
// nothing passed the gate.
std::optional<double> finite(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

} // namespace

LoudnessMeter::LoudnessMeter(double sampleRate)
    : rate_(sampleRate), momentary_(kNone), shortTerm_(kNone), integrated_(kNone), truePeak_(kNone) {
    restart();
}

LoudnessMeter::~LoudnessMeter() {
    if (ebur128_state* st = ebur(state_)) ebur128_destroy(&st);
}

// Histogram mode keeps the gating blocks in a fixed table: an event of any
// length is measured in constant memory.
void LoudnessMeter::restart() {
    if (ebur128_state* st = ebur(state_)) ebur128_destroy(&st);
    // A failed init leaves state_ null, and add() then returns early, so the readings stay empty.
    state_ = ebur128_init(2, static_cast<unsigned long>(rate_),
                          EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
    std::fill(std::begin(peaks_), std::end(peaks_), 0.0);
    peakSlot_ = 0;
    slotFrames_ = 0;
    frames_ = 0;
    sinceReading_ = 0;
    momentary_ = shortTerm_ = integrated_ = truePeak_ = kNone;
}

void LoudnessMeter::add(const float* left, const float* right, std::int64_t frames) {
    // The exchange reads and clears the request in one step, and comes before the length test, so
    // even an empty block carries out a reset.
    if (resetAsked_.exchange(false, std::memory_order_acq_rel)) restart();
    if (!state_ || frames <= 0) return;
    interleaved_.resize(std::size_t(frames) * 2);
    blockPeaks_.resize(std::size_t(TruePeakDetector::kMaxFrames));
    for (std::int64_t i = 0; i < frames; ++i) {
        interleaved_[std::size_t(2 * i)] = left[i];
        interleaved_[std::size_t(2 * i + 1)] = right[i];
    }
    if (ebur128_add_frames_float(ebur(state_), interleaved_.data(), std::size_t(frames)) != EBUR128_SUCCESS) return;
    frames_ += frames;

    double peak = 0.0;
    // The detector clamps a call to kMaxFrames, so longer blocks are split: 2500 frames go in as
    // 1024, 1024 and 452.
    for (std::int64_t done = 0; done < frames; done += TruePeakDetector::kMaxFrames) {
        const int n = int(std::min<std::int64_t>(frames - done, TruePeakDetector::kMaxFrames));
        peak_.process(interleaved_.data() + 2 * done, n, 2, blockPeaks_.data());
        peak = std::max(peak, double(*std::max_element(blockPeaks_.begin(), blockPeaks_.begin() + n)));
    }
    peaks_[peakSlot_] = std::max(peaks_[peakSlot_], peak);
    slotFrames_ += frames;
    // Slots close on block ends: at 48 kHz with 1024-frame blocks, after 5120 frames rather than
    // 4800. The next slot is the oldest, cleared before reuse.
    if (slotFrames_ >= std::int64_t(rate_ / 10)) {
        slotFrames_ = 0;
        peakSlot_ = (peakSlot_ + 1) % kPeakSlots;
        peaks_[peakSlot_] = 0.0;
    }
    // libebur128 sums its whole window for each reading (3 s for the
    // short-term one): ten readings a second are plenty for the eye.
    sinceReading_ += frames;
    if (sinceReading_ < std::int64_t(rate_ / 10)) return;
    sinceReading_ = 0;
    const double recent = *std::max_element(std::begin(peaks_), std::end(peaks_));

    double m = kNone, s = kNone, i = kNone;
    // A reading needs its whole window: none before 400 ms (momentary) or
    // 3 s (short-term) of audio.
    if (frames_ >= std::int64_t(0.4 * rate_)) ebur128_loudness_momentary(ebur(state_), &m);
    // At 48 kHz this is 144000 frames; until then s stays NaN.
    if (frames_ >= std::int64_t(3.0 * rate_)) ebur128_loudness_shortterm(ebur(state_), &s);
    ebur128_loudness_global(ebur(state_), &i);
    momentary_.store(m, std::memory_order_relaxed);
    shortTerm_.store(s, std::memory_order_relaxed);
    integrated_.store(i, std::memory_order_relaxed);
    // Digital silence has no logarithm to show, so it publishes no reading; a peak of 0.5 gives
    // about -6 dB.
    truePeak_.store(recent > 0.0 ? 20.0 * std::log10(recent) : kNone, std::memory_order_relaxed);
}

// Each value is loaded separately, so one Reading may mix two successive updates.
LoudnessMeter::Reading LoudnessMeter::reading() const {
    return {finite(momentary_.load(std::memory_order_relaxed)), finite(shortTerm_.load(std::memory_order_relaxed)),
            finite(integrated_.load(std::memory_order_relaxed)), finite(truePeak_.load(std::memory_order_relaxed))};
}

} // namespace halvix::engine::dsp
