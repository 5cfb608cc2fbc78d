// Recognition benchmark: synthesised announcements in several voices, clean
// and over a noise bed, through the real recognizer (models, decoder, noise
// suppression, worker thread, result delivery) and the reference readers.
//
// Prints, for each way of turning results into references:
//   before   the plain parser on every result, partial or final (as the
//            panel did before: any reference anywhere after a book name)
//   strict   the strict reading of final results: numbers right after the
//            book, only verses that exist in the text
//   n-best   strict, also over the recognizer's other readings
// and then the figures of what the panel does now (n-best):
//   reference accuracy: N %          phrases whose reference came out exactly right
//   false references: N of M         sermon sentences that gave any reference
//   real-time factor: N              decoding CPU time / audio time
//   phrase end to reference: N ms    median, audio time from the end of speech to
//                                    the final result that gives the right reference
//
// Usage: halvix_speech_bench [--phrases N] [--voice NAME] [--no-sermons] [--full] [--verbose]
// --full plays every phrase both clean and over the bed (default: alternately);
// --voice runs one voice, its phrases under the bed as in the full run;
// --no-sermons leaves out the sermon sentences (no false-reference figure).
// HALVIX_SPEECH_DENOISE=0 switches noise suppression off;
// HALVIX_SPEECH_FLOOR_DBFS sets the recognizer's noise floor ("off" removes it);
// HALVIX_SPEECH_DOMAIN_WEIGHT (0..1) changes the share of the domain LM.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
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

#include "bench/speech/phrases.h"
#include "bench/speech/synth.h"
#include "toolkit/speech/pocketsphinx_recognizer.h"
#include "ui/scripture/spoken_reference.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLeadInMs = 400;
constexpr int kTailMs = 1500;
constexpr double kBedSnrDb = 20.0;

enum Reader { Before, Strict, NBest, kReaders };
constexpr std::array<const char*, kReaders> kReaderNames = {"before", "strict", "n-best"};

struct Outcome {
    // What each reader would put on the listen page: the last reference it
    // took from the session's results.
    std::array<std::optional<std::string>, kReaders> reference;
    std::optional<std::int64_t> firstRightMs; // n-best reader, final results
    std::string transcript;
};

std::optional<std::string> heard(const toolkit::SpeechResult& r, bool withAlternatives) {
    std::vector<std::string> others;
    if (withAlternatives)
        for (const auto& a : r.alternatives) others.push_back(a.toStdString());
    return studio::parseHeardReference(r.text.toStdString(), others);
}

Outcome recognise(toolkit::PocketSphinxRecognizer& rec, std::shared_ptr<std::vector<std::int16_t>>& clip,
                  const std::vector<std::int16_t>& audio, const char* expected) {
    *clip = audio;
    Outcome o;
    QEventLoop loop;
    bool done = false;
    // initialize() hands over this clip's callbacks; the models load with
    // the first session only (and stay: sessions follow one another).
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
    toolkit::SpeechListenOptions opts;
    auto started = rec.listen(opts, [&](const toolkit::SpeechResult& r) {
        const std::string words = r.text.toStdString();
        o.transcript = words;
        if (!r.alternatives.isEmpty()) o.transcript += " [" + r.alternatives.join(QStringLiteral(" | ")).toStdString() + "]";
        auto before = studio::parseSpokenReference(words);
        if (before && (r.final || words.size() > 5)) o.reference[Before] = before;
        if (!r.final) return; // the panel shows only what a final result bears out
        if (auto ref = heard(r, false)) o.reference[Strict] = ref;
        if (auto ref = heard(r, true)) {
            o.reference[NBest] = ref;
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
    return o;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::size_t maxPhrases = std::numeric_limits<std::size_t>::max();
    bool verbose = false;
    bool full = false;
    std::string onlyVoice;
    bool sermonsToo = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--phrases") && i + 1 < argc) maxPhrases = std::stoul(argv[++i]);
        if (!std::strcmp(argv[i], "--verbose")) verbose = true;
        if (!std::strcmp(argv[i], "--full")) full = true;
        if (!std::strcmp(argv[i], "--voice") && i + 1 < argc) onlyVoice = argv[++i];
        if (!std::strcmp(argv[i], "--no-sermons")) sermonsToo = false;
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

    std::vector<speech_bench::Voice> voices = {{"flite", "slt"},   {"flite", "rms"},       {"flite", "awb"},
                                               {"flite", "kal16"}, {"espeak-ng", "en-us"}, {"espeak-ng", "en-gb"}};

    int total = 0, sermons = 0;
    std::array<int, kReaders> right{}, falseRefs{};
    double cpu = 0, audioSeconds = 0;
    std::vector<double> latencies;
    std::map<std::string, std::pair<int, int>> byCondition; // n-best reader

    auto phrases = speech_bench::referencePhrases();
    if (phrases.size() > maxPhrases) phrases.resize(maxPhrases);
    const auto& sermonList = speech_bench::sermonSentences();

    auto runOne = [&](const speech_bench::Voice& voice, bool bed, const speech_bench::Phrase& p) {
        const std::string cond = voice.label() + (bed ? " + noise" : "");
        const auto speech = speech_bench::synthesise(voice, p.text, dir);
        const auto audio = speech_bench::withBed(speech, kLeadInMs, kTailMs,
                                                 bed ? speech_bench::Bed::Noise : speech_bench::Bed::None, kBedSnrDb);
        const std::clock_t c0 = std::clock();
        const auto o = recognise(rec, clip, audio, p.reference);
        cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;
        audioSeconds += audio.size() / 16000.0;
        if (p.reference) {
            ++total;
            for (int r = 0; r < kReaders; ++r) right[r] += o.reference[r] && *o.reference[r] == p.reference;
            const bool ok = o.reference[NBest] && *o.reference[NBest] == p.reference;
            byCondition[cond].first += ok;
            byCondition[cond].second += 1;
            if (ok && o.firstRightMs) {
                const double speechEnd = kLeadInMs + speech.size() / 16.0;
                latencies.push_back(std::max(0.0, *o.firstRightMs - speechEnd));
            }
            if (verbose)
                std::printf("%-22s %-5s %-26s heard \"%s\" -> %s (before: %s)\n", cond.c_str(), ok ? "ok" : "MISS",
                            p.reference, o.transcript.c_str(), o.reference[NBest] ? o.reference[NBest]->c_str() : "-",
                            o.reference[Before] ? o.reference[Before]->c_str() : "-");
        } else {
            ++sermons;
            for (int r = 0; r < kReaders; ++r) falseRefs[r] += o.reference[r].has_value();
            if (verbose && (o.reference[Before] || o.reference[NBest]))
                std::printf("%-22s FALSE \"%s\" -> %s (before: %s)\n", cond.c_str(), o.transcript.c_str(),
                            o.reference[NBest] ? o.reference[NBest]->c_str() : "-",
                            o.reference[Before] ? o.reference[Before]->c_str() : "-");
        }
        std::fflush(stdout);
    };
    // Every phrase in every voice; by default the bed goes under every other
    // phrase (alternating between voices, so each phrase is heard both ways),
    // --full plays everything both ways.
    auto runAll = [&](std::size_t v, const std::vector<speech_bench::Phrase>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (full) {
                runOne(voices[v], false, list[i]);
                runOne(voices[v], true, list[i]);
            } else {
                runOne(voices[v], (i + v) % 2 == 1, list[i]);
            }
        }
    };
    // A voice run alone keeps its place in the list, so its phrases get the
    // bed as they do in the full run.
    std::size_t voicesRun = 0;
    for (std::size_t v = 0; v < voices.size(); ++v) {
        if (!onlyVoice.empty() && voices[v].name != onlyVoice) continue;
        ++voicesRun;
        runAll(v, phrases);
        if (sermonsToo) runAll(v, sermonList);
    }

    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    std::printf("\nper condition (n-best reader):\n");
    for (const auto& [cond, c] : byCondition)
        std::printf("  %-24s %d of %d right\n", cond.c_str(), c.first, c.second);
    std::printf("runs: %d announcements and %d sermon sentences in %zu voices, clean and over a noise bed "
                "%.0f dB below speech; noise suppression %s\n",
                total, sermons, voicesRun, kBedSnrDb,
                getenv("HALVIX_SPEECH_DENOISE") && !std::strcmp(getenv("HALVIX_SPEECH_DENOISE"), "0") ? "off" : "on");
    for (int r = 0; r < kReaders; ++r)
        std::printf("  %-7s accuracy %5.1f %%  false references %d of %d\n", kReaderNames[r],
                    total ? 100.0 * right[r] / total : 0.0, falseRefs[r], sermons);
    std::printf("reference accuracy: %.0f %%\n", total ? 100.0 * right[NBest] / total : 0.0);
    std::printf("false references: %d of %d\n", falseRefs[NBest], sermons);
    // CPU time of this process (decoding and result delivery; synthesis runs
    // in child processes and is not counted).
    std::printf("real-time factor: %.3f\n", audioSeconds > 0 ? cpu / audioSeconds : 0.0);
    std::printf("phrase end to reference: %.0f ms\n", median);
    return 0;
}
