// The capture device path against the private test audio server: with the
// engine's ring empty, what the chosen microphone captures goes out.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "e2e_fixture.h"
#include "tone_mix.h"
#include "tone_writer.h"

using namespace halvix;
using halvix::testing::ToneMix;

namespace {

class PublisherDevice : public halvix::testing::IngestFixture {};

TEST_F(PublisherDevice, SelectedMicrophoneIsCapturedWhileTheRingIsEmpty) {
    testaudio::ToneWriter mic(testaudio::ToneWriter::fixtureFifo(), 660, 0.4);
    mic.start();
    auto mix = std::make_shared<ToneMix>();
    mix->setRing(0, false);          // nothing from the engine yet
    mix->setPublishGain(0.5f);       // mic fader x master fader
    mix->inputLabel = "usb audio codec microphone";
    publisher->setAudioEngine(mix);

    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    EXPECT_EQ(publisher->captureDeviceName(), "USB Audio CODEC Microphone");
    ASSERT_TRUE(waitForDecoded(1.5)) << "no audio decoded; packets "
                                      << ingest->stats(lastSession())->packets << ", capture buffers "
                                      << mix->rmsReports.load() << ", ice " << publisher->iceState();
    auto st = statsAfter(1000);
    EXPECT_NEAR(st.dominantFrequencyHz, 660.0, 5.0);
    // 0.4 peak → 0.283 RMS, times the publish gain.
    EXPECT_NEAR(st.rmsPerChannel.at(0), 0.283 * 0.5, 0.04);

    mix->muted = true;
    EXPECT_LT(statsAfter(1200).rmsPerChannel.at(0), 0.001) << "muted mic";
    mic.stop();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
