// The engine's device side against real test audio servers: a microphone
// whose clock runs off the render clock, a server that dies and comes
// back, a server that stops answering, devices plugged in and pulled out
// under an armed engine.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "host/engine/devices/deferred_device_layer.h"
#include "host/engine/devices/pulse_device_layer.h"
#include "host/engine/devices/realtime.h"
#include "tests/engine/device_test_support.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/tone_writer.h"

using namespace halvix;
using namespace halvix::enginetest;

namespace {

constexpr double kTone = 1000.0; // ten whole cycles in every 10 ms block
constexpr double kAmplitude = 0.3;

std::string idOf(const std::vector<InputDevice>& list, const std::string& label) {
    for (const auto& d : list)
        if (d.label == label) return d.deviceId;
    return {};
}

bool listed(const std::vector<std::vector<InputDevice>>& reports, const std::string& label) {
    return !reports.empty() && !idOf(reports.back(), label).empty();
}

// ---- a microphone on its own clock (the shared server's FIFO microphone) ----

struct DriftCase {
    const char* name;
    double skew;
};

class MicrophoneDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(MicrophoneDrift, IsBridgedWithoutDropsInsertsOrHoles) {
    ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "run through ctest: the fixture starts the server";
    const DriftCase c = GetParam();
    constexpr int kSeconds = 18;
    testaudio::ToneWriter tone(testaudio::ToneWriter::fixtureFifo(), kTone, kAmplitude);
    tone.setRateSkew(c.skew);
    tone.start();
    auto engine = makeNativeAudioEngine(false);
    ASSERT_FALSE(engine->usesVirtualDevices());
    engine->armMic(std::string("default"));
    ASSERT_TRUE(engine->armed());
    MicToneProbe probe(*engine, kTone * (1.0 + c.skew));
    const auto stats = engine->clockStats().capture;
    ASSERT_TRUE(stats);

    pumpFor(6000);
    const double settledFill = stats->smoothedFillMs.load();
    stats->resetRange();
    pumpFor((kSeconds - 6) * 1000);

    const auto powers = probe.powers();
    const auto weak = MicToneProbe::weak(powers, 150, kAmplitude); // from 1.5 s on
    const double drift = stats->smoothedFillMs.load() - settledFill;
    std::printf("mic %+.0f ppm: drops %llu, inserts %llu, fill %.1f..%.1f ms, latency drift %+.1f ms, "
                "learned %+.0f ppm, broken 10 ms blocks %zu of %zu\n",
                c.skew * 1e6, (unsigned long long)stats->overruns.load(), (unsigned long long)stats->underruns.load(),
                stats->minFillMs.load(), stats->maxFillMs.load(), drift, stats->driftPpm.load(), weak.size(),
                powers.size());
    EXPECT_GT(powers.size(), std::size_t(kSeconds * 90)) << "the render clock runs";
    EXPECT_EQ(stats->overruns.load(), 0u);
    EXPECT_EQ(stats->underruns.load(), 0u);
    EXPECT_TRUE(weak.empty()) << "first broken block at " << (weak.empty() ? 0 : weak[0]) * 10 << " ms";
    EXPECT_GT(stats->minFillMs.load(), 5.0);
    EXPECT_LT(stats->maxFillMs.load(), 150.0);
    // A clock error left alone moves the fill by 30 ms a minute; a held one
    // stays within a few ms, which a loaded machine's late bursts widen.
    EXPECT_LT(std::abs(drift), 10.0) << "the microphone's latency drifts";
    // The loop learns nothing while a late burst holds the fill far off its
    // target, so on a busy machine it may need longer than the run above to
    // come near the clock error: it gets up to 12 s more, not a wider margin.
    waitUntil([&] { return std::abs(stats->driftPpm.load() - c.skew * 1e6) <= 250.0; }, 12000);
    EXPECT_NEAR(stats->driftPpm.load(), c.skew * 1e6, 250.0) << "the clock error was not learned";
}

INSTANTIATE_TEST_SUITE_P(Skew, MicrophoneDrift,
                         ::testing::Values(DriftCase{"fast500", 500e-6}, DriftCase{"slow500", -500e-6}),
                         [](const auto& info) { return std::string(info.param.name); });

bool sawStatusStartingWith(const Recorder& rec, const std::string& prefix) {
    return std::any_of(rec.statuses.begin(), rec.statuses.end(),
                       [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// The tone is heard in each of the last 30 blocks the probe took.
bool toneFlows(const MicToneProbe& probe) {
    const auto p = probe.powers();
    return p.size() > 30 && MicToneProbe::weak(p, p.size() - 30, kAmplitude).empty();
}

// Every server-side case runs on a private PulseAudio and on a private
// PipeWire session (pipewire-pulse): the same devices, the same client code.
const auto kServerKinds = ::testing::Values(std::string("pulseaudio"), std::string("pipewire"));
std::string kindName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// ---- a private server of our own -------------------------------------------

class PrivateServer : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        tone.start();
        engine = makeNativeAudioEngine(false);
        ASSERT_FALSE(engine->usesVirtualDevices());
        rec.bind(*engine);
    }
    void TearDown() override {
        engine.reset();
        tone.stop();
        pumpFor(20);
    }
    bool waitStatus(const std::string& text, int timeoutMs) {
        return waitUntil([&] { return rec.sawStatus(text); }, timeoutMs);
    }

    PrivateAudioServer server{HALVIX_AUDIO_SERVER_SCRIPT, GetParam()};
    testaudio::ToneWriter tone{server.fifo(), kTone, kAmplitude};
    std::shared_ptr<NativeAudioEngine> engine;
    Recorder rec;
};

TEST_P(PrivateServer, EngineRendersThroughAServerRestartAndReArmsTheChosenMicrophone) {
    QTemporaryDir dir;
    const std::string song = dir.filePath("song.wav").toStdString();
    ASSERT_TRUE(testaudio::writeSineWav(song, 2000, 20.0, 48000, 2, 0.5));
    bool queued = false;
    engine->queueTrack("t1", "Song", song, 1, [&](std::optional<HostError> e) { queued = !e; });
    ASSERT_TRUE(waitUntil([&] { return queued; }, 3000));
    engine->armMic(std::nullopt);
    const std::string usb = idOf(engine->listInputDevices(), "USB Audio CODEC Microphone");
    ASSERT_FALSE(usb.empty());
    engine->setInputDevice(usb); // not the default: must be found again by name
    engine->play("t1");
    MicToneProbe probe(*engine, kTone);
    auto toneFlows = [&] {
        const auto p = probe.powers();
        return p.size() > 30 && MicToneProbe::weak(p, p.size() - 30, kAmplitude).empty();
    };
    ASSERT_TRUE(waitUntil(toneFlows, 3000)) << "no microphone tone before the outage";

    QElapsedTimer clock;
    clock.start();
    server.stop();
    const qint64 stopped = clock.elapsed();
    ASSERT_TRUE(waitStatus(NativeAudioEngine::kServerLostStatus, 3000));
    const qint64 noticed = clock.elapsed();

    // The outage: the render clock and the playlist go on; the mic is silent.
    const auto cycles = engine->graph().renderCycles();
    const auto blocks = probe.powers().size();
    int playlistHeard = 0, samples = 0;
    QElapsedTimer outage;
    outage.start();
    while (outage.elapsed() < 1500) {
        pumpFor(100);
        ++samples;
        playlistHeard += engine->playlistLevel() > 0.05f ? 1 : 0;
    }
    const auto renderedDuringOutage = engine->graph().renderCycles() - cycles;
    EXPECT_GE(renderedDuringOutage, 120u) << "the render stopped with the server";
    EXPECT_EQ(playlistHeard, samples) << "the playlist stopped with the server";
    const auto during = probe.powers();
    EXPECT_FALSE(MicToneProbe::weak(during, blocks, kAmplitude).empty()) << "the microphone cannot be heard without a server";

    ASSERT_TRUE(server.start());
    const qint64 restarted = clock.elapsed();
    ASSERT_TRUE(waitStatus(NativeAudioEngine::kServerBackRearmedStatus, 8000)) << rec.statuses.back();
    const qint64 back = clock.elapsed();
    EXPECT_EQ(engine->selectedInputLabel(), std::optional<std::string>("USB Audio CODEC Microphone"));
    EXPECT_TRUE(engine->armed());
    ASSERT_TRUE(waitUntil(toneFlows, 5000)) << "the microphone was not heard again";
    const qint64 heard = clock.elapsed();
    const auto stats = engine->clockStats().capture;
    // The outage costs a refill or two (the dying server stalls before it
    // goes); a second after the microphone is back the bridge runs clean.
    pumpFor(1000);
    const auto recoveryInserts = stats->underruns.load();
    const auto steadyFrom = probe.powers().size();
    pumpFor(2000);
    EXPECT_EQ(stats->underruns.load(), recoveryInserts) << "inserts after the recovery";
    EXPECT_TRUE(MicToneProbe::weak(probe.powers(), steadyFrom, kAmplitude).empty());
    std::printf("server restart: loss noticed after %lld ms, outage %lld ms (rendered %llu cycles), "
                "back %lld ms after restart, mic tone %lld ms after restart; capture inserts %llu (recovery), drops %llu\n",
                (long long)(noticed - stopped), (long long)(restarted - stopped),
                (unsigned long long)renderedDuringOutage, (long long)(back - restarted),
                (long long)(heard - restarted), (unsigned long long)recoveryInserts,
                (unsigned long long)stats->overruns.load());
    EXPECT_GE(recoveryInserts, 1u) << "the outage was not counted";
    EXPECT_LE(recoveryInserts, 3u);
}

TEST_P(PrivateServer, ChoicesDuringAnOutageWaitForTheServer) {
    engine->armMic(std::nullopt);
    server.stop();
    ASSERT_TRUE(waitStatus(NativeAudioEngine::kServerLostStatus, 3000));
    engine->armMic(std::string("default")); // neither throws nor stops the render
    const auto cycles = engine->graph().renderCycles();
    EXPECT_TRUE(waitUntil([&] { return engine->graph().renderCycles() > cycles + 20; }, 5000, "20 render cycles"));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitStatus(NativeAudioEngine::kServerBackRearmedStatus, 8000));
    EXPECT_EQ(engine->listInputDevices().size(), 3u);
    EXPECT_TRUE(engine->armed());
}

TEST_P(PrivateServer, HotPlugIsReportedAndDevicesVanishingUnderAnArmedEngineAreSurvived) {
    engine->start();
    const std::string mic = server.pactl(
        "load-module module-remap-source source_name=hp_mic master=builtin_mic channels=1 "
        "'source_properties=\"device.description=Hot_Plug_Mic device.form_factor=microphone device.class=sound\"'");
    const std::string out = server.pactl(
        "load-module module-null-sink sink_name=hp_out rate=48000 channels=2 "
        "'sink_properties=\"device.description=Hot_Plug_Out device.form_factor=headphone device.class=sound\"'");
    ASSERT_FALSE(mic.empty());
    ASSERT_FALSE(out.empty());
    ASSERT_TRUE(waitStatus("Microphone connected: Hot_Plug_Mic", 3000));
    ASSERT_TRUE(waitStatus("Output connected: Hot_Plug_Out", 3000));
    EXPECT_TRUE(listed(rec.deviceLists, "Hot_Plug_Mic")) << "the input list was not refreshed";
    EXPECT_TRUE(listed(rec.outputLists, "Hot_Plug_Out")) << "the output list was not refreshed";

    engine->setInputDevice(idOf(engine->listInputDevices(), "Hot_Plug_Mic"));
    engine->setOutputDevice(idOf(engine->listOutputDevices(), "Hot_Plug_Out"));
    ASSERT_TRUE(engine->armed());
    server.pactl("unload-module " + mic);
    server.pactl("unload-module " + out);
    ASSERT_TRUE(waitStatus(std::string(NativeAudioEngine::kMicDisconnectedPrefix) + "Hot_Plug_Mic" +
                               NativeAudioEngine::kChooseAnotherInputSuffix, 3000));
    ASSERT_TRUE(waitStatus("Output disconnected: Hot_Plug_Out", 3000));
    EXPECT_TRUE(rec.sawStatus(NativeAudioEngine::kInputFailedStatus));
    EXPECT_FALSE(listed(rec.deviceLists, "Hot_Plug_Mic"));
    EXPECT_FALSE(listed(rec.outputLists, "Hot_Plug_Out"));

    const auto cycles = engine->graph().renderCycles();
    const int ticks = rec.meterTicks;
    EXPECT_TRUE(waitUntil([&] { return engine->graph().renderCycles() > cycles + 20; }, 5000, "20 render cycles"))
        << "the render stopped";
    EXPECT_TRUE(waitUntil([&] { return rec.meterTicks > ticks; }, 5000, "a meter tick")) << "the main thread hangs";
    engine->setOutputDevice("default");
    engine->armMic(std::string("default"));
    EXPECT_TRUE(engine->armed());
    MicToneProbe probe(*engine, kTone);
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto p = probe.powers();
            return p.size() > 30 && MicToneProbe::weak(p, p.size() - 30, kAmplitude).empty();
        },
        3000))
        << "the built-in microphone was not heard after the vanished one";
}

// ---- a server that accepts and stops answering (a frozen private server) ----

class StalledServer : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(server.started()); }
    void TearDown() override {
        server.resume();
        engine.reset();
        pumpFor(20);
    }
    bool waitStatus(const std::string& text, int timeoutMs) {
        return waitUntil([&] { return rec.sawStatus(text); }, timeoutMs);
    }

    PrivateAudioServer server{HALVIX_AUDIO_SERVER_SCRIPT, GetParam()};
    std::shared_ptr<NativeAudioEngine> engine;
    Recorder rec;
};

// The program starts while the server takes the connection and does not
// answer: arming the microphone and listing the devices return at once, the
// main thread goes on, and the arm is carried out once the server answers.
TEST_P(StalledServer, ArmingDuringAStalledConnectionReturnsAtOnceAndArmsOnceTheServerAnswers) {
    ASSERT_TRUE(server.pause());
    EngineOptions options;
    options.connectInBackground = true;
    engine = makeNativeAudioEngine(options);
    rec.bind(*engine);

    QElapsedTimer t;
    t.start();
    engine->start();
    engine->armMic(std::nullopt);
    const auto inputs = engine->listInputDevices();
    const auto outputs = engine->listOutputDevices();
    const MicAuthorization authorization = engine->micAuthorization();
    const qint64 calls = t.elapsed();
    // Waiting for the frozen server would take a query's 750 ms time-out at
    // least; the calls take microseconds. The bound sits between the two.
    EXPECT_LT(calls, 700) << "the main thread waited for the server";
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(authorization, MicAuthorization::NotDetermined);
    EXPECT_FALSE(engine->armed());
    EXPECT_EQ(rec.statuses.back(), NativeAudioEngine::kLookingForServerStatus);

    const int ticks = rec.meterTicks;
    EXPECT_TRUE(waitUntil([&] { return rec.meterTicks > ticks; }, 5000, "a meter tick")) << "the main thread hangs";
    pumpFor(400); // a frozen server would have answered by now
    ASSERT_FALSE(engine->devices().settled()) << "a frozen server answered";

    ASSERT_TRUE(server.resume());
    QElapsedTimer answered;
    answered.start();
    ASSERT_TRUE(waitUntil([&] { return engine->armed(); }, 5000)) << rec.statuses.back();
    const qint64 armedAfter = answered.elapsed();
    EXPECT_FALSE(engine->usesVirtualDevices()) << "settled on the virtual devices, not the server";
    EXPECT_TRUE(engine->micWired());
    EXPECT_EQ(engine->micAuthorization(), MicAuthorization::Authorized);
    EXPECT_EQ(engine->listInputDevices().size(), 3u);
    EXPECT_TRUE(rec.sawStatus("Mic armed — native mixer ready"));
    std::printf("stalled connection: start, arm, lists and authorization took %lld ms; "
                "armed %lld ms after the server answered\n",
                (long long)calls, (long long)armedAfter);
}

// Quitting while the connection to a frozen server is being made returns
// at once; the connection, made once the server answers, is dropped on its
// own thread without touching the engine that is gone.
TEST_P(StalledServer, QuittingDuringAStalledConnectionReturnsAtOnce) {
    ASSERT_TRUE(server.pause());
    auto connected = std::make_shared<std::atomic<bool>>(false);
    EngineOptions options;
    // The connection makeNativeAudioEngine() makes, told apart when it ends.
    options.devices = std::make_shared<engine::DeferredDeviceLayer>([connected] {
        std::shared_ptr<engine::DeviceLayer> layer = engine::PulseDeviceLayer::connect(1500);
        connected->store(true);
        return layer;
    });
    engine = makeNativeAudioEngine(options);
    options.devices.reset();
    rec.bind(*engine);
    engine->start();
    engine->armMic(std::nullopt);
    pumpFor(100);

    QElapsedTimer t;
    t.start();
    engine.reset();
    const qint64 quit = t.elapsed();
    EXPECT_LT(quit, 1000) << "destroying the engine waited for the connection (up to 1.5 s)";
    EXPECT_FALSE(connected->load()) << "the connection did not stall";

    ASSERT_TRUE(server.resume());
    ASSERT_TRUE(waitUntil([&] { return connected->load(); }, 3000));
    pumpFor(200);
    EXPECT_EQ(rec.statuses.back(), NativeAudioEngine::kLookingForServerStatus);
    EXPECT_TRUE(rec.deviceLists.empty());
    std::printf("quitting during a stalled connection took %lld ms\n", (long long)quit);
}

// A connected server that freezes: the first query finds it out within its
// bounded wait and the stall is reported; from then on calls fail at once,
// the render goes on, a device choice waits; when the server answers again
// the lists come back and the engine is still armed.
TEST_P(StalledServer, AServerThatStopsAnsweringIsReportedAndHoldsNothingUp) {
    engine = makeNativeAudioEngine(false);
    ASSERT_FALSE(engine->usesVirtualDevices());
    rec.bind(*engine);
    engine->armMic(std::nullopt);
    ASSERT_TRUE(engine->armed());

    ASSERT_TRUE(server.pause());
    QElapsedTimer t;
    t.start();
    engine->listInputDevices(); // finds the stall
    const qint64 first = t.elapsed();
    ASSERT_TRUE(waitStatus(NativeAudioEngine::kServerNotAnsweringStatus, 2000));
    const auto cycles = engine->graph().renderCycles();
    const int ticks = rec.meterTicks;
    t.restart();
    const auto inputs = engine->listInputDevices();
    engine->listOutputDevices();
    engine->armMic(std::string("default")); // waits for the server, neither throws nor stops the render
    engine->reloadDevices();
    const qint64 later = t.elapsed();
    EXPECT_LT(first, 3000) << "the first query waited without bound";
    EXPECT_LT(later, 700) << "calls during the stall waited for the server (750 ms each)";
    ASSERT_EQ(inputs.size(), 1u) << "an unreadable list offers the server's default alone";
    EXPECT_EQ(inputs.front().deviceId, "default");
    EXPECT_TRUE(waitUntil([&] { return engine->graph().renderCycles() > cycles + 20; }, 5000, "20 render cycles"))
        << "the render stopped with the server";
    EXPECT_TRUE(waitUntil([&] { return rec.meterTicks > ticks; }, 5000, "a meter tick")) << "the main thread hangs";

    ASSERT_TRUE(server.resume());
    ASSERT_TRUE(waitStatus(NativeAudioEngine::kServerAnsweringStatus, 5000)) << rec.statuses.back();
    ASSERT_TRUE(waitUntil([&] { return !rec.deviceLists.empty() && rec.deviceLists.back().size() == 3u; }, 3000));
    EXPECT_EQ(engine->listInputDevices().size(), 3u);
    EXPECT_TRUE(engine->armed());
    EXPECT_TRUE(engine->micWired());
    std::printf("frozen server: first query %lld ms, then arm, lists and reload %lld ms\n", (long long)first,
                (long long)later);
}

// ---- the microphone under faults, on both servers ----------------------------

// What `pactl list short modules` says is the module index of `source`.
std::string moduleOf(const PrivateAudioServer& server, const std::string& kind, const std::string& source) {
    return server.pactl("list short modules | awk '/" + kind + "/ && /source_name=" + source +
                        "[ ]/ {print $1; exit}'");
}

std::string remapMicArgs() {
    return "module-remap-source source_name=usb_codec_mic master=builtin_mic channels=1 "
           R"("source_properties=\"device.description='USB Audio CODEC Microphone' device.form_factor=microphone )"
           R"(device.bus=usb device.class=sound\"")";
}

// The server frozen for 300 ms under an armed microphone: the bridge plays
// silence for it, says so, and is back at the latency it had.
TEST_P(PrivateServer, AStalledServerIsBridgedReportedAndTheLatencyRecentred) {
    engine->armMic(std::string("default"));
    ASSERT_TRUE(engine->armed());
    MicToneProbe probe(*engine, kTone);
    ASSERT_TRUE(waitUntil([&] { return toneFlows(probe); }, 5000)) << "no microphone tone";
    const auto stats = engine->clockStats().capture;
    ASSERT_TRUE(stats);
    pumpFor(3000); // settled
    const double before = stats->smoothedFillMs.load();
    const auto dropoutsBefore = engine->micCaptureHealth().dropouts;

    ASSERT_TRUE(server.pause());
    pumpFor(300);
    ASSERT_TRUE(server.resume());
    ASSERT_TRUE(waitUntil([&] { return sawStatusStartingWith(rec, NativeAudioEngine::kMicInterruptedPrefix); }, 5000))
        << "the dropout was not told: " << rec.statuses.back();
    ASSERT_TRUE(waitUntil([&] { return toneFlows(probe); }, 3000)) << "the microphone did not come back";
    pumpFor(2500); // the fill average settles again
    const auto health = engine->micCaptureHealth();
    const double after = stats->smoothedFillMs.load();
    std::printf("%s stall of 300 ms: dropout %.0f ms, fill %.1f -> %.1f ms, status \"%s\"\n", GetParam().c_str(),
                health.lastDropoutMs, before, after, rec.statuses.back().c_str());
    // The stall is counted; a loaded machine may starve the server once more
    // meanwhile (seen in CI: two), but one stall never turns into a run of them.
    EXPECT_GE(health.dropouts, dropoutsBefore + 1) << "the stall was not counted";
    EXPECT_LE(health.dropouts, dropoutsBefore + 3) << "one stall counted as many";
    EXPECT_TRUE(health.delivering);
    // The silence covers the stall less what the ring held ahead; a busy
    // machine may add to it, never make it vanish.
    EXPECT_GT(health.lastDropoutMs, 50.0);
    EXPECT_LT(health.lastDropoutMs, 1500.0);
    EXPECT_NEAR(after, before, 10.0) << "the stall left the latency elsewhere";
}

// The microphone chosen by name is unplugged and plugged back in: the
// engine says it went, and re-arms it by itself when it is back.
TEST_P(PrivateServer, AChosenMicrophoneThatComesBackIsReArmed) {
    engine->armMic(std::nullopt);
    const std::string usb = idOf(engine->listInputDevices(), "USB Audio CODEC Microphone");
    ASSERT_FALSE(usb.empty());
    engine->setInputDevice(usb);
    ASSERT_EQ(engine->devices().openedInputUid(), std::optional<std::string>("usb_codec_mic"));
    MicToneProbe probe(*engine, kTone);
    ASSERT_TRUE(waitUntil([&] { return toneFlows(probe); }, 5000));

    const std::string module = moduleOf(server, "module-remap-source", "usb_codec_mic");
    ASSERT_FALSE(module.empty());
    server.pactl("unload-module " + module);
    ASSERT_TRUE(waitStatus(NativeAudioEngine::kInputFailedStatus, 3000)) << rec.statuses.back();
    ASSERT_FALSE(server.pactl("load-module " + remapMicArgs()).empty());
    const std::string back = std::string(NativeAudioEngine::kMicBackPrefix) + "USB Audio CODEC Microphone" +
                             NativeAudioEngine::kRearmedSuffix;
    ASSERT_TRUE(waitStatus(back, 3000)) << rec.statuses.back();
    EXPECT_EQ(engine->devices().openedInputUid(), std::optional<std::string>("usb_codec_mic"));
    EXPECT_EQ(engine->selectedInputLabel(), std::optional<std::string>("USB Audio CODEC Microphone"));
    EXPECT_TRUE(engine->armed());
    EXPECT_TRUE(waitUntil([&] { return toneFlows(probe); }, 3000)) << "not heard after it came back";
}

// "System Default Microphone" follows the server's default source, which
// the test changes behind the engine's back.
TEST_P(PrivateServer, TheSystemDefaultMicrophoneIsFollowed) {
    engine->armMic(std::string("default"));
    ASSERT_EQ(engine->devices().openedInputUid(), std::optional<std::string>("builtin_mic"));
    server.pactl("set-default-source usb_codec_mic");
    const std::string following =
        std::string(NativeAudioEngine::kFollowingDefaultPrefix) + "USB Audio CODEC Microphone";
    ASSERT_TRUE(waitStatus(following, 3000)) << rec.statuses.back();
    EXPECT_EQ(engine->devices().openedInputUid(), std::optional<std::string>("usb_codec_mic"));
    MicToneProbe probe(*engine, kTone);
    EXPECT_TRUE(waitUntil([&] { return toneFlows(probe); }, 3000));

    // A device chosen by name stays where it is when the default moves.
    engine->setInputDevice(idOf(engine->listInputDevices(), "Built-in Microphone"));
    server.pactl("set-default-source builtin_mic");
    server.pactl("set-default-source usb_codec_mic");
    pumpFor(600);
    EXPECT_EQ(engine->devices().openedInputUid(), std::optional<std::string>("builtin_mic"));
}

// A machine with speakers and no microphone: the server's default source
// is the speakers' monitor, which must never be armed (it is the engine's
// own output, fed back into the mix).
class NoMicrophone : public ::testing::TestWithParam<std::string> {
protected:
    PrivateAudioServer server{HALVIX_AUDIO_SERVER_SCRIPT, GetParam(), false};
};

TEST_P(NoMicrophone, TheMonitorOfTheOutputIsNeverTakenAsTheMicrophone) {
    ASSERT_TRUE(server.started());
    Recorder rec; // outlives the engine, whose tear-down still reports
    auto engine = makeNativeAudioEngine(false);
    ASSERT_FALSE(engine->usesVirtualDevices());
    rec.bind(*engine);
    QTemporaryDir dir;
    const std::string song = dir.filePath("song.wav").toStdString();
    ASSERT_TRUE(testaudio::writeSineWav(song, 2000, 20.0, 48000, 2, 0.5));
    bool queued = false;
    engine->queueTrack("t1", "Song", song, 1, [&](std::optional<HostError> e) { queued = !e; });
    ASSERT_TRUE(waitUntil([&] { return queued; }, 3000));

    engine->armMic(std::string("default"));
    EXPECT_TRUE(engine->armed()) << "the playlist still goes out";
    engine->play("t1");
    ASSERT_TRUE(waitUntil([&] { return rec.sawStatus(NativeAudioEngine::kNoMicrophoneStatus); }, 3000))
        << rec.statuses.back();
    EXPECT_EQ(engine->devices().openedInputUid().value_or("none"), "none") << "a capture runs";
    const auto inputs = engine->listInputDevices();
    ASSERT_EQ(inputs.size(), 1u) << "a monitor is listed as an input";
    // The track plays to the speakers; a captured monitor would show it on
    // the microphone's meter.
    float micPeak = 0, playlistPeak = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1500) {
        pumpFor(50);
        micPeak = std::max(micPeak, engine->micLevel());
        playlistPeak = std::max(playlistPeak, engine->playlistLevel());
    }
    EXPECT_GT(playlistPeak, 0.05f);
    EXPECT_LT(micPeak, 0.01f) << "the speakers' monitor reached the microphone channel";
    EXPECT_FALSE(engine->micCaptureHealth().delivering);
}

INSTANTIATE_TEST_SUITE_P(On, NoMicrophone, kServerKinds, kindName);

// ---- real-time scheduling -----------------------------------------------------

// Threads of this process that run SCHED_FIFO.
int fifoThreads() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        if ((::sched_getscheduler(::pid_t(std::stol(e.path().filename().string()))) & ~SCHED_RESET_ON_FORK) ==
            SCHED_FIFO)
            ++n;
    return n;
}

// Whether this process may make a thread SCHED_FIFO (its limit, its
// privileges, or rtkit on the system bus).
bool realTimeAllowed() {
    bool ok = false;
    std::thread([&] {
        std::string how;
        const ::pid_t tid = ::pid_t(::syscall(SYS_gettid));
        ok = engine::setRealtimeDirectly(tid, 1) || engine::setRealtimeThroughRtkit(tid, 1, 500, &how);
    }).join();
    return ok;
}

// The render and the capture thread run real-time where the machine lets
// them; where it does not, the status line says so. (ctest runs this once
// as it is and once with CAP_SYS_NICE dropped, RLIMIT_RTPRIO 0 and no
// system bus.)
TEST_P(PrivateServer, AudioThreadsRunRealTimeOrSaySoWhenRefused) {
    const bool allowed = realTimeAllowed();
    engine->armMic(std::string("default"));
    ASSERT_TRUE(engine->armed());
    using engine::AudioThread;
    using engine::RealtimeState;
    ASSERT_TRUE(waitUntil(
        [&] {
            return engine->realtimeState(AudioThread::Render) != RealtimeState::Unknown &&
                   engine->realtimeState(AudioThread::Capture) != RealtimeState::Unknown;
        },
        3000));
    std::printf("real-time allowed: %s; SCHED_FIFO threads: %d\n", allowed ? "yes" : "no", fifoThreads());
    if (allowed) {
        EXPECT_EQ(engine->realtimeState(AudioThread::Render), RealtimeState::Granted);
        EXPECT_EQ(engine->realtimeState(AudioThread::Capture), RealtimeState::Granted);
        EXPECT_GE(fifoThreads(), 2);
        pumpFor(300);
        EXPECT_FALSE(rec.sawStatus(NativeAudioEngine::kRealtimeRefusedStatus));
    } else {
        EXPECT_EQ(engine->realtimeState(AudioThread::Render), RealtimeState::Refused);
        EXPECT_TRUE(waitUntil([&] { return rec.sawStatus(NativeAudioEngine::kRealtimeRefusedStatus); }, 2000));
        EXPECT_EQ(fifoThreads(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(On, PrivateServer, kServerKinds, kindName);
INSTANTIATE_TEST_SUITE_P(On, StalledServer, kServerKinds, kindName);

} // namespace
