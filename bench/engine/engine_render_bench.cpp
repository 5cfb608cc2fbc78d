// Engine render benchmark: the microphone plus eight playing tracks, with
// the four taps installed and the publish ring written, rendered as fast as
// the machine allows on a hand-driven clock. Decoding is left out (tracks
// play from memory); allocations are counted on the render thread only.
//
// The machine it runs on is usually shared, so besides wall time it reports
// the CPU time of the rendering thread, and, as the physical reference of the
// same run, how fast plain memcpy moves the bytes the mixers read.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "host/engine/devices/virtual_device_layer.h"
#include "host/engine/native_audio_engine.h"
#include "tests/support/test_audio.h"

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

namespace {

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double wallSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

struct Timing {
    double wall = 0.0;
    double cpu = 0.0;
};

// Copies `bytes` bytes once per cycle for `cycles` cycles: what moving the
// mixers' input costs at memory speed.
Timing memcpyReference(std::size_t bytes, int cycles) {
    std::vector<char> from(bytes, 1), to(bytes);
    Timing t;
    const double w0 = wallSeconds(), c0 = threadCpuSeconds();
    for (int c = 0; c < cycles; ++c) {
        std::memcpy(to.data(), from.data(), bytes);
        asm volatile("" : : "r"(to.data()) : "memory"); // keeps the copy
    }
    t.cpu = threadCpuSeconds() - c0;
    t.wall = wallSeconds() - w0;
    return t;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    constexpr int kTracks = 8;

    auto devices = std::make_shared<engine::VirtualDeviceLayer>();
    // The microphone delivers a 440 Hz tone from a one-second table (a whole
    // number of periods, so it loops seamlessly): like a capture device, it
    // hands over ready samples, and a sin() per sample stays out of the
    // render figure.
    auto tone = std::make_shared<std::vector<float>>(48000);
    for (std::size_t i = 0; i < tone->size(); ++i)
        (*tone)[i] = float(0.3 * std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
    devices->setInputGenerator([tone, pos = std::size_t(0)](float* mono, int frames) mutable {
        for (int done = 0; done < frames;) {
            const std::size_t n = std::min(std::size_t(frames - done), tone->size() - pos);
            std::copy_n(tone->data() + pos, n, mono + done);
            done += int(n);
            pos = (pos + n) % tone->size();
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
    // Cycles rendered between two readings of the thread clock (a reading
    // costs about a microsecond); the tap rings hold more than this.
    constexpr int kBatch = 8;
    std::vector<float> publish(480 * 2);
    const auto feed = audio->subscribeMaster(48000); // the publisher's queue
    Timing render, taps;
    for (int done = 0; done < cycles;) {
        const int batch = std::min(kBatch, cycles - done);
        const double w0 = wallSeconds(), c0 = threadCpuSeconds();
        tlCountAllocations = true;
        for (int i = 0; i < batch; ++i) graph.renderCycle();
        tlCountAllocations = false;
        const double w1 = wallSeconds(), c1 = threadCpuSeconds();
        graph.serviceOnce(); // tap blocks: meters and ring writes
        const double w2 = wallSeconds(), c2 = threadCpuSeconds();
        render.wall += w1 - w0;
        render.cpu += c1 - c0;
        taps.wall += w2 - w1;
        taps.cpu += c2 - c1;
        for (int i = 0; i < batch; ++i) feed->read(publish.data(), 480); // the publisher's pull
        done += batch;
    }
    const std::size_t mixedBytes =
        graph.mixedSamplesPerFrame() * std::size_t(engine::graph::AudioGraph::kRenderFrames) * sizeof(float);
    const Timing copy = memcpyReference(mixedBytes, cycles);
    std::printf("audio rendered: %.1f s (mic + %d tracks, 4 taps)\n", seconds, kTracks);
    std::printf("render: %.0f x real time (thread CPU time), %.0f x (wall)\n", seconds / render.cpu,
                seconds / render.wall);
    std::printf("render + taps + ring writes: %.0f x real time (CPU), %.0f x (wall)\n",
                seconds / (render.cpu + taps.cpu), seconds / (render.wall + taps.wall));
    std::printf("memcpy of the mixed bytes (%zu B a cycle): %.0f x real time (CPU), %.1f GB/s\n", mixedBytes,
                seconds / copy.cpu, double(mixedBytes) * cycles / copy.cpu / 1e9);
    std::printf("render CPU time / memcpy CPU time: %.1f\n", render.cpu / copy.cpu);
    std::printf("render-thread allocations: %ld\n", gRenderAllocations.load());
    std::printf("master blocks: %llu; tap overruns: %llu\n", (unsigned long long)audio->masterBlocks(),
                (unsigned long long)graph.tapOverruns());
    audio->tearDown();
    return 0;
}
