// The main thread against an audio server that stops answering: a private
// test audio server frozen (SIGSTOP) while the engine connects, and frozen
// under a connected, armed engine. Per round it prints how long the main
// thread's calls took and the longest gap between two ticks of a 5 ms
// timer on the main thread (what the operator sees as a frozen window):
//
//   stalled connection: start+arm+lists N ms, quit N ms, longest main-thread gap N ms, armed N ms after the thaw
//   frozen server: first query N ms, later calls N ms, longest main-thread gap N ms, back N ms after the thaw
//
//   halvix-bench-device-stall [rounds, default 5]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tests/engine/device_test_support.h"
#include "tests/engine/engine_test_support.h"

using namespace halvix;
using namespace halvix::enginetest;

namespace {

// The longest time between two ticks of a 5 ms timer on the main thread.
class GapMeter {
public:
    GapMeter() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (last_.isValid()) longest_ = std::max(longest_, last_.restart());
            else last_.start();
        });
        timer_.start();
    }
    qint64 longest() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer last_;
    qint64 longest_ = 0;
};

bool stalledConnection(PrivateAudioServer& server) {
    GapMeter gaps;
    pumpFor(20);
    server.pause();
    EngineOptions options;
    options.connectInBackground = true;
    QElapsedTimer t;
    t.start();
    auto engine = makeNativeAudioEngine(options);
    engine->start();
    engine->armMic(std::nullopt);
    engine->listInputDevices();
    engine->listOutputDevices();
    engine->micAuthorization();
    const qint64 calls = t.elapsed();
    pumpFor(400);
    server.resume();
    t.restart();
    const bool armed = waitUntil([&] { return engine->armed(); }, 5000);
    const qint64 armedAfter = t.elapsed();
    const bool real = !engine->usesVirtualDevices();
    engine.reset();

    // Quitting while it connects.
    server.pause();
    engine = makeNativeAudioEngine(options);
    engine->start();
    engine->armMic(std::nullopt);
    pumpFor(100);
    t.restart();
    engine.reset();
    const qint64 quit = t.elapsed();
    server.resume();
    pumpFor(300);
    std::printf("stalled connection: start+arm+lists %lld ms, quit %lld ms, longest main-thread gap %lld ms, "
                "armed %lld ms after the thaw%s\n",
                (long long)calls, (long long)quit, (long long)gaps.longest(), (long long)armedAfter,
                armed && real ? "" : " (NOT ARMED ON THE SERVER)");
    return armed && real;
}

bool frozenServer(PrivateAudioServer& server) {
    auto engine = makeNativeAudioEngine(false);
    if (engine->usesVirtualDevices()) return false;
    std::string lastStatus;
    engine->onStatus = [&](const std::string& s) { lastStatus = s; };
    engine->armMic(std::nullopt);
    GapMeter gaps;
    pumpFor(50);
    server.pause();
    QElapsedTimer t;
    t.start();
    engine->listInputDevices();
    const qint64 first = t.elapsed();
    waitUntil([&] { return lastStatus == NativeAudioEngine::kServerNotAnsweringStatus; }, 2000);
    t.restart();
    engine->listInputDevices();
    engine->armMic(std::string("default"));
    engine->reloadDevices();
    const qint64 later = t.elapsed();
    pumpFor(300);
    server.resume();
    t.restart();
    const bool back = waitUntil([&] { return lastStatus == NativeAudioEngine::kServerAnsweringStatus; }, 5000);
    const qint64 backAfter = t.elapsed();
    std::printf("frozen server: first query %lld ms, later calls %lld ms, longest main-thread gap %lld ms, "
                "back %lld ms after the thaw%s\n",
                (long long)first, (long long)later, (long long)gaps.longest(), (long long)backAfter,
                back && engine->armed() ? "" : " (NOT BACK)");
    return back;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    PrivateAudioServer server(HALVIX_AUDIO_SERVER_SCRIPT);
    if (!server.started()) {
        std::fprintf(stderr, "the private audio server did not start\n");
        return 1;
    }
    bool ok = true;
    for (int i = 0; i < rounds; ++i) ok = stalledConnection(server) && ok;
    for (int i = 0; i < rounds; ++i) ok = frozenServer(server) && ok;
    return ok ? 0 : 1;
}
