#include "toolkit/speech/denoiser.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace toolkit::speech {

namespace {
constexpr double kFloorDbfs = -66.0;
constexpr double kBedBelowSpeechDb = 30.0;
// The level the bed follows falls by 6 dB a second after the speech does.
const double kLevelDecayPerFrame = std::pow(10.0, -6.0 / 20.0 / 50.0);

// The next value of a plain LCG as uniform noise in [-1, 1): noise enough here.
double uniform(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return (double(state >> 8) / double(1u << 24)) * 2.0 - 1.0;
}
} // namespace

Denoiser::Denoiser() {
    double floorDbfs = kFloorDbfs;
    if (const char* f = std::getenv("HALVIX_SPEECH_FLOOR_DBFS"); f && *f)
        floorDbfs = std::strcmp(f, "off") == 0 ? -1000.0 : std::atof(f);
    // Uniform noise of peak a has an RMS of a / sqrt(3).
    if (floorDbfs > -200.0) floorPeak_ = 32768.0 * std::pow(10.0, floorDbfs / 20.0) * std::sqrt(3.0);
    double bedDb = kBedBelowSpeechDb;
    if (const char* b = std::getenv("HALVIX_SPEECH_BED_DB"); b && *b)
        bedDb = std::strcmp(b, "off") == 0 ? 0 : std::atof(b);
    if (bedDb > 0) bedGain_ = std::pow(10.0, -bedDb / 20.0);

    const char* env = std::getenv("HALVIX_SPEECH_DENOISE");
    if (env && std::strcmp(env, "0") == 0) return;
    state_ = speex_preprocess_state_init(static_cast<int>(kFrame), 16000);
    if (!state_) return;
    int on = 1;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    // Level changes are the recognizer's own business (its cepstral mean
    // normalisation); automatic gain would pump the noise floor up between
    // words and the detector would take it for speech.
    int off = 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_VAD, &off);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

Denoiser::~Denoiser() {
    if (state_) speex_preprocess_state_destroy(state_);
}

void Denoiser::addBed(std::int16_t* frame) {
    double energy = 0;
    for (std::size_t i = 0; i < kFrame; ++i) energy += double(frame[i]) * frame[i];
    speechLevel_ = std::max(std::sqrt(energy / kFrame), speechLevel_ * kLevelDecayPerFrame);
    const double rms = speechLevel_ * bedGain_;
    for (std::size_t i = 0; i < kFrame; ++i) {
        // Pink noise (-3 dB an octave) from white through three leaky
        // integrators; 0.565 brings its RMS to 1.
        const double white = uniform(noise_);
        pink_[0] = 0.99765 * pink_[0] + white * 0.0990460;
        pink_[1] = 0.96300 * pink_[1] + white * 0.2965164;
        pink_[2] = 0.57000 * pink_[2] + white * 1.0526913;
        const double pink = (pink_[0] + pink_[1] + pink_[2] + white * 0.1848) * 0.565;
        frame[i] = static_cast<std::int16_t>(std::clamp(frame[i] + pink * rms, -32768.0, 32767.0));
    }
}

void Denoiser::process(std::int16_t* samples, std::size_t count) {
    for (std::size_t at = 0; at + kFrame <= count; at += kFrame) {
        if (state_) speex_preprocess_run(state_, samples + at);
        if (bedGain_ > 0) addBed(samples + at);
    }
    if (floorPeak_ <= 0) return;
    for (std::size_t i = 0; i < count; ++i)
        samples[i] =
            static_cast<std::int16_t>(std::clamp(samples[i] + uniform(noise_) * floorPeak_, -32768.0, 32767.0));
}

} // namespace toolkit::speech
