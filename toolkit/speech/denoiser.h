#pragma once
// Noise suppression in front of the recognizer: libspeexdsp's preprocessor
// on 20 ms frames of 16 kHz mono s16. Its noise estimate adapts over a second
// or two, so one denoiser stays with the recognizer across sessions.
// HALVIX_SPEECH_DENOISE=0 switches it off (to measure what it brings).
//
// After it comes a fixed, faint hiss (white noise at -66 dBFS RMS). The
// acoustic model was trained on recordings that always have a noise floor;
// audio cleaner than that (a digital source, a noise gate, or suppression
// that took out the whole room) has spectral holes it never heard, and is
// read much worse (announcements synthesised without any noise were heard
// far worse than the same ones over a room's noise). A microphone in a room
// is louder than the floor, which then changes nothing.
// HALVIX_SPEECH_FLOOR_DBFS sets its level (for measuring; "off" removes it).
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
    double floorPeak_ = 0;     // of the uniform noise; 0 = no floor
    std::uint32_t noise_ = 1u; // the floor's generator state
};

} // namespace toolkit::speech
