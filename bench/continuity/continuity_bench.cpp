// Broadcast continuity on the real path: engine (Pulse layer, private test
// audio server) → publisher (webrtcbin) → WHIP ingest (in process), with a
// 440 Hz tone in the FIFO microphone and a 1000 Hz track playing.
//
// For each scenario it prints
//   <scenario>: gaps N, gap ms N, longest ms N
// where a gap is a run of 10 ms windows, in what the ingest decoded, in
// which a tone that should be steady is more than 6 dB under its level or
// off its phase. After the skewed-microphone runs:
//   latency drift: N ms
// the largest change of the microphone-to-ingest delay between the start
// and the end of a run. Scenarios with a stereo track (its right side half
// the left's level, a quarter period ahead) also print
//   <scenario>: track L/R level error N dB, phase N deg
// measured on the two channels the ingest decoded.
//
//   halvix-bench-continuity [--minutes M] [--only NAME]   (default 3 minutes each)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "tests/support/test_audio.h"

using namespace halvix;
using halvix::testing::ToneContinuity;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMicHz = 440, kTrackHz = 1000;

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        pump(10);
    }
    return true;
}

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
        constexpr int kChunk = 480;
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
            std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(std::int64_t(1e9 * double(written) / rate())));
        }
        if (fd >= 0) ::close(fd);
    }
    std::string path_;
    double ppm_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct AudioServer {
    std::string script = HALVIX_AUDIO_SERVER_SCRIPT;
    std::string dir;
    bool start() { return std::system((script + " start '" + dir + "' >/dev/null 2>&1").c_str()) == 0; }
    void stop() { std::system((script + " stop '" + dir + "' >/dev/null 2>&1").c_str()); }
    // Kills the daemon outright, as a crash would.
    void kill() {
        const std::string pidfile = dir + "/runtime/pid";
        if (FILE* f = std::fopen(pidfile.c_str(), "r")) {
            int pid = 0;
            if (std::fscanf(f, "%d", &pid) == 1 && pid > 0) ::kill(pid, SIGKILL);
            std::fclose(f);
        }
    }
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

struct Scenario {
    std::string name;
    double ppm = 0;
    bool micSteady = true, trackSteady = true;
    // Called every 33 ms with the time since the start, in ms.
    std::function<void(NativeAudioEngine&, AudioServer&, qint64)> act;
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

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double medianOf(std::vector<double> v) { return ToneContinuity::median(std::move(v)); }

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double minutes = 3;
    std::string only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--minutes") minutes = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--only") only = argv[i + 1];
    }
    const qint64 runMs = std::max<qint64>(5000, qint64(minutes * 60000));

    QTemporaryDir tmp;
    AudioServer server;
    server.dir = tmp.filePath("audio").toStdString();
    if (!server.start()) {
        std::fprintf(stderr, "could not start the test audio server (%s)\n", server.script.c_str());
        return 1;
    }
    server.exportEnv();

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

    const std::vector<Scenario> scenarios = {
        {"steady", 0, true, true, {}},
        {"fader sweep", 0, false, true,
         [](NativeAudioEngine& e, AudioServer&, qint64 t) {
             // A mic fader dragged up and down, ~30 moves a second.
             const double x = std::fmod(double(t) / 2000.0, 2.0);
             e.setGains(float(0.2 + 0.8 * (x < 1 ? x : 2 - x)), std::nullopt, std::nullopt);
         }},
        {"mute toggles", 0, true, false,
         [](NativeAudioEngine& e, AudioServer&, qint64 t) {
             static qint64 last = -1;
             if (t / 250 != last) {
                 last = t / 250;
                 e.setMutes(std::nullopt, last % 2 == 1);
             }
         }},
        {"mic +500 ppm", 500, true, true, {}},
        {"mic -500 ppm", -500, true, true, {}},
        {"audio server restart", 0, true, true,
         [](NativeAudioEngine&, AudioServer& s, qint64 t) {
             static bool done = false;
             if (!done && t > 20000) {
                 done = true;
                 s.kill();
                 s.start();
             }
         }},
        // The FIFO microphone is mono, like most microphones.
        {"mono mic stereo track", 0, true, true, {}, true},
    };

    double worstDrift = 0;
    bool anySkew = false;
    for (const auto& sc : scenarios) {
        if (!only.empty() && sc.name != only) continue;
        SkewedMic mic(server.dir + "/mic.fifo", sc.ppm);
        mic.start();
        auto engine = makeNativeAudioEngine(false);
        if (engine->usesVirtualDevices()) {
            std::fprintf(stderr, "%s: the test audio server did not answer\n", sc.name.c_str());
            continue;
        }
        bool queued = false;
        engine->queueTrack("song", "Song", sc.stereoTrack ? stereoSong : song, 1,
                           [&](std::optional<HostError>) { queued = true; });
        waitFor([&] { return queued; }, 5000);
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
        if (!waitFor([&] { return answered; }, 10000) || error) {
            std::fprintf(stderr, "%s: could not go live (%s)\n", sc.name.c_str(),
                         error ? error->localizedDescription().c_str() : "timeout");
            continue;
        }
        // Settle: both tones arrive (a fresh capture of the FIFO microphone
        // can take a few seconds on a busy machine); their levels are the
        // reference.
        pump(1000);
        waitFor([&] { return micMeter.recentLevel(100) > 0.15 && trackMeter.recentLevel(100) > 0.1; }, 15000);
        const double micLevel = micMeter.recentLevel(100), trackLevel = trackMeter.recentLevel(100);
        const std::size_t from = micMeter.windowCount();
        const std::size_t trackFrom = trackMeter.windowCount();
        stereo.on = sc.stereoTrack;
        const double cpu0 = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < runMs) {
            if (sc.act) sc.act(*engine, server, clock.elapsed());
            pump(33);
        }
        stereo.on = false;
        const std::size_t to = micMeter.windowCount();
        const std::size_t trackTo = trackMeter.windowCount();
        const double cpu = 100.0 * (cpuSeconds() - cpu0) / (double(clock.elapsed()) / 1000.0);
        pump(300);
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
        std::printf("%s: gaps %d, gap ms %d, longest ms %d\n", sc.name.c_str(), g.gaps, g.gapMs, g.longestMs);
        if (sc.stereoTrack) {
            std::lock_guard lock(stereo.m);
            const double levelError = 20 * std::log10(std::abs(stereo.right) / std::abs(stereo.left)) -
                                      20 * std::log10(kStereoRight / kStereoLeft);
            std::printf("%s: track L/R level error %+.2f dB, phase %+.1f deg (expected %+.1f)\n", sc.name.c_str(),
                        levelError, std::arg(stereo.right / stereo.left) * 180 / M_PI, 90.0);
            stereo.left = stereo.right = {};
            stereo.frames = 0;
        }
        std::fflush(stdout);
        std::fprintf(stderr,
                     "  (%s: %d windows; mic level %.3f, %d gaps / %d ms%s; track level %.3f, %d gaps / %d ms%s; "
                     "%lld silent blocks sent, %lld frames skipped; CPU %.0f %% of one core for engine + publisher + ingest)\n",
                     sc.name.c_str(), g.windows, micLevel, micGaps.gaps, micGaps.gapMs, sc.micSteady ? "" : " (not steady)",
                     trackLevel, trackGaps.gaps, trackGaps.gapMs, sc.trackSteady ? "" : " (not steady)",
                     static_cast<long long>(publisher.underruns()),
                     static_cast<long long>(publisher.mixInjector().skippedFrames()), cpu);

        if (sc.ppm != 0) {
            // Mic-to-ingest delay, up to a constant: arrival time minus the
            // time the heard sample was written.
            anySkew = true;
            const auto windows = micMeter.windows();
            const auto pos = micMeter.tonePositions(from, to);
            std::vector<double> delay;
            for (std::size_t i = 0; i < pos.size(); ++i) {
                const double arrived = std::chrono::duration<double>(windows[from + i].at - windows[from].at).count();
                delay.push_back(1000.0 * (arrived - pos[i] / mic.rate()));
            }
            const std::size_t tenth = std::max<std::size_t>(delay.size() / 10, 1);
            const double first = medianOf({delay.begin(), delay.begin() + std::min(tenth, delay.size())});
            const double last = medianOf({delay.end() - std::min(tenth, delay.size()), delay.end()});
            std::fprintf(stderr, "  (%s: delay moved %.1f ms)\n", sc.name.c_str(), last - first);
            if (std::fabs(last - first) > std::fabs(worstDrift)) worstDrift = last - first;
        }
        publisher.stop();
        pump(200);
        engine->tearDown();
        engine.reset();
        mic.stop();
        micMeter.reset();
        trackMeter.reset();
    }
    if (anySkew) std::printf("latency drift: %.0f ms\n", std::fabs(worstDrift));
    http.stop();
    server.stop();
    return 0;
}
