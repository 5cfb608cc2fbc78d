// Engine render benchmark: the microphone plus eight playing tracks, with
// the four taps installed and the publish ring written, rendered as fast as
// the machine allows on a hand-driven clock. Decoding is left out (tracks
// play from memory); allocations are counted on the render thread only.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "devices/virtual_device_layer.h"
#include "native_audio_engine.h"
#include "test_audio.h"

namespace {
thread_local bool tlCountAllocations = false;
std::atomic<long> gRenderAllocations{0};
} // namespace

void* operator new(std::size_t n) {
    if (tlCountAllocations) gRenderAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace halvix;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    constexpr int kTracks = 8;

    auto devices = std::make_shared<engine::VirtualDeviceLayer>();
    devices->setInputGenerator([phase = 0.0](float* mono, int frames) mutable {
        for (int i = 0; i < frames; ++i) {
            mono[i] = float(0.3 * std::sin(phase));
            phase += 2.0 * M_PI * 440.0 / 48000.0;
            if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
        }
    });
    EngineOptions options;
    options.devices = devices;
    options.clock = engine::graph::AudioGraph::Clock::Manual;
    auto audio = makeNativeAudioEngine(options);

    QTemporaryDir dir;
    for (int t = 0; t < kTracks; ++t) {
        const std::string path = dir.filePath(QString("t%1.wav").arg(t)).toStdString();
        testaudio::writeSineWav(path, 300.0 + 100.0 * t, 0.5, 44100, 2, 0.1);
        bool ok = false;
        audio->queueTrack("t" + std::to_string(t), "Track", path, std::nullopt,
                          [&](std::optional<HostError> e) { ok = !e; });
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        if (!ok) {
            std::fprintf(stderr, "could not queue track %d\n", t);
            return 1;
        }
    }
    audio->armMic(std::nullopt);
    for (int t = 0; t < kTracks; ++t) {
        std::vector<float> pcm(48000 * 2 * 2);
        for (std::size_t i = 0; i < pcm.size() / 2; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = float(0.1 * std::sin(2.0 * M_PI * (300.0 + 100.0 * t) * double(i) / 48000.0));
        auto node = audio->playerNodeOf("t" + std::to_string(t));
        node->scheduleSource(std::make_shared<engine::graph::MemoryPcmSource>(std::move(pcm), 2, true), nullptr);
        node->play();
    }

    auto& graph = audio->graph();
    const int cycles = int(seconds * 48000.0 / engine::graph::AudioGraph::kRenderFrames);
    std::vector<float> publish(480 * 2);
    Clock::duration renderTime{}, tapTime{};
    for (int c = 0; c < cycles; ++c) {
        const auto t0 = Clock::now();
        tlCountAllocations = true;
        graph.renderCycle();
        tlCountAllocations = false;
        const auto t1 = Clock::now();
        graph.serviceOnce(); // tap blocks: meters and ring writes
        const auto t2 = Clock::now();
        renderTime += t1 - t0;
        tapTime += t2 - t1;
        audio->readMixResampled(480, 2, 48000, publish.data()); // the publisher's pull
    }
    const double renderSec = std::chrono::duration<double>(renderTime).count();
    const double tapSec = std::chrono::duration<double>(tapTime).count();
    const auto& mix = audio->mixState();
    std::printf("audio rendered: %.1f s (mic + %d tracks, 4 taps)\n", seconds, kTracks);
    std::printf("render: %.0f x real time\n", seconds / renderSec);
    std::printf("render + taps + ring writes: %.0f x real time\n", seconds / (renderSec + tapSec));
    std::printf("render-thread allocations: %ld\n", gRenderAllocations.load());
    std::printf("ring writes: %llu master; tap overruns: %llu\n", (unsigned long long)mix.masterWrites.load(),
                (unsigned long long)graph.tapOverruns());
    audio->tearDown();
    return 0;
}
