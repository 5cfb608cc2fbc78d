#pragma once
// Synthesised speech for recognition tests and the benchmark: espeak-ng and
// flite voices, trimmed and resampled by sox to 16 kHz mono. Programs run
// without a shell (arguments never pass through one).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/speech/audio_source.h"
#include "toolkit/speech/speaker_adaptation.h"

extern char** environ;

namespace speech_bench {

inline bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0x1 /*O_WRONLY*/, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0x1, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool haveProgram(const std::string& name) {
    return run({"sh", "-c", "command -v " + name});
}

struct Voice {
    std::string engine; // "espeak-ng", "flite" or "festival"
    std::string name;   // espeak-ng voice (with +variant), flite voice, festival voice
    int wpm = 150;      // espeak-ng's speaking rate
    std::string label() const {
        return engine + ":" + name + (engine == "espeak-ng" && wpm != 150 ? "@" + std::to_string(wpm) : "");
    }
};

inline void writeWav(const std::string& path, const std::vector<std::int16_t>& samples) {
    toolkit::speech::writeWav16kMono(path, samples);
}

// Speaks `text` and returns 16 kHz mono samples, silence trimmed at both ends.
inline std::vector<std::int16_t> synthesise(const Voice& v, const std::string& text, const std::string& workDir) {
    const std::string raw = workDir + "/raw.wav";
    const std::string out = workDir + "/speech16k.wav";
    bool ok = false;
    if (v.engine == "espeak-ng") {
        ok = run({"espeak-ng", "-v", v.name, "-s", std::to_string(v.wpm), "-w", raw, text});
    } else if (v.engine == "festival") {
        const std::string txt = workDir + "/text.txt";
        if (FILE* f = std::fopen(txt.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        ok = run({"text2wave", "-eval", "(voice_" + v.name + ")", "-o", raw, txt});
    } else {
        ok = run({"flite", "-voice", v.name, "-t", text, "-o", raw});
    }
    if (!ok) throw std::runtime_error("could not synthesise with " + v.label());
    if (!run({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", out, "silence", "1", "0.02", "0.5%", "reverse",
              "silence", "1", "0.02", "0.5%", "reverse"}))
        throw std::runtime_error("sox could not convert the speech");
    return toolkit::speech::readWav16kMono(out);
}

// A room: the speech through sox's reverberation (a hall-sized room, half
// its sound reflected), as a microphone a few metres from the preacher
// hears it. The tail of the reverberation is kept.
inline std::vector<std::int16_t> inRoom(const std::vector<std::int16_t>& speech, const std::string& workDir) {
    const std::string dry = workDir + "/dry.wav", wet = workDir + "/wet.wav";
    writeWav(dry, speech);
    if (!run({"sox", dry, wet, "pad", "0", "0.6", "reverb", "55", "50", "90", "100", "10", "0"}))
        throw std::runtime_error("sox could not add the room");
    return toolkit::speech::readWav16kMono(wet);
}

// A soft organ-like chord with a slow swell, to sit under speech.
inline std::vector<std::int16_t> musicBed(std::size_t samples) {
    std::vector<std::int16_t> out(samples);
    const double freqs[] = {130.81, 164.81, 196.0, 261.63, 329.63};
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double s = 0;
        for (double f : freqs) s += std::sin(2 * M_PI * f * t) + 0.3 * std::sin(4 * M_PI * f * t);
        s *= 0.6 + 0.4 * std::sin(2 * M_PI * 0.25 * t);
        out[i] = static_cast<std::int16_t>(s * 2000);
    }
    return out;
}

inline double rms(const std::vector<std::int16_t>& x) {
    double acc = 0;
    for (auto v : x) acc += double(v) * v;
    return x.empty() ? 0 : std::sqrt(acc / x.size());
}

// A room's noise: pink-ish noise (white noise through a few leaky
// integrators) with a little mains hum; the same every run (fixed seed).
inline std::vector<std::int16_t> noiseBed(std::size_t samples, std::uint32_t seed = 20261215u, double humLevel = 0.05) {
    std::vector<std::int16_t> out(samples);
    std::uint32_t x = seed;
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        x = x * 1664525u + 1013904223u;
        const double white = (double(x >> 8) / double(1u << 24)) * 2.0 - 1.0;
        b0 = 0.99765 * b0 + white * 0.0990460;
        b1 = 0.96300 * b1 + white * 0.2965164;
        b2 = 0.57000 * b2 + white * 1.0526913;
        const double pink = b0 + b1 + b2 + white * 0.1848;
        const double hum = humLevel * std::sin(2 * M_PI * 50.0 * double(i) / 16000.0);
        out[i] = static_cast<std::int16_t>(std::clamp((pink * 0.25 + hum) * 8000.0, -32768.0, 32767.0));
    }
    return out;
}

enum class Bed { None, Music, Noise, Pink };

// Lead-in silence, the speech, and a bed under all of it at `snrDb` below
// the speech.
inline std::vector<std::int16_t> withBed(const std::vector<std::int16_t>& speech, int leadInMs, int tailMs, Bed kind,
                                         double snrDb) {
    const std::size_t lead = leadInMs * 16, tail = tailMs * 16;
    std::vector<std::int16_t> out(lead + speech.size() + tail, 0);
    std::copy(speech.begin(), speech.end(), out.begin() + lead);
    if (kind == Bed::None) return out;
    const auto bed = kind == Bed::Music  ? musicBed(out.size())
                     : kind == Bed::Pink ? noiseBed(out.size(), 20261219u, 0.0)
                                         : noiseBed(out.size());
    const double gain = rms(speech) / std::pow(10.0, snrDb / 20.0) / std::max(1.0, rms(bed));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double v = out[i] + bed[i] * gain;
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

} // namespace speech_bench
