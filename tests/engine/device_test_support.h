#pragma once
// Pieces the device tests and the device benchmark share: a private test
// audio server of their own, shell commands against it, and a probe that
// listens to what the render thread reads from the microphone.
#include <QTemporaryDir>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "host/engine/native_audio_engine.h"
#include "tests/support/test_audio.h"

namespace halvix::enginetest {

// Runs a shell command; its output without the trailing newline.
inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A test audio server (scripts/test-audio-server) in a folder of its own,
// made this process's Pulse server for as long as it lives, so stopping and
// changing it disturbs no other test. `kind` is "pulseaudio" or "pipewire".
class PrivateAudioServer {
public:
    explicit PrivateAudioServer(std::string script, std::string kind = "pulseaudio", bool withMicrophone = true)
        : script_(std::move(script)), kind_(std::move(kind)), withMicrophone_(withMicrophone) {
        dir_ = tmp_.path().toStdString() + "/server";
        for (const std::string& line : lines(run(script_ + " env " + dir_))) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq);
            const char* old = std::getenv(key.c_str());
            saved_.push_back({key, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(key.c_str(), line.substr(eq + 1).c_str(), 1);
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        started_ = start();
    }
    ~PrivateAudioServer() {
        resume();
        stop();
        for (const auto& [key, value] : saved_) {
            if (value)
                ::setenv(key.c_str(), value->c_str(), 1);
            else
                ::unsetenv(key.c_str());
        }
    }
    PrivateAudioServer(const PrivateAudioServer&) = delete;
    PrivateAudioServer& operator=(const PrivateAudioServer&) = delete;

    bool started() const { return started_; }
    bool start() {
        pids_.clear();
        const std::string noMic = withMicrophone_ ? "" : "HALVIX_AUDIO_SERVER_NO_MIC=1 ";
        return std::system((noMic + script_ + " start " + dir_ + " " + kind_ + " >/dev/null 2>&1").c_str()) == 0;
    }
    void stop() { std::system((script_ + " stop " + dir_ + " >/dev/null 2>&1").c_str()); }
    const std::string& kind() const { return kind_; }
    std::string fifo() const { return dir_ + "/mic.fifo"; }
    // Freezes the server's processes (SIGSTOP) and thaws them: a frozen
    // server still accepts connections, which the kernel queues, and never
    // answers them or anything asked on a connection it already had.
    bool pause() const { return signal(SIGSTOP); }
    bool resume() const { return signal(SIGCONT); }
    // pactl against this server (the environment already points at it).
    std::string pactl(const std::string& args) const { return run("pactl " + args + " 2>/dev/null"); }

private:
    // Signals every process of the server (PipeWire's session has three)
    // straight from here: a freeze must start when it is asked for.
    bool signal(int sig) const {
        if (pids_.empty()) pids_ = lines(run(script_ + " pids " + dir_));
        bool any = false;
        for (const std::string& pid : pids_)
            if (!pid.empty()) any = ::kill(::pid_t(std::stol(pid)), sig) == 0 || any;
        return any;
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = text.find('\n', start);
            out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }
    std::string script_;
    std::string kind_;
    bool withMicrophone_ = true;
    mutable std::vector<std::string> pids_; // of the running server; cleared by start()
    QTemporaryDir tmp_;
    std::string dir_;
    bool started_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Listens to the microphone as the render thread reads it: one Goertzel
// power per 10 ms block at the tone's frequency, in render-clock order.
// Installed on the graph's input node, which the engine leaves untapped.
class MicToneProbe {
public:
    static constexpr int kBlock = 480;

    MicToneProbe(NativeAudioEngine& engine, double toneHz) : engine_(engine), hz_(toneHz) {
        engine.graph().installTap(engine.graph().inputNode(), 0, kBlock, std::nullopt,
                                  [this](const engine::graph::TapBuffer& b) {
                                      const double p = testaudio::goertzelPower(b.channel(0), std::size_t(b.frameLength),
                                                                                b.sampleRate, hz_);
                                      std::lock_guard lock(mutex_);
                                      powers_.push_back(p);
                                  });
    }
    ~MicToneProbe() { engine_.graph().removeTap(engine_.graph().inputNode().get(), 0); }
    MicToneProbe(const MicToneProbe&) = delete;
    MicToneProbe& operator=(const MicToneProbe&) = delete;

    // Powers of every block so far (block i covers 10·i .. 10·i+10 ms of render time).
    std::vector<double> powers() const {
        std::lock_guard lock(mutex_);
        return powers_;
    }
    // Blocks from `from` on whose power is below half of what a steady
    // tone of `amplitude` gives: a hole or a cut lands in at least one.
    static std::vector<std::size_t> weak(const std::vector<double>& powers, std::size_t from, double amplitude) {
        const double expected = 0.25 * amplitude * amplitude;
        std::vector<std::size_t> out;
        for (std::size_t i = from; i < powers.size(); ++i)
            if (powers[i] < 0.5 * expected) out.push_back(i);
        return out;
    }

private:
    NativeAudioEngine& engine_;
    double hz_;
    mutable std::mutex mutex_;
    std::vector<double> powers_;
};

} // namespace halvix::enginetest
