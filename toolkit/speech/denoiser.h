#pragma once
// Noise suppression in front of the recognizer: libspeexdsp's preprocessor
// on 20 ms frames of 16 kHz mono s16. Its noise estimate adapts over a second
// or two, so one denoiser stays with the recognizer across sessions.
// HALVIX_SPEECH_DENOISE=0 switches it off (to measure what it brings).
#include <cstddef>
#include <cstdint>

struct SpeexPreprocessState_;

namespace toolkit::speech {

class Denoiser {
public:
    static constexpr std::size_t kFrame = 320;
    Denoiser();
    ~Denoiser();
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    // In place. Only whole frames are processed; a shorter tail (the end of a
    // source) passes unchanged.
    void process(std::int16_t* samples, std::size_t count);
    bool enabled() const { return state_ != nullptr; }

private:
    SpeexPreprocessState_* state_ = nullptr;
};

} // namespace toolkit::speech
