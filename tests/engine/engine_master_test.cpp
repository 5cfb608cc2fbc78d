// The master bus against a real audio server: what the engine hands its
// consumers, and what its meters say about it, with microphones of every
// common shape (mono, stereo, 44.1 kHz) on a private test audio server.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "host/engine/rules/levels.h"
#include "tests/engine/device_test_support.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/test_audio.h"
#include "tests/support/tone_writer.h"

using namespace halvix;
using namespace halvix::enginetest;

namespace {

constexpr double kMicTone = 440.0;
constexpr double kMicAmplitude = 0.2;
constexpr double kTrackTone = 1000.0;
constexpr double kTrackLeft = 0.3, kTrackRight = 0.15; // right leads left by a quarter period

std::complex<double> phasor(const std::vector<float>& stereo, int channel, double hz) {
    return testaudio::tonePhasor(stereo.data(), stereo.size() / 2, 2, channel, 48000, hz);
}

double phaseDegrees(std::complex<double> right, std::complex<double> left) {
    return std::arg(right / left) * 180.0 / std::numbers::pi;
}

double dB(double ratio) { return 20.0 * std::log10(ratio); }

std::string idOf(const std::vector<InputDevice>& list, const std::string& label) {
    for (const auto& d : list)
        if (d.label == label) return d.deviceId;
    return {};
}

class MasterOnServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        engine = makeNativeAudioEngine(false);
        ASSERT_FALSE(engine->usesVirtualDevices());
        rec.bind(*engine);
    }
    void TearDown() override {
        engine.reset();
        writers.clear();
        pumpFor(20);
    }
    // A FIFO microphone of the given format on the private server, with a
    // writer playing the mic tone on every channel.
    void addMicrophone(const std::string& name, const std::string& label, int rate, int channels) {
        const std::string fifo = server.fifo() + "." + name;
        const std::string module =
            server.pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo +
                         " format=s16le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                         " \"source_properties='device.description=\\\"" + label +
                         "\\\" device.form_factor=microphone device.class=sound'\"");
        ASSERT_FALSE(module.empty()) << "could not add " << label;
        writers.push_back(std::make_unique<testaudio::ToneWriter>(fifo, kMicTone, kMicAmplitude, rate, channels));
        writers.back()->start();
    }
    void queueAndPlay(const std::string& path) {
        bool queued = false;
        engine->queueTrack("t", "Quadrature", path, 1, [&](std::optional<HostError> e) { queued = !e; });
        ASSERT_TRUE(waitUntil([&] { return queued; }, 3000));
        engine->play("t");
    }

    PrivateAudioServer server{HALVIX_AUDIO_SERVER_SCRIPT};
    std::vector<std::unique_ptr<testaudio::ToneWriter>> writers;
    std::shared_ptr<NativeAudioEngine> engine;
    Recorder rec;
};

} // namespace

// The master bus is stereo whatever the microphone: a stereo track keeps
// its two channels' levels and phases, and a mono microphone sits in the
// centre of it (both sides, in phase).
TEST_F(MasterOnServer, StereoTrackStaysStereoWithEveryMicrophone) {
    writers.push_back(std::make_unique<testaudio::ToneWriter>(server.fifo(), kMicTone, kMicAmplitude));
    writers.back()->start();
    addMicrophone("stereo_mic", "Stereo Microphone", 48000, 2);
    addMicrophone("mic44k", "44.1 kHz Microphone", 44100, 1);
    QTemporaryDir dir;
    const std::string track = dir.filePath("quadrature.wav").toStdString();
    ASSERT_TRUE(
        testaudio::writeStereoSineWav(track, kTrackTone, 30.0, 48000, kTrackLeft, kTrackRight, std::numbers::pi / 2));
    engine->armMic(std::nullopt);
    queueAndPlay(track);

    for (const char* mic : {"Built-in Microphone", "Stereo Microphone", "44.1 kHz Microphone"}) {
        const std::string id = idOf(engine->listInputDevices(), mic);
        ASSERT_FALSE(id.empty()) << mic;
        engine->setInputDevice(id);
        ASSERT_EQ(engine->selectedInputLabel(), std::optional<std::string>(mic));
        // Wait for the microphone's tone to reach the bus, then measure
        // 200 ms (whole periods of both tones).
        std::vector<float> pcm;
        waitUntil(
            [&] {
                MasterCapture capture(*engine);
                pcm = capture.take(9600);
                return pcm.size() == 2 * 9600 && std::abs(phasor(pcm, 0, kMicTone)) > kMicAmplitude * 0.8;
            },
            8000);
        ASSERT_EQ(pcm.size(), 2u * 9600) << mic;
        const auto left = phasor(pcm, 0, kTrackTone), right = phasor(pcm, 1, kTrackTone);
        const auto micLeft = phasor(pcm, 0, kMicTone), micRight = phasor(pcm, 1, kMicTone);
        const double levelError = dB(std::abs(right) / std::abs(left)) - dB(kTrackRight / kTrackLeft);
        const double phase = phaseDegrees(right, left);
        std::printf("%s: track L %.4f R %.4f (level error %+.2f dB), phase %+.1f deg; mic L %.4f R %.4f, %+.1f deg\n",
                    mic, std::abs(left), std::abs(right), levelError, phase, std::abs(micLeft), std::abs(micRight),
                    phaseDegrees(micRight, micLeft));
        EXPECT_NEAR(std::abs(left), kTrackLeft, 0.02) << mic;
        EXPECT_NEAR(levelError, 0.0, 0.2) << mic << ": the track's sides lost their levels";
        EXPECT_NEAR(phase, 90.0, 2.0) << mic << ": the track's sides lost their phase";
        EXPECT_NEAR(dB(std::abs(micRight) / std::abs(micLeft)), 0.0, 0.2) << mic << ": the microphone is off centre";
        EXPECT_NEAR(phaseDegrees(micRight, micLeft), 0.0, 2.0) << mic;
    }
}

namespace {

// The highest reading a meter gives over `ms` (meters hold and decay, so a
// single sample could fall between two tap blocks), once what was changed
// before the call has reached it.
float meterOver(const std::function<float()>& meter, int ms) {
    pumpFor(150);
    float best = 0.0f;
    waitUntil(
        [&] {
            best = std::max(best, meter());
            return false;
        },
        ms);
    return best;
}

} // namespace

// Each meter reads its own signal: the mic meter the microphone after its
// fader and mute (never the master fader, never what the publisher sends),
// the master meter the finished master bus. A microphone that stops
// delivering reads zero while the playlist still plays, and the engine
// reports it as starved; a muted microphone is not starved.
TEST_F(MasterOnServer, MicMeterReadsTheMicrophoneNotTheMix) {
    writers.push_back(std::make_unique<testaudio::ToneWriter>(server.fifo(), kMicTone, kMicAmplitude));
    testaudio::ToneWriter& mic = *writers.back();
    mic.start();
    std::vector<ProgramSignal> reports;
    engine->onSignal = [&](const ProgramSignal& s) { reports.push_back(s); };
    auto factsOver = [&](int ms) {
        reports.clear();
        pumpFor(ms);
        ProgramSignal all;
        all.sentQuiet = true;
        all.micStarved = true;
        for (const auto& r : reports) {
            all.sentQuiet = all.sentQuiet && r.sentQuiet;
            all.micStarved = all.micStarved && r.micStarved;
        }
        EXPECT_FALSE(reports.empty()) << "no programme reports";
        return all;
    };
    QTemporaryDir dir;
    const std::string track = dir.filePath("track.wav").toStdString();
    ASSERT_TRUE(testaudio::writeSineWav(track, kTrackTone, 30.0, 48000, 2, 0.3));
    engine->armMic(std::nullopt);
    queueAndPlay(track);
    const float micTone = engine::meterLaw(float(kMicAmplitude / std::sqrt(2.0)));
    auto micMeter = [&] { return meterOver([&] { return engine->micLevel(); }, 400); };
    auto masterMeter = [&] { return meterOver([&] { return engine->masterLevel(); }, 400); };
    ASSERT_TRUE(waitUntil([&] { return engine->micLevel() > micTone - 0.05f; }, 5000)) << "no microphone";

    EXPECT_NEAR(micMeter(), micTone, 0.04f);
    const float master = masterMeter();
    engine->setGains(std::nullopt, std::nullopt, 0.1f); // -20 dB on the master
    EXPECT_NEAR(micMeter(), micTone, 0.04f) << "the master fader moved the mic meter";
    EXPECT_NEAR(masterMeter(), master - 20.0f / 60.0f, 0.05f) << "the master meter reads what is sent";
    engine->setGains(0.5f, std::nullopt, 1.0f); // -6 dB on the mic
    EXPECT_NEAR(micMeter(), micTone - 6.02f / 60.0f, 0.04f);
    const auto open = factsOver(600);
    EXPECT_FALSE(open.micStarved);
    EXPECT_FALSE(open.sentQuiet);

    mic.stop(); // the microphone delivers nothing; the playlist plays on
    ASSERT_TRUE(waitUntil([&] { return engine->micLevel() == 0.0f; }, 3000)) << "the mic meter shows the mix";
    EXPECT_GT(masterMeter(), 0.5f);
    pumpFor(300); // the capture bridge has run dry by now
    const auto dead = factsOver(600);
    EXPECT_TRUE(dead.micStarved) << "a silent open microphone was not reported";
    EXPECT_FALSE(dead.sentQuiet) << "the playlist is audible";

    engine->setMutes(true, std::nullopt); // muted mic, playlist playing: not dead air
    const auto muted = factsOver(600);
    EXPECT_FALSE(muted.micStarved);
    EXPECT_FALSE(muted.sentQuiet);
    EXPECT_EQ(micMeter(), 0.0f);

    engine->pause("t"); // nothing audible is sent at all
    pumpFor(100);
    EXPECT_TRUE(factsOver(600).sentQuiet);
    engine->setMutes(false, std::nullopt);
    mic.start(); // sound returns
    ASSERT_TRUE(waitUntil([&] { return engine->micLevel() > 0.3f; }, 5000));
    const auto back = factsOver(600);
    EXPECT_FALSE(back.micStarved);
    EXPECT_FALSE(back.sentQuiet);
}
