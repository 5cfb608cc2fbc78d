/*
 * Writes sine tones as 16-bit PCM WAV files and measures tones in float samples, so a test can
 * make a known signal and check what came out. Both writers put out a header through the same
 * helpers, then one rounded sample per channel and frame; two-channel requests go to the stereo
 * writer. On the analysis side, the frequency scan calls the Goertzel function once per candidate,
 * and the mono mix turns interleaved audio into the single-channel form those two take.
 */
#include "tests/support/test_audio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace halvix::testaudio {
namespace {

// RIFF fields are little-endian, so the low byte goes first whatever the host's byte order: 0x1234
// is written as 34 12.
void put16(std::ofstream& f, std::uint16_t v) { f.put(char(v & 0xff)).put(char(v >> 8)); }
void put32(std::ofstream& f, std::uint32_t v) {
    put16(f, std::uint16_t(v & 0xffff));
    put16(f, std::uint16_t(v >> 16));
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

void writeWavHeader(std::ofstream& f, std::uint32_t frames, int sampleRate, int channels) {
    const std::uint32_t dataBytes = frames * std::uint32_t(channels) * 2;
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples.
    put32(f, 36 + dataBytes);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, 1);
    put16(f, std::uint16_t(channels));
    put32(f, std::uint32_t(sampleRate));
    put32(f, std::uint32_t(sampleRate * channels * 2));
    put16(f, std::uint16_t(channels * 2));
    put16(f, 16);
    f.write("data", 4);
    put32(f, dataBytes);
}

} // namespace

bool writeSineWav(const std::string& path, double freqHz, double seconds, int sampleRate, int channels,
                  double amplitude) {
    if (channels == 2) return writeStereoSineWav(path, freqHz, seconds, sampleRate, amplitude, amplitude, 0.0);
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    const std::uint32_t frames = std::uint32_t(std::lround(seconds * sampleRate));
    writeWavHeader(f, frames, sampleRate, channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * M_PI * freqHz * double(i) / sampleRate);
        // Amplitude must stay within 1.0 for the result to fit 16 bits; 0.5 peaks at 16384.
        const auto s = std::int16_t(std::lround(v * 32767.0));
        for (int c = 0; c < channels; ++c) put16(f, std::uint16_t(s));
    }
    return bool(f);
}

bool writeStereoSineWav(const std::string& path, double freqHz, double seconds, int sampleRate, double leftAmplitude,
                        double rightAmplitude, double rightPhase) {
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    const std::uint32_t frames = std::uint32_t(std::lround(seconds * sampleRate));
    writeWavHeader(f, frames, sampleRate, 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double w = 2.0 * M_PI * freqHz * double(i) / sampleRate;
        put16(f, std::uint16_t(std::int16_t(std::lround(leftAmplitude * std::sin(w) * 32767.0))));
        put16(f, std::uint16_t(std::int16_t(std::lround(rightAmplitude * std::sin(w + rightPhase) * 32767.0))));
    }
    return bool(f);
}

// Correlates the channel with a rotating unit vector. Phase is relative to a cosine at frame 0 of
// the longer run, so a plain sine comes out at -π/2, and firstFrame keeps blocks of one run
// comparable.
std::complex<double> tonePhasor(const float* interleaved, std::size_t frames, int channels, int channel,
                                double sampleRate, double freqHz, std::int64_t firstFrame) {
    std::complex<double> sum;
    if (frames == 0) return sum;
    for (std::size_t n = 0; n < frames; ++n)
        sum += double(interleaved[n * std::size_t(channels) + std::size_t(channel)]) *
               std::polar(1.0, -2.0 * M_PI * freqHz * double(firstFrame + std::int64_t(n)) / sampleRate);
    // A real tone puts half its amplitude at the positive frequency, hence the factor 2.
    return sum * (2.0 / double(frames));
}

bool convertWithFfmpeg(const std::string& input, const std::string& output) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + shellQuote(input) + " " +
                            shellQuote(output) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a two-value recurrence instead of a full transform. Power grows with the square of the
// amplitude: 1.0 gives about 0.25, 0.5 about 0.0625.
double goertzelPower(const float* samples, std::size_t count, double sampleRate, double freqHz) {
    if (count == 0) return 0.0;
    const double w = 2.0 * M_PI * freqHz / sampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / (double(count) * double(count));
}

double dominantFrequency(const float* samples, std::size_t count, double sampleRate, double lowHz,
                         double highHz, double stepHz) {
    // Starting below zero lets the first candidate win even on silence, which therefore returns
    // lowHz. Ties keep the lower frequency, and stepHz must be positive for the scan to end.
    double best = 0.0, bestPower = -1.0;
    for (double f = lowHz; f <= highHz; f += stepHz) {
        const double p = goertzelPower(samples, count, sampleRate, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

std::vector<float> toMono(const std::vector<float>& interleaved, int channels) {
    // The division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
    std::vector<float> mono(interleaved.size() / std::size_t(channels));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += interleaved[i * std::size_t(channels) + std::size_t(c)];
        mono[i] = sum / float(channels);
    }
    return mono;
}

} // namespace halvix::testaudio
