// Sessions of the real publisher into each WHIP receiver, one after the
// other, and how many of them delivered the audio as it was sent (both
// tones, each on its own channel, about 510 kbit/s, at least 2 s, no hole).
// Prints per receiver
//   <receiver>: sessions N, with audio N
// and one line for every session that did not.
//
//   halvix-bench-interop [--sessions N] [--seconds S] [--only NAME]   (defaults 20 and 3)
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/interop/publish_session.h"

using namespace halvix;
using namespace halvix::interop;

namespace {

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one;
    f >> one;
    return one;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int sessions = 20;
    double seconds = 3;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--sessions") sessions = std::atoi(argv[i + 1]);
        else if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (arg == "--only") only = argv[i + 1];
    }
    std::printf("load average %s at the start\n", loadAverage().c_str());
    for (const char* name : {"janus", "werift", "chromium", "ingest"}) {
        if (!only.empty() && only != name) continue;
        auto receiver = makeReceiver(name, kLeftTone, kRightTone);
        if (!receiver->ok()) {
            std::printf("%s: not run (%s)\n", name, receiver->why().c_str());
            continue;
        }
        int withAudio = 0;
        double goLiveMs = 0;
        for (int i = 0; i < sessions; ++i) {
            const PublishedSession s = publishOnce(*receiver, PublisherSettings{}, int(seconds * 1000));
            goLiveMs += s.goLiveMs;
            const bool ok = s.live && s.result.withAudio(kLeftTone, kRightTone, seconds - 1.0);
            withAudio += ok;
            if (!ok)
                std::printf("  %s session %d: %s\n", name, i + 1,
                            s.live ? s.result.describe().c_str() : ("go-live failed: " + s.error).c_str());
        }
        std::printf("%s: sessions %d, with audio %d\n", name, sessions, withAudio);
        std::printf("  %s: mean go-live %.0f ms, load average %s\n", name, goLiveMs / std::max(sessions, 1),
                    loadAverage().c_str());
        std::fflush(stdout);
    }
    return 0;
}
