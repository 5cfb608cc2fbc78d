// The engine against the private test audio server (CTest fixture).
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "host/engine/devices/pulse_device_layer.h"
#include "tests/engine/device_test_support.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/test_audio.h"
#include "tests/support/tone_writer.h"

using namespace halvix;
using namespace halvix::enginetest;

namespace {

// Runs the engine against a real PulseAudio test server and checks which source is heard on the
// master bus. The fixture insists on real devices, binds a Recorder to the engine's reports and
// feeds a 440 Hz tone into the server's fifo. Tests then arm a microphone or queue a track and
// compare the strongest captured frequency with the one that source should give. Expected device
// labels and their order come from the server's setup, which is why the tests must be started
// through ctest.
std::vector<std::string> labels(const std::vector<InputDevice>& list) {
    std::vector<std::string> r;
    for (const auto& d : list) r.push_back(d.label);
    return r;
}

// Looks devices up by label because the server assigns the ids at run time. The first match wins,
// and an empty string means that the label is not listed.
std::string idOf(const std::vector<InputDevice>& list, const std::string& label) {
    for (const auto& d : list)
        if (d.label == label) return d.deviceId;
    return {};
}

class PulseEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, but TearDown still runs, possibly with
        // `engine` and `tone` still null.
        ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "run through ctest: the fixture starts the server";
        engine = makeNativeAudioEngine(false);
        ASSERT_FALSE(engine->usesVirtualDevices()) << "the test audio server did not answer";
        rec.bind(*engine);
        tone = std::make_unique<testaudio::ToneWriter>(testaudio::ToneWriter::fixtureFifo(), 440, 0.3);
        tone->start();
    }
    void TearDown() override {
        // The engine has to go here, before the members are destroyed: `rec` is declared last and
        // would be destroyed first, while the engine's callbacks still point into it.
        engine.reset();
        tone.reset();
        pumpFor(20);
    }
    // The strongest frequency of what the master bus sends.
    double sentFrequency(double low = 100, double high = 3000) {
        // Subscribing here means that audio rendered before the call is not measured. At 48000 Hz,
        // 9600 frames are 0.2 s, or 19200 interleaved floats.
        MasterCapture capture(*engine);
        const auto pcm = capture.take(9600);
        EXPECT_EQ(pcm.size(), 2u * 9600) << "no audio reached the master bus's consumers";
        // The size check above is not fatal, so an empty capture still gets here. Returning 0 then
        // fails the caller's frequency check as well.
        if (pcm.empty()) return 0;
        const auto mono = testaudio::toMono(pcm, 2);
        return testaudio::dominantFrequency(mono.data(), mono.size(), 48000, low, high, 5);
    }
    std::shared_ptr<NativeAudioEngine> engine;
    std::unique_ptr<testaudio::ToneWriter> tone;
    Recorder rec;
};

} // namespace

TEST_F(PulseEngine, DeviceListsMatchTheServer) {
    const auto inputs = engine->listInputDevices();
    const auto outputs = engine->listOutputDevices();
    EXPECT_EQ(labels(inputs), (std::vector<std::string>{"System Default Microphone", "Built-in Microphone",
                                                        "USB Audio CODEC Microphone"}));
    EXPECT_EQ(labels(outputs), (std::vector<std::string>{"Default output", "Built-in Speakers", "USB Audio CODEC"}));
    // Entry 0 stands for the default and carries the id of the device behind it, so it shares that
    // id with the next entry.
    EXPECT_EQ(inputs[0].audioDeviceID, inputs[1].audioDeviceID) << "the default source is the built-in mic";
    EXPECT_EQ(outputs[0].audioDeviceID, outputs[1].audioDeviceID);
    EXPECT_EQ(engine->micAuthorization(), MicAuthorization::Authorized);
    bool granted = false, answered = false;
    engine->requestMicAccess([&](bool g) {
        granted = g;
        answered = true;
    });
    EXPECT_FALSE(answered) << "answered on the main thread, not inside the call";
    ASSERT_TRUE(waitUntil([&] { return answered; }, 1000));
    EXPECT_TRUE(granted);
}

TEST_F(PulseEngine, ToneFromTheMicrophoneReachesTheMasterBus) {
    engine->armMic(std::nullopt);
    EXPECT_TRUE(engine->armed());
    EXPECT_EQ(engine->selectedInputLabel(), std::optional<std::string>("Built-in Microphone"));
    EXPECT_NEAR(sentFrequency(), 440, 5);
    engine->setMutes(std::nullopt, true); // the playlist muted: still the master mix
    EXPECT_NEAR(sentFrequency(), 440, 5);
}

TEST_F(PulseEngine, QueuedTrackPlaysIntoTheMasterTap) {
    QTemporaryDir dir;
    const std::string song = dir.filePath("song.wav").toStdString();
    // The 44100 Hz file also tests rate conversion: played unconverted at 48000 Hz, the tone would
    // come out near 1088 Hz, outside the tolerance of 5.
    ASSERT_TRUE(testaudio::writeSineWav(song, 1000, 3.0, 44100, 2, 0.5));
    // The microphone stays in the mix, so its tone is turned down from 0.3 to keep the song
    // dominant. The search from 500 Hz upwards also leaves out 440 Hz.
    tone->setAmplitude(0.02);
    bool answered = false;
    engine->queueTrack("asset-9", "Song", song, 9, [&](std::optional<HostError> e) {
        EXPECT_FALSE(e);
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered; }, 2000));
    engine->armMic(std::nullopt);
    engine->play("asset-9");
    ASSERT_TRUE(waitRendered(*engine, 3));
    EXPECT_NEAR(sentFrequency(500, 3000), 1000, 5);
    EXPECT_GT(engine->playlistLevel(), 0.5f);
}

TEST_F(PulseEngine, InputChoiceAndTearDownLeaveTheServerDefault) {
    // Read before arming, so that a default changed by the engine and not put back shows up after
    // tear-down.
    const std::uint32_t before = engine->devices().snapshot().defaultInput;
    ASSERT_NE(before, 0u);
    engine->armMic(std::nullopt);
    const std::string usb = idOf(engine->listInputDevices(), "USB Audio CODEC Microphone");
    ASSERT_FALSE(usb.empty());
    engine->setInputDevice(usb);
    // Read without waiting: the status is reported before setInputDevice returns.
    EXPECT_EQ(rec.statuses.back(), "Input: USB Audio CODEC Microphone");
    EXPECT_EQ(engine->selectedInputLabel(), std::optional<std::string>("USB Audio CODEC Microphone"));
    EXPECT_NEAR(sentFrequency(), 440, 5) << "the remapped microphone carries the same tone";
    const std::string usbOut = idOf(engine->listOutputDevices(), "USB Audio CODEC");
    engine->setOutputDevice(usbOut);
    EXPECT_EQ(rec.statuses.back(), "Cue HP: USB Audio CODEC");
    engine->tearDown();
    EXPECT_EQ(engine->devices().snapshot().defaultInput, before);

    // The layer itself switches and restores the server default.
    const std::uint32_t usbId = std::uint32_t(std::stoul(usb));
    EXPECT_EQ(engine->devices().setDefaultInput(usbId), 0);
    EXPECT_EQ(engine->devices().snapshot().defaultInput, usbId);
    // The default belongs to the whole server, so it must be put back: other tests expect the
    // built-in microphone there.
    EXPECT_EQ(engine->devices().setDefaultInput(before), 0);
    EXPECT_EQ(engine->devices().snapshot().defaultInput, before);
    EXPECT_NE(engine->devices().setDefaultInput(999999), 0);
}

TEST_F(PulseEngine, MicrophoneVanishingWhileArmedLeavesTheEngineRunning) {
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("extra.fifo").toStdString();
    // pactl prints the index of the loaded module, which is kept because unloading needs it. The
    // description becomes the label looked up below.
    const std::string module = run("pactl load-module module-pipe-source source_name=h2_extra_mic file=" + fifo +
                                   " format=s16le rate=48000 channels=1 "
                                   "source_properties=device.description=Extra_Mic");
    ASSERT_FALSE(module.empty());
    engine->start();
    const std::string id = idOf(engine->listInputDevices(), "Extra_Mic");
    ASSERT_FALSE(id.empty());
    // Choosing an input also arms the engine, so no armMic call is needed before the next check.
    engine->setInputDevice(id);
    ASSERT_TRUE(engine->armed());
    run("pactl unload-module " + module);
    ASSERT_TRUE(waitUntil([&] { return rec.sawStatus(NativeAudioEngine::kInputFailedStatus); }, 3000));
    // Counted after the failure was reported, so that only ticks following the loss can satisfy
    // the wait.
    const int ticks = rec.meterTicks;
    EXPECT_TRUE(waitUntil([&] { return rec.meterTicks > ticks; }, 5000, "a meter tick")) << "the meters keep running";
    EXPECT_EQ(idOf(engine->listInputDevices(), "Extra_Mic"), "");
    // Names the default explicitly, since the device chosen last no longer exists.
    engine->armMic(std::string("default"));
    EXPECT_NEAR(sentFrequency(), 440, 5) << "the built-in microphone works again";
}

// Connected in the background, the engine reports the server's own devices
// once the server answered, not the virtual ones.
TEST(PulseEngineInBackground, ReportsTheServersDevicesOnceConnected) {
    EngineOptions options;
    options.connectInBackground = true;
    auto engine = makeNativeAudioEngine(options);
    Recorder rec;
    rec.bind(*engine);
    engine->start();
    // Inputs and outputs arrive through separate callbacks, so both must have reported before
    // either list is read.
    ASSERT_TRUE(waitUntil([&] { return !rec.deviceLists.empty() && !rec.outputLists.empty(); }, 5000));
    EXPECT_EQ(
        labels(rec.deviceLists.back()),
        (std::vector<std::string>{"System Default Microphone", "Built-in Microphone", "USB Audio CODEC Microphone"}));
    EXPECT_EQ(labels(rec.outputLists.back()),
              (std::vector<std::string>{"Default output", "Built-in Speakers", "USB Audio CODEC"}));
    EXPECT_FALSE(engine->usesVirtualDevices());
    EXPECT_TRUE(rec.sawStatus("Native mixer ready — enable microphone"));
    EXPECT_FALSE(rec.sawStatus(NativeAudioEngine::kVirtualStatus));
    // Destroyed by hand because `rec` is declared later and would otherwise go first, with the
    // engine's callbacks still pointing into it.
    engine.reset();
    pumpFor(20);
}
