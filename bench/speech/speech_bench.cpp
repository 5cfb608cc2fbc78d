// Recognition benchmark: synthesised announcements in several voices, with
// and without a music bed, through the real recognizer (models, decoder,
// worker thread, result delivery) and the spoken reference parser.
//
// Prints:
//   reference accuracy: N %          phrases whose reference came out exactly right
//   real-time factor: N              decoding time / audio time
//   phrase end to reference: N ms    median, audio time from the end of speech to
//                                    the first result that gives the right reference
//   false references: N of M         sermon sentences that gave any reference
//
// Usage: halvix_speech_bench [--phrases N] [--voice slt|rms|en-us] [--full] [--verbose]
// HALVIX_SPEECH_DOMAIN_WEIGHT (0..1) changes the share of the domain LM.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "phrases.h"
#include "scripture/spoken_reference.h"
#include "synth.h"
#include "toolkit/speech/pocketsphinx_recognizer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLeadInMs = 400;
constexpr int kTailMs = 1500;
constexpr double kMusicSnrDb = 15.0;

struct Outcome {
    std::optional<std::string> reference; // the last reference heard (what would be shown)
    std::optional<std::int64_t> firstRightMs;
    std::string transcript;
    double wallSeconds = 0;
};

Outcome recognise(toolkit::PocketSphinxRecognizer& rec, std::shared_ptr<std::vector<std::int16_t>>& clip,
                  const std::vector<std::int16_t>& audio, const char* expected) {
    *clip = audio;
    Outcome o;
    QEventLoop loop;
    bool done = false;
    // initialize() hands over this clip's callbacks; the models load on the
    // first call only.
    {
        QEventLoop wait;
        auto f = rec.initialize([](const toolkit::SpeechError&) {},
                                [&](const QString& status) {
                                    if (status == toolkit::speech_status::done) {
                                        done = true;
                                        loop.quit();
                                    }
                                });
        f.then([&](auto) { wait.quit(); });
        wait.exec();
        try {
            if (!f.get()) throw std::runtime_error("no audio source");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "speech recognition unavailable: %s\n", e.what());
            std::exit(1);
        }
    }
    const auto start = Clock::now();
    toolkit::SpeechListenOptions opts;
    auto started = rec.listen(opts, [&](const toolkit::SpeechResult& r) {
        const std::string words = r.text.toStdString();
        o.transcript = words;
        auto ref = studio::parseSpokenReference(words);
        // The panel offers a reference from a final result, or from a partial
        // longer than five characters.
        if (ref && (r.final || words.size() > 5)) {
            o.reference = ref;
            if (expected && *ref == expected && !o.firstRightMs) o.firstRightMs = r.audioMs;
        }
    });
    started.then([&](toolkit::Future<void> f) {
        if (f.hasError()) {
            try { f.get(); } catch (const std::exception& e) { std::fprintf(stderr, "listen failed: %s\n", e.what()); }
            std::exit(1);
        }
    });
    if (!done) loop.exec();
    o.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::size_t maxPhrases = std::numeric_limits<std::size_t>::max();
    bool verbose = false;
    bool full = false;
    std::string onlyVoice;
    double cpu = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--phrases") && i + 1 < argc) maxPhrases = std::stoul(argv[++i]);
        if (!std::strcmp(argv[i], "--verbose")) verbose = true;
        if (!std::strcmp(argv[i], "--full")) full = true;
        if (!std::strcmp(argv[i], "--voice") && i + 1 < argc) onlyVoice = argv[++i];
    }
    for (const char* prog : {"espeak-ng", "flite", "sox"}) {
        if (!speech_bench::haveProgram(prog)) {
            std::fprintf(stderr, "%s is not installed\n", prog);
            return 2;
        }
    }
    QTemporaryDir work;
    const std::string dir = work.path().toStdString();

    auto clip = std::make_shared<std::vector<std::int16_t>>();
    toolkit::PocketSphinxRecognizer rec(
        [clip] { return std::make_unique<toolkit::speech::PcmSource>(*clip, false); }, nullptr);

    std::vector<speech_bench::Voice> voices = {{"flite", "slt"}, {"flite", "rms"}, {"espeak-ng", "en-us"}};
    if (!onlyVoice.empty())
        voices.erase(std::remove_if(voices.begin(), voices.end(),
                                    [&](const auto& v) { return v.name != onlyVoice; }),
                     voices.end());

    int total = 0, right = 0, falseRefs = 0, sermons = 0;
    double wall = 0, audioSeconds = 0;
    std::vector<double> latencies;
    std::map<std::string, std::pair<int, int>> byCondition;

    auto phrases = speech_bench::referencePhrases();
    if (phrases.size() > maxPhrases) phrases.resize(maxPhrases);
    const auto& sermonList = speech_bench::sermonSentences();

    const std::clock_t cpuStart = std::clock();
    auto runOne = [&](const speech_bench::Voice& voice, bool music, const speech_bench::Phrase& p) {
        const std::string cond = voice.label() + (music ? " + music" : "");
        const auto speech = speech_bench::synthesise(voice, p.text, dir);
        const auto audio =
            speech_bench::withBed(speech, kLeadInMs, kTailMs, music ? kMusicSnrDb : std::nan(""));
        const std::clock_t c0 = std::clock();
        const auto o = recognise(rec, clip, audio, p.reference);
        cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;
        wall += o.wallSeconds;
        audioSeconds += audio.size() / 16000.0;
        if (p.reference) {
            ++total;
            const bool ok = o.reference && *o.reference == p.reference;
            right += ok;
            byCondition[cond].first += ok;
            byCondition[cond].second += 1;
            if (ok && o.firstRightMs) {
                const double speechEnd = kLeadInMs + speech.size() / 16.0;
                latencies.push_back(std::max(0.0, *o.firstRightMs - speechEnd));
            }
            if (verbose)
                std::printf("%-22s %-5s %-26s heard \"%s\" -> %s\n", cond.c_str(), ok ? "ok" : "MISS", p.reference,
                            o.transcript.c_str(), o.reference ? o.reference->c_str() : "-");
        } else {
            ++sermons;
            falseRefs += o.reference.has_value();
            if (verbose && o.reference)
                std::printf("%-22s FALSE \"%s\" -> %s\n", cond.c_str(), o.transcript.c_str(), o.reference->c_str());
        }
        std::fflush(stdout);
    };
    // Every phrase in every voice; by default the music bed goes under every
    // other phrase (alternating between voices, so each phrase is heard both
    // ways), --full plays everything both ways.
    for (std::size_t v = 0; v < voices.size(); ++v) {
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            if (full) {
                runOne(voices[v], false, phrases[i]);
                runOne(voices[v], true, phrases[i]);
            } else {
                runOne(voices[v], (i + v) % 2 == 1, phrases[i]);
            }
        }
        for (std::size_t i = 0; i < sermonList.size(); ++i) {
            if (full) {
                runOne(voices[v], false, sermonList[i]);
                runOne(voices[v], true, sermonList[i]);
            } else {
                runOne(voices[v], (i + v) % 2 == 1, sermonList[i]);
            }
        }
    }
    (void)cpuStart;

    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    std::printf("\nper condition:\n");
    for (const auto& [cond, c] : byCondition)
        std::printf("  %-24s %d of %d right\n", cond.c_str(), c.first, c.second);
    std::printf("phrases: %d runs of %zu phrases in %zu voices, with and without music (bed %.0f dB below speech)\n",
                total, phrases.size(), voices.size(), kMusicSnrDb);
    std::printf("reference accuracy: %.0f %%\n", total ? 100.0 * right / total : 0.0);
    // CPU time of this process (decoding and result delivery; synthesis runs
    // in child processes and is not counted). Wall-clock time depends on
    // what else the machine runs, so it is printed beside it.
    std::printf("real-time factor: %.3f\n", audioSeconds > 0 ? cpu / audioSeconds : 0.0);
    std::printf("real-time factor (wall clock): %.3f\n", audioSeconds > 0 ? wall / audioSeconds : 0.0);
    std::printf("phrase end to reference: %.0f ms\n", median);
    std::printf("false references: %d of %d\n", falseRefs, sermons);
    return 0;
}
