// Loudness and true peak of the master bus, measured where they matter.
//
// 1. EBU Tech 3341 test signals, generated here, played through the engine
//    (virtual devices, hand-driven render clock, the limiter off so that it
//    does not touch the reference) and read from the engine's own meter:
//      case N (<what>): integrated X LUFS (expected Y, error Z LU) ...
// 2. A +6 dBFS burst played through the engine with the limiter on,
//    published over WHIP to an in-process ingest and measured on what the
//    ingest decoded from Opus:
//      true peak after limiter: N dBTP
//    (and, for contrast, the same burst with the limiter off).
//
//   halvix-bench-loudness
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "host/engine/devices/virtual_device_layer.h"
#include "host/engine/native_audio_engine.h"
#include "host/publisher/native_whip_publisher.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/support/await.h"
#include "tests/support/test_audio.h"

using namespace halvix;
using halvix::test::pumpFor;
using halvix::test::waitUntil;

namespace {

constexpr double kRate = 48000;

// One stretch of a test signal: a stereo 1 kHz sine at `dbfs` (peak), or
// silence below -200.
struct Stretch {
    double dbfs;
    double seconds;
};

std::vector<float> sineStretches(const std::vector<Stretch>& parts) {
    std::vector<float> pcm;
    std::int64_t n = 0;
    for (const auto& p : parts) {
        const double a = p.dbfs < -200 ? 0.0 : std::pow(10.0, p.dbfs / 20.0);
        for (std::int64_t i = 0; i < std::int64_t(p.seconds * kRate); ++i, ++n) {
            const float v = float(a * std::sin(2 * std::numbers::pi * 1000 * double(n) / kRate));
            pcm.insert(pcm.end(), {v, v});
        }
    }
    return pcm;
}

// An engine whose playlist plays `pcm` from memory; the microphone is muted.
std::shared_ptr<NativeAudioEngine> enginePlaying(std::vector<float> pcm, engine::graph::AudioGraph::Clock clock,
                                                 const std::string& dir) {
    EngineOptions options;
    options.devices = std::make_shared<engine::VirtualDeviceLayer>();
    options.clock = clock;
    auto audio = makeNativeAudioEngine(options);
    const std::string placeholder = dir + "/placeholder.wav";
    testaudio::writeSineWav(placeholder, 1000, 0.1);
    bool queued = false;
    audio->queueTrack("t", "Test signal", placeholder, std::nullopt, [&](std::optional<HostError> e) { queued = !e; });
    waitUntil([&] { return queued; }, 5000, "the test signal queued");
    audio->armMic(std::nullopt);
    audio->setMutes(true, false);
    auto node = audio->playerNodeOf("t");
    node->scheduleSource(std::make_shared<engine::graph::MemoryPcmSource>(std::move(pcm), 2, false), nullptr);
    node->play();
    return audio;
}

void tech3341() {
    struct Case {
        const char* name;
        std::vector<Stretch> parts;
        double expected;
    };
    const Case cases[] = {
        {"1: 1 kHz at -23 dBFS, 20 s", {{-23, 20}}, -23.0},
        {"2: 1 kHz at -33 dBFS, 20 s", {{-33, 20}}, -33.0},
        {"3: -36 / -23 / -36 dBFS, 10 / 60 / 10 s", {{-36, 10}, {-23, 60}, {-36, 10}}, -23.0},
        {"4: -72 / -36 / -23 / -36 / -72 dBFS, 10 / 10 / 60 / 10 / 10 s",
         {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}},
         -23.0},
        {"5: -26 / -20 / -26 dBFS, 20 / 20.1 / 20 s", {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23.0},
    };
    QTemporaryDir dir;
    double worst = 0;
    for (const auto& c : cases) {
        const auto pcm = sineStretches(c.parts);
        const std::int64_t frames = std::int64_t(pcm.size() / 2);
        auto audio = enginePlaying(pcm, engine::graph::AudioGraph::Clock::Manual, dir.path().toStdString());
        audio->setMasterProcessing({.limiter = false});
        audio->resetLoudness();
        auto& graph = audio->graph();
        // The limiter's delay line and the first cycle run before the signal arrives.
        for (std::int64_t done = 0; done < frames + 2 * 480; done += 480) {
            graph.renderCycle();
            graph.serviceOnce();
        }
        const ProgramSignal s = audio->sampleProgramSignal();
        const double integrated = s.integratedLufs.value_or(-HUGE_VAL);
        worst = std::max(worst, std::fabs(integrated - c.expected));
        std::printf("case %s: integrated %.2f LUFS (expected %.1f, error %+.2f LU)\n", c.name, integrated, c.expected,
                    integrated - c.expected);
        audio->tearDown();
    }
    std::printf("EBU Tech 3341 cases: largest error %.2f LU (tolerance 0.1)\n", worst);
}

// The true peak (dBTP) of interleaved stereo, as libebur128 measures it.
double truePeakDbtp(const std::vector<float>& pcm) {
    ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, pcm.data(), pcm.size() / 2);
    double peak = 0, p = 0;
    for (unsigned c = 0; c < 2; ++c)
        if (ebur128_true_peak(st, c, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
    ebur128_destroy(&st);
    return 20 * std::log10(std::max(peak, 1e-9));
}

// The burst through engine, publisher and ingest; returns the true peak of
// what the ingest decoded.
double burstAtTheIngest(bool limiter) {
    QTemporaryDir dir;
    std::mutex m;
    std::vector<float> decoded;
    ingest::WhipIngest ingest(ingest::WhipIngest::Settings{dir.filePath("ingest").toStdString()});
    ingest.setDecodedTap([&](const std::string&, const float* s, std::size_t frames, int channels, auto) {
        if (channels != 2) return;
        std::lock_guard lock(m);
        decoded.insert(decoded.end(), s, s + frames * 2);
    });
    ingest::WhipIngestServer http(ingest);
    if (http.start(0) <= 0) return NAN;
    // Speech-like level first, then two seconds at +6 dBFS, then quiet.
    auto audio = enginePlaying(sineStretches({{-200, 2}, {-18, 1}, {6, 2}, {-18, 1}}),
                               engine::graph::AudioGraph::Clock::RealTime, dir.path().toStdString());
    audio->setMasterProcessing({.limiter = limiter});
    NativeWhipPublisher publisher(PublisherSettings{});
    publisher.setAudioEngine(audio);
    bool answered = false;
    publisher.goLive(http.whipUrl(), [&](std::optional<HostError>) { answered = true; });
    waitUntil([&] { return answered; }, 20000, "the go-live answered");
    pumpFor(6500);
    publisher.stop();
    pumpFor(300);
    audio->tearDown();
    http.stop();
    std::lock_guard lock(m);
    if (decoded.empty()) return NAN;
    return truePeakDbtp(decoded);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tech3341();
    std::printf("true peak after limiter: %.2f dBTP (ceiling -1.0, decoded from Opus at the ingest)\n",
                burstAtTheIngest(true));
    std::printf("true peak without the limiter: %.2f dBTP\n", burstAtTheIngest(false));
    return 0;
}
