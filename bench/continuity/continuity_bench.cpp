// Broadcast continuity on the real path: engine (Pulse layer, private test
// audio server) → publisher (webrtcbin) → WHIP ingest (in process), with a
// 440 Hz tone in the FIFO microphone and a 1000 Hz track playing, on a
// private PulseAudio and on a private PipeWire session.
//
// For each scenario and server it prints one line
//   <scenario>[ on pipewire]: gaps N, gap ms N, longest ms N, latency drift N ms[, ...]
// where a gap is a run of 10 ms windows, in what the ingest decoded, in
// which a tone that should be steady is more than 6 dB under its level or
// off its phase, and the latency drift is how far the microphone-to-ingest
// delay moved between the first and the last tenth of the run (from the
// tone's phase where the microphone is never interrupted, else from the
// capture bridge's fill). Where the microphone runs unbroken it adds
//   mic pitch error N ppm (wander N ppm)
// the heard tone's frequency against the microphone's own, over the settled
// second half of the run (the wander: the largest error of a 5 s stretch).
// "mic unplug replug" adds "mic back N ms after replug". Scenarios with a
// stereo track (its right side half the left's level, a quarter period
// ahead) also print
//   <scenario>: track L/R level error N dB, phase N deg
// measured on the two channels the ingest decoded.
//
// The "loaded" scenarios confine the audio server, this process (engine,
// publisher, ingest) and 6 busy processes to 4 CPUs.
//
//   halvix-bench-continuity [--minutes M] [--only NAME[,NAME...]] [--server pulseaudio|pipewire|both]
//   (default 3 minutes each, both servers)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/engine/native_audio_engine.h"
#include "host/publisher/mix_capture_injector.h"
#include "host/publisher/native_whip_publisher.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/publisher/tone_continuity.h"
#include "tests/support/await.h"
#include "tests/support/test_audio.h"

using namespace halvix;
using halvix::test::pumpFor;
using halvix::test::waitUntil;
using halvix::testing::ToneContinuity;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMicHz = 440, kTrackHz = 1000;

// The FIFO microphone, written on the monotonic clock at 48000 x (1 + ppm
// 1e-6) samples a second: a microphone whose clock runs apart from the
// machine's. The tone's phase counts written samples, so the receiver can
// tell which written sample it hears.
class SkewedMic {
public:
    SkewedMic(std::string path, double ppm) : path_(std::move(path)), ppm_(ppm) {}
    ~SkewedMic() { stop(); }
    void start() {
        ::signal(SIGPIPE, SIG_IGN);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    double rate() const { return 48000.0 * (1 + ppm_ * 1e-6); }

private:
    void run() {
        // The microphone's hardware: a sound card's DMA is never held up by
        // busy processes, so neither is its stand-in (when allowed).
        sched_param rt{};
        rt.sched_priority = 20;
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &rt);
        constexpr int kChunk = 480;
        constexpr std::int64_t kLead = 6 * kChunk;
        std::vector<std::int16_t> chunk(kChunk);
        int fd = -1;
        std::int64_t written = 0;
        const auto t0 = Clock::now();
        const double step = 2 * M_PI * kMicHz / 48000.0;
        while (running_) {
            if (fd < 0) fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            for (int i = 0; i < kChunk; ++i)
                chunk[i] = std::int16_t(std::lround(0.3 * std::sin(step * double(written + i)) * 32767));
            if (fd >= 0) {
                const ssize_t n = ::write(fd, chunk.data(), sizeof(std::int16_t) * kChunk);
                if (n < 0 && errno != EAGAIN) {
                    ::close(fd);
                    fd = -1;
                }
            }
            // The tone keeps its course whether or not the server listened.
            written += kChunk;
            // Kept 60 ms ahead, as a sound card's buffer is: a server that
            // reads on its own clock (PipeWire) never finds the pipe empty.
            const std::int64_t due = std::max<std::int64_t>(0, written - kLead);
            std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(std::int64_t(1e9 * double(due) / rate())));
        }
        if (fd >= 0) ::close(fd);
    }
    std::string path_;
    double ppm_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

std::string shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

struct AudioServer {
    std::string script = HALVIX_AUDIO_SERVER_SCRIPT;
    std::string dir;
    std::string kind = "pulseaudio";
    bool start() { return std::system((script + " start '" + dir + "' " + kind + " >/dev/null 2>&1").c_str()) == 0; }
    void stop() { std::system((script + " stop '" + dir + "' >/dev/null 2>&1").c_str()); }
    // Kills the daemon (PipeWire: all its processes) outright, as a crash would.
    void kill() { std::system((script + " kill '" + dir + "' >/dev/null 2>&1").c_str()); }
    std::string pids() { return shell(script + " pids '" + dir + "'"); }
    std::string pactl(const std::string& args) { return shell("pactl " + args + " 2>/dev/null"); }
    void exportEnv() {
        FILE* p = ::popen((script + " env '" + dir + "'").c_str(), "r");
        char line[1024];
        while (p && std::fgets(line, sizeof line, p)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            const auto eq = l.find('=');
            if (eq != std::string::npos) setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
        }
        if (p) ::pclose(p);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("DISPLAY");
    }
};

// What a scenario's action may touch and what it notes for its line.
struct Run {
    NativeAudioEngine& engine;
    AudioServer& server;
    ToneContinuity& micMeter;
    std::string micModule;       // the pipe source's module index while plugged in
    qint64 replugAt = -1;        // ms into the run
    qint64 micBackAt = -1;       // first time the tone was heard again after it
    bool micInterrupted = false; // the microphone was taken away on purpose
};

struct Scenario {
    std::string name;
    double ppm = 0;
    bool micSteady = true, trackSteady = true;
    bool loaded = false;    // 4 CPUs shared with 6 busy processes
    bool pulseOnly = false; // PipeWire reads the FIFO on its own clock: no skew to see there
    // Called every 33 ms with the time since the start, in ms.
    std::function<void(Run&, qint64)> act;
    // The track's channels differ (level and phase) instead of being equal.
    bool stereoTrack = false;
};

// The track's two channels in what the ingest decoded: amplitude and phase
// of the track's tone on each side, summed over the measured run.
struct StereoProbe {
    std::complex<double> left, right;
    std::int64_t frames = 0;
    std::atomic<bool> on{false};
    std::mutex m;
    void feed(const float* s, std::size_t n, int channels) {
        if (!on || channels < 2) return;
        std::lock_guard lock(m);
        left += testaudio::tonePhasor(s, n, channels, 0, 48000, kTrackHz, frames) * double(n);
        right += testaudio::tonePhasor(s, n, channels, 1, 48000, kTrackHz, frames) * double(n);
        frames += std::int64_t(n);
    }
};

const char* kMicSource =
    "module-pipe-source source_name=builtin_mic format=s16le rate=48000 channels=1 "
    R"("source_properties=\"device.description='Built-in Microphone' device.form_factor=microphone device.class=sound\"")";

// The FIFO microphone's module, found by its source name (pactl reaches the
// server through the environment its start set).
std::string micModuleOf(AudioServer&) {
    return shell("pactl list short modules 2>/dev/null | awk '/module-pipe-source/ && /builtin_mic/ {print $1; exit}'");
}

// Confines a process (all its threads) to `cpus`, e.g. "0-3".
void confine(const std::string& pid, const std::string& cpus) {
    std::system(("taskset -a -p -c " + cpus + " " + pid + " >/dev/null 2>&1").c_str());
}

// Busy processes on `cpus`: each spins until killed.
std::vector<pid_t> startBusy(int n, const cpu_set_t& cpus) {
    std::vector<pid_t> out;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::sched_setaffinity(0, sizeof cpus, &cpus);
            volatile std::uint64_t x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) out.push_back(pid);
    }
    return out;
}

void stopBusy(std::vector<pid_t>& pids) {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    pids.clear();
}

// Least-squares slope of y over its index.
double slope(const std::vector<double>& y, std::size_t from, std::size_t to) {
    const double n = double(to - from);
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double x = double(i - from);
        sx += x;
        sy += y[i];
        sxx += x * x;
        sxy += x * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double medianOf(std::vector<double> v) { return ToneContinuity::median(std::move(v)); }

// One scenario on one server; prints its line.
constexpr double kStereoLeft = 0.3, kStereoRight = 0.15;

void runScenario(const Scenario& sc, AudioServer& server, const std::string& suffix, qint64 runMs,
                 ToneContinuity& micMeter, ToneContinuity& trackMeter, StereoProbe& stereo,
                 ingest::WhipIngestServer& http, const std::string& song, const std::string& stereoSong) {
    SkewedMic mic(server.dir + "/mic.fifo", sc.ppm);
    mic.start();
    std::vector<pid_t> busy;
    const std::string all = "0-" + std::to_string(std::max(1, int(std::thread::hardware_concurrency())) - 1);
    if (sc.loaded) {
        cpu_set_t four;
        CPU_ZERO(&four);
        for (int c = 0; c < 4; ++c) CPU_SET(c, &four);
        // Threads made from now on inherit the main thread's CPUs.
        confine(std::to_string(::getpid()), "0-3");
        if (!std::getenv("HALVIX_BENCH_SERVER_FREE"))
            for (const auto& line : QString::fromStdString(server.pids()).split('\n', Qt::SkipEmptyParts))
                confine(line.toStdString(), "0-3");
        busy = startBusy(6, four);
    }
    auto engine = makeNativeAudioEngine(false);
    if (engine->usesVirtualDevices()) {
        std::fprintf(stderr, "%s%s: the test audio server did not answer\n", sc.name.c_str(), suffix.c_str());
        stopBusy(busy);
        return;
    }
    bool queued = false;
    engine->queueTrack("song", "Song", sc.stereoTrack ? stereoSong : song, 1,
                       [&](std::optional<HostError>) { queued = true; });
    waitUntil([&] { return queued; }, 5000);
    engine->armMic(std::nullopt);
    engine->play("song");
    NativeWhipPublisher publisher(PublisherSettings{});
    publisher.setAudioEngine(engine);
    bool answered = false;
    std::optional<HostError> error;
    publisher.goLive(http.whipUrl(), [&](std::optional<HostError> e) {
        answered = true;
        error = e;
    });
    auto finish = [&] {
        publisher.stop();
        pumpFor(200);
        engine->tearDown();
        engine.reset();
        mic.stop();
        micMeter.reset();
        trackMeter.reset();
        stopBusy(busy);
        if (sc.loaded) {
            confine(std::to_string(::getpid()), all);
            for (const auto& line : QString::fromStdString(server.pids()).split('\n', Qt::SkipEmptyParts))
                confine(line.toStdString(), all);
        }
    };
    if (!waitUntil([&] { return answered; }, 10000) || error) {
        std::fprintf(stderr, "%s%s: could not go live (%s)\n", sc.name.c_str(), suffix.c_str(),
                     error ? error->localizedDescription().c_str() : "timeout");
        finish();
        return;
    }
    // Settle: both tones arrive (a fresh capture of the FIFO microphone
    // can take a few seconds on a busy machine); their levels are the
    // reference.
    pumpFor(1000);
    waitUntil([&] { return micMeter.recentLevel(100) > 0.15 && trackMeter.recentLevel(100) > 0.1; }, 15000);
    const double micLevel = micMeter.recentLevel(100), trackLevel = trackMeter.recentLevel(100);
    const std::size_t from = micMeter.windowCount();
    const std::size_t trackFrom = trackMeter.windowCount();
    stereo.on = sc.stereoTrack;
    const auto capture = engine->clockStats().capture;
    std::vector<double> fills; // the capture bridge's smoothed fill, once a second
    const double cpu0 = cpuSeconds();
    Run run{*engine, server, micMeter, {}};
    QElapsedTimer clock;
    clock.start();
    qint64 lastFill = -1000;
    while (clock.elapsed() < runMs) {
        const qint64 t = clock.elapsed();
        if (sc.act) sc.act(run, t);
        if (run.replugAt >= 0 && run.micBackAt < 0 && micMeter.recentLevel(5) > 0.5 * micLevel) run.micBackAt = t;
        if (t - lastFill >= 1000 && capture) {
            lastFill = t;
            fills.push_back(capture->smoothedFillMs.load());
            if (std::getenv("HALVIX_BENCH_TRACE")) {
                static std::uint64_t lastIn = 0;
                const std::uint64_t in = capture->framesIn.load();
                std::fprintf(stderr,
                             "  t %5.1f s: device frames %6llu, fill %6.1f ms (held %6.2f ms), ratio %+6.0f ppm "
                             "(learned %+6.0f%s, steps %d), burst %5.1f ms, %s, dropouts %llu\n",
                             double(t) / 1000.0, (unsigned long long)(in - lastIn), capture->fillMs.load(),
                             capture->smoothedFillMs.load(), capture->correctionPpm.load(), capture->driftPpm.load(),
                             capture->tracking.load() ? ", tracking" : "", capture->levelSteps.load(),
                             capture->burstMs.load(), capture->running.load() ? "running" : "refilling",
                             (unsigned long long)capture->dropouts.load());
                lastIn = in;
            }
        }
        pumpFor(33);
    }
    stereo.on = false;
    const std::size_t to = micMeter.windowCount();
    const std::size_t trackTo = trackMeter.windowCount();
    const double cpu = 100.0 * (cpuSeconds() - cpu0) / (double(clock.elapsed()) / 1000.0);
    pumpFor(300);
    std::vector<bool> missing;
    if (sc.micSteady) missing = micMeter.missing(from, long(to), micLevel);
    if (sc.trackSteady) {
        const auto t = trackMeter.missing(trackFrom, long(trackTo), trackLevel);
        if (missing.empty()) missing = t;
        for (std::size_t i = 0; i < std::min(missing.size(), t.size()); ++i) missing[i] = missing[i] || t[i];
    }
    const auto g = ToneContinuity::summarize(missing);
    const auto micGaps = micMeter.gaps(from, long(to), micLevel);
    const auto trackGaps = trackMeter.gaps(trackFrom, long(trackTo), trackLevel);
    if (std::getenv("HALVIX_BENCH_SHOW_GAPS")) {
        const auto mw = micMeter.windows(), tw = trackMeter.windows();
        for (std::size_t i = 0; i < missing.size(); ++i)
            if (missing[i])
                std::fprintf(stderr, "  gap at %.2f s: mic %.3f / %.2f rad, track %.3f / %.2f rad\n", double(i) / 100,
                             mw[from + i].level, mw[from + i].phase, tw[trackFrom + i].level, tw[trackFrom + i].phase);
    }

    // Latency drift and pitch. Where the microphone ran unbroken its tone's
    // phase gives both: the mic-to-ingest delay (arrival time minus the time
    // the heard sample was written) and the heard frequency. Elsewhere only
    // the bridge's fill can say whether the latency came back.
    std::string extra;
    double drift = 0;
    const auto windows = micMeter.windows();
    const auto micMissing = micMeter.missing(from, long(to), micLevel);
    const auto pos = micMeter.tonePositions(from, to);
    const double micRatio = mic.rate() / 48000.0;
    if (!run.micInterrupted && micGaps.gaps == 0 && to > from + 200) {
        std::vector<double> delay;
        for (std::size_t i = 0; i < pos.size(); ++i) {
            const double arrived = std::chrono::duration<double>(windows[from + i].at - windows[from].at).count();
            delay.push_back(1000.0 * (arrived - pos[i] / mic.rate()));
        }
        const std::size_t tenth = std::max<std::size_t>(delay.size() / 10, 1);
        const double first = medianOf({delay.begin(), delay.begin() + std::min(tenth, delay.size())});
        const double last = medianOf({delay.end() - std::min(tenth, delay.size()), delay.end()});
        drift = last - first;
    }
    if (!run.micInterrupted) {
        // The heard tone advances pos samples of the written tone per
        // received sample, and the written tone plays at the microphone's
        // rate. Measured on unbroken 5 s stretches of the settled half.
        std::vector<double> errors;
        for (std::size_t a = pos.size() / 2; a + 500 <= pos.size(); a += 500) {
            if (std::any_of(micMissing.begin() + long(a), micMissing.begin() + long(a + 500), [](bool m) { return m; }))
                continue;
            errors.push_back(1e6 * (slope(pos, a, a + 500) / ToneContinuity::kWindow / micRatio - 1.0));
        }
        if (std::getenv("HALVIX_BENCH_TRACE")) {
            std::fprintf(stderr, "  pitch error of each 5 s stretch (ppm):");
            for (double e : errors) std::fprintf(stderr, " %+.0f", e);
            std::fprintf(stderr, "\n");
        }
        if (!errors.empty()) {
            double wander = 0;
            for (double e : errors) wander = std::max(wander, std::fabs(e));
            char buf[96];
            std::snprintf(buf, sizeof buf, ", mic pitch error %+.0f ppm (wander %.0f ppm)", medianOf(errors), wander);
            extra += buf;
        }
    }
    if (run.micInterrupted || micGaps.gaps != 0) {
        if (fills.size() >= 4) {
            const std::size_t tenth = std::max<std::size_t>(fills.size() / 10, 1);
            drift = medianOf({fills.end() - tenth, fills.end()}) - medianOf({fills.begin(), fills.begin() + tenth});
        }
    }
    if (run.replugAt >= 0) {
        char buf[64];
        if (run.micBackAt >= 0)
            std::snprintf(buf, sizeof buf, ", mic back %lld ms after replug",
                          (long long)(run.micBackAt - run.replugAt));
        else std::snprintf(buf, sizeof buf, ", mic not back after replug");
        extra += buf;
    }
    std::printf("%s%s: gaps %d, gap ms %d, longest ms %d, latency drift %.0f ms%s\n", sc.name.c_str(), suffix.c_str(),
                g.gaps, g.gapMs, g.longestMs, std::fabs(drift), extra.c_str());
    if (sc.stereoTrack) {
        std::lock_guard lock(stereo.m);
        const double levelError = 20 * std::log10(std::abs(stereo.right) / std::abs(stereo.left)) -
                                  20 * std::log10(kStereoRight / kStereoLeft);
        std::printf("%s%s: track L/R level error %+.2f dB, phase %+.1f deg (expected %+.1f)\n", sc.name.c_str(),
                    suffix.c_str(), levelError, std::arg(stereo.right / stereo.left) * 180 / M_PI, 90.0);
        stereo.left = stereo.right = {};
        stereo.frames = 0;
    }
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "  (%s%s: %d windows; mic level %.3f, %d gaps / %d ms%s; track level %.3f, %d gaps / %d ms%s; "
        "%lld silent blocks sent, %lld frames skipped; capture inserts %llu, drops %llu, dropouts %llu / %.0f ms; "
        "CPU %.0f %% of one core for engine + publisher + ingest)\n",
        sc.name.c_str(), suffix.c_str(), g.windows, micLevel, micGaps.gaps, micGaps.gapMs,
        sc.micSteady ? "" : " (not steady)", trackLevel, trackGaps.gaps, trackGaps.gapMs,
        sc.trackSteady ? "" : " (not steady)", static_cast<long long>(publisher.underruns()),
        static_cast<long long>(publisher.mixInjector().skippedFrames()),
        capture ? (unsigned long long)capture->underruns.load() : 0ull,
        capture ? (unsigned long long)capture->overruns.load() : 0ull,
        capture ? (unsigned long long)capture->dropouts.load() : 0ull, capture ? capture->dropoutMs.load() : 0.0, cpu);
    finish();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double minutes = 3;
    std::string only, servers = "both";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--minutes") minutes = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--only") only = argv[i + 1];
        if (std::string(argv[i]) == "--server") servers = argv[i + 1];
    }
    const qint64 runMs = std::max<qint64>(5000, qint64(minutes * 60000));
    QTemporaryDir tmp;

    ToneContinuity micMeter(kMicHz), trackMeter(kTrackHz);
    StereoProbe stereo;
    ingest::WhipIngest ingest(ingest::WhipIngest::Settings{tmp.filePath("ingest").toStdString()});
    ingest.setDecodedTap([&](const std::string&, const float* s, std::size_t frames, int channels, Clock::time_point at) {
        micMeter.feed(s, frames, channels, at);
        trackMeter.feed(s, frames, channels, at);
        stereo.feed(s, frames, channels);
    });
    ingest::WhipIngestServer http(ingest);
    if (http.start(0) <= 0) {
        std::fprintf(stderr, "could not start the ingest\n");
        return 1;
    }
    const std::string song = tmp.filePath("song.wav").toStdString();
    if (!testaudio::writeSineWav(song, kTrackHz, double(runMs) / 1000.0 + 30, 48000, 2, 0.3)) return 1;
    constexpr double kStereoLeft = 0.3, kStereoRight = 0.15;
    const std::string stereoSong = tmp.filePath("stereo.wav").toStdString();
    if (!testaudio::writeStereoSineWav(stereoSong, kTrackHz, double(runMs) / 1000.0 + 30, 48000, kStereoLeft,
                                       kStereoRight, M_PI / 2))
        return 1;

    auto faderSweep = [](Run& r, qint64 t) {
        // A mic fader dragged up and down, ~30 moves a second.
        const double x = std::fmod(double(t) / 2000.0, 2.0);
        r.engine.setGains(float(0.2 + 0.8 * (x < 1 ? x : 2 - x)), std::nullopt, std::nullopt);
    };
    // One table: each scenario's name, microphone clock, what must stay
    // steady, and what happens during the run.
    const std::vector<Scenario> scenarios = {
        {"steady", 0, true, true, false, false, {}},
        {"fader sweep", 0, false, true, false, false, faderSweep},
        {"mute toggles", 0, true, false, false, false,
         [last = qint64(-1)](Run& r, qint64 t) mutable {
             if (t / 250 != last) {
                 last = t / 250;
                 r.engine.setMutes(std::nullopt, last % 2 == 1);
             }
         }},
        {"mic +500 ppm", 500, true, true, false, true, {}},
        {"mic -500 ppm", -500, true, true, false, true, {}},
        {"loaded steady", 0, true, true, true, false, {}},
        {"loaded fader sweep", 0, false, true, true, false, faderSweep},
        {"mic unplug replug", 0, false, true, false, false,
         [](Run& r, qint64 t) {
             // Unplugged 20 s in, plugged back in 5 s later.
             if (r.micModule.empty() && r.replugAt < 0 && t > 20000) {
                 r.micModule = micModuleOf(r.server);
                 r.micInterrupted = true;
                 r.server.pactl("unload-module " + r.micModule);
             } else if (!r.micModule.empty() && r.replugAt < 0 && t > 25000) {
                 r.server.pactl(std::string("load-module ") + kMicSource + " file=" + r.server.dir + "/mic.fifo");
                 r.replugAt = t;
             }
         }},
        {"audio server restart", 0, false, true, false, false,
         [](Run& r, qint64 t) {
             if (!r.micInterrupted && t > 20000) {
                 r.micInterrupted = true;
                 r.server.kill();
                 r.server.start();
             }
         }},
        // The FIFO microphone is mono, like most microphones.
        {"mono mic stereo track", 0, true, true, false, false, {}, true},
    };

    std::vector<std::string> kinds;
    if (servers == "both" || servers == "pulseaudio") kinds.push_back("pulseaudio");
    if (servers == "both" || servers == "pipewire") kinds.push_back("pipewire");
    for (const std::string& kind : kinds) {
        AudioServer server;
        server.kind = kind;
        server.dir = tmp.filePath(QString::fromStdString("audio-" + kind)).toStdString();
        if (!server.start()) {
            std::fprintf(stderr, "could not start the test audio server (%s, %s)\n", server.script.c_str(),
                         kind.c_str());
            continue;
        }
        server.exportEnv();
        const std::string suffix = kind == "pipewire" ? " on pipewire" : "";
        for (const auto& sc : scenarios) {
            if (!only.empty() && ("," + only + ",").find("," + sc.name + ",") == std::string::npos) continue;
            if (sc.pulseOnly && kind == "pipewire") continue;
            runScenario(sc, server, suffix, runMs, micMeter, trackMeter, stereo, http, song, stereoSong);
        }
        server.stop();
    }
    http.stop();
    return 0;
}
