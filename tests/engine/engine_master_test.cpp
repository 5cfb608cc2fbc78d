// The master bus against a real audio server: what the engine hands its
// consumers, and what its meters say about it, with microphones of every
// common shape (mono, stereo, 44.1 kHz) on a private test audio server.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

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
        const std::string module = server.pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo +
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
        ASSERT_TRUE(pumpUntil([&] { return queued; }, 3000));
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
    ASSERT_TRUE(testaudio::writeStereoSineWav(track, kTrackTone, 30.0, 48000, kTrackLeft, kTrackRight,
                                              std::numbers::pi / 2));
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
        pumpUntil(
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
        EXPECT_NEAR(std::abs(micLeft), kMicAmplitude, 0.03) << mic;
        EXPECT_NEAR(dB(std::abs(micRight) / std::abs(micLeft)), 0.0, 0.2) << mic << ": the microphone is off centre";
        EXPECT_NEAR(phaseDegrees(micRight, micLeft), 0.0, 2.0) << mic;
    }
}
