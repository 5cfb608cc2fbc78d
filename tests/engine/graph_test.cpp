// The audio graph on the virtual device layer, clocked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "devices/virtual_device_layer.h"
#include "graph/audio_graph.h"
#include "test_audio.h"

using namespace halvix;
using namespace halvix::engine;
using namespace halvix::engine::graph;

namespace {

struct Rig {
    std::shared_ptr<VirtualDeviceLayer> devices = std::make_shared<VirtualDeviceLayer>();
    AudioGraph graph{devices, AudioGraph::Clock::Manual};
};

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
    EXPECT_THROW(rig.graph.connect(loose, a, std::nullopt), GraphException);
    EXPECT_THROW(rig.graph.connect(a, rig.graph.inputNode(), std::nullopt), GraphException);
    EXPECT_THROW(rig.graph.connect(a, b, AudioFormat{0, 2}), GraphException);
    rig.graph.connect(a, b, std::nullopt);
    EXPECT_THROW(rig.graph.connect(b, a, std::nullopt), GraphException) << "cycle";
    rig.graph.connect(b, rig.graph.mainMixerNode(), AudioFormat{48000, 1});
    EXPECT_TRUE(rig.graph.isConnected(b.get(), rig.graph.mainMixerNode().get()));
    EXPECT_EQ(rig.graph.outputFormatOf(b.get()).channels, 1);

    std::optional<HostError> error;
    EXPECT_FALSE(HXCatchException(&error, [&] { rig.graph.connect(loose, a, std::nullopt); }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NativeAudio");
    EXPECT_EQ(error->code(), 1);
    EXPECT_FALSE(error->localizedDescription().empty());
    error.reset();
    EXPECT_FALSE(HXCatchException(&error, [] { throw GraphException(std::nullopt); }));
    EXPECT_EQ(error->localizedDescription(), "Audio engine connection failed");
    EXPECT_TRUE(HXCatchException(nullptr, [] {}));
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
    mixer->setOutputVolume(0.5f);
    std::vector<std::int64_t> sizes;
    float firstSample = 0.0f;
    rig.graph.installTap(mixer, 0, 1024, std::nullopt, [&](const TapBuffer& b) {
        sizes.push_back(b.frameLength);
        firstSample = b.channel(1)[0];
    });
    EXPECT_THROW(rig.graph.installTap(mixer, 0, 1024, std::nullopt, [](const TapBuffer&) {}), GraphException);
    player->scheduleSource(constantSource(0.8f, 48000), nullptr);
    player->play();
    rig.graph.start();
    for (int i = 0; i < 100; ++i) { // 48000 frames
        rig.graph.renderCycle();
        rig.graph.serviceOnce();
    }
    EXPECT_EQ(rig.graph.tapOverruns(), 0u);
    ASSERT_EQ(sizes.size(), 46u); // 48000 / 1024
    for (auto s : sizes) EXPECT_EQ(s, 1024);
    EXPECT_FLOAT_EQ(firstSample, 0.4f);
    rig.graph.removeTap(mixer.get(), 0);
    rig.graph.removeTap(mixer.get(), 0); // a second removal is harmless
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
    player->scheduleSource(constantSource(0.1f, 1000), [&] { ++completions; });
    player->play();
    EXPECT_TRUE(player->isPlaying());
    for (int i = 0; i < 5; ++i) rig.graph.renderCycle();
    rig.graph.serviceOnce();
    rig.graph.serviceOnce();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(player->isPlaying());
    player->stop();
    EXPECT_EQ(completions, 1);

    player->scheduleSource(constantSource(0.1f, 100000), [&] { ++completions; });
    player->play();
    rig.graph.renderCycle();
    player->pause();
    EXPECT_FALSE(player->isPlaying());
    player->stop();
    EXPECT_EQ(completions, 2);
}

TEST(AudioGraph, MonoMicIsSpreadAndMixedWithPlayers) {
    Rig rig;
    rig.devices->setInputGenerator([](float* mono, int frames) { std::fill_n(mono, frames, 0.25f); });
    auto mic = std::make_shared<MixerNode>();
    auto master = std::make_shared<MixerNode>();
    auto player = std::make_shared<PlayerNode>();
    for (auto n : std::initializer_list<std::shared_ptr<AudioNode>>{mic, master, player}) rig.graph.attach(n);
    rig.graph.connect(rig.graph.inputNode(), mic, std::nullopt);
    rig.graph.connect(mic, master, AudioFormat{48000, 1});
    rig.graph.connect(player, master, AudioFormat{44100, 2});
    rig.graph.connect(master, rig.graph.mainMixerNode(), std::nullopt);
    std::vector<float> left, right;
    rig.graph.installTap(master, 0, 480, std::nullopt, [&](const TapBuffer& b) {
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
    EXPECT_FLOAT_EQ(left[10], 0.75f);
    EXPECT_FLOAT_EQ(right[10], 0.75f);
}

TEST(AudioGraph, DetachWhileRenderingKeepsTheRenderSafe) {
    Rig rig;
    rig.graph.start();
    for (int round = 0; round < 50; ++round) {
        auto p = std::make_shared<PlayerNode>();
        rig.graph.attach(p);
        rig.graph.connect(p, rig.graph.mainMixerNode(), std::nullopt);
        p->scheduleSource(constantSource(0.1f, 4800), nullptr);
        p->play();
        rig.graph.renderCycle();
        p->stop();
        rig.graph.detach(p);
        rig.graph.renderCycle();
        rig.graph.collectGarbage();
    }
    SUCCEED();
}
