// The real engine on its virtual device layer feeding the real publisher,
// received and decoded by the real ingest.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cmath>
#include <numbers>

#include "devices/virtual_device_layer.h"
#include "e2e_fixture.h"
#include "mix_capture_injector.h"
#include "native_audio_engine.h"
#include "test_audio.h"

using namespace halvix;
using halvix::testing::pump;
using halvix::testing::waitFor;

namespace {

engine::VirtualDeviceLayer::InputGenerator tone(double hz, double amplitude) {
    return [hz, amplitude, phase = 0.0](float* mono, int frames) mutable {
        for (int i = 0; i < frames; ++i) {
            mono[i] = static_cast<float>(amplitude * std::sin(phase));
            phase += 2.0 * std::numbers::pi * hz / 48000.0;
            if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
        }
    };
}

class PublisherWithEngine : public halvix::testing::IngestFixture {
protected:
    void SetUp() override {
        IngestFixture::SetUp();
        devices = std::make_shared<engine::VirtualDeviceLayer>();
        devices->setInputGenerator(tone(440, 0.3));
        EngineOptions options;
        options.devices = devices;
        engine = makeNativeAudioEngine(options);
        engine->armMic(std::nullopt);
        publisher->setAudioEngine(engine);
    }
    void TearDown() override {
        IngestFixture::TearDown();
        engine->tearDown();
        engine.reset();
    }
    double level() { return statsAfter(1200).rmsPerChannel.at(0); }

    std::shared_ptr<engine::VirtualDeviceLayer> devices;
    std::shared_ptr<NativeAudioEngine> engine;
    QTemporaryDir tmp;
};

TEST_F(PublisherWithEngine, MixIsPublishedAndFollowsTheMaster) {
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    ASSERT_TRUE(waitForDecoded(1.5)) << "no audio decoded";
    auto st = statsAfter(500);
    EXPECT_NEAR(st.dominantFrequencyHz, 440.0, 5.0);
    const double full = st.rmsPerChannel.at(0);
    // 0.3 peak sine → 0.212 RMS: the whole mix arrives, without gaps.
    EXPECT_NEAR(full, 0.3 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(st.rmsPerChannel.at(1), full, 0.02);

    engine->setGains(std::nullopt, std::nullopt, 0.5f);
    EXPECT_NEAR(level(), full * 0.5, full * 0.1);

    engine->setGains(std::nullopt, std::nullopt, 0.0f);
    EXPECT_LT(level(), 0.001) << "master fader at 0";

    engine->setGains(std::nullopt, std::nullopt, 1.0f);
    EXPECT_NEAR(level(), full, full * 0.1);

    engine->setMutes(true, std::nullopt);
    EXPECT_LT(level(), 0.001) << "mic muted with an empty playlist";
    EXPECT_EQ(publisher->state(), PublishState::Connected);
}

TEST_F(PublisherWithEngine, PlaylistTrackIsPublished) {
    const std::string wav = tmp.filePath("song.wav").toStdString();
    ASSERT_TRUE(testaudio::writeSineWav(wav, 1000, 6.0, 44100, 2, 0.4));
    bool queued = false;
    engine->queueTrack("asset-1", "Song", wav, 1, [&](std::optional<HostError> e) {
        queued = true;
        EXPECT_FALSE(e.has_value());
    });
    ASSERT_TRUE(waitFor([&] { return queued; }, 5000));
    engine->setMutes(true, std::nullopt);  // only the playlist goes out
    engine->play("asset-1");
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    ASSERT_TRUE(waitForDecoded(1.5)) << "no audio decoded";
    auto st = statsAfter(500);
    EXPECT_NEAR(st.dominantFrequencyHz, 1000.0, 5.0);
    EXPECT_GT(st.rmsPerChannel.at(0), 0.1);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
