#pragma once
// The small arithmetic the engine's meters, faders and publish gain share.
// Kept free of any audio framework so the rules can be checked by table.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace halvix::engine {

// A fader or factor that is negative or not a number counts as silence.
inline float nonNegative(float x) { return x > 0.0f ? x : 0.0f; }

// Meter law: -60 dBFS reads 0, 0 dBFS reads 1, linear in dB between.
// Anything at or below 1e-7 (and anything that is not a number) reads 0.
inline float meterLaw(float amplitude) {
    if (!(amplitude > 1e-7f)) return 0.0f;
    const float v = (20.0f * std::log10(amplitude) + 60.0f) / 60.0f;
    if (std::isnan(v)) return 0.0f;
    if (v < 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

// RMS over a stereo pair of channels; mono buffers pass the same channel twice.
inline float stereoRms(const float* left, const float* right, std::int64_t frames) {
    if (frames <= 0) return 0.0f;
    double sum = 0.0;
    for (std::int64_t i = 0; i < frames; ++i) sum += double(left[i]) * left[i];
    for (std::int64_t i = 0; i < frames; ++i) sum += double(right[i]) * right[i];
    return float(std::sqrt(sum / (2.0 * double(frames))));
}

// Highest absolute sample of a stereo pair of channels.
inline float blockPeak(const float* left, const float* right, std::int64_t frames) {
    float peak = 0.0f;
    for (std::int64_t i = 0; i < frames; ++i) peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
    return peak;
}

// A tap block keeps the larger of its new reading and half the held value.
inline float holdLevel(float fresh, float previous) {
    const float half = previous * 0.5f;
    return fresh > half ? fresh : half;
}

// The monitor takes the finished master bus (master fader included) at
// full level while either cue pad is on, at 35 % otherwise. Cue never
// changes what the consumers of the master bus get.
inline float cueFactorFor(bool micCue, bool playlistCue) { return (micCue || playlistCue) ? 1.0f : 0.35f; }

// Level of the local monitor relative to the master bus before its fader.
inline float monitorVolumeFor(float masterFader, bool micCue, bool playlistCue) {
    return nonNegative(masterFader) * cueFactorFor(micCue, playlistCue);
}

// Channel volume: silent when muted, else the fader.
inline float channelVolumeFor(bool muted, float fader) { return muted ? 0.0f : nonNegative(fader); }

// One meter-timer tick: mic and playlist fall 10 %, master 8 %, and anything
// under 0.008 is shown as 0.
struct MeterLevels {
    float mic = 0.0f;
    float playlist = 0.0f;
    float master = 0.0f;
};

inline MeterLevels decayTick(MeterLevels m) {
    m.mic *= 0.9f;
    m.playlist *= 0.9f;
    m.master *= 0.92f;
    if (m.mic < 0.008f) m.mic = 0.0f;
    if (m.playlist < 0.008f) m.playlist = 0.0f;
    if (m.master < 0.008f) m.master = 0.0f;
    return m;
}

} // namespace halvix::engine
