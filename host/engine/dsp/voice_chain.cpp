/*
 * Filters a block of interleaved samples in place, then scales it by a gate gain and a compressor
 * gain. Settings come in through relaxed atomics that process() reads once a block has begun, and
 * the two gains go back out the same way. The rest of the state (filter memory, envelopes, gains,
 * wet shares) is plain data that only process() changes once the chain is built. The compressor
 * measures what the gate has already scaled, so swapping the stages changes the result.
 */
#include "host/engine/dsp/voice_chain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvix::engine::dsp {

namespace {

// Gains are worked out every 16 frames (3 kHz at 48 kHz) and moved in a
// straight line between: smooth, and cheap on the render thread.
constexpr int kControl = 16;
constexpr float kGateFloor = 0.01f;       // -40 dB
constexpr float kGateHysteresisDb = 4.0f; // closes this far under where it opens
constexpr float kKneeDb = 6.0f;
constexpr float kMakeUpReferenceDb = -18.0f;

// Step size of a one-pole smoother that is updated `rate` times a second: after `seconds` it has
// covered about 63% of the way. 1 ms at 3000 updates a second gives 1 - exp(-1/3), about 0.283.
float coefficient(double seconds, double rate) { return float(1.0 - std::exp(-1.0 / (seconds * rate))); }
float dbToGain(float db) { return std::pow(10.0f, db / 20.0f); }

// Moves `wet` a block's worth towards `on` (0 or 1); returns the share at
// each end of the block.
std::pair<float, float> ramp(float& wet, bool on) {
    const float from = wet;
    wet = on ? 1.0f : 0.0f;
    return {from, wet};
}

} // namespace

// The smoothers step once per kControl frames, hence the divided rate. The hold is counted in
// frames instead: 0.080 * 48000 = 3840.
VoiceChain::VoiceChain(double sampleRate)
    : rate_(sampleRate),
      gateAttack_(coefficient(0.001, sampleRate / kControl)),
      gateRelease_(coefficient(0.150, sampleRate / kControl)),
      envRelease_(coefficient(0.020, sampleRate / kControl)),
      holdFrames_(int(0.080 * sampleRate)),
      rmsCoeff_(coefficient(0.010, sampleRate / kControl)),
      compAttack_(coefficient(0.010, sampleRate / kControl)),
      compRelease_(coefficient(0.200, sampleRate / kControl)) {
    // 80 Hz Butterworth high-pass (Q = 1/sqrt 2), bilinear transform.
    const double w0 = 2.0 * std::numbers::pi * 80.0 / sampleRate;
    const double q = 1.0 / std::numbers::sqrt2;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    const double a0 = 1.0 + alpha;
    // Dividing by a0 here spares process() a division per sample. b0 + b1 + b2 is zero, which is
    // what removes a constant offset.
    highPass_.b0 = float((1.0 + c) / 2.0 / a0);
    highPass_.b1 = float(-(1.0 + c) / a0);
    highPass_.b2 = float((1.0 + c) / 2.0 / a0);
    highPass_.a1 = float(-2.0 * c / a0);
    highPass_.a2 = float((1.0 - alpha) / a0);
}

void VoiceChain::set(const Settings& s) {
    highPassOn_.store(s.highPass, std::memory_order_relaxed);
    gateOn_.store(s.gate, std::memory_order_relaxed);
    // Clamped on the way in, so process() can use the values unchecked and settings() returns the
    // limited ones: -100 comes back as -80. A ratio of at least 1 also keeps the curve's divisions
    // by it finite.
    gateThresholdDb_.store(std::clamp(s.gateThresholdDb, -80.0f, -10.0f), std::memory_order_relaxed);
    compOn_.store(s.compressor, std::memory_order_relaxed);
    compThresholdDb_.store(std::clamp(s.compressorThresholdDb, -50.0f, 0.0f), std::memory_order_relaxed);
    compRatio_.store(std::clamp(s.compressorRatio, 1.0f, 20.0f), std::memory_order_relaxed);
}

VoiceChain::Settings VoiceChain::settings() const {
    return {highPassOn_.load(), gateOn_.load(),          gateThresholdDb_.load(),
            compOn_.load(),     compThresholdDb_.load(), compRatio_.load()};
}

// With t = -24 and r = 3, an input of -12 is 12 over and comes out at -24 + 12/3 = -20. The
// make-up is -18 - (-22) = 4 dB, so the result is -16.
float VoiceChain::compressorCurveDb(float x, float t, float r) {
    auto curve = [t, r](float in) {
        const float over = in - t;
        if (2.0f * over < -kKneeDb) return in;
        if (2.0f * std::fabs(over) <= kKneeDb) {
            const float k = over + kKneeDb / 2.0f;
            // The quadratic meets both straight parts without a step: at 3 dB under the threshold
            // k is 0 and nothing changes; at 3 dB over, with r = 3, it takes off 2 dB, just as t +
            // over / r does.
            return in + (1.0f / r - 1.0f) * k * k / (2.0f * kKneeDb);
        }
        return t + over / r;
    };
    return curve(x) + (kMakeUpReferenceDb - curve(kMakeUpReferenceDb));
}

void VoiceChain::process(float* data, int frames, int channels) noexcept {
    // The filter has memory for two channels, so c must stay below 2.
    channels = std::clamp(channels, 1, 2);
    const float invFrames = 1.0f / float(std::max(frames, 1));
    if (!started_) {
        started_ = true;
        hpWet_ = highPassOn_.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
        gateWet_ = gateOn_.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
        compWet_ = compOn_.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
    }

    // High-pass: the filter always runs (its state stays current), its
    // share of the output follows the switch.
    {
        const auto [from, to] = ramp(hpWet_, highPassOn_.load(std::memory_order_relaxed));
        // Testing both ends keeps the filter running through the block that fades it out. Once it
        // is fully off, its memory is cleared so that old samples do not sound when it returns.
        if (from > 0.0f || to > 0.0f) {
            Biquad& q = highPass_;
            for (int f = 0; f < frames; ++f) {
                // f + 1 makes the last frame land on `to`, where the next block starts.
                const float wet = from + (to - from) * float(f + 1) * invFrames;
                for (int c = 0; c < channels; ++c) {
                    float& x = data[f * channels + c];
                    auto& z = q.z[std::size_t(c)];
                    const float y = q.b0 * x + z[0];
                    // Must come before the next line, since it needs the old z[1]; x may only be
                    // overwritten after both.
                    z[0] = q.b1 * x - q.a1 * y + z[1];
                    z[1] = q.b2 * x - q.a2 * y;
                    x += wet * (y - x);
                }
            }
        } else {
            for (auto& z : highPass_.z) z = {};
        }
    }

    // Gate.
    {
        const auto [from, to] = ramp(gateWet_, gateOn_.load(std::memory_order_relaxed));
        if (from > 0.0f || to > 0.0f) {
            const float open = dbToGain(gateThresholdDb_.load(std::memory_order_relaxed));
            // At a threshold of -50 dB the gate starts closing below -54 dB. Between the two
            // levels neither branch below runs, so the state and the hold count stay put.
            const float close = open * dbToGain(-kGateHysteresisDb);
            for (int start = 0; start < frames; start += kControl) {
                const int n = std::min(kControl, frames - start);
                float peak = 0.0f;
                // One peak across the channels gives one gain for both, so the stereo balance does
                // not shift.
                for (int i = 0; i < n * channels; ++i) peak = std::max(peak, std::fabs(data[start * channels + i]));
                gateEnv_ = peak > gateEnv_ ? peak : gateEnv_ + (peak - gateEnv_) * envRelease_;
                if (gateEnv_ > open) {
                    gateOpen_ = true;
                    gateHold_ = holdFrames_;
                } else if (gateEnv_ < close) {
                    gateHold_ -= n;
                    if (gateHold_ <= 0) gateOpen_ = false;
                }
                const float target = gateOpen_ ? 1.0f : kGateFloor;
                const float previous = gateGain_;
                // One step towards the target: opening from 0.01 at 48 kHz, the gain first reaches
                // 0.01 + 0.99 * 0.283, about 0.29.
                gateGain_ += (target - gateGain_) * (target > gateGain_ ? gateAttack_ : gateRelease_);
                for (int f = 0; f < n; ++f) {
                    const float g = previous + (gateGain_ - previous) * float(f + 1) / float(n);
                    const float wet = from + (to - from) * float(start + f + 1) * invFrames;
                    // A wet share of 0 gives a gain of 1, a share of 1 gives g itself.
                    const float gain = 1.0f + wet * (g - 1.0f);
                    for (int c = 0; c < channels; ++c) data[(start + f) * channels + c] *= gain;
                }
            }
        } else {
            gateEnv_ = 0.0f;
            gateGain_ = 1.0f;
            gateOpen_ = true;
        }
        gateGainNow_.store(gateGain_, std::memory_order_relaxed);
    }

    // Compressor.
    {
        const auto [from, to] = ramp(compWet_, compOn_.load(std::memory_order_relaxed));
        if (from > 0.0f || to > 0.0f) {
            const float threshold = compThresholdDb_.load(std::memory_order_relaxed);
            const float ratio = compRatio_.load(std::memory_order_relaxed);
            for (int start = 0; start < frames; start += kControl) {
                const int n = std::min(kControl, frames - start);
                float power = 0.0f;
                for (int i = 0; i < n * channels; ++i) power += data[start * channels + i] * data[start * channels + i];
                power /= float(n * channels);
                compPower_ += (power - compPower_) * rmsCoeff_;
                // compPower_ is a mean square, hence 10 and not 20 times the logarithm. The small
                // addend keeps silence finite, at -120 dB.
                const float levelDb = 10.0f * std::log10(compPower_ + 1e-12f);
                // The curve yields an output level, so subtracting the input level leaves the
                // gain: -16 - (-12) = -4 dB, about 0.63.
                const float target = dbToGain(compressorCurveDb(levelDb, threshold, ratio) - levelDb);
                const float previous = compGain_;
                // Attack applies when the gain falls, the reverse of the gate, where it applies
                // when the gain rises.
                compGain_ += (target - compGain_) * (target < compGain_ ? compAttack_ : compRelease_);
                for (int f = 0; f < n; ++f) {
                    const float g = previous + (compGain_ - previous) * float(f + 1) / float(n);
                    const float wet = from + (to - from) * float(start + f + 1) * invFrames;
                    const float gain = 1.0f + wet * (g - 1.0f);
                    for (int c = 0; c < channels; ++c) data[(start + f) * channels + c] *= gain;
                }
            }
        } else {
            compPower_ = 0.0f;
            compGain_ = 1.0f;
        }
        compGainNow_.store(compGain_, std::memory_order_relaxed);
    }
}

} // namespace halvix::engine::dsp
