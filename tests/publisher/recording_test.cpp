// The safety recording is the event's: one file across the reconnections of
// a broadcast and across its pauses (each on-air stretch one chained Ogg
// stream), a new file for the next event. The ingest is the real one on
// loopback; the file is read back page by page and decoded with libopus.
#include <gtest/gtest.h>

#include <opus.h>

#include <QElapsedTimer>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/publisher/reconnecting_publisher.h"
#include "tests/publisher/e2e_fixture.h"
#include "tests/publisher/tone_continuity.h"
#include "tests/publisher/tone_mix.h"

using namespace halvix;
using halvix::ingest::WhipIngestServer;
using halvix::test::pumpFor;
using halvix::test::waitUntil;
using halvix::testing::ToneContinuity;
using halvix::testing::ToneMix;

namespace {

// The logical streams of an Ogg Opus file, in file order, each decoded.
struct OggOpusStreams {
    struct Stream {
        std::uint32_t serial = 0;
        bool begun = false, ended = false;
        int preSkip = 0, skipLeft = 0;
        std::int64_t granule = 0; // of the last page seen
        std::vector<float> pcm;   // interleaved stereo, pre-skip and end trimmed
    };
    std::vector<Stream> streams;
    std::string error;

    explicit OggOpusStreams(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::map<std::uint32_t, std::size_t> index;
        std::map<std::uint32_t, std::string> partial;
        std::map<std::uint32_t, OpusDecoder*> decoders;
        std::size_t at = 0;
        while (at + 27 <= bytes.size() && error.empty()) {
            if (bytes.compare(at, 4, "OggS") != 0) {
                error = "not a page at " + std::to_string(at);
                break;
            }
            const auto u8 = [&](std::size_t i) { return std::uint8_t(bytes[at + i]); };
            const int type = u8(5);
            std::uint32_t serial = 0;
            for (int i = 0; i < 4; ++i) serial |= std::uint32_t(u8(14 + i)) << (8 * i);
            const int segments = u8(26);
            std::size_t body = at + 27 + std::size_t(segments);
            if (!index.count(serial)) {
                if (!(type & 2)) error = "a stream without its first page";
                index[serial] = streams.size();
                Stream fresh;
                fresh.serial = serial;
                fresh.begun = true;
                streams.push_back(std::move(fresh));
            }
            Stream& s = streams[index[serial]];
            for (int i = 0; i < segments; ++i) {
                const int len = u8(27 + std::size_t(i));
                partial[serial] += bytes.substr(body, std::size_t(len));
                body += std::size_t(len);
                if (len == 255) continue;
                packet(s, partial[serial], decoders);
                partial[serial].clear();
            }
            std::int64_t granule = 0;
            for (int i = 0; i < 8; ++i) granule |= std::int64_t(u8(6 + std::size_t(i))) << (8 * i);
            if (granule > 0) s.granule = granule;
            if (type & 4) s.ended = true;
            at = body;
        }
        // The last page's position says where the programme ends.
        for (auto& s : streams)
            if (s.ended) s.pcm.resize(std::min(s.pcm.size(), std::size_t(2 * (s.granule - s.preSkip))));
        for (auto& [serial, d] : decoders) opus_decoder_destroy(d);
    }

private:
    void packet(Stream& s, const std::string& p, std::map<std::uint32_t, OpusDecoder*>& decoders) {
        if (p.rfind("OpusHead", 0) == 0) {
            s.preSkip = s.skipLeft = std::uint8_t(p[10]) | std::uint8_t(p[11]) << 8;
            int err = 0;
            decoders[s.serial] = opus_decoder_create(48000, 2, &err);
            return;
        }
        if (p.rfind("OpusTags", 0) == 0) return;
        std::vector<float> out(5760 * 2);
        const int n = opus_decode_float(decoders[s.serial], reinterpret_cast<const unsigned char*>(p.data()),
                                        opus_int32(p.size()), out.data(), 5760, 0);
        if (n < 0) {
            error = "undecodable packet";
            return;
        }
        const int skip = std::min(n, s.skipLeft);
        s.skipLeft -= skip;
        s.pcm.insert(s.pcm.end(), out.begin() + 2 * skip, out.begin() + 2 * n);
    }
};

class SafetyRecording : public halvix::testing::IngestFixture {
protected:
    void SetUp() override {
        IngestFixture::SetUp();
        recordings = dir / "safety";
        mix = std::make_shared<ToneMix>();
        mix->frequency = 440.0;
        mix->amplitude = 0.3f;
        ReconnectPolicy policy;
        policy.firstDelayMs = 300;
        policy.maxDelayMs = 1000;
        live = std::make_unique<ReconnectingPublisher>(
            [] {
                auto p = std::make_unique<NativeWhipPublisher>(PublisherSettings{});
                p->setPeerTimeoutMs(1000);
                return p;
            },
            policy, recordings.string());
        live->setAudioEngine(mix);
        live->onReconnecting = [this](int attempt, int) { attempts.push_back(attempt); };
        live->onRecording = [this](const std::string& path) { announced.push_back(path); };
    }
    void TearDown() override {
        live.reset();
        IngestFixture::TearDown();
    }
    bool goLive() {
        bool ok = false, done = false;
        live->goLive(server->whipUrl(), [&](std::optional<HostError> e) {
            done = true;
            ok = !e;
        });
        return waitUntil([&] { return done; }, 8000) && ok;
    }
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> out;
        if (std::filesystem::exists(recordings))
            for (const auto& e : std::filesystem::directory_iterator(recordings)) out.push_back(e.path());
        return out;
    }

    std::filesystem::path recordings;
    std::shared_ptr<ToneMix> mix;
    std::unique_ptr<ReconnectingPublisher> live;
    std::vector<int> attempts;
    std::vector<std::string> announced;
};

} // namespace

TEST_F(SafetyRecording, IsOneFileAcrossAReconnectAndAPauseAndANewOneForTheNextEvent) {
    QElapsedTimer onAir; // the recording starts with the go-live, before the connection
    onAir.start();
    ASSERT_TRUE(goLive());
    ASSERT_EQ(announced.size(), 1u);
    ASSERT_TRUE(waitForDecoded(1.0));
    // The ingest dies; the broadcast reconnects with a new session.
    const std::string first = lastSession();
    const int port = server->port();
    ASSERT_TRUE(ingest->killSession(first));
    server->stop();
    ASSERT_TRUE(waitUntil([&] { return !attempts.empty(); }, 15000)) << "no reconnection";
    server = std::make_unique<WhipIngestServer>(*ingest);
    ASSERT_EQ(server->start(port), port);
    ASSERT_TRUE(waitUntil([&] { return live->state() == PublishState::Connected && lastSession() != first; }, 10000));
    ASSERT_TRUE(waitForDecoded(1.0));
    live->stop(); // a pause
    const double firstStretch = onAir.elapsed() / 1000.0;
    pumpFor(500);
    ASSERT_TRUE(goLive()); // on air again, same event
    pumpFor(1500);
    live->stop();
    live->endEvent();
    EXPECT_EQ(announced.size(), 1u) << "the file was announced again";

    const auto made = files();
    ASSERT_EQ(made.size(), 1u) << "one event, one file";
    EXPECT_EQ(made[0].string(), announced[0]);
    const OggOpusStreams file(made[0].string());
    ASSERT_TRUE(file.error.empty()) << file.error;
    ASSERT_EQ(file.streams.size(), 2u) << "each on-air stretch is one chained stream";
    for (const auto& s : file.streams) EXPECT_TRUE(s.begun && s.ended);
    // The first stretch runs through the reconnection without a hole: the
    // recording never depended on a session.
    const auto& stretch = file.streams[0];
    const double seconds = double(stretch.pcm.size()) / 2 / 48000;
    EXPECT_NEAR(seconds, firstStretch, 0.5);
    ToneContinuity tone(440.0, 48000, 240);
    tone.feed(stretch.pcm.data(), stretch.pcm.size() / 2, 2, std::chrono::steady_clock::now());
    const auto gaps = tone.gaps(4);

    EXPECT_EQ(gaps.gaps, 0) << gaps.gapMs << " ms missing across the reconnection";
    EXPECT_NEAR(gaps.level, 0.3, 0.05);
    EXPECT_GT(file.streams[1].pcm.size() / 2, 48000u) << "the second stretch";

    // The next event has a file of its own.
    ASSERT_TRUE(goLive());
    pumpFor(500);
    live->stop();
    live->endEvent();
    EXPECT_EQ(files().size(), 2u);
    EXPECT_EQ(announced.size(), 2u);
}
