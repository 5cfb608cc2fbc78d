// The master bus's limiter and loudness meter. The limiter is checked
// against an independent true-peak meter (libebur128's, 4x oversampled by
// its own filter), on signals chosen to get past a sample-peak limiter.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "host/engine/dsp/loudness_meter.h"
#include "host/engine/dsp/true_peak_limiter.h"
#include "host/engine/dsp/voice_chain.h"

using halvix::engine::dsp::LoudnessMeter;
using halvix::engine::dsp::TruePeakLimiter;

namespace {

constexpr double kRate = 48000;
constexpr double kPi = std::numbers::pi;

// Interleaved stereo, `seconds` long, from a function of (frame, channel).
std::vector<float> signal(double seconds, const std::function<double(std::int64_t, int)>& f) {
    std::vector<float> out(std::size_t(seconds * kRate) * 2);
    for (std::size_t n = 0; n < out.size() / 2; ++n)
        for (int c = 0; c < 2; ++c) out[2 * n + std::size_t(c)] = float(f(std::int64_t(n), c));
    return out;
}

std::vector<float> limited(TruePeakLimiter& limiter, std::vector<float> pcm) {
    for (std::size_t at = 0; at < pcm.size(); at += 2 * 480)
        limiter.process(pcm.data() + at, int(std::min<std::size_t>(480, (pcm.size() - at) / 2)), 2);
    return pcm;
}

// True peak (dBTP) as libebur128 measures it.
double referenceTruePeak(const std::vector<float>& pcm) {
    ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, pcm.data(), pcm.size() / 2);
    double peak = 0, p = 0;
    for (unsigned c = 0; c < 2; ++c)
        if (ebur128_true_peak(st, c, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
    ebur128_destroy(&st);
    return 20 * std::log10(peak);
}

// RMS (dB) of one channel over each 10 ms window.
std::vector<double> windowLevels(const std::vector<float>& pcm, std::size_t fromFrame, std::size_t toFrame) {
    std::vector<double> out;
    for (std::size_t w = fromFrame; w + 480 <= toFrame; w += 480) {
        double sum = 0;
        for (std::size_t n = w; n < w + 480; ++n) sum += double(pcm[2 * n]) * pcm[2 * n];
        out.push_back(10 * std::log10(sum / 480 + 1e-20));
    }
    return out;
}

} // namespace

// Whatever goes in, nothing comes out above -1 dBTP, between the samples
// included.
TEST(TruePeakLimiter, HoldsItsCeilingOnSignalsThatBeatASamplePeakLimiter) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    struct Case {
        const char* name;
        std::vector<float> pcm;
    };
    const Case cases[] = {
        {"+6 dBFS 1 kHz sine",
         signal(2, [](std::int64_t n, int) { return 2.0 * std::sin(2 * kPi * 1000 * n / kRate); })},
        {"samples at full scale, peaks 3 dB above them (fs/4 at 45 degrees)",
         signal(2, [](std::int64_t n, int) { return std::sqrt(2.0) * std::sin(kPi / 2 * n + kPi / 4); })},
        {"full-scale square wave", signal(2, [](std::int64_t n, int) { return (n / 60) % 2 ? 1.0 : -1.0; })},
        {"+12 dB clicks on quiet noise",
         signal(2, [&](std::int64_t n, int) { return noise(rng) + (n % 24000 == 12000 ? 3.9 : 0.0); })},
        {"loud on the left only",
         signal(2, [](std::int64_t n, int c) { return c == 0 ? 1.8 * std::sin(2 * kPi * 7300 * n / kRate) : 0.1; })},
        {"a burst from silence",
         signal(2, [](std::int64_t n, int) { return n > 48000 ? 2.0 * std::sin(2 * kPi * 440 * n / kRate) : 0.0; })},
    };
    for (const auto& c : cases) {
        TruePeakLimiter limiter;
        const double in = referenceTruePeak(c.pcm);
        const double out = referenceTruePeak(limited(limiter, c.pcm));
        std::printf("%s: in %+.2f dBTP, out %+.2f dBTP\n", c.name, in, out);
        EXPECT_GT(in, -1.0) << c.name << ": the case does not test the limiter";
        EXPECT_LE(out, -1.0) << c.name;
    }
}

// Below the ceiling the limiter is a plain delay: not a bit changes. Off,
// it is the same delay whatever the level, so switching never jumps.
TEST(TruePeakLimiter, BelowTheCeilingOrOffItOnlyDelays) {
    const auto quiet =
        signal(1, [](std::int64_t n, int c) { return (c ? 0.5 : 0.7) * std::sin(2 * kPi * 997 * n / kRate); });
    const auto loud = signal(1, [](std::int64_t n, int) { return 1.5 * std::sin(2 * kPi * 997 * n / kRate); });
    struct Case {
        const char* name;
        const std::vector<float>& pcm;
        bool on;
    };
    for (const Case& c : {Case{"under the ceiling", quiet, true}, Case{"off, over the ceiling", loud, false}}) {
        TruePeakLimiter limiter;
        limiter.setEnabled(c.on);
        const auto out = limited(limiter, c.pcm);
        const std::size_t delay = 2 * TruePeakLimiter::kLatency;
        for (std::size_t i = 0; i < delay; ++i) ASSERT_EQ(out[i], 0.0f) << c.name;
        for (std::size_t i = delay; i < out.size(); ++i)
            ASSERT_EQ(out[i], c.pcm[i - delay]) << c.name << " sample " << i;
    }
}

// On a sustained overload the gain settles and stays (no pumping: each
// 10 ms of the output at the same level), and once the overload is over
// the programme comes back up within a second.
TEST(TruePeakLimiter, SettlesWithoutPumpingAndReleases) {
    // 200 Hz: whole periods in every 10 ms window.
    const auto pcm = signal(4, [](std::int64_t n, int) {
        const double a = n < 48000 * 2 ? 2.0 : 0.1; // +6 dBFS for 2 s, then -20 dBFS
        return a * std::sin(2 * kPi * 200 * n / kRate);
    });
    TruePeakLimiter limiter;
    const auto out = limited(limiter, pcm);
    const auto held = windowLevels(out, 4800, 96000); // 100 ms .. 2 s
    const auto [low, high] = std::minmax_element(held.begin(), held.end());
    EXPECT_LT(*high - *low, 0.1) << "the gain moves under a steady overload";
    const auto back = windowLevels(out, 96000 + 48000, 96000 + 48000 + 4800); // 1 s after the overload
    const double unity = 10 * std::log10(0.1 * 0.1 / 2);
    for (double l : back) EXPECT_NEAR(l, unity, 0.5) << "not released after a second";
}

// libebur128 measures; this checks that the meter hands it the programme
// as it is (both channels, in order), keeps the readings it should and
// starts the integrated measure again on a reset.
TEST(LoudnessMeter, ReadsAReferenceToneAndStartsAgainOnReset) {
    LoudnessMeter meter;
    EXPECT_FALSE(meter.reading().integratedLufs) << "nothing measured yet";
    // EBU Tech 3341 case 1: a 1 kHz sine at -23 dBFS on both channels reads -23.0 LUFS.
    const double a = std::pow(10.0, -23.0 / 20.0);
    std::vector<float> left(480), right(480);
    auto feed = [&](double amplitude, double seconds, std::int64_t& n) {
        for (int b = 0; b < int(seconds * 100); ++b) {
            for (int i = 0; i < 480; ++i, ++n)
                left[std::size_t(i)] = right[std::size_t(i)] =
                    float(amplitude * std::sin(2 * kPi * 1000 * double(n) / kRate));
            meter.add(left.data(), right.data(), 480);
        }
    };
    std::int64_t n = 0;
    feed(a, 0.2, n);
    EXPECT_FALSE(meter.reading().momentaryLufs) << "a momentary reading needs 400 ms";
    feed(a, 20, n);
    auto r = meter.reading();
    ASSERT_TRUE(r.integratedLufs && r.momentaryLufs && r.shortTermLufs && r.truePeakDbtp);
    EXPECT_NEAR(*r.integratedLufs, -23.0, 0.1);
    EXPECT_NEAR(*r.momentaryLufs, -23.0, 0.1);
    EXPECT_NEAR(*r.shortTermLufs, -23.0, 0.1);
    EXPECT_NEAR(*r.truePeakDbtp, -23.0, 0.2);
    meter.reset();
    feed(a * std::pow(10.0, 10.0 / 20.0), 5, n); // 10 dB louder, the next event
    r = meter.reading();
    ASSERT_TRUE(r.integratedLufs);
    EXPECT_NEAR(*r.integratedLufs, -13.0, 0.1) << "the last event's audio is still counted";
}

namespace {

using halvix::engine::dsp::VoiceChain;

// Mono, as most microphones are.
std::vector<float> mono(double seconds, const std::function<double(std::int64_t)>& f) {
    std::vector<float> out(std::size_t(seconds * kRate));
    for (std::size_t n = 0; n < out.size(); ++n) out[n] = float(f(std::int64_t(n)));
    return out;
}

std::vector<float> through(VoiceChain& chain, std::vector<float> pcm) {
    for (std::size_t at = 0; at < pcm.size(); at += 480)
        chain.process(pcm.data() + at, int(std::min<std::size_t>(480, pcm.size() - at)), 1);
    return pcm;
}

// RMS level (dB) of the last `seconds` of a mono signal.
double tailDb(const std::vector<float>& pcm, double seconds) {
    const std::size_t n = std::size_t(seconds * kRate);
    double sum = 0;
    for (std::size_t i = pcm.size() - n; i < pcm.size(); ++i) sum += double(pcm[i]) * pcm[i];
    return 10 * std::log10(sum / double(n) + 1e-20);
}

double sineDb(double amplitude) { return 20 * std::log10(amplitude / std::sqrt(2.0)); }

VoiceChain::Settings only(bool hp, bool gate, bool comp) {
    VoiceChain::Settings s;
    s.highPass = hp;
    s.gate = gate;
    s.compressor = comp;
    return s;
}

} // namespace

// The high-pass takes the rumble and leaves the voice: its response at a
// few frequencies, against the Butterworth curve it follows.
TEST(VoiceChain, HighPassTakesTheRumbleAndLeavesTheVoice) {
    struct Case {
        double hz;
        double gainDb; // 12 dB an octave below 80 Hz, -3 dB at 80 Hz
        double tolerance;
    };
    const Case cases[] = {{20, -24.1, 0.5}, {40, -12.3, 0.3}, {80, -3.0, 0.2}, {160, -0.26, 0.1}, {1000, 0.0, 0.05}};
    for (const auto& c : cases) {
        VoiceChain chain;
        chain.set(only(true, false, false));
        const auto out =
            through(chain, mono(2, [&](std::int64_t n) { return 0.5 * std::sin(2 * kPi * c.hz * n / kRate); }));
        EXPECT_NEAR(tailDb(out, 1.0) - sineDb(0.5), c.gainDb, c.tolerance) << c.hz << " Hz";
    }
}

// The gate closes on the room between phrases (to -40 dB, not to silence)
// and opens at once for the voice; its threshold is the operator's.
TEST(VoiceChain, GateClosesOnTheRoomAndOpensForTheVoice) {
    std::mt19937 rng(3);
    std::normal_distribution<double> hiss(0.0, 0.0003); // a quiet room: -70 dBFS, peaks near -60
    struct Case {
        const char* name;
        float thresholdDb;
        double level;    // of a 300 Hz "voice"
        double expectDb; // change of level through the gate
    };
    const Case cases[] = {
        {"room noise under the threshold", -50, 0.0, -40},
        {"a voice over it passes untouched", -50, 0.1, 0},
        {"the same voice under a raised threshold", -10, 0.1, -40},
    };
    for (const auto& c : cases) {
        VoiceChain chain;
        auto settings = only(false, true, false);
        settings.gateThresholdDb = c.thresholdDb;
        chain.set(settings);
        const auto in =
            mono(2, [&](std::int64_t n) { return hiss(rng) + c.level * std::sin(2 * kPi * 300 * n / kRate); });
        const auto out = through(chain, in);
        EXPECT_NEAR(tailDb(out, 0.5) - tailDb(in, 0.5), c.expectDb, 1.0) << c.name;
    }
    // Opening: a word after silence is at full level within 2 ms.
    VoiceChain chain;
    chain.set(only(false, true, false));
    auto word = mono(2, [](std::int64_t n) { return n < 48000 ? 0.0 : 0.2 * std::sin(2 * kPi * 300 * n / kRate); });
    const auto out = through(chain, word);
    double early = 0;
    for (std::size_t i = 48000 + 96; i < 48000 + 480; ++i) early = std::max(early, double(std::fabs(out[i]) / 0.2));
    EXPECT_GT(early, 0.95) << "the start of the word was cut";
}

// The compressor evens out a voice: its static curve (levels 12 dB apart
// come out closer by the ratio) with the make-up that keeps a voice at
// -18 dBFS where it was.
TEST(VoiceChain, CompressorEvensTheVoiceOnItsCurve) {
    struct Case {
        double inDb; // RMS
    };
    for (const Case& c : {Case{-36}, Case{-24}, Case{-18}, Case{-12}, Case{-6}}) {
        VoiceChain chain;
        chain.set(only(false, false, true)); // threshold -24, ratio 3
        const double a = std::pow(10.0, c.inDb / 20.0) * std::sqrt(2.0);
        const auto out =
            through(chain, mono(2, [&](std::int64_t n) { return a * std::sin(2 * kPi * 300 * n / kRate); }));
        const double expect = VoiceChain::compressorCurveDb(float(c.inDb), -24.0f, 3.0f);
        EXPECT_NEAR(tailDb(out, 0.5), expect, 0.3) << c.inDb << " dB in";
    }
    EXPECT_NEAR(VoiceChain::compressorCurveDb(-18, -24, 3), -18, 1e-4);
    EXPECT_NEAR(VoiceChain::compressorCurveDb(-6, -24, 3) - VoiceChain::compressorCurveDb(-18, -24, 3), 4.0, 1e-3);
    EXPECT_NEAR(VoiceChain::compressorCurveDb(-60, -24, 3) - VoiceChain::compressorCurveDb(-48, -24, 3), -12.0, 1e-3)
        << "far under the threshold nothing is compressed";
}

// All off, the chain is exact; switching a unit fades it over one block,
// never a step.
TEST(VoiceChain, OffIsExactAndSwitchingNeverSteps) {
    VoiceChain chain;
    chain.set(only(false, false, false));
    const auto in = mono(0.5, [](std::int64_t n) { return 0.3 * std::sin(2 * kPi * 440 * n / kRate); });
    EXPECT_EQ(through(chain, in), in);
    // A loud tone into the compressor switched on mid-stream: the largest
    // sample-to-sample change stays that of the tone itself.
    chain.set(only(false, false, true));
    auto loud = mono(0.5, [](std::int64_t n) { return 0.9 * std::sin(2 * kPi * 100 * n / kRate); });
    const auto out = through(chain, loud);
    double worst = 0;
    for (std::size_t i = 1; i < out.size(); ++i) worst = std::max(worst, double(std::fabs(out[i] - out[i - 1])));
    EXPECT_LT(worst, 0.9 * 2 * kPi * 100 / kRate * 1.05);
}
