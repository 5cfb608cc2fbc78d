#include "toolkit/speech/denoiser.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace toolkit::speech {

namespace {
constexpr double kFloorDbfs = -66.0;
}

Denoiser::Denoiser() {
    double floorDbfs = kFloorDbfs;
    if (const char* f = std::getenv("HALVIX_SPEECH_FLOOR_DBFS"); f && *f)
        floorDbfs = std::strcmp(f, "off") == 0 ? -1000.0 : std::atof(f);
    // Uniform noise of peak a has an RMS of a / sqrt(3).
    if (floorDbfs > -200.0) floorPeak_ = 32768.0 * std::pow(10.0, floorDbfs / 20.0) * std::sqrt(3.0);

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

void Denoiser::process(std::int16_t* samples, std::size_t count) {
    if (state_)
        for (std::size_t at = 0; at + kFrame <= count; at += kFrame) speex_preprocess_run(state_, samples + at);
    if (floorPeak_ <= 0) return;
    for (std::size_t i = 0; i < count; ++i) {
        noise_ = noise_ * 1664525u + 1013904223u; // a plain LCG is noise enough here
        const double white = (double(noise_ >> 8) / double(1u << 24)) * 2.0 - 1.0;
        samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + white * floorPeak_, -32768.0, 32767.0));
    }
}

} // namespace toolkit::speech
