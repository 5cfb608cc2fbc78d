#pragma once
// The microphone's voice chain, before its fader: high-pass, noise gate,
// compressor, in that order (the gate listens after the high-pass, so
// rumble does not hold it open; the compressor after the gate, so it does
// not lift the noise between phrases).
//
//   high-pass   80 Hz, 12 dB an octave (Butterworth): rumble, stand and
//               handling noise, plosive thumps.
//   gate        opens 1 ms after the voice rises above the threshold, holds
//               80 ms, closes over 150 ms to -40 dB (not to silence: a room
//               that vanishes between words sounds broken).
//   compressor  RMS over 10 ms, 6 dB soft knee, 10 ms attack, 200 ms release,
//               so a preacher who steps back or raises the voice stays at
//               one level without the words' starts being flattened; its
//               make-up gain brings a voice at -18 dBFS back to -18 dBFS.
//
// Every unit fades in or out over one block when switched, so a switch
// never clicks. process() allocates nothing and takes no lock; settings
// are atomics.
#include <array>
#include <atomic>

#include "host/engine/graph/render_processor.h"

namespace halvix::engine::dsp {

class VoiceChain : public graph::RenderProcessor {
public:
    struct Settings {
        bool highPass = true;
        bool gate = false;
        float gateThresholdDb = -50.0f;
        bool compressor = false;
        float compressorThresholdDb = -24.0f;
        float compressorRatio = 3.0f;
    };

    explicit VoiceChain(double sampleRate = 48000.0);

    // Main thread, any time; takes effect from the next block.
    void set(const Settings& s);
    Settings settings() const;
    // Gains the units apply now (1 = none), for a meter or a test.
    float gateGain() const { return gateGainNow_.load(std::memory_order_relaxed); }
    float compressorGain() const { return compGainNow_.load(std::memory_order_relaxed); }

    // Render thread.
    void process(float* interleaved, int frames, int channels) noexcept override;

    // The compressor's static curve: output level (dB) for a steady input
    // level (dB), make-up included.
    static float compressorCurveDb(float inputDb, float thresholdDb, float ratio);

private:
    struct Biquad {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        std::array<std::array<float, 2>, 2> z{}; // per channel
    };

    double rate_;
    Biquad highPass_;
    // Each unit's wet share, ramped over a block when it is switched.
    float hpWet_ = 1.0f, gateWet_ = 0.0f, compWet_ = 0.0f;
    bool started_ = false; // the first block starts where the settings are, without a fade

    // Gate.
    float gateEnv_ = 0.0f, gateGain_ = 1.0f;
    int gateHold_ = 0;
    bool gateOpen_ = true;
    float gateAttack_, gateRelease_, envRelease_;
    int holdFrames_;

    // Compressor.
    float compPower_ = 0.0f, compGain_ = 1.0f;
    float rmsCoeff_, compAttack_, compRelease_;

    std::atomic<bool> highPassOn_{true}, gateOn_{false}, compOn_{false};
    std::atomic<float> gateThresholdDb_{-50.0f}, compThresholdDb_{-24.0f}, compRatio_{3.0f};
    std::atomic<float> gateGainNow_{1.0f}, compGainNow_{1.0f};
};

} // namespace halvix::engine::dsp
