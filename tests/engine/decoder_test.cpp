// Decoding playlist files with FFmpeg.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "host/common/host_error.h"
#include "host/engine/decode/audio_decoder.h"
#include "tests/support/test_audio.h"
#include <filesystem>

using namespace halvix;
using namespace halvix::engine;

namespace {

// Each test builds its own input in the fixture's temporary folder, which is deleted when the
// fixture goes. The source is a generated sine WAV, in places converted to another format, cut
// short or replaced by junk. The tests then open it with AudioDecoder or probeAudioFile and
// compare durations, frame counts and pitch with what was written. Where samples matter, decodeAll
// drains the decoder first.
class DecoderTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) { return dir.filePath(QString::fromStdString(name)).toStdString(); }
    QTemporaryDir dir;
};

// Returns interleaved samples, at most maxFrames frames. read() counts frames, so offsets and
// sizes are multiplied by the channel count. Zero and negative results both end the loop, so a
// decode error looks like a short result.
std::vector<float> decodeAll(AudioDecoder& d, std::size_t maxFrames) {
    std::vector<float> out(maxFrames * std::size_t(d.info().channels));
    std::size_t done = 0;
    while (done < maxFrames) {
        // The request shrinks near the limit so the buffer is never overrun: with 200000 frames,
        // 48 full reads leave 3392.
        const int n = d.read(out.data() + done * std::size_t(d.info().channels), int(std::min<std::size_t>(4096, maxFrames - done)));
        if (n <= 0) break;
        done += std::size_t(n);
    }
    out.resize(done * std::size_t(d.info().channels));
    return out;
}

} // namespace

TEST_F(DecoderTest, DecodesEveryPlaylistFormatToTheGraphRate) {
    const std::string wav = path("tone.wav");
    ASSERT_TRUE(testaudio::writeSineWav(wav, 1000, 2.0, 44100, 2, 0.5));
    for (const char* ext : {"wav", "mp3", "m4a", "ogg", "flac"}) {
        std::string file = wav;
        if (std::string(ext) != "wav") {
            file = path(std::string("tone.") + ext);
            ASSERT_TRUE(testaudio::convertWithFfmpeg(wav, file)) << ext;
        }
        auto d = AudioDecoder::open(file, 48000);
        // info() describes the file, so it stays at 44100 although 48000 was asked for.
        EXPECT_EQ(d->info().sampleRate, 44100) << ext;
        EXPECT_EQ(d->info().channels, 2) << ext;
        EXPECT_NEAR(d->info().duration(), 2.0, 0.08) << ext;
        const auto pcm = decodeAll(*d, 200000);
        // 2 s at 48000 is 96000 frames; 88200 would mean no resampling took place.
        EXPECT_NEAR(double(pcm.size()) / 2, 96000, 96000 * 0.05) << ext;
        const auto mono = testaudio::toMono(pcm, 2);
        EXPECT_NEAR(testaudio::dominantFrequency(mono.data() + 4800, 9600, 48000, 200, 3000, 10), 1000, 10) << ext;
    }
}

TEST_F(DecoderTest, TenSecondsAt44kHzLastTenSeconds) {
    const std::string wav = path("ten.wav");
    ASSERT_TRUE(testaudio::writeSineWav(wav, 440, 10.0, 44100, 1));
    const auto info = probeAudioFile(wav);
    // Exact, since 441000 frames / 44100 is 10; dividing by 48000 would give 9.1875.
    EXPECT_DOUBLE_EQ(info.duration(), 10.0);
    EXPECT_EQ(info.channels, 1);
}

TEST_F(DecoderTest, SeeksToAFrame) {
    const std::string wav = path("seek.wav");
    ASSERT_TRUE(testaudio::writeSineWav(wav, 440, 3.0, 48000, 2));
    auto d = AudioDecoder::open(wav, 48000);
    ASSERT_TRUE(d->seekToFrame(48000 * 2));
    const auto rest = decodeAll(*d, 200000);
    // Seeking to 2 s of 3 leaves 1 s, 48000 frames.
    EXPECT_NEAR(double(rest.size()) / 2, 48000, 100);
}

TEST_F(DecoderTest, BadFilesFailWithReadableErrors) {
    const std::string text = path("notes.mp3");
    std::ofstream(text) << "these are not the sounds you are looking for\n";
    const std::string empty = path("empty.wav");
    std::ofstream(empty).close();
    const std::string wav = path("cut.wav");
    ASSERT_TRUE(testaudio::writeSineWav(wav, 440, 1.0));
    const std::string mp3 = path("cut.mp3");
    ASSERT_TRUE(testaudio::convertWithFfmpeg(wav, mp3));
    std::filesystem::resize_file(mp3, 200); // a torn download

    for (const std::string& bad : {path("missing.wav"), text, empty, mp3}) {
        // Caught per file, so one failure doesn't hide the others.
        try {
            probeAudioFile(bad);
            ADD_FAILURE() << bad << " opened";
        } catch (const HostError& e) {
            EXPECT_EQ(e.domain(), "NativeAudio");
            EXPECT_EQ(e.code(), 3);
            EXPECT_NE(e.localizedDescription().find("Could not open audio file"), std::string::npos);
        }
    }
}

TEST_F(DecoderTest, TruncatedWavPlaysWhatIsThere) {
    const std::string wav = path("short.wav");
    ASSERT_TRUE(testaudio::writeSineWav(wav, 440, 2.0, 48000, 2));
    // Header of 44 bytes, then 4 bytes per stereo frame: 96000 bytes, or 24000 frames. The header
    // still announces 2 s.
    std::filesystem::resize_file(wav, 44 + 48000 * 4 / 2); // half a second of data left
    auto d = AudioDecoder::open(wav, 48000);
    const auto pcm = decodeAll(*d, 500000);
    EXPECT_NEAR(double(pcm.size()) / 2, 24000, 200);
}
