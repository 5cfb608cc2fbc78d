// The real engine on the test audio server (FIFO microphone with a 440 Hz
// tone) feeding the real publisher, received and decoded by the real
// ingest. What the listeners get is checked 10 ms at a time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

#include "host/engine/native_audio_engine.h"
#include "tests/publisher/e2e_fixture.h"
#include "tests/publisher/tone_continuity.h"
#include "tests/support/test_audio.h"
#include "tests/support/tone_writer.h"

using namespace halvix;
using halvix::test::pumpFor;
using halvix::test::waitUntil;
using halvix::testing::ToneContinuity;

namespace {

constexpr double kMicHz = 440, kTrackHz = 1000;

class PublishedDesk : public halvix::testing::IngestFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "run through ctest: the fixture starts the audio server";
        IngestFixture::SetUp();
        ingest->setDecodedTap([this](const std::string&, const float* s, std::size_t frames, int channels,
                                     std::chrono::steady_clock::time_point at) {
            mic.feed(s, frames, channels, at);
            track.feed(s, frames, channels, at);
        });
        tone = std::make_unique<testaudio::ToneWriter>(testaudio::ToneWriter::fixtureFifo(), kMicHz, 0.3);
        tone->start();
        engine = makeNativeAudioEngine(false);
        ASSERT_FALSE(engine->usesVirtualDevices()) << "the test audio server did not answer";
        publisher->setAudioEngine(engine);
        const std::string wav = tmp.filePath("song.wav").toStdString();
        ASSERT_TRUE(testaudio::writeSineWav(wav, kTrackHz, 40.0, 48000, 2, 0.3));
        bool queued = false;
        engine->queueTrack("song", "Song", wav, 1, [&](std::optional<HostError> e) {
            queued = true;
            EXPECT_FALSE(e.has_value());
        });
        ASSERT_TRUE(waitUntil([&] { return queued; }, 5000));
        engine->armMic(std::nullopt);
        engine->play("song");
    }
    void TearDown() override {
        IngestFixture::TearDown();
        if (engine) engine->tearDown();
        engine.reset();
        tone.reset();
    }
    // On air, and both tones arriving.
    void goOnAir() {
        ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
        ASSERT_TRUE(waitUntil([&] { return mic.windowCount() > 300; }, 8000)) << "no audio decoded";
        pumpFor(300);
    }
    // Runs `move` every `everyMs` for `ms`, then reports the gaps of both
    // tones over that time (windows that arrived from the start on).
    struct Both {
        ToneContinuity::Gaps mic, track;
    };
    Both measureWhile(int ms, int everyMs, const std::function<void(int)>& move) {
        const std::size_t from = mic.windowCount();
        const double micLevel = mic.recentLevel(50), trackLevel = track.recentLevel(50);
        for (int i = 0, t = 0; t < ms; ++i, t += everyMs) {
            move(i);
            pumpFor(everyMs);
        }
        pumpFor(300); // what was sent last arrives
        return {mic.gaps(from, -1, micLevel), track.gaps(from, -1, trackLevel)};
    }

    // Half-overlapping windows: a 10 ms hole shows wherever it falls.
    ToneContinuity mic{kMicHz, 48000, 240}, track{kTrackHz, 48000, 240};
    std::unique_ptr<testaudio::ToneWriter> tone;
    std::shared_ptr<NativeAudioEngine> engine;
    QTemporaryDir tmp;
};

std::string show(const ToneContinuity::Gaps& g) {
    char text[128];
    std::snprintf(text, sizeof text, "%d gaps, %d ms, longest %d ms over %d windows (level %.3f)", g.gaps, g.gapMs,
                  g.longestMs, g.windows, g.level);
    return text;
}

// Dragging faders and toggling a channel's mute is normal use on air: the
// channels that were not touched reach the listeners without a single
// missing 10 ms window.
TEST_F(PublishedDesk, FaderDragsAndMuteTogglesNeverGapTheBroadcast) {
    goOnAir();
    // A mic fader drag, 30 moves a second, and a move that changes nothing:
    // the track is untouched.
    auto drag = measureWhile(3000, 33, [&](int i) {
        engine->setGains(0.4f + 0.5f * float(i % 20) / 20.0f, std::nullopt, std::nullopt);
        if (i % 15 == 0) engine->setGains(std::nullopt, 1.0f, std::nullopt);
    });
    EXPECT_EQ(drag.track.gaps, 0) << "track during a mic fader drag: " << show(drag.track);
    EXPECT_GT(drag.track.level, 0.2);

    // The playlist's mute toggled at 2 Hz: the microphone is untouched.
    engine->setGains(1.0f, std::nullopt, std::nullopt);
    pumpFor(600); // the mic back at full level, as heard at the ingest
    auto toggles = measureWhile(3000, 250, [&](int i) { engine->setMutes(std::nullopt, i % 2 == 0); });
    EXPECT_EQ(toggles.mic.gaps, 0) << "mic during playlist mute toggles: " << show(toggles.mic);
    EXPECT_GT(toggles.mic.level, 0.2);
    EXPECT_EQ(publisher->state(), PublishState::Connected);
}

// What the operator switched off never goes out; the playlist still does.
TEST_F(PublishedDesk, MutedOrUnselectedMicrophoneNeverLeaks) {
    goOnAir();
    const double micOn = mic.recentLevel(50);
    ASSERT_GT(micOn, 0.2);
    struct Case {
        const char* name;
        std::function<void()> switchOff;
        std::function<void()> switchOn;
    };
    const Case cases[] = {
        {"mic muted", [&] { engine->setMutes(true, std::nullopt); }, [&] { engine->setMutes(false, std::nullopt); }},
        {"No Input", [&] { engine->setInputDevice("none"); }, [&] { engine->armMic(std::nullopt); }},
    };
    for (const auto& c : cases) {
        c.switchOff();
        pumpFor(600); // what was on its way before arrives
        const std::size_t from = mic.windowCount();
        pumpFor(1500);
        double loudest = 0;
        const auto windows = mic.windows();
        for (std::size_t i = from; i < windows.size(); ++i) loudest = std::max(loudest, windows[i].level);
        EXPECT_LT(loudest, micOn * 0.01) << c.name << ": the microphone leaks";
        EXPECT_GT(track.recentLevel(50), 0.2) << c.name << ": the playlist must still go out";
        c.switchOn();
        EXPECT_TRUE(waitUntil([&] { return mic.recentLevel(30) > micOn * 0.7; }, 5000, "the microphone heard again"))
            << c.name << ": the microphone is back";
    }
}

} // namespace
