// The microphone's clock bridge over minutes: a private test audio server
// whose FIFO microphone is written 500 ppm fast, then 500 ppm slow, on the
// monotonic clock, while the engine renders on its own. Prints per
// direction the drops and inserts the bridge needed, the ring's fill range,
// how far the microphone's latency moved once settled, the learned ratio
// and how many 10 ms blocks of the tone arrived broken.
//
//   halvix-bench-device-drift [seconds per direction, default 240]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "tests/engine/device_test_support.h"
#include "tests/support/await.h"
#include "tests/support/tone_writer.h"

using namespace halvix;
using namespace halvix::enginetest;
using halvix::test::pumpFor;

namespace {

constexpr double kTone = 1000.0;
constexpr double kAmplitude = 0.3;

bool measure(PrivateAudioServer& server, double skew, int seconds) {
    testaudio::ToneWriter tone(server.fifo(), kTone, kAmplitude);
    tone.setRateSkew(skew);
    tone.start();
    auto engine = makeNativeAudioEngine(false);
    if (engine->usesVirtualDevices()) {
        std::fprintf(stderr, "the private audio server did not answer\n");
        return false;
    }
    engine->armMic(std::string("default"));
    MicToneProbe probe(*engine, kTone * (1.0 + skew));
    const auto stats = engine->clockStats().capture;
    pumpFor(10000);
    const double settled = stats->smoothedFillMs.load();
    stats->resetRange();
    double lowest = settled, highest = settled;
    for (int s = 10; s < seconds; ++s) {
        pumpFor(1000);
        lowest = std::min(lowest, stats->smoothedFillMs.load());
        highest = std::max(highest, stats->smoothedFillMs.load());
    }
    const auto powers = probe.powers();
    const auto weak = MicToneProbe::weak(powers, 150, kAmplitude);
    std::printf("mic %+.0f ppm: drops %llu, inserts %llu, fill min/max %.1f/%.1f ms, latency drift %+.1f ms "
                "(settled fill %.1f..%.1f ms), learned %+.0f ppm, broken 10 ms blocks %zu of %zu\n",
                skew * 1e6, (unsigned long long)stats->overruns.load(), (unsigned long long)stats->underruns.load(),
                stats->minFillMs.load(), stats->maxFillMs.load(), stats->smoothedFillMs.load() - settled, lowest,
                highest, stats->driftPpm.load(), weak.size(), powers.size());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 240;
    PrivateAudioServer server(HALVIX_AUDIO_SERVER_SCRIPT);
    if (!server.started()) {
        std::fprintf(stderr, "could not start a private test audio server\n");
        return 1;
    }
    std::printf("%d s per direction; fill is the microphone ring's, latency drift from 10 s to the end\n", seconds);
    const bool ok = measure(server, +500e-6, seconds) && measure(server, -500e-6, seconds);
    return ok ? 0 : 1;
}
