#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "mix_capture_injector.h"
#include "tone_mix.h"

using halvix::CaptureBuffer;
using halvix::CaptureDeviceInfo;
using halvix::chooseCaptureDevice;
using halvix::MixCaptureInjector;
using halvix::testing::ToneMix;

namespace {

// Planar capture buffer filled with a constant "device" value.
struct Planes {
    std::vector<std::vector<float>> ch;
    std::vector<float*> ptrs;
    Planes(int channels, int frames, float value) : ch(channels, std::vector<float>(frames, value)) {
        for (auto& c : ch) ptrs.push_back(c.data());
    }
    CaptureBuffer buffer() { return {static_cast<std::int64_t>(ch[0].size()), static_cast<std::int64_t>(ch.size()), ptrs.data()}; }
};

double rms(const Planes& p) {
    double s = 0;
    std::size_t n = 0;
    for (const auto& c : p.ch)
        for (float v : c) {
            s += double(v) * v;
            ++n;
        }
    return std::sqrt(s / n);
}

TEST(MixCaptureInjector, EngineGoneLeavesBufferAndReportsNothing) {
    MixCaptureInjector inj;
    auto mix = std::make_shared<ToneMix>();
    inj.setEngine(mix);
    mix.reset();
    Planes p(2, 480, 0.25f);
    inj.audioProcessingProcess(p.buffer());
    for (const auto& c : p.ch)
        for (float v : c) ASSERT_EQ(v, 0.25f);
}

TEST(MixCaptureInjector, GainRules) {
    struct Case {
        const char* name;
        std::int64_t ring;
        bool masterGain;
        float master;
        bool muted;
        float publish;
        double expectRms;   // of the outgoing buffer
        bool mixed;
    };
    // The tone is 0.5 peak (RMS 0.3536); the device capture is 0.25 flat.
    const double tone = 0.5 / std::sqrt(2.0);
    const std::vector<Case> cases = {
        {"mix with master gain at unity", 1 << 20, true, 1.0f, false, 0.3f, tone, true},
        {"mix with master gain follows the master fader", 1 << 20, true, 0.5f, false, 0.3f, tone * 0.5, true},
        {"master fader at 0 silences the mix", 1 << 20, true, 0.0f, false, 1.0f, 0.0, true},
        {"negative master counts as 0", 1 << 20, true, -1.0f, false, 1.0f, 0.0, true},
        {"dry mic mix uses the publish gain", 1 << 20, false, 1.0f, false, 0.5f, tone * 0.5, true},
        {"dry mic mix muted is silent", 1 << 20, false, 1.0f, true, 1.0f, 0.0, true},
        {"ring with one sample: device capture times publish gain", 1, true, 1.0f, false, 0.5f, 0.125, false},
        {"empty ring, mic muted: silence", 0, true, 1.0f, true, 1.0f, 0.0, false},
        {"empty ring, publish gain 0: silence", 0, false, 1.0f, false, 0.0f, 0.0, false},
        {"empty ring, publish gain 1: device capture unchanged", 0, false, 1.0f, false, 1.0f, 0.25, false},
    };
    for (const auto& c : cases) {
        auto mix = std::make_shared<ToneMix>();
        mix->setRing(c.ring, c.masterGain);
        mix->master = c.master;
        mix->muted = c.muted;
        mix->setPublishGain(c.publish);
        MixCaptureInjector inj;
        inj.setEngine(mix);
        inj.audioProcessingInitialize(48000, 2);
        Planes p(2, 4800, 0.25f);
        inj.audioProcessingProcess(p.buffer());
        EXPECT_NEAR(rms(p), c.expectRms, 0.01) << c.name;
        EXPECT_NEAR(mix->lastRms.load(), c.expectRms, 0.01) << c.name;
        EXPECT_EQ(inj.processCount(), c.mixed ? 1 : 0) << c.name;
        EXPECT_EQ(mix->reads.load() > 0, c.mixed) << c.name;
    }
}

TEST(MixCaptureInjector, ShortReadZeroesTheTailAndStillCounts) {
    auto mix = std::make_shared<ToneMix>();
    mix->shortRead = 100;
    MixCaptureInjector inj;
    inj.setEngine(mix);
    inj.audioProcessingInitialize(48000, 2);
    Planes p(2, 480, 0.9f);
    inj.audioProcessingProcess(p.buffer());
    for (const auto& c : p.ch) {
        double head = 0;
        for (int j = 0; j < 100; ++j) head += std::abs(c[j]);
        EXPECT_GT(head, 1.0);
        for (int j = 100; j < 480; ++j) ASSERT_EQ(c[j], 0.0f) << "frame " << j;
    }
    EXPECT_EQ(inj.processCount(), 1);
}

TEST(MixCaptureInjector, MonoAndLongBuffers) {
    auto mix = std::make_shared<ToneMix>();
    MixCaptureInjector inj;
    inj.setEngine(mix);
    inj.audioProcessingInitialize(48000, 1);
    // Longer than the preallocated scratch: read in pieces, all frames filled.
    const int frames = static_cast<int>(MixCaptureInjector::kScratchFrames * 2 + 123);
    Planes p(1, frames, 0.0f);
    inj.audioProcessingProcess(p.buffer());
    double tail = 0;
    for (int j = frames - 200; j < frames; ++j) tail += std::abs(p.ch[0][j]);
    EXPECT_GT(tail, 10.0);
    EXPECT_EQ(inj.processCount(), 1);
}

TEST(MixCaptureInjector, InitializeKeepsFormatForNonPositiveValues) {
    MixCaptureInjector inj;
    inj.audioProcessingInitialize(44100, 2);
    auto mix = std::make_shared<ToneMix>();
    inj.setEngine(mix);
    Planes p(2, 10, 0.0f);
    inj.audioProcessingProcess(p.buffer());
    EXPECT_EQ(inj.processCount(), 1);
    inj.audioProcessingInitialize(0, 0);
    EXPECT_EQ(inj.processCount(), 0);
    EXPECT_EQ(inj.processSampleRate(), 44100.0);
    EXPECT_EQ(inj.processChannels(), 2);
}

TEST(MixCaptureInjector, ZeroSizedBuffersAreIgnored) {
    auto mix = std::make_shared<ToneMix>();
    MixCaptureInjector inj;
    inj.setEngine(mix);
    inj.audioProcessingProcess(CaptureBuffer{0, 2, nullptr});
    EXPECT_EQ(mix->rmsReports.load(), 0);
}

TEST(CaptureDeviceChoice, Table) {
    const std::vector<CaptureDeviceInfo> mac = {{"MacBook Pro Microphone", false}, {"USB Audio CODEC", true}};
    const std::vector<CaptureDeviceInfo> linux = {{"Webcam C920 Analog Stereo", false},
                                                  {"Built-in Audio Analog Stereo", false},
                                                  {"USB Mixer", true}};
    const std::vector<CaptureDeviceInfo> plain = {{"", false}, {"Line In", false}, {"Headset", true}};
    struct Case {
        const char* name;
        std::string label;
        const std::vector<CaptureDeviceInfo>* devices;
        int expect;
    };
    const std::vector<CaptureDeviceInfo> none;
    const std::vector<Case> cases = {
        {"label matches case-insensitively", "usb audio codec", &mac, 1},
        {"no label: built-in microphone", "", &mac, 0},
        {"label contained in a device name", "c920", &linux, 0},
        {"device name contained in the label", "USB Mixer (rear)", &linux, 2},
        {"no match: built-in", "Nothing like it", &linux, 1},
        {"no match, no built-in: the default", "x", &plain, 2},
        {"empty names never match a label", "line", &plain, 1},
        {"no devices", "anything", &none, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseCaptureDevice(c.label, *c.devices), c.expect) << c.name;
}

} // namespace
