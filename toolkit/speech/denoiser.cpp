#include "toolkit/speech/denoiser.h"

#include <speex/speex_preprocess.h>

#include <cstdlib>
#include <cstring>

namespace toolkit::speech {

Denoiser::Denoiser() {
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
    if (!state_) return;
    for (std::size_t at = 0; at + kFrame <= count; at += kFrame) speex_preprocess_run(state_, samples + at);
}

} // namespace toolkit::speech
