// The whole engine on the virtual device layer, in real time.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "host/engine/devices/virtual_device_layer.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/test_audio.h"

using namespace halvix;
using namespace halvix::enginetest;

namespace {

// Runs the whole engine on virtual devices with a generated sine as the microphone, so levels and
// device lists are known in advance. The fixture's make() builds the device layer, the engine and
// a bound Recorder; queue() turns the callback of queueTrack into a blocking call, and
// masterPeak() measures what the master bus sends. Tests act through engine calls, then compare
// its state, the recorded reports and captured samples. Rendering runs in real time, except in the
// final test, which steps the clock by hand to count blocks exactly. TMPDIR points to a directory
// of the test's own, where downloaded tracks can be counted.
engine::VirtualDeviceLayer::InputGenerator tone(double hz, double amplitude) {
    // The phase is kept in the closure between calls, so consecutive blocks join without a jump.
    // Restarting at zero would add clicks and disturb the frequency and peak checks.
    return [hz, amplitude, phase = 0.0](float* mono, int frames) mutable {
        for (int i = 0; i < frames; ++i) {
            mono[i] = float(amplitude * std::sin(phase));
            phase += 2.0 * M_PI * hz / 48000.0;
            // Wrapping keeps the phase small and so precise. One subtraction is enough while `hz`
            // is below 48000, because a step is then shorter than a full turn.
            if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
        }
    };
}

class VirtualEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // Set before the engine exists, so that its downloads land where tempFiles() looks.
        qputenv("TMPDIR", tmp.path().toUtf8());
        make();
    }
    void TearDown() override {
        // Must happen before the members are destroyed: `rec` is declared after `engine` and would
        // go first, although the engine's callbacks point into it.
        engine.reset();
        pumpFor(50);
        qunsetenv("TMPDIR");
    }
    void make(std::int64_t masterTapFrames = 1024) {
        // On a rebuild the old engine goes first, because its callbacks write into the same `rec`
        // that is cleared below.
        engine.reset();
        devices = std::make_shared<engine::VirtualDeviceLayer>();
        devices->setInputGenerator(tone(440, 0.3));
        EngineOptions options;
        options.devices = devices;
        options.masterTapFrames = masterTapFrames;
        engine = makeNativeAudioEngine(options);
        rec = Recorder();
        rec.bind(*engine);
    }
    std::string file(const std::string& name) { return tmp.filePath(QString::fromStdString(name)).toStdString(); }
    std::string wav(const std::string& name, double hz, double seconds, int rate = 48000) {
        const std::string p = file(name);
        EXPECT_TRUE(testaudio::writeSineWav(p, hz, seconds, rate, 2, 0.4));
        return p;
    }
    // Pumps the event loop until the engine answers. An empty result means the track was accepted.
    // The "done" entry lets tests compare the moment of the answer with the reports around it.
    std::optional<HostError> queue(const std::string& id, const std::string& url, int timeoutMs = 5000) {
        bool answered = false;
        std::optional<HostError> result;
        engine->queueTrack(id, "Title " + id, url, 7, [&](std::optional<HostError> e) {
            answered = true;
            result = std::move(e);
            rec.order.push_back("done");
        });
        EXPECT_TRUE(waitUntil([&] { return answered; }, timeoutMs)) << "no answer for " << id;
        return result;
    }
    // Peak of one channel over the next `frames` frames of the master bus.
    float masterPeak(int frames, int channel = 0) {
        // A new subscription for each call, so a change is measured cleanly only if the caller has
        // waited for it to be rendered first.
        MasterCapture capture(*engine);
        const auto pcm = capture.take(frames);
        EXPECT_EQ(pcm.size(), std::size_t(frames) * 2) << "the master bus stopped";
        float peak = 0.0f;
        // Samples are interleaved stereo, so channel 0 reads indexes 0, 2, 4 and so on. A
        // 4800-frame window holds 44 periods of the 440 Hz tone, enough for the peak to come close
        // to its amplitude.
        for (std::size_t i = std::size_t(channel); i < pcm.size(); i += 2) peak = std::max(peak, std::fabs(pcm[i]));
        return peak;
    }
    std::vector<std::string> tempFiles() {
        std::vector<std::string> names;
        // The prefix test leaves out the WAV files that tests write into the same directory.
        for (const auto& e : std::filesystem::directory_iterator(tmp.path().toStdString()))
            if (e.path().filename().string().rfind("hx-track-", 0) == 0) names.push_back(e.path().filename());
        return names;
    }

    QTemporaryDir tmp;
    std::shared_ptr<engine::VirtualDeviceLayer> devices;
    std::shared_ptr<NativeAudioEngine> engine;
    Recorder rec;
};

} // namespace

// Whether the virtual devices were a fallback or asked for, the status
// line says so once, however often the engine starts and stops.
TEST(VirtualDevicesStatus, IsSaidOncePlainly) {
    for (const bool forced : {false, true}) {
        EngineOptions options;
        options.forceVirtual = forced;
        // Handing in a virtual layer stands for the fallback case, which has a different status
        // text from the forced one.
        if (!forced) options.devices = std::make_shared<engine::VirtualDeviceLayer>();
        auto engine = makeNativeAudioEngine(options);
        Recorder rec;
        rec.bind(*engine);
        ASSERT_TRUE(engine->usesVirtualDevices());
        engine->start();
        engine->tearDown();
        // armMic starts the engine by itself after a tear-down, so this sequence makes three
        // starts in all, and the text may still appear just once.
        engine->armMic(std::nullopt);
        engine->tearDown();
        engine->start();
        const std::string expected = forced ? NativeAudioEngine::kForcedVirtualStatus : NativeAudioEngine::kVirtualStatus;
        EXPECT_EQ(std::count(rec.statuses.begin(), rec.statuses.end(), expected), 1) << (forced ? "forced" : "fallback");
        engine.reset();
        pumpFor(20);
    }
}

TEST_F(VirtualEngine, StartThenArmReportsInOrderAndFeedsTheMasterBus) {
    // Arming without a prior start() runs the start first, which is why its two statuses come
    // before the armed one.
    engine->armMic(std::nullopt);
    ASSERT_GE(rec.statuses.size(), 3u);
    EXPECT_EQ(rec.statuses[0], "Native mixer ready — enable microphone");
    EXPECT_EQ(rec.statuses[1], NativeAudioEngine::kVirtualStatus);
    EXPECT_EQ(rec.statuses.back(), "Mic armed — native mixer ready");
    EXPECT_TRUE(engine->armed());
    // No built-in or well-known interface is listed, so the choice stays
    // the system default.
    EXPECT_EQ(engine->selectedDeviceId(), std::optional<std::string>("default"));
    EXPECT_EQ(engine->selectedInputLabel(), std::optional<std::string>("System Default Microphone"));
    ASSERT_FALSE(rec.deviceLists.empty());
    EXPECT_EQ(rec.deviceLists.back().size(), 2u);
    EXPECT_EQ(rec.outputLists.back().back().label, "Virtual Output");

    // The master bus (here: the mic alone) reaches its consumers, whether
    // the playlist channel is open or muted.
    for (bool playlistMuted : {false, true}) {
        engine->setMutes(std::nullopt, playlistMuted);
        MasterCapture capture(*engine);
        const auto pcm = capture.take(9600);
        ASSERT_EQ(pcm.size(), 19200u);
        const auto mono = testaudio::toMono(pcm, 2);
        EXPECT_NEAR(testaudio::dominantFrequency(mono.data(), mono.size(), 48000), 440, 5);
    }
    // The tone's amplitude is 0.3, yet the meter must read above 0.5: the level is on a scale of
    // its own, not the raw peak.
    EXPECT_GT(engine->micLevel(), 0.5f);
    EXPECT_GT(rec.meterTicks, 0);
}

// Faders and mutes are applied in the engine: the master bus its consumers
// get is the mic tone (0.3) times the mic fader times the master fader,
// never the cue pads, which only change the monitor.
TEST_F(VirtualEngine, GainsMutesAndCue) {
    engine->armMic(std::string("default"));
    EXPECT_EQ(engine->selectedDeviceId(), std::optional<std::string>("default"));
    struct Case {
        // An empty value leaves that fader where it was, so the rows build on each other and
        // cannot be reordered freely.
        std::optional<float> mic, playlist, master;
        float micF, plF, masterF;
        float sent; // peak of the mic tone on the master bus
    };
    // No track is playing, so the playlist fader does not affect `sent`. Row two gives 0.3 * 2.5 *
    // 0.5 = 0.375, row three keeps the mic at 2.5 and gives 0.3 * 2.5 * 0.8 = 0.6, and row four
    // gives 0.3 * 0.5 * 0.8 = 0.12. A negative or NaN gain becomes 0.
    const Case cases[] = {
        {-0.5f, std::nullopt, std::nullopt, 0.0f, 1.0f, 1.0f, 0.0f},
        {2.5f, 0.5f, 0.5f, 2.5f, 0.5f, 0.5f, 0.375f},
        {std::nullopt, std::nullopt, 0.8f, 2.5f, 0.5f, 0.8f, 0.6f},
        {0.5f, std::nullopt, std::nullopt, 0.5f, 0.5f, 0.8f, 0.12f},
        {std::nan(""), std::nullopt, std::nullopt, 0.0f, 0.5f, 0.8f, 0.0f},
    };
    for (const auto& c : cases) {
        // Subscribed before the fader moves and kept across it. The three blocks waited for below
        // already make 1440 frames, so holding fewer would mean that the move emptied the feed.
        MasterCapture running(*engine);
        engine->setGains(c.mic, c.playlist, c.master);
        EXPECT_FLOAT_EQ(engine->micFader(), c.micF);
        EXPECT_FLOAT_EQ(engine->playlistFader(), c.plF);
        EXPECT_FLOAT_EQ(engine->masterFader(), c.masterF);
        ASSERT_TRUE(waitRendered(*engine, 3)); // past the 10 ms ramp
        EXPECT_NEAR(masterPeak(4800), c.sent, 0.01f) << "mic " << c.micF << " master " << c.masterF;
        EXPECT_GE(running.feed().available(), 3 * 480) << "a fader move keeps the broadcast's audio";
    }
    engine->setGains(1.0f, 1.0f, 0.8f);
    // With no cue on, the monitor plays at 0.35 of the master fader, here 0.28. Turning on a cue
    // raises that factor to 1, giving 0.8.
    EXPECT_FLOAT_EQ(engine->monitorVolume(), 0.35f * 0.8f);
    ASSERT_TRUE(waitRendered(*engine, 3));
    const float sent = masterPeak(4800);
    engine->setCues(true, std::nullopt);
    EXPECT_FLOAT_EQ(engine->monitorVolume(), 0.8f);
    ASSERT_TRUE(waitRendered(*engine, 3));
    EXPECT_NEAR(masterPeak(4800), sent, 1e-4f) << "cue never changes what is sent";
    engine->setCues(false, true);
    engine->setMutes(true, std::nullopt);
    ASSERT_TRUE(waitRendered(*engine, 3));
    EXPECT_EQ(masterPeak(4800), 0.0f) << "a muted mic is not in the mix, and the bus keeps running with silence";
    // Gives the meter time to fall after the mute; it must then read exactly zero, not merely a
    // small value.
    pumpFor(300);
    EXPECT_EQ(engine->micLevel(), 0.0f);
}

TEST_F(VirtualEngine, UnknownInputKeepsChoiceAndArmsOnCurrentRoute) {
    engine->armMic(std::string("4242"));
    EXPECT_TRUE(rec.sawStatus("Microphone not found — using system default route"));
    // The unknown id stays selected although another route is in use, so selectedDeviceId() alone
    // does not tell which microphone is heard.
    EXPECT_EQ(engine->selectedDeviceId(), std::optional<std::string>("4242"));
    EXPECT_TRUE(engine->armed());
    // "none" disarms but keeps the session ready, whereas tearDown() further down ends both.
    engine->setInputDevice("none");
    EXPECT_EQ(rec.statuses.back(), "No Input");
    EXPECT_FALSE(engine->armed());
    EXPECT_TRUE(engine->sessionReady());
    // The id "1" names an output here and a microphone two steps later, so an id means something
    // only within its own list.
    engine->setOutputDevice("1");
    EXPECT_EQ(rec.statuses.back(), "Cue HP: Virtual Output");
    engine->setInputDevice("1");
    EXPECT_EQ(rec.statuses.back(), "Input: Virtual Microphone");
    EXPECT_TRUE(engine->armed());
    engine->tearDown();
    EXPECT_FALSE(engine->sessionReady());
    EXPECT_FALSE(engine->armed());
    // The same engine starts again after a tear-down.
    const int ticks = rec.meterTicks;
    pumpFor(100);
    EXPECT_EQ(rec.meterTicks, ticks) << "no meter ticks while idle";
    engine->armMic(std::nullopt);
    EXPECT_TRUE(engine->armed());
    EXPECT_EQ(rec.statuses.back(), "Mic armed — native mixer ready");
    EXPECT_TRUE(waitUntil([&] { return rec.meterTicks > ticks; }, 5000, "a meter tick once armed"));
}

namespace {
// A machine whose only microphone never reports a usable format.
class NoFormatLayer : public engine::VirtualDeviceLayer {
public:
    // Only the format query is overridden, so the microphone is still listed and arming gets as
    // far as reading its format. A default-constructed format counts as invalid.
    engine::StreamFormat inputFormat(std::uint32_t) override { return {}; }
};
} // namespace

TEST(VirtualEngineNoInput, InvalidInputFormatRetriesOnceThenFailsWithCode14) {
    EngineOptions options;
    options.devices = std::make_shared<NoFormatLayer>();
    auto engine = makeNativeAudioEngine(options);
    Recorder rec;
    rec.bind(*engine);
    // armMic reports this failure by throwing. The reset status checked afterwards is the trace of
    // the retry made before the exception.
    try {
        engine->armMic(std::nullopt);
        FAIL() << "armed without an input format";
    } catch (const HostError& e) {
        EXPECT_EQ(e.domain(), "NativeAudio");
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.localizedDescription(),
                  "Input HW format is invalid. Choose System Default Microphone or another mic and try again.");
    }
    EXPECT_TRUE(rec.sawStatus("Resetting audio engine…"));
    EXPECT_FALSE(rec.sawStatus("Mic armed — native mixer ready"));
    EXPECT_FALSE(engine->armed());
    // A failed arming leaves the session up, so faders still work and another microphone can be
    // tried.
    EXPECT_TRUE(engine->sessionReady());
    engine->setGains(0.5f, std::nullopt, std::nullopt); // still usable
    EXPECT_FLOAT_EQ(engine->micFader(), 0.5f);
}

TEST_F(VirtualEngine, QueuedTrackPlaysIntoTheMasterAndCompletes) {
    const std::string track = wav("song.wav", 1000, 1.0, 44100);
    EXPECT_FALSE(queue("asset-1", track)); // before arming: start() runs first
    EXPECT_EQ(rec.statuses.front(), "Native mixer ready — enable microphone");
    ASSERT_EQ(engine->tracks().size(), 1u);
    const TrackState t = engine->tracks()[0];
    EXPECT_EQ(t.id, "asset-1");
    EXPECT_EQ(t.title, "Title asset-1");
    EXPECT_EQ(t.assetId, std::optional<std::int64_t>(7));
    EXPECT_TRUE(t.ready);
    EXPECT_FALSE(t.playing);
    EXPECT_DOUBLE_EQ(t.duration, 1.0);
    EXPECT_EQ(t.currentTime, 0.0);

    // The search below starts at 200 Hz and so includes the microphone's 440 Hz. At 0.01 against
    // the song's 0.4, the microphone cannot win.
    devices->setInputGenerator(tone(440, 0.01));
    engine->armMic(std::nullopt);
    engine->play("asset-1");
    EXPECT_TRUE(engine->tracks()[0].playing);
    ASSERT_TRUE(waitUntil([&] { return engine->playlistLevel() > 0.5f; }, 3000));
    // The 4096 frames last about 85 ms, so they fit well within the one-second track once its
    // level has been seen.
    MasterCapture capture(*engine);
    const auto pcm = capture.take(4096);
    const auto mono = testaudio::toMono(pcm, 2);
    EXPECT_NEAR(testaudio::dominantFrequency(mono.data(), mono.size(), 48000, 200, 3000, 10), 1000, 10);
    // Played out: the completion clears `playing` on the main thread.
    ASSERT_TRUE(waitUntil([&] { return !engine->tracks()[0].playing; }, 4000));
    // Keeps the loop running a little longer, so that a late event setting `playing` again would
    // be caught.
    pumpFor(100);
    EXPECT_FALSE(engine->tracks()[0].playing) << "a played-out track stays stopped";
    EXPECT_EQ(engine->tracks()[0].currentTime, 0.0);
}

TEST_F(VirtualEngine, TrackErrorsAndReplacement) {
    // A local file that is missing gives the same code as a download that is not audio.
    EXPECT_EQ(queue("a", file("missing.wav"))->code(), 3);
    std::ofstream(file("text.mp3")) << "not audio";
    const auto notAudio = queue("b", file("text.mp3"));
    ASSERT_TRUE(notAudio);
    EXPECT_EQ(notAudio->domain(), "NativeAudio");
    EXPECT_TRUE(engine->tracks().empty());
    try {
        engine->play("nope");
        FAIL();
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.localizedDescription(), "Track not found");
    }
    // Unlike play(), removing or pausing an unknown id does not throw. Each of the two calls still
    // sends the track list, hence two more.
    const auto before = rec.trackLists.size();
    engine->removeTrack("nope");
    engine->pause("nope");
    ASSERT_EQ(rec.trackLists.size(), before + 2);
    EXPECT_TRUE(rec.trackLists.back().empty());

    const std::string song = wav("s.wav", 500, 0.5);
    EXPECT_FALSE(queue("x", song));
    const auto lists = rec.trackLists.size();
    EXPECT_FALSE(queue("x", song));
    EXPECT_EQ(rec.trackLists.size(), lists + 2) << "replacing sends the list after removal and after queuing";
    EXPECT_EQ(engine->tracks().size(), 1u);
    // Each report precedes the answer of the queue call that caused it.
    EXPECT_EQ(rec.order.back(), "done");
    // queue() adds "done" from inside the answer, so the entry just before it must be the list
    // that shows the new track.
    EXPECT_EQ(rec.order[rec.order.size() - 2], "tracks");
}

TEST_F(VirtualEngine, RemoteTracksDownloadOffTheMainThreadToSafeNames) {
    TinyHttpServer http;
    std::string body;
    {
        const std::string p = wav("remote.wav", 700, 0.5);
        std::ifstream in(p, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
    }
    http.serve("/a/song.wav", QByteArray::fromStdString(body));
    http.serve("/slow/song.wav", QByteArray::fromStdString(body));
    http.serve("/noext", QByteArray::fromStdString(body));
    http.serve("/junk.mp3", QByteArray("<html>not audio</html>"));

    // The id is full of path characters on purpose. In the file name each dot becomes %2E and each
    // slash %2F, which keeps the file directly inside the temp directory.
    EXPECT_FALSE(queue("../../escape", http.url("/a/song.wav")));
    const auto temp = engine->tempFileOf("../../escape");
    ASSERT_TRUE(temp);
    EXPECT_EQ(std::filesystem::path(*temp).parent_path(), std::filesystem::path(tmp.path().toStdString()));
    EXPECT_EQ(std::filesystem::path(*temp).filename(), "hx-track-%2E%2E%2F%2E%2E%2Fescape.wav");
    EXPECT_TRUE(std::filesystem::exists(*temp));

    EXPECT_FALSE(queue("plain", http.url("/noext")));
    // With no extension in the URL the name falls back to .m4a. The body is WAV data and is still
    // accepted, so the extension does not decide how it is decoded.
    EXPECT_EQ(std::filesystem::path(*engine->tempFileOf("plain")).filename(), "hx-track-plain.m4a");

    // The window stays responsive while a slow download runs.
    int ticks = 0;
    QTimer ticker;
    // The ticker and the HTTP server both run on this thread's event loop. A download that blocked
    // it would stop the ticks and also keep the server from answering.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    http.slowDelayMs = 600;
    EXPECT_FALSE(queue("slow", http.url("/slow/song.wav")));
    // A 600 ms delay leaves room for about 30 ticks of 20 ms; asking for half of them tolerates a
    // busy machine.
    EXPECT_GE(ticks, 15);

    struct Bad { std::string id, url; int code; };
    // Code 4 covers both an HTTP error and a refused connection, 3 a download that is not audio,
    // and 2 a URL that cannot be parsed.
    const Bad bad[] = {
        {"404", http.url("/nothing.wav"), 4},
        {"junk", http.url("/junk.mp3"), 3},
        {"refused", "http://127.0.0.1:1/x.wav", 4},
        {"badurl", "http://exa mple.com/x.wav", 2},
    };
    for (const auto& b : bad) {
        const auto e = queue(b.id, b.url);
        ASSERT_TRUE(e) << b.id;
        EXPECT_EQ(e->code(), b.code) << b.id << ": " << e->localizedDescription();
        EXPECT_FALSE(engine->tempFileOf(b.id));
    }
    // The three files belong to "../../escape", "plain" and "slow". The junk body did arrive, so
    // its file must have been removed after decoding failed.
    EXPECT_EQ(tempFiles().size(), 3u) << "failed downloads leave no file";

    engine->removeTrack("plain");
    EXPECT_EQ(tempFiles().size(), 2u);
    // A removal during the download answers the queue call with an error.
    http.slowDelayMs = 2000;
    bool answered = false;
    std::optional<HostError> error;
    engine->queueTrack("gone", "t", http.url("/slow/x.wav"), std::nullopt, [&](std::optional<HostError> e) {
        answered = true;
        error = e;
    });
    engine->removeTrack("gone");
    ASSERT_TRUE(waitUntil([&] { return answered; }, 1000));
    ASSERT_TRUE(error);
    engine->tearDown();
    EXPECT_TRUE(tempFiles().empty()) << "tear-down removes every downloaded file";
}

// Every consumer gets every master block, whatever the channels do: the
// render clock is driven by hand, and each of two consumers holds exactly
// the frames rendered since it subscribed, the same samples for both, with
// mutes and fader moves on the way.
TEST_F(VirtualEngine, EveryConsumerGetsEveryMasterBlock) {
    EngineOptions options;
    options.devices = devices;
    options.clock = engine::graph::AudioGraph::Clock::Manual;
    // Replaces the fixture's engine but keeps its device layer. `rec` is not bound to this one, so
    // engine reports are not recorded here.
    engine = makeNativeAudioEngine(options);
    ASSERT_FALSE(queue("t", wav("long.wav", 1000, 4.0)));
    engine->armMic(std::nullopt);
    engine->play("t");
    auto& graph = engine->graph();
    // Rendered before anyone subscribes, so this block must be missing from both feeds: the count
    // below is 40 blocks, not 41.
    graph.renderCycle();
    // The first feed has room for 192000 frames, far more than the 19200 rendered below. The
    // second holds 4800, which is ten blocks of 480.
    MasterCapture first(*engine), second(*engine, 4800);
    for (int i = 0; i < 40; ++i) {
        // Changes come at i = 0, 5, 10 up to 35. Among them are both channels muted (0 and 30),
        // the mic alone (10 and 20), the playlist alone (15) and neither (5, 25 and 35), while the
        // mic gain climbs from 0 to 3.5.
        if (i % 5 == 0) {
            engine->setMutes(i % 2 == 0, i % 3 == 0);
            engine->setGains(0.1f * float(i), std::nullopt, std::nullopt);
        }
        graph.renderCycle();
    }
    EXPECT_EQ(first.feed().available(), 40 * 480);
    EXPECT_EQ(first.feed().droppedFrames(), 0u);
    // A consumer that does not keep up loses whole blocks, counted; what it
    // holds is still the bus as it was, block for block.
    EXPECT_EQ(second.feed().available(), 4800);
    // Ten of the 40 blocks fit, so 30 are lost, or 14400 frames.
    EXPECT_EQ(second.feed().droppedFrames(), 30u * 480);
    // No timeout is needed: with the manual clock nothing more is rendered, and the frames asked
    // for are already queued.
    const auto a = first.take(40 * 480, 0), b = second.take(4800, 0);
    // Comparing with the start of `a` works because a full feed refuses new blocks and keeps its
    // oldest ones. If it overwrote them instead, `b` would match the end of `a`.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin())) << "both consumers hear the same master bus";
}
