// The audio graph on the virtual device layer, clocked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>
#include <random>

#include "host/engine/devices/virtual_device_layer.h"
#include "host/engine/graph/audio_graph.h"
#include "host/engine/graph/mix_kernels.h"
#include "tests/support/test_audio.h"

using namespace halvix;
using namespace halvix::engine;
using namespace halvix::engine::graph;

namespace {

// The members are initialised in declaration order, and the graph's initialiser reads devices, so
// devices has to stay above it. With the manual clock a test advances time itself: renderCycle
// produces the next 480 frames, and serviceOnce then handles what the cycle left for the
// non-render side.
struct Rig {
    std::shared_ptr<VirtualDeviceLayer> devices = std::make_shared<VirtualDeviceLayer>();
    AudioGraph graph{devices, AudioGraph::Clock::Manual};
};

// The buffer holds frames * channels samples, so 1000 stereo frames take 2000 floats. As all
// samples are equal, the expected value does not depend on which frame or channel a test looks at.
std::shared_ptr<MemoryPcmSource> constantSource(float value, int frames, int channels = 2) {
    return std::make_shared<MemoryPcmSource>(std::vector<float>(std::size_t(frames * channels), value), channels,
                                             false);
}

} // namespace

TEST(AudioGraph, ConnectionRulesThrowGraphExceptions) {
    Rig rig;
    auto a = std::make_shared<MixerNode>();
    auto b = std::make_shared<MixerNode>();
    auto loose = std::make_shared<MixerNode>();
    rig.graph.attach(a);
    rig.graph.attach(b);
    // The source node was never attached to this graph.
    EXPECT_THROW(rig.graph.connect(loose, a, std::nullopt), GraphException);
    // The input node cannot be a destination.
    EXPECT_THROW(rig.graph.connect(a, rig.graph.inputNode(), std::nullopt), GraphException);
    // A format with a zero sample rate is refused even between two attached nodes.
    EXPECT_THROW(rig.graph.connect(a, b, AudioFormat{0, 2}), GraphException);
    // The same pair that was just refused connects here, so a refused call must leave nothing
    // behind that blocks a later one. This edge also sets up the cycle check below.
    rig.graph.connect(a, b, std::nullopt);
    EXPECT_THROW(rig.graph.connect(b, a, std::nullopt), GraphException) << "cycle";
    rig.graph.connect(b, rig.graph.mainMixerNode(), AudioFormat{48000, 1});
    EXPECT_TRUE(rig.graph.isConnected(b.get(), rig.graph.mainMixerNode().get()));
    // The explicit mono format of the connection decides the node's output format.
    EXPECT_EQ(rig.graph.outputFormatOf(b.get()).channels, 1);

    std::optional<HostError> error;
    // The wrapper turns a GraphException into a false return and a filled error, instead of
    // letting it reach the caller.
    EXPECT_FALSE(HXCatchException(&error, [&] { rig.graph.connect(loose, a, std::nullopt); }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NativeAudio");
    EXPECT_EQ(error->code(), 1);
    EXPECT_FALSE(error->localizedDescription().empty());
    // Cleared so that the next check cannot pass on the error left by the previous call.
    error.reset();
    // An exception without a detail still has to yield a readable message, hence the fixed
    // fallback text.
    EXPECT_FALSE(HXCatchException(&error, [] { throw GraphException(std::nullopt); }));
    EXPECT_EQ(error->localizedDescription(), "Audio engine connection failed");
    // The error pointer may be null, and a body that finishes normally gives true.
    EXPECT_TRUE(HXCatchException(nullptr, [] {}));
    // Other exception types are not translated; they pass through the wrapper unchanged.
    EXPECT_THROW(HXCatchException(nullptr, [] { throw std::logic_error("other"); }), std::logic_error);
}

TEST(AudioGraph, TapsDeliverBlocksOfTheRequestedSizeAfterVolume) {
    Rig rig;
    auto mixer = std::make_shared<MixerNode>();
    auto player = std::make_shared<PlayerNode>();
    rig.graph.attach(mixer);
    rig.graph.attach(player);
    rig.graph.connect(player, mixer, std::nullopt);
    rig.graph.connect(mixer, rig.graph.mainMixerNode(), std::nullopt);
    // The tap sits behind this volume, so the 0.8 source should arrive as 0.8 * 0.5 = 0.4.
    mixer->setOutputVolume(0.5f);
    std::vector<std::int64_t> sizes;
    float firstSample = 0.0f;
    // The callback captures locals by reference, so they must outlive the tap; it is removed
    // before the test ends.
    rig.graph.installTap(mixer, 0, 1024, std::nullopt, [&](const TapBuffer& b) {
        sizes.push_back(b.frameLength);
        firstSample = b.channel(1)[0];
    });
    // A node's bus takes one tap at a time. The refused call must not disturb the first tap, whose
    // blocks are counted below.
    EXPECT_THROW(rig.graph.installTap(mixer, 0, 1024, std::nullopt, [](const TapBuffer&) {}), GraphException);
    player->scheduleSource(constantSource(0.8f, 48000), nullptr);
    player->play();
    rig.graph.start();
    for (int i = 0; i < 100; ++i) { // 48000 frames
        rig.graph.renderCycle();
        // Servicing after every cycle keeps the tap drained while rendering goes on, which the
        // overrun check below relies on.
        rig.graph.serviceOnce();
    }
    EXPECT_EQ(rig.graph.tapOverruns(), 0u);
    // 46 blocks cover 47104 frames. The remaining 896 do not fill a block and are not delivered
    // short.
    ASSERT_EQ(sizes.size(), 46u); // 48000 / 1024
    for (auto s : sizes) EXPECT_EQ(s, 1024);
    // The value was overwritten by each callback, so this checks the right channel of the last
    // block.
    EXPECT_FLOAT_EQ(firstSample, 0.4f);
    rig.graph.removeTap(mixer.get(), 0);
    rig.graph.removeTap(mixer.get(), 0); // a second removal is harmless
    // Ten more cycles add 4800 frames. Together with the 896 left over, a tap that was still
    // active would have delivered five more blocks.
    for (int i = 0; i < 10; ++i) rig.graph.renderCycle();
    rig.graph.serviceOnce();
    EXPECT_EQ(sizes.size(), 46u);
}

TEST(AudioGraph, PlayerCompletionRunsOnceWhenPlayedOutOrStopped) {
    Rig rig;
    auto player = std::make_shared<PlayerNode>();
    rig.graph.attach(player);
    rig.graph.connect(player, rig.graph.mainMixerNode(), std::nullopt);
    rig.graph.start();
    int completions = 0;
    // 1000 frames last three cycles (480 + 480 + 40), so the five cycles below run past the end of
    // the source.
    player->scheduleSource(constantSource(0.1f, 1000), [&] { ++completions; });
    player->play();
    EXPECT_TRUE(player->isPlaying());
    for (int i = 0; i < 5; ++i) rig.graph.renderCycle();
    rig.graph.serviceOnce();
    // The second pass would expose a completion that is delivered again.
    rig.graph.serviceOnce();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(player->isPlaying());
    // The source has already completed, so stopping now must not report it a second time.
    player->stop();
    EXPECT_EQ(completions, 1);

    // 100000 frames need more than 200 cycles, so after the single cycle below the source is still
    // far from its end.
    player->scheduleSource(constantSource(0.1f, 100000), [&] { ++completions; });
    player->play();
    rig.graph.renderCycle();
    player->pause();
    EXPECT_FALSE(player->isPlaying());
    player->stop();
    // The cut-off source has reported its completion by the time stop returns, without a further
    // serviceOnce.
    EXPECT_EQ(completions, 2);
}

TEST(AudioGraph, MonoMicIsSpreadAndMixedWithPlayers) {
    Rig rig;
    // The virtual microphone delivers one channel at a constant 0.25, which makes its share of the
    // mix easy to recognise.
    rig.devices->setInputGenerator([](float* mono, int frames) { std::fill_n(mono, frames, 0.25f); });
    auto mic = std::make_shared<MixerNode>();
    auto master = std::make_shared<MixerNode>();
    auto player = std::make_shared<PlayerNode>();
    // The list type is spelled out because mixers and players have different pointer types, from
    // which no common element type could be deduced.
    for (auto n : std::initializer_list<std::shared_ptr<AudioNode>>{mic, master, player}) rig.graph.attach(n);
    rig.graph.connect(rig.graph.inputNode(), mic, std::nullopt);
    // The microphone leg stays mono up to the master, which has to copy it to both of its
    // channels.
    rig.graph.connect(mic, master, AudioFormat{48000, 1});
    // This leg is declared at 44100 while the microphone leg runs at 48000. A constant signal
    // keeps the expected sum the same despite the different rates.
    rig.graph.connect(player, master, AudioFormat{44100, 2});
    rig.graph.connect(master, rig.graph.mainMixerNode(), std::nullopt);
    std::vector<float> left, right;
    // The tap size equals one cycle, so a single renderCycle is enough to fill a block.
    rig.graph.installTap(master, 0, 480, std::nullopt, [&](const TapBuffer& b) {
        // A failed ASSERT leaves just this callback. The vectors then stay empty, and the size
        // check in the test body stops the test.
        ASSERT_EQ(b.channels, 2);
        left.assign(b.channel(0), b.channel(0) + b.frameLength);
        right.assign(b.channel(1), b.channel(1) + b.frameLength);
    });
    player->scheduleSource(constantSource(0.5f, 48000), nullptr);
    player->play();
    rig.graph.start();
    rig.graph.renderCycle();
    rig.graph.serviceOnce();
    ASSERT_EQ(left.size(), 480u);
    // 0.25 from the microphone plus 0.5 from the player, the same on both sides.
    EXPECT_FLOAT_EQ(left[10], 0.75f);
    EXPECT_FLOAT_EQ(right[10], 0.75f);
}

TEST(AudioGraph, MixerFoldsStereoPlayersAndSpreadsMonoSources) {
    Rig rig;
    auto mix = std::make_shared<MixerNode>();
    auto empty = std::make_shared<MixerNode>();
    auto stereo = std::make_shared<PlayerNode>();
    auto mono = std::make_shared<PlayerNode>();
    for (auto n : std::initializer_list<std::shared_ptr<AudioNode>>{mix, empty, stereo, mono}) rig.graph.attach(n);
    rig.graph.connect(stereo, mix, AudioFormat{48000, 2});
    rig.graph.connect(mono, mix, AudioFormat{48000, 2}); // the player spreads its mono source
    rig.graph.connect(empty, rig.graph.mainMixerNode(), std::nullopt);
    // The mono output makes the mixer fold its stereo input by averaging, and the main mixer then
    // has to spread the result to two channels again.
    rig.graph.connect(mix, rig.graph.mainMixerNode(), AudioFormat{48000, 1});
    // This gain belongs to the player, so it scales the mono source alone: 0.2 becomes 0.1 before
    // the mix.
    mono->setOutputVolume(0.5f);
    std::vector<float> mixed, emptyOut, mainLeft, mainRight;
    rig.graph.installTap(mix, 0, 480, std::nullopt, [&](const TapBuffer& b) {
        ASSERT_EQ(b.channels, 1);
        mixed.assign(b.channel(0), b.channel(0) + b.frameLength);
    });
    rig.graph.installTap(empty, 0, 480, std::nullopt,
                         [&](const TapBuffer& b) { emptyOut.assign(b.channel(0), b.channel(0) + b.frameLength); });
    rig.graph.installTap(rig.graph.mainMixerNode(), 0, 480, std::nullopt, [&](const TapBuffer& b) {
        ASSERT_EQ(b.channels, 2);
        mainLeft.assign(b.channel(0), b.channel(0) + b.frameLength);
        mainRight.assign(b.channel(1), b.channel(1) + b.frameLength);
    });
    // One second of interleaved stereo. Different values left and right tell a true average (0.2)
    // from a fold that takes one side (0.1 or 0.3) or just adds both (0.4).
    std::vector<float> leftRight(2 * 48000);
    for (std::size_t i = 0; i < leftRight.size(); i += 2) {
        leftRight[i] = 0.1f;
        leftRight[i + 1] = 0.3f;
    }
    stereo->scheduleSource(std::make_shared<MemoryPcmSource>(std::move(leftRight), 2, false), nullptr);
    mono->scheduleSource(constantSource(0.2f, 48000, 1), nullptr);
    stereo->play();
    mono->play();
    rig.graph.start();
    for (int i = 0; i < 3; ++i) { // the output of every cycle, not only the first
        // Emptied so that a cycle without a tap callback fails the size check instead of passing
        // on the previous block.
        mixed.clear();
        rig.graph.renderCycle();
        rig.graph.serviceOnce();
        ASSERT_EQ(mixed.size(), 480u);
        ASSERT_EQ(mainLeft.size(), 480u);
        // Checks frames 0, 97, 194, 291 and 388. Their remainders modulo 8 run from 0 to 4, so the
        // samples do not all fall on the same position of a vector.
        for (std::size_t f = 0; f < mixed.size(); f += 97) {
            EXPECT_FLOAT_EQ(mixed[f], 0.3f) << f; // (0.1 + 0.3) / 2 + 0.2 * 0.5
            EXPECT_FLOAT_EQ(mainLeft[f], 0.3f) << f;
            EXPECT_FLOAT_EQ(mainRight[f], 0.3f) << f;
            EXPECT_EQ(emptyOut[f], 0.0f) << f; // a mixer with no inputs is silent
        }
    }
}

TEST(AudioGraph, DetachWhileRenderingKeepsTheRenderSafe) {
    Rig rig;
    rig.graph.start();
    for (int round = 0; round < 50; ++round) {
        auto p = std::make_shared<PlayerNode>();
        rig.graph.attach(p);
        rig.graph.connect(p, rig.graph.mainMixerNode(), std::nullopt);
        // 4800 frames are ten cycles, so the player still has audio queued when it is stopped
        // after one.
        p->scheduleSource(constantSource(0.1f, 4800), nullptr);
        p->play();
        rig.graph.renderCycle();
        p->stop();
        rig.graph.detach(p);
        // Rendering once between detach and collectGarbage runs a cycle after the node has left
        // the graph but before its remains are collected.
        rig.graph.renderCycle();
        rig.graph.collectGarbage();
    }
    // There is no value to compare; the test passes if all rounds finish without a crash or an
    // exception.
    SUCCEED();
}

// ---- The render thread's sample ring ----------------------------------------

TEST(SpscFloatRing, KeepsOrderAcrossTheWrapAndStopsWhenFull) {
    SpscFloatRing ring(13); // capacity 15: every step below crosses the end of the storage at some point
    // The step table below is worked out for 15 usable samples, so another rounding of the
    // requested 13 has to stop the test here.
    ASSERT_EQ(ring.capacity(), 15u);
    // The deque holds what the ring should contain. Numbering starts at 1 so that written samples
    // differ from the zeros of 'z' and from the -1 filler of reads.
    std::deque<float> model;
    float next = 1.0f;
    struct Step {
        char op; // 'w' write, 'z' zeros, 'r' read, 'd' drop
        std::size_t n;
    };
    // Fill levels after the steps: 10, 3, 12, 15, 4, 15, 11, 6, 15, 0, 15, 0, 6, 0. The write of
    // 20 finds room for 11, and the read of 16 gets 15.
    const Step steps[] = {{'w', 10}, {'r', 7}, {'w', 9},  {'z', 3},  {'r', 11}, {'w', 20}, {'r', 4},
                          {'d', 5},  {'z', 9}, {'r', 15}, {'w', 15}, {'r', 16}, {'w', 6},  {'r', 6}};
    for (const auto& st : steps) {
        const std::size_t room = ring.capacity() - model.size();
        if (st.op == 'w') {
            std::vector<float> in(st.n);
            // The numbering also advances for samples that are refused. The write of 20 uses 20 to
            // 39 but stores 20 to 30, and the next write starts at 40.
            for (auto& x : in) x = next++;
            ASSERT_EQ(ring.write(in.data(), st.n), std::min(st.n, room));
            // A partial write keeps the first samples of the request and loses the tail.
            model.insert(model.end(), in.begin(), in.begin() + long(std::min(st.n, room)));
        } else if (st.op == 'z') {
            ASSERT_EQ(ring.writeZeros(st.n), std::min(st.n, room));
            model.insert(model.end(), std::min(st.n, room), 0.0f);
        } else {
            const std::size_t want = std::min(st.n, model.size());
            std::vector<float> out(st.n, -1.0f);
            // A null destination drops samples: the read position moves on, but nothing is copied.
            ASSERT_EQ(ring.read(st.op == 'r' ? out.data() : nullptr, st.n), want);
            for (std::size_t i = 0; i < want; ++i) {
                if (st.op == 'r') {
                    EXPECT_EQ(out[i], model.front()) << "sample " << i << " of a read of " << st.n;
                }
                model.pop_front();
            }
            if (st.op == 'r' && want < st.n) {
                EXPECT_EQ(out[want], -1.0f) << "a short read wrote past its end";
            }
        }
        EXPECT_EQ(ring.readAvailable(), model.size());
        EXPECT_EQ(ring.writeAvailable(), ring.capacity() - model.size());
    }
}

// ---- Mix kernels against the plain scalar form they replace -----------------

namespace {

// The render cycle's original per-sample loops, kept as the reference.
void referenceAdapt(const float* src, int srcCh, float* dst, int dstCh, int frames, bool add) {
    // With equal layouts the interleaving does not matter, so the block is treated as one flat run
    // of samples.
    if (srcCh == dstCh) {
        for (int i = 0; i < frames * srcCh; ++i) dst[i] = add ? dst[i] + src[i] : src[i];
        return;
    }
    for (int f = 0; f < frames; ++f) {
        const float* s = src + f * srcCh;
        float* d = dst + f * dstCh;
        if (dstCh == 1) {
            float mono = 0.0f;
            for (int c = 0; c < srcCh; ++c) mono += s[c];
            // Sum in channel order, then one division. Another order or a multiplication by the
            // reciprocal could round differently and fail the bitwise comparison.
            mono /= float(srcCh);
            d[0] = add ? d[0] + mono : mono;
        } else {
            for (int c = 0; c < dstCh; ++c) {
                // Destination channels the source lacks repeat its channel 0, and surplus source
                // channels are dropped: 1 to 3 gives a, a, a, while 3 to 2 gives a, b.
                const float v = s[c < srcCh ? c : 0];
                d[c] = add ? d[c] + v : v;
            }
        }
    }
}

void referenceRamp(float* data, int frames, int channels, float from, float to) {
    if (from == to) {
        if (to == 1.0f) return;
        // At gain 0 a negative sample becomes -0.0, which differs in its bits from 0.0, so a
        // kernel that simply filled in zeros would not match.
        for (int i = 0; i < frames * channels; ++i) data[i] *= to;
        return;
    }
    const float step = (to - from) / float(frames);
    for (int f = 0; f < frames; ++f) {
        // The gain is computed from the frame index, not accumulated, so rounding errors do not
        // add up. With f + 1 the first frame is already one step in and the last one arrives at
        // the target.
        const float g = from + step * float(f + 1);
        for (int c = 0; c < channels; ++c) data[f * channels + c] *= g;
    }
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    // The seed fixes the sequence, so a failing case can be repeated.
    for (auto& x : v) x = dist(rng);
    return v;
}

// Bit-for-bit: the kernels must not change a single sample.
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
            // Stops at the first difference, since one wrong block could otherwise print hundreds
            // of failures.
            ADD_FAILURE() << what << ": sample " << i << " is " << got[i] << ", expected " << want[i];
            return;
        }
}

} // namespace

TEST(MixKernels, ChannelAdaptationMatchesTheScalarForm) {
    struct Case {
        int srcCh, dstCh, frames, offset; // offset: samples the blocks start past an aligned address
    };
    const Case cases[] = {
        {1, 1, 480, 0},  {2, 2, 480, 0},  {1, 2, 480, 0}, {2, 1, 480, 0}, // the render cycle's layouts
        {1, 1, 1, 0},    {2, 1, 1, 0},    {1, 2, 1, 0},   {2, 2, 3, 0},   // shorter than a vector
        {2, 1, 1023, 1}, {1, 2, 1023, 3}, {2, 2, 17, 1},  {1, 1, 33, 2},  // odd lengths, unaligned starts
        {3, 1, 100, 0},  {3, 2, 100, 0},  {1, 3, 50, 1},                  // wider layouts take the general path
        {2, 2, 0, 0},                                                     // an empty block writes nothing
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        for (bool add : {false, true}) {
            const auto src = noise(std::size_t(c.frames * c.srcCh + c.offset), seed++);
            // Four samples follow the block and the offset precedes it. The whole vector is
            // compared later, so a write outside the block shows up as well.
            const auto start = noise(std::size_t(c.frames * c.dstCh + c.offset + 4), seed++);
            // Both sides start from the same noise, which the add mode needs as a common base.
            auto want = start, got = start;
            referenceAdapt(src.data() + c.offset, c.srcCh, want.data() + c.offset, c.dstCh, c.frames, add);
            kernels::adaptChannels(src.data() + c.offset, c.srcCh, got.data() + c.offset, c.dstCh, c.frames, add);
            expectSameBits(got, want,
                           std::to_string(c.srcCh) + "->" + std::to_string(c.dstCh) + " ch, " +
                               std::to_string(c.frames) + " frames, " + (add ? "add" : "copy"));
        }
    }
}

TEST(MixKernels, GainAndRampMatchTheScalarForm) {
    struct Case {
        int channels, frames;
        float from, to;
    };
    const Case cases[] = {
        {2, 480, 1.0f, 1.0f}, {2, 480, 0.0f, 0.0f}, {1, 480, 0.37f, 0.37f}, // steady: unity, silence, fraction
        {2, 480, 0.2f, 0.9f}, {1, 480, 1.0f, 0.0f}, {2, 480, 0.0f, 1.0f},   // fader moves both ways
        {2, 7, 0.5f, 0.25f},  {1, 1, 0.8f, 0.1f},   {2, 1023, 0.3f, 1.7f},  // odd lengths, gain above 1
        {3, 33, 0.6f, 0.2f},  {3, 33, 0.6f, 0.6f},                          // a wider layout
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
        const auto start = noise(std::size_t(c.frames * c.channels), seed++);
        auto want = start, got = start;
        referenceRamp(want.data(), c.frames, c.channels, c.from, c.to);
        kernels::rampSamples(got.data(), c.frames, c.channels, c.from, c.to);
        expectSameBits(got, want,
                       std::to_string(c.channels) + " ch, " + std::to_string(c.frames) + " frames, " +
                           std::to_string(c.from) + "->" + std::to_string(c.to));
    }
    // The ramp lands on the target at the end of the block.
    std::vector<float> ones(2 * 480, 1.0f);
    // The step is 0.5 / 480, about 0.00104, which is what the first frame of ones should hold.
    kernels::rampSamples(ones.data(), 480, 2, 0.0f, 0.5f);
    EXPECT_NEAR(ones[2 * 479], 0.5f, 1e-6f);
    // Both channels of a frame get the same gain, so the ramp must advance per frame, not per
    // sample.
    EXPECT_EQ(ones[2 * 479], ones[2 * 479 + 1]);
    EXPECT_GT(ones[0], 0.0f);
    EXPECT_LT(ones[0], 0.01f);
}
