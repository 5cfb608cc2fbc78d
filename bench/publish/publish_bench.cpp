// Publisher figures on this machine: time from goLive to connected, CPU cost
// of publishing, memory over many sessions, and the delay from a tone onset
// written into the microphone to the same onset decoded by the ingest.
//
// The WHIP ingest runs in a child process so the CPU and memory figures are
// the publisher's alone. Both processes read CLOCK_MONOTONIC, so onset times
// compare directly.
//
// The CPU figure comes with what the Opus encoder alone costs for the same
// audio in the same run (the floor of any publish path), and the load
// average, so figures taken on a busy machine compare.
//
//   halvix-publish-bench [--cycles N] [--cpu-seconds S] [--onsets K]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/engine/devices/virtual_device_layer.h"
#include "host/engine/native_audio_engine.h"
#include "host/publisher/mix_capture_injector.h"
#include "host/publisher/native_whip_publisher.h"
#include "host/publisher/opus_tuning.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/publisher/tone_mix.h"
#include "tests/support/await.h"

using namespace halvix;
using Clock = std::chrono::steady_clock;
using halvix::test::waitUntil;

namespace {

// runIngest() converts its time points to nanoseconds in the same way, so a stamp from here can be
// subtracted from an onset the child reports.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Child: the ingest. Writes "port N" and then "onset <ns>" lines to `out`;
// ends when `in` closes.
int runIngest(int in, int out) {
    // The process id in the name keeps runs at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("halvix-publish-bench-" + std::to_string(getpid()));
    ingest::WhipIngest ingest(ingest::WhipIngest::Settings{dir.string()});
    ingest::WhipIngestServer server(ingest);
    // Port 0 lets the system choose. The result is passed on whatever it is, and
    // IngestProcess::start() accepts only a number above zero.
    const int port = server.start(0);
    dprintf(out, "port %d\n", port);

    // Onset: a 10 ms stretch above -26 dBFS after at least 300 ms below -40 dBFS.
    struct Detector {
        std::mutex m;
        // Time of the first block in the current quiet stretch; 0 means that no stretch is
        // running.
        std::int64_t quietNs = 0;
        // Set once the quiet has lasted long enough and cleared by the onset it allows, so a
        // steady tone gives one line and not one per block.
        bool armed = false;
    };
    // The callback holds a share of the detector, so the state lives as long as the callback does.
    auto det = std::make_shared<Detector>();
    ingest.setDecodedTap([det, out](const std::string&, const float* s, std::size_t frames, int ch,
                                    Clock::time_point at) {
        double sum = 0;
        for (std::size_t i = 0; i < frames * static_cast<std::size_t>(ch); ++i) sum += double(s[i]) * s[i];
        // The mean runs over the samples of all channels together; the lower bound of 1 keeps an
        // empty block from dividing by zero.
        const double rms = std::sqrt(sum / std::max<std::size_t>(1, frames * ch));
        const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        std::lock_guard<std::mutex> lock(det->m);
        // An RMS of 0.01 is -40 dBFS and 0.05 about -26 dBFS. A block between the two ends the
        // quiet stretch but neither reports nor disarms: after 310 ms of quiet, a block at 0.02
        // leaves the detector armed and a following one at 0.3 reports the onset.
        if (rms < 0.01) {
            if (det->quietNs == 0) det->quietNs = t;
            if (t - det->quietNs > 300'000'000) det->armed = true;
        } else {
            det->quietNs = 0;
            if (rms > 0.05 && det->armed) {
                det->armed = false;
                dprintf(out, "onset %lld\n", static_cast<long long>(t));
            }
        }
    });
    char buf[64];
    // The bytes do not matter: read() returns 0 when the parent closes its end, and that is the
    // signal to finish.
    while (read(in, buf, sizeof buf) > 0) {
    }
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

// ---------------------------------------------------------------------------
// Parent side.
struct IngestProcess {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    int port = -1;
    // Bytes read from the child but not yet handed out, since one read can bring several lines or
    // only part of one.
    std::string pending;

    // Call this before the process has other threads or a QCoreApplication: fork() copies only the
    // calling thread, and the child goes on to run a whole server.
    bool start() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return false;
        pid = fork();
        if (pid == 0) {
            // The child must drop its copy of the write end, or its own read loop would never see
            // the pipe close.
            close(down[1]);
            close(up[0]);
            // _exit() skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be flushed twice.
            _exit(runIngest(down[0], up[1]));
        }
        close(down[0]);
        close(up[1]);
        toChild = down[1];
        fromChild = up[0];
        std::string line;
        // The pipe still blocks here, so readLine() waits inside read() and does not need the
        // event loop, for which no application object exists yet.
        while (readLine(line, 10000))
            if (std::sscanf(line.c_str(), "port %d", &port) == 1) break;
        // From now on an empty pipe returns at once, which lets readLine() wait in the event loop
        // and lets callers drain old lines.
        fcntl(fromChild, F_SETFL, O_NONBLOCK);
        return port > 0;
    }
    // Hands out a buffered line first and reads only when none is complete. False means end of
    // file or time up; a partial line then stays in pending for the next call. The timeout covers
    // one call, not a series of them.
    bool readLine(std::string& line, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        while (true) {
            const auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            char buf[256];
            const ssize_t n = read(fromChild, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || t.elapsed() > timeoutMs) return false;
            // Sleeps in the event loop until the child writes or time is up.
            QEventLoop loop;
            QSocketNotifier readable(fromChild, QSocketNotifier::Read);
            QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            // At exactly the timeout the check above does not give up yet, hence the minimum of 1
            // ms. The timer is tied to the loop object, so it goes away with it when data arrives
            // first.
            QTimer::singleShot(std::max<qint64>(1, timeoutMs - t.elapsed()), &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    // Closing the pipe is what ends the child, so it has to come before waitpid(), which would
    // otherwise wait forever. The reset fields make a second call do nothing.
    void stop() {
        if (toChild >= 0) close(toChild);
        if (pid > 0) waitpid(pid, nullptr, 0);
        if (fromChild >= 0) close(fromChild);
        pid = -1;
        toChild = fromChild = -1;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/whip/bench"; }
};

// Runs the event loop for `ms`, asleep in between: the bench's own waiting
// must not show in the publisher's CPU figure.
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// User plus system time of all threads in this process; the ingest child is not part of
// RUSAGE_SELF.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Counts the calling thread alone, so both readings of a difference must be taken on the thread
// being measured.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double loadAverage() {
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

// CPU seconds of each thread of this process, summed by thread name.
std::map<std::string, double> cpuByThread() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        FILE* f = std::fopen((task.path() / "stat").c_str(), "r");
        // A thread can end between the directory listing and this open; it is then left out.
        if (!f) continue;
        char line[1024] = {};
        const bool ok = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (!ok) continue;
        // pid (comm) state ... field 14 utime, 15 stime
        const char* open = std::strchr(line, '(');
        // The last ')' closes the name, as the name may contain one itself.
        const char* close = std::strrchr(line, ')');
        if (!open || !close) continue;
        std::string name(open + 1, close);
        // Numbered threads share one entry: "worker1" and "worker2" both become "worker#", while
        // "worker12" becomes "worker##".
        for (char& c : name)
            if (c >= '0' && c <= '9') c = '#';
        unsigned long utime = 0, stime = 0;
        // Two characters after the ')' is field 3. Eleven fields are skipped, 3 to 13, so the two
        // stored values are 14 and 15; skipped fields do not count in the result of 2.
        if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            out[name] += (utime + stime) / tick;
    }
    return out;
}

// Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process so far and does not
// fall when memory is freed.
double peakRssMb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

double currentRssMb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // The second field of statm counts resident pages: 25600 pages of 4096 bytes are 100 MB.
    return resident * (sysconf(_SC_PAGESIZE) / 1048576.0);
}

// A publish mix that plays a steady 1 kHz tone in real time.
std::shared_ptr<halvix::testing::ToneMix> toneSource() {
    auto mix = std::make_shared<halvix::testing::ToneMix>();
    mix->frequency = 1000.0;
    mix->amplitude = 0.4f;
    return mix;
}

// Records how a goLive() call ended. The callback keeps a pointer to this object, so the object
// must stay in place until the callback can no longer run.
struct Session {
    int completions = 0;
    std::optional<HostError> error;
    WhipPublisherApi::Completion completion() {
        return [this](std::optional<HostError> e) {
            ++completions;
            error = std::move(e);
        };
    }
};

// Takes a copy because it sorts. An even count gives the upper of the two middle values, {10, 20,
// 30, 40} giving 30, and an empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---------------------------------------------------------------------------
void benchGoLive(IngestProcess& ingest, int cycles) {
    auto mix = toneSource();
    // One publisher serves all the cycles, so memory that its sessions leave behind adds up and
    // shows between the first and last reading.
    NativeWhipPublisher publisher(PublisherSettings{});
    publisher.setAudioEngine(mix);
    std::vector<double> times, iceTimes;
    double rssAfterFirst = 0;
    int failures = 0;
    for (int i = 0; i < cycles; ++i) {
        Session s;
        QElapsedTimer t;
        t.start();
        publisher.goLive(ingest.url(), s.completion());
        const bool done = waitUntil([&] { return s.completions > 0; }, 20000);
        if (!done || s.error) {
            ++failures;
            std::printf("cycle %d failed: %s\n", i, s.error ? s.error->what() : "no completion");
        } else {
            times.push_back(static_cast<double>(t.elapsed()));
            // Measured from the same start but checked only after the completion, so it is never
            // below the go-live time. A session that misses the 5 s limit is missing from this
            // median only and does not count as failed.
            if (waitUntil([&] { return publisher.iceState() == "connected" || publisher.iceState() == "completed"; },
                          5000))
                iceTimes.push_back(static_cast<double>(t.elapsed()));
        }
        idle(200); // a little audio each time
        publisher.stop();
        // Taken after one full session, so that what is allocated once on first use does not look
        // like growth.
        if (i == 0) rssAfterFirst = currentRssMb();
    }
    idle(500);
    std::printf("go-live to connected: %.0f ms (median of %zu; min %.0f, max %.0f)\n", median(times), times.size(),
                times.empty() ? 0.0 : *std::min_element(times.begin(), times.end()),
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
    std::printf("go-live to ICE connected: %.0f ms (median of %zu)\n", median(iceTimes), iceTimes.size());
    std::printf("go-live/stop cycles: %d, failed: %d, peak memory %.1f MB, rss after first %.1f MB, after last %.1f MB\n",
                cycles, failures, peakRssMb(), rssAfterFirst, currentRssMb());
}

// The Opus encoder alone, set up as the publisher's (510 kbit/s CBR,
// full band, 20 ms frames, in-band FEC, no DTX, complexity 10), on the same
// tone as 16-bit stereo, paced in real time on a thread of its own like the
// publisher's. Returns the encoder thread's CPU as a share of one core.
double opusEncoderAlone(double seconds) {
    constexpr int kRate = 48000, kChannels = 2, kFrame = 960; // 20 ms
    // Whole 20 ms frames: 10 s gives 500, while less than 20 ms gives 0 and, at the end, the
    // result -1.
    const auto frames = static_cast<std::int64_t>(seconds * kRate / kFrame);
    auto mix = toneSource();
    std::vector<float> block(kFrame * kChannels);
    // The tone is rendered and converted in advance, so the encoder thread's CPU time holds no
    // sample generation. Ten seconds take 500 * 960 * 2 = 960000 samples.
    std::vector<opus_int16> pcm(static_cast<std::size_t>(frames) * kFrame * kChannels);
    for (std::int64_t i = 0; i < frames; ++i) {
        mix->renderTone(block.data(), kFrame);
        for (int j = 0; j < kFrame * kChannels; ++j)
            pcm[i * kFrame * kChannels + j] =
                static_cast<opus_int16>(std::lround(std::clamp(block[j], -1.0f, 1.0f) * 32767.0f));
    }
    // Stays -1, meaning no figure, if the encoder cannot be created. Only the encoder thread
    // writes it, and join() comes before the read, so it needs no lock.
    double cpu = -1;
    std::thread encoder([&] {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
        if (!enc || err != OPUS_OK) return;
        halvix::tuneOpusEncoder(enc);
        // At 510 kbit/s a 20 ms packet is 1275 bytes, so there is ample room.
        std::vector<unsigned char> packet(4000);
        std::int64_t bytes = 0;
        const double c0 = threadCpuSeconds();
        auto next = Clock::now();
        for (std::int64_t i = 0; i < frames; ++i) {
            bytes += opus_encode(enc, pcm.data() + i * kFrame * kChannels, kFrame, packet.data(),
                                 static_cast<opus_int32>(packet.size()));
            // The deadline moves by a fixed step and not from the current time, so one late frame
            // does not delay all those after it.
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        cpu = threadCpuSeconds() - c0;
        opus_encoder_destroy(enc);
        if (bytes <= 0) cpu = -1; // the encoder refused the audio: no figure
    });
    encoder.join();
    // Divides by the length of the audio and not by elapsed time: 0.5 s of CPU for 500 frames,
    // which are 10 s, gives 5 %.
    return cpu < 0 || frames == 0 ? -1 : 100.0 * cpu / (double(frames) * kFrame / kRate);
}

// The publisher as the console runs it: with its safety recording, which
// counts in the figure.
void benchCpu(IngestProcess& ingest, double seconds) {
    auto mix = toneSource();
    const auto recordings =
        std::filesystem::temp_directory_path() / ("halvix-publish-bench-rec-" + std::to_string(getpid()));
    PublisherSettings settings;
    settings.safetyRecordingDirectory = recordings.string();
    NativeWhipPublisher publisher(settings);
    publisher.setAudioEngine(mix);
    Session s;
    publisher.goLive(ingest.url(), s.completion());
    if (!waitUntil([&] { return s.completions > 0; }, 20000) || s.error) {
        std::printf("publish cpu: could not go live\n");
        std::error_code ec;
        std::filesystem::remove_all(recordings, ec);
        return;
    }
    // Leaves the work of connecting outside the measured window.
    idle(1500);
    const double load0 = loadAverage();
    // The per-thread tables are read outside the two cpuSeconds() readings, so walking /proc does
    // not count in the total. The thread figures can therefore add up to slightly more than it.
    const auto threads0 = cpuByThread();
    const double c0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    idle(static_cast<int>(seconds * 1000));
    const double cpu = cpuSeconds() - c0;
    const double wall = t.elapsed() / 1000.0;
    const auto threads1 = cpuByThread();
    const double load1 = loadAverage();
    std::printf("publish cpu: %.1f %% of one core (%.2f s CPU over %.1f s, 510 kbit/s Opus stereo, state %s, "
                "safety recording %s)\n",
                100.0 * cpu / wall, cpu, wall, publishStateText(publisher.state()),
                publisher.recordingPath().empty() ? "off" : "on");
    std::printf("publish cpu by thread:");
    for (const auto& [name, after] : threads1) {
        // A name absent from the first table belongs to threads started inside the window, so its
        // time counts from zero. A sum can also shrink when a thread ends, and such names are not
        // printed.
        const auto before = threads0.find(name);
        const double used = after - (before == threads0.end() ? 0.0 : before->second);
        if (used > 0) std::printf(" %s %.1f %%;", name.c_str(), 100.0 * used / wall);
    }
    std::printf("\n");
    publisher.stop();
    std::error_code ec;
    std::filesystem::remove_all(recordings, ec);
    const double load2 = loadAverage();
    // Runs only after the publisher has stopped, so the two encoders do not compete for the
    // processor.
    const double alone = opusEncoderAlone(seconds);
    std::printf("opus encoder alone: %.1f %% of one core (libopus, same settings and tone, %.0f s in real time)\n",
                alone, seconds);
    // The ratio moves less with the machine's load than either figure.
    if (alone > 0) std::printf("publish cpu / opus encoder alone: %.2f\n", 100.0 * cpu / wall / alone);
    std::printf("load average (1 min): %.2f at start, %.2f after publishing, %.2f after the encoder alone "
                "(2 cores)\n",
                load0, load1 == 0 ? load2 : load1, loadAverage());
}

// Feeds the test audio server's FIFO microphone in real time (s16le mono
// 48 kHz, 10 ms chunks); the tone is on while `on` is set.
class FifoMic {
public:
    explicit FifoMic(std::string path) : path_(std::move(path)) {}
    ~FifoMic() { stop(); }
    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Switches the tone on; returns the time the first loud chunk is written.
    std::int64_t switchOn() {
        // The stamp must be 0 on entry, so each call needs a switchOff() after the previous one;
        // otherwise the old time is returned at once.
        onRequested_ = true;
        while (onAt_.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return onAt_.load();
    }
    void switchOff() {
        onRequested_ = false;
        onAt_ = 0;
    }

private:
    void run() {
        // Opening a FIFO for writing blocks until something opens it for reading, which is why it
        // happens on the feeder thread and not in start().
        const int fd = open(path_.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::vector<std::int16_t> chunk(480);
        double phase = 0;
        auto next = Clock::now();
        while (running_) {
            const bool on = onRequested_.load();
            for (auto& s : chunk) {
                // About half of full scale, an RMS near 0.35, far above the 0.05 that the ingest's
                // detector asks for.
                s = on ? static_cast<std::int16_t>(16000 * std::sin(phase)) : 0;
                // The phase advances during silence too and is wrapped at each sample, so it stays
                // small and keeps its precision.
                phase = std::fmod(phase + 2.0 * std::numbers::pi * 880.0 / 48000.0, 2.0 * std::numbers::pi);
            }
            // Stamped before the write, so any time spent waiting for room in the FIFO counts as
            // latency.
            if (on && onAt_.load() == 0) onAt_ = nowNs();
            // With SIGPIPE ignored in main(), a reader that has gone away shows up as an error
            // here and ends the thread, not the process.
            if (write(fd, chunk.data(), chunk.size() * 2) < 0) break;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        close(fd);
    }
    std::string path_;
    std::atomic<bool> running_{false};
    std::atomic<bool> onRequested_{false};
    // Time of the first loud chunk, or 0 for none yet; the feeder sets it and switchOff() clears
    // it.
    std::atomic<std::int64_t> onAt_{0};
    std::thread thread_;
};

// A microphone whose tone can be switched on; switchOn() returns the time
// the first loud samples entered the capture path.
struct SwitchableMic {
    virtual ~SwitchableMic() = default;
    virtual std::int64_t switchOn() = 0;
    virtual void switchOff() = 0;
};

struct FifoSwitch : SwitchableMic {
    // Not owned: the FifoMic must outlive this adapter.
    FifoMic& mic;
    explicit FifoSwitch(FifoMic& m) : mic(m) {}
    std::int64_t switchOn() override { return mic.switchOn(); }
    void switchOff() override { mic.switchOff(); }
};

// The virtual device layer's microphone: the render thread asks the
// generator for samples, so the first loud sample is stamped there.
struct VirtualSwitch : SwitchableMic {
    // Shared with the generator, which captures copies of both pointers and so stays valid even if
    // the device layer keeps it longer than this object lives.
    std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::int64_t>> onAt = std::make_shared<std::atomic<std::int64_t>>(0);
    engine::VirtualDeviceLayer::InputGenerator generator() {
        return [on = on, onAt = onAt, phase = 0.0](float* mono, int frames) mutable {
            // Read once per call, so a block is all tone or all silence and the stamp belongs to a
            // block that is loud from its start.
            const bool loud = on->load();
            for (int i = 0; i < frames; ++i) {
                mono[i] = loud ? 0.5f * static_cast<float>(std::sin(phase)) : 0.0f;
                phase = std::fmod(phase + 2.0 * std::numbers::pi * 880.0 / 48000.0, 2.0 * std::numbers::pi);
            }
            if (loud && onAt->load() == 0) onAt->store(nowNs());
        };
    }
    std::int64_t switchOn() override {
        on->store(true);
        while (onAt->load() == 0) {
            // Keeps this thread's Qt events moving during the wait, so that work queued to it does
            // not stall.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return onAt->load();
    }
    void switchOff() override {
        on->store(false);
        onAt->store(0);
    }
};

// Goes live once, then for each onset switches the tone on, waits for the ingest to report it and
// takes the difference of the two times. The engine must already have its microphone armed; the
// caller owns it and tears it down after the publisher here is gone.
void measureLatency(const char* what, IngestProcess& ingest, NativeAudioEngine& engine, SwitchableMic& mic,
                    int onsets) {
    NativeWhipPublisher publisher(PublisherSettings{});
    publisher.setAudioEngine(engine.weak_from_this());
    Session s;
    QElapsedTimer onAir;
    onAir.start();
    publisher.goLive(ingest.url(), s.completion());
    if (!waitUntil([&] { return s.completions > 0; }, 20000) || s.error) {
        std::printf("mic to ingest latency (%s): could not go live\n", what);
        return;
    }
    idle(1500);
    std::string line;
    // Throws away onset lines left in the pipe by earlier sessions and by the start of this one.
    while (ingest.readLine(line, 0)) {
    }
    std::vector<double> lat;
    for (int i = 0; i < onsets; ++i) {
        const std::int64_t t0 = mic.switchOn();
        std::int64_t seen = 0;
        // Lines stamped before t0 belong to an earlier sound and are passed over. If no match
        // comes, the onset is left out of the figures.
        while (ingest.readLine(line, 3000)) {
            long long ns = 0;
            if (std::sscanf(line.c_str(), "onset %lld", &ns) == 1 && ns >= t0) {
                seen = ns;
                break;
            }
        }
        // Nanoseconds to milliseconds: a tone written at 1,000,000,000 and seen at 1,085,000,000
        // gives 85 ms.
        if (seen) lat.push_back((seen - t0) / 1e6);
        idle(400);
        mic.switchOff();
        // The silence has to outlast the delay of the path plus the 300 ms the detector needs to
        // arm again, or the next onset would go unreported.
        idle(900);
    }
    std::sort(lat.begin(), lat.end());
    // Counted from the goLive() call, so it includes the time spent connecting and is only a rough
    // target: 12 s on air make 600 blocks.
    const long long buffers = onAir.elapsed() / 20; // 20 ms blocks
    std::printf("mic to ingest latency: %.0f ms (%s; median of %zu onsets, min %.0f, max %.0f; "
                "%lld blocks sent of ~%lld, %lld silent for want of engine audio)\n",
                median(lat), what, lat.size(), lat.empty() ? 0.0 : lat.front(), lat.empty() ? 0.0 : lat.back(),
                static_cast<long long>(publisher.mixInjector().processCount()), buffers,
                static_cast<long long>(publisher.mixInjector().underruns()));
    publisher.stop();
}

void benchLatencyVirtual(IngestProcess& ingest, int onsets) {
    auto devices = std::make_shared<engine::VirtualDeviceLayer>();
    VirtualSwitch mic;
    devices->setInputGenerator(mic.generator());
    EngineOptions options;
    options.devices = devices;
    auto engine = makeNativeAudioEngine(options);
    engine->armMic(std::nullopt);
    measureLatency("virtual microphone -> engine -> publish ring -> publisher -> ingest decoder", ingest, *engine,
                   mic, onsets);
    engine->tearDown();
}

void benchLatencyAudioServer(IngestProcess& ingest, int onsets) {
    const std::string script = HALVIX_AUDIO_SERVER_SCRIPT;
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("halvix-publish-bench-audio-" + std::to_string(getpid()))).string();
    // A missing script or a failed start skips this measurement only; the figures printed before
    // it stand.
    if (!std::filesystem::exists(script) || std::system((script + " start " + dir + " >/dev/null 2>&1").c_str()) != 0) {
        std::printf("mic to ingest latency (test audio server): skipped, no server\n");
        return;
    }
    // Directs PulseAudio clients in this process to the test server, so it must come before the
    // engine is created.
    const std::pair<const char*, std::string> env[] = {
        {"PULSE_RUNTIME_PATH", dir + "/runtime"},   {"PULSE_STATE_PATH", dir + "/state"},
        {"PULSE_SERVER", "unix:" + dir + "/runtime/native"}, {"PULSE_CLIENTCONFIG", dir + "/client.conf"}};
    for (const auto& [k, v] : env) setenv(k, v.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    {
        // This scope closes before the stop command below, so the engine and the feeder are gone
        // by the time the server is shut down.
        FifoMic fifo(dir + "/mic.fifo");
        fifo.start();
        FifoSwitch mic(fifo);
        auto engine = makeNativeAudioEngine(false);
        engine->armMic(std::nullopt);
        measureLatency("test audio server FIFO microphone -> engine and capture device -> publisher -> ingest decoder",
                       ingest, *engine, mic, onsets);
        engine->tearDown();
        fifo.stop();
    }
    std::system((script + " stop " + dir + " >/dev/null 2>&1").c_str());
    for (const auto& [k, v] : env) unsetenv(k);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace

int main(int argc, char** argv) {
    int cycles = 50;
    double cpuSecondsArg = 10;
    int onsets = 8;
    // Options come in pairs. An unknown name is skipped with its value, and a last name without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--cycles") cycles = std::atoi(argv[i + 1]);
        else if (a == "--cpu-seconds") cpuSecondsArg = std::atof(argv[i + 1]);
        else if (a == "--onsets") onsets = std::atoi(argv[i + 1]);
    }
    // Set before the fork, so the child inherits it: a write to a closed pipe then returns an
    // error in either process and does not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    IngestProcess ingest;
    if (!ingest.start()) {
        std::fprintf(stderr, "could not start the ingest\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    benchGoLive(ingest, cycles);
    benchCpu(ingest, cpuSecondsArg);
    // --onsets 0 leaves out both latency measurements.
    if (onsets > 0) {
        benchLatencyVirtual(ingest, onsets);
        benchLatencyAudioServer(ingest, onsets);
    }
    ingest.stop();
    return 0;
}
