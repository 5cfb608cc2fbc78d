// Engine render benchmark: the microphone (through its voice chain:
// high-pass, gate and compressor all on) plus eight playing tracks, with
// the meter taps installed, the master limiter on and one consumer of the
// master bus, rendered as fast as the machine allows on a hand-driven
// clock. Decoding is left out (tracks play from memory); allocations are
// counted on the render thread only.
//
// The machine it runs on is usually shared, so besides wall time it reports
// the CPU time of the rendering thread, and two references from the same
// run: how fast plain memcpy moves the bytes the mixers read, and a plain
// loop (this file, -O3) doing the same work without the engine (the same
// copies, sums, gains, channel spreading, the same voice chain and limiter
// units, the same tap and consumer copies) - the engine's overhead is the
// ratio of the two:
//   plain loop: N x real time
//   render / plain loop: R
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
#include "host/engine/dsp/true_peak_limiter.h"
#include "host/engine/dsp/voice_chain.h"
#include "host/engine/graph/spsc_ring.h"
#include "host/engine/native_audio_engine.h"
#include "tests/support/await.h"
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

std::string trackId(int t) {
    std::string id = "t";
    id += std::to_string(t);
    return id;
}

// The render cycle without the engine: the same data and the same units,
// as straight loops over fixed buffers.
struct PlainLoop {
    static constexpr int kFrames = 480;
    std::vector<float> tone;                // the microphone's table
    std::vector<std::vector<float>> tracks; // stereo tables, one a track
    std::size_t micPos = 0, trackPos = 0;
    std::vector<float> mic = std::vector<float>(kFrames);
    std::vector<std::vector<float>> players;
    std::vector<float> playlist = std::vector<float>(2 * kFrames), master = std::vector<float>(2 * kFrames),
                       monitor = std::vector<float>(2 * kFrames);
    halvix::engine::dsp::VoiceChain voice;
    halvix::engine::dsp::TruePeakLimiter limiter;
    halvix::engine::graph::SpscFloatRing micTap{8192}, playlistTap{16384}, masterTap{16384};
    std::shared_ptr<halvix::MasterFeed> consumer = std::make_shared<halvix::MasterFeed>(48000, 48000.0);
    float micGain = 1, playlistGain = 1, masterGain = 1, monitorGain = 0.35f;
    bool processing = true;

    // Copies `n` samples of a looping table from `pos` on (at most two pieces).
    static void loopCopy(const std::vector<float>& table, std::size_t& pos, float* out, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min(n - done, table.size() - pos);
            std::copy_n(table.data() + pos, k, out + done);
            done += k;
            pos = (pos + k) % table.size();
        }
    }
    void cycle() {
        loopCopy(tone, micPos, mic.data(), kFrames);
        if (processing) voice.process(mic.data(), kFrames, 1);
        for (float& v : mic) v *= micGain;
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            auto& p = players[t];
            std::size_t pos = trackPos;
            loopCopy(tracks[t], pos, p.data(), 2 * kFrames);
        }
        trackPos = (trackPos + 2 * kFrames) % tracks[0].size();
        std::copy(players[0].begin(), players[0].end(), playlist.begin());
        for (std::size_t t = 1; t < players.size(); ++t)
            for (int i = 0; i < 2 * kFrames; ++i) playlist[std::size_t(i)] += players[t][std::size_t(i)];
        for (float& v : playlist) v *= playlistGain;
        for (int f = 0; f < kFrames; ++f) {
            master[std::size_t(2 * f)] = mic[std::size_t(f)] + playlist[std::size_t(2 * f)];
            master[std::size_t(2 * f + 1)] = mic[std::size_t(f)] + playlist[std::size_t(2 * f + 1)];
        }
        for (float& v : master) v *= masterGain;
        if (processing) limiter.process(master.data(), kFrames, 2);
        consumer->push(master.data(), kFrames);
        micTap.write(mic.data(), kFrames);
        playlistTap.write(playlist.data(), 2 * kFrames);
        masterTap.write(master.data(), 2 * kFrames);
        for (int i = 0; i < 2 * kFrames; ++i) monitor[std::size_t(i)] = master[std::size_t(i)] * monitorGain;
        asm volatile("" : : "r"(monitor.data()) : "memory"); // the output device takes it
    }
    // What the other threads do with it, outside the timing.
    void drain() {
        static std::vector<float> sink(16384);
        micTap.read(sink.data(), micTap.readAvailable());
        playlistTap.read(sink.data(), playlistTap.readAvailable());
        masterTap.read(sink.data(), masterTap.readAvailable());
        consumer->skip(consumer->available());
    }
};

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
        audio->queueTrack(trackId(t), "Track", path, std::nullopt, [&](std::optional<HostError> e) { ok = !e; });
        halvix::test::runQueued();
        if (!ok) {
            std::fprintf(stderr, "could not queue track %d\n", t);
            return 1;
        }
    }
    audio->armMic(std::nullopt);
    // Faders off unity, so that every gain is really applied.
    audio->setGains(0.8f, 0.9f, 0.95f);
    for (int t = 0; t < kTracks; ++t) {
        std::vector<float> pcm(48000 * 2 * 2);
        for (std::size_t i = 0; i < pcm.size() / 2; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = float(0.1 * std::sin(2.0 * M_PI * (300.0 + 100.0 * t) * double(i) / 48000.0));
        auto node = audio->playerNodeOf(trackId(t));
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

    // The same work as a plain loop, on the same tables.
    PlainLoop plain;
    plain.tone = *tone;
    for (int t = 0; t < kTracks; ++t) {
        std::vector<float> pcm(48000 * 2 * 2);
        for (std::size_t i = 0; i < pcm.size() / 2; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = float(0.1 * std::sin(2.0 * M_PI * (300.0 + 100.0 * t) * double(i) / 48000.0));
        plain.tracks.push_back(std::move(pcm));
        plain.players.emplace_back(2 * PlainLoop::kFrames);
    }
    plain.micGain = 0.8f;
    plain.playlistGain = 0.9f;
    plain.masterGain = 0.95f;

    struct Run {
        Timing render, taps, plain;
    };
    auto measure = [&](bool processing) {
        VoiceChainSettings voice;
        voice.highPass = voice.gate = voice.compressor = processing; // the whole chain, or none of it
        audio->setVoiceChain(voice);
        audio->setMasterProcessing({.limiter = processing});
        plain.voice.set({processing, processing, -50.0f, processing, -24.0f, 3.0f});
        plain.processing = processing;
        Run run;
        for (int done = 0; done < cycles;) {
            const int batch = std::min(kBatch, cycles - done);
            const double w0 = wallSeconds(), c0 = threadCpuSeconds();
            tlCountAllocations = true;
            for (int i = 0; i < batch; ++i) graph.renderCycle();
            tlCountAllocations = false;
            const double w1 = wallSeconds(), c1 = threadCpuSeconds();
            graph.serviceOnce(); // tap blocks: meters and loudness
            const double w2 = wallSeconds(), c2 = threadCpuSeconds();
            run.render.wall += w1 - w0;
            run.render.cpu += c1 - c0;
            run.taps.wall += w2 - w1;
            run.taps.cpu += c2 - c1;
            for (int i = 0; i < batch; ++i) feed->read(publish.data(), 480); // the publisher's pull
            const double w3 = wallSeconds(), c3 = threadCpuSeconds();
            for (int i = 0; i < batch; ++i) plain.cycle();
            run.plain.cpu += threadCpuSeconds() - c3;
            run.plain.wall += wallSeconds() - w3;
            plain.drain();
            done += batch;
        }
        return run;
    };
    // Interleaved batch by batch, so a busy machine slows both alike.
    const Run on = measure(true);
    const Run off = measure(false);
    const std::size_t mixedBytes =
        graph.mixedSamplesPerFrame() * std::size_t(engine::graph::AudioGraph::kRenderFrames) * sizeof(float);
    const Timing copy = memcpyReference(mixedBytes, cycles);

    std::printf("audio rendered: %.1f s (mic through its voice chain + %d tracks, 3 meter taps, limiter, 1 consumer)\n",
                seconds, kTracks);
    std::printf("render: %.0f x real time (thread CPU time), %.0f x (wall)\n", seconds / on.render.cpu,
                seconds / on.render.wall);
    std::printf("render + tap blocks (meters, loudness): %.0f x real time (CPU), %.0f x (wall)\n",
                seconds / (on.render.cpu + on.taps.cpu), seconds / (on.render.wall + on.taps.wall));
    std::printf("plain loop: %.0f x real time (CPU), %.0f x (wall)\n", seconds / on.plain.cpu, seconds / on.plain.wall);
    std::printf("render / plain loop: %.2f\n", on.plain.cpu / on.render.cpu);
    std::printf("without the voice chain and limiter: render %.0f x, plain loop %.0f x, render / plain loop %.2f\n",
                seconds / off.render.cpu, seconds / off.plain.cpu, off.plain.cpu / off.render.cpu);
    std::printf("memcpy of the mixed bytes (%zu B a cycle): %.0f x real time (CPU), %.1f GB/s\n", mixedBytes,
                seconds / copy.cpu, double(mixedBytes) * cycles / copy.cpu / 1e9);
    std::printf("render CPU time / memcpy CPU time (without processing): %.1f\n", off.render.cpu / copy.cpu);
    std::printf("render-thread allocations: %ld\n", gRenderAllocations.load());
    std::printf("master blocks: %llu; tap overruns: %llu\n", (unsigned long long)audio->masterBlocks(),
                (unsigned long long)graph.tapOverruns());
    audio->tearDown();
    return 0;
}
