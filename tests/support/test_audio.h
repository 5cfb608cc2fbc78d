#pragma once
// Test files and signal analysis shared by every area's tests.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace halvix::testaudio {

// Writes a 16-bit PCM WAV file holding a sine. Returns false on I/O errors.
bool writeSineWav(const std::string& path, double freqHz, double seconds, int sampleRate = 48000,
                  int channels = 2, double amplitude = 0.5);

// A 16-bit stereo WAV whose channels differ: left = leftAmplitude ×
// sin(ωt), right = rightAmplitude × sin(ωt + rightPhase) (radians).
bool writeStereoSineWav(const std::string& path, double freqHz, double seconds, int sampleRate, double leftAmplitude,
                        double rightAmplitude, double rightPhase);

// Amplitude (peak) and phase of `freqHz` in one channel of interleaved
// audio whose first frame is frame `firstFrame` of a longer run. Over whole
// periods, other tones of whole periods do not leak in.
std::complex<double> tonePhasor(const float* interleaved, std::size_t frames, int channels, int channel,
                                double sampleRate, double freqHz, std::int64_t firstFrame = 0);

// Converts a file with the ffmpeg command-line tool (for mp3/ogg/flac/m4a
// test files). Returns false when ffmpeg fails or is missing.
bool convertWithFfmpeg(const std::string& input, const std::string& output);

// Power of `freqHz` in `samples` (Goertzel), normalised so a full-scale
// sine at that frequency gives about 0.25.
double goertzelPower(const float* samples, std::size_t count, double sampleRate, double freqHz);

// The strongest frequency between lowHz and highHz, scanned in steps of
// stepHz with the Goertzel filter.
double dominantFrequency(const float* samples, std::size_t count, double sampleRate, double lowHz = 50,
                         double highHz = 4000, double stepHz = 5);

// Mono view of interleaved audio (average of the channels).
std::vector<float> toMono(const std::vector<float>& interleaved, int channels);

} // namespace halvix::testaudio
