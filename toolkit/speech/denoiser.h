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
//
// Before the floor, once speech has been heard, comes a bed of pink noise
// 30 dB below the level of the loudest recent frame (a level that falls
// 6 dB a second when the speech stops). Speech without any room under it
// was read far worse than the same speech over a room's noise even with the
// floor: synthesised announcements in a British voice were read right 1 time
// in 19 with the floor alone, 8 with the bed. 25 dB below cost a clean
// American voice 5 of 19; 35 dB below gained less. What a room leaves after
// the suppression is usually fainter than the bed.
// HALVIX_SPEECH_BED_DB sets how far below (for measuring; "off" removes it).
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
    void addBed(std::int16_t* frame);
    SpeexPreprocessState_* state_ = nullptr;
    double floorPeak_ = 0;     // of the uniform noise; 0 = no floor
    std::uint32_t noise_ = 1u; // the floor's generator state
    double bedGain_ = 0;       // of the bed against the speech level; 0 = no bed
    double speechLevel_ = 0;   // RMS of the loudest recent frame, falling slowly
    double pink_[3] = {0, 0, 0};
};

} // namespace toolkit::speech
