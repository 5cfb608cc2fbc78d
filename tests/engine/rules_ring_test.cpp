/*
 * Checks the stereo ring between audio writer and reader by its indexes, count and contents after
 * writes, reads and a flush. Indexes and counts are in samples, two per frame, and the ring holds
 * 144000 of them, or 72000 frames. Numbered frames let a read prove which audio it got and in what
 * order. The resampling tests also pin how many source frames a request uses up.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/engine/rules/publish_ring.h"

using namespace halvix::engine;

namespace {

// Writes frames whose left sample is the frame number and right its negative.
void writeNumbered(PublishRing& ring, int first, int frames, bool master = false) {
    std::vector<float> l(frames), r(frames);
    for (int i = 0; i < frames; ++i) {
        l[i] = float(first + i);
        r[i] = -float(first + i);
    }
    ring.write(l.data(), r.data(), frames, master);
}

} // namespace

TEST(PublishRing, EmptyOrSingleSampleYieldsNothingAndLeavesBufferAlone) {
    PublishRing ring;
    std::vector<float> scratch;
    // The 7s show that an empty read returns 0 without writing silence, on the direct, same-rate
    // and rate-converting paths alike.
    float out[4] = {7, 7, 7, 7};
    EXPECT_EQ(ring.readInterleaved(2, 2, out), 0);
    EXPECT_EQ(ring.readResampled(2, 2, 48000, 48000, out, scratch), 0);
    EXPECT_EQ(ring.readResampled(2, 2, 44100, 48000, out, scratch), 0);
    for (float v : out) EXPECT_EQ(v, 7.0f);
}

TEST(PublishRing, ChannelLayouts) {
    struct Case { int channels; std::vector<float> expected; };
    const Case cases[] = {
        {0, {0.0f}},                 // (1 + -1) / 2
        {1, {0.0f}},
        {2, {1.0f, -1.0f}},
        {4, {1.0f, -1.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        PublishRing ring;
        writeNumbered(ring, 1, 1);
        // The 99 after the last expected sample catches a write beyond one frame; eight slots
        // leave room for it even with four channels.
        std::vector<float> out(8, 99.0f);
        EXPECT_EQ(ring.readInterleaved(1, c.channels, out.data()), 1);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << "channels " << c.channels << " sample " << i;
        EXPECT_EQ(out[c.expected.size()], 99.0f) << "wrote past the frame";
    }
}

TEST(PublishRing, FullRingOverwritesOldestAndKeepsCount) {
    PublishRing ring;
    writeNumbered(ring, 0, 72000);
    EXPECT_EQ(ring.count(), 144000);
    EXPECT_EQ(ring.readIndex(), 0);
    // A frame written into a full ring pushes the read index on by two samples while the count
    // stays; nine more bring it to 2 + 18 = 20, level with the write index.
    writeNumbered(ring, 72000, 1);
    EXPECT_EQ(ring.count(), 144000);
    EXPECT_EQ(ring.readIndex(), 2);
    writeNumbered(ring, 72001, 9);
    EXPECT_EQ(ring.readIndex(), 20);
    EXPECT_EQ(ring.writeIndex(), 20);
    // The oldest unread frame is now frame 10: the newest audio survived.
    float out[2];
    ASSERT_EQ(ring.readInterleaved(1, 2, out), 1);
    EXPECT_EQ(out[0], 10.0f);
    EXPECT_EQ(out[1], -10.0f);
}

TEST(PublishRing, WrapsAroundTheEnd) {
    PublishRing ring;
    std::vector<float> sink(2 * 71990);
    // Moves both indexes to 143980, ten frames short of the end, so the next 30 frames split 10
    // and 20 and the write index ends at 40.
    writeNumbered(ring, 0, 71990);
    ASSERT_EQ(ring.readInterleaved(71990, 2, sink.data()), 71990);
    writeNumbered(ring, 500, 30); // crosses index 144000
    EXPECT_EQ(ring.writeIndex(), (143980 + 60) % 144000);
    std::vector<float> out(60);
    ASSERT_EQ(ring.readInterleaved(30, 2, out.data()), 30);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(out[2 * i], float(500 + i));
}

TEST(PublishRing, FlushEmptiesAndClearsMasterFlag) {
    PublishRing ring;
    writeNumbered(ring, 0, 10, true);
    EXPECT_TRUE(ring.hasMasterGain());
    writeNumbered(ring, 0, 10, false);
    EXPECT_FALSE(ring.hasMasterGain()); // describes the latest write
    // Sets the flag again so that the false after flush() is the flush's doing, not the previous
    // write's.
    writeNumbered(ring, 0, 10, true);
    ring.flush();
    EXPECT_EQ(ring.count(), 0);
    EXPECT_EQ(ring.writeIndex(), 0);
    EXPECT_FALSE(ring.hasMasterGain());
}

TEST(ReadMixResampled, RateCasesAndFrameCounts) {
    struct Case {
        double source, target;
        int wanted;
        std::int64_t returned;
        std::int64_t consumed;
    };
    // A converting read uses two source frames beyond the rounded-up product: 480 x 44100 / 48000
    // = 441, plus 2 is 443; the next case rounds up to 481, plus 2 is 483. A target rate of 0 or
    // less, or no wanted frames, leaves the ring untouched.
    const Case cases[] = {
        {48000, 48000, 480, 480, 480},
        {48000, 48000.5, 480, 480, 480}, // under 1 Hz apart: a plain copy
        {44100, 48000, 480, 480, 443},
        {48000, 44100, 441, 441, 483}, // 441 x (48000 / 44100) lands just above 480
        {0, 48000, 100, 100, 100},       // unknown mix rate: taken as the target
        {48000, 0, 100, 0, 0},
        {48000, -1, 100, 0, 0},
        {48000, 48000, 0, 0, 0},
        {48000, 48000, -5, 0, 0},
    };
    for (const auto& c : cases) {
        PublishRing ring;
        std::vector<float> scratch;
        writeNumbered(ring, 0, 10000);
        // The max keeps the size positive for the -5 case.
        std::vector<float> out(std::max(c.wanted, 1) * 2 + 2, 0.0f);
        const auto n = ring.readResampled(c.wanted, 2, c.source, c.target, out.data(), scratch);
        EXPECT_EQ(n, c.returned) << c.source << "->" << c.target;
        EXPECT_EQ(ring.count(), 20000 - 2 * c.consumed) << c.source << "->" << c.target;
    }
}

TEST(ReadMixResampled, InterpolatesLinearlyAndCopiesAtSameRate) {
    PublishRing ring;
    std::vector<float> scratch;
    writeNumbered(ring, 0, 100);
    std::vector<float> out(2 * 10);
    ASSERT_EQ(ring.readResampled(10, 2, 24000, 48000, out.data(), scratch), 10);
    // Ratio 0.5: output frame a sits at source position a / 2.
    for (int a = 0; a < 10; ++a) {
        EXPECT_FLOAT_EQ(out[2 * a], a * 0.5f);
        EXPECT_FLOAT_EQ(out[2 * a + 1], -a * 0.5f);
    }
    PublishRing same;
    writeNumbered(same, 3, 4);
    ASSERT_EQ(same.readResampled(4, 2, 48000, 48000.5, out.data(), scratch), 4);
    // Index 6 is the left sample of the fourth frame, 3 + 3.
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[6], 6.0f);
}

TEST(ReadMixResampled, ShortRingReturnsFewerFramesWithoutRepeating) {
    PublishRing ring;
    std::vector<float> scratch;
    writeNumbered(ring, 0, 100);
    std::vector<float> out(2 * 480, 5.0f);
    // 100 source frames stretch to roughly 100 x 48000 / 44100 = 108, hence the bounds; the
    // untouched 5 marks the unfilled tail.
    const auto n = ring.readResampled(480, 2, 44100, 48000, out.data(), scratch);
    EXPECT_GT(n, 100);
    EXPECT_LT(n, 480);
    EXPECT_EQ(out[2 * 479], 5.0f);
    EXPECT_EQ(ring.count(), 0);
    EXPECT_EQ(ring.readResampled(480, 2, 44100, 48000, out.data(), scratch), 0);
}
