// Recognition benchmark that cannot be tuned to: synthesised announcements
// and ordinary sentences in many voices, in three conditions (clean, pink
// noise 20 dB under the speech, a room: reverberation plus a music bed 15 dB
// under), through the real recognizer (models, decoder, noise suppression,
// worker thread, result delivery) and the panel's rules for what it offers
// and what it shows by itself.
//
// Voices and phrases are split into a tuning half and a held-out half, fixed
// by a seed. The voices and phrases the recognizer was tuned on before this
// split existed always belong to the tuning half. Develop on the tuning half
// only (--half tuning); run the held-out half to measure.
//
// For each half it prints:
//   <half> reference accuracy: N % (clean N %, noise N %, room N %)
//       announcements whose reference the panel ends up offering or showing
//   <half> wrong verses auto-shown: N of M
//       clips (announcements and sentences) where a verse other than the one
//       announced would go on the listen page without a click
//   <half> false references: N of M     sentences that gave any reference
//   <half> enrolled accuracy: N %        clean announcements after enrolling
//                                        the voice with the enrolment script
//   latency median/worst: N/N ms         audio time from the end of the phrase
//                                        to the right reference in the panel
//                                        (the decoding time of the final
//                                        result included)
//   real-time factor: N                  decoding CPU time / audio time
// and the same from text alone (the reader on the exact words), and the
// figures per voice and condition.
//
// Usage: halvix_speech_bench [--half tuning|held-out|both] [--jobs N]
//          [--quick] [--full] [--voice LABEL] [--text] [--list] [--no-enrol]
//          [--enrol-only] [--verbose]
// Each phrase is heard once per voice, in one of the three conditions in
// turn (every condition gets a third of each voice's phrases); --full plays
// every phrase in all three. --quick takes every sixth phrase; --text reads
// the exact words only (no audio); --list prints each half's phrases; --jobs
// runs the voices in N processes of this program.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/speech/phrases.h"
#include "bench/speech/synth.h"
#include "toolkit/speech/pocketsphinx_recognizer.h"
#include "toolkit/speech/speaker_adaptation.h"
#include "ui/scripture/heard_reference.h"

namespace {

constexpr int kLeadInMs = 400;
constexpr int kTailMs = 1500;
constexpr double kNoiseSnrDb = 20.0;
constexpr double kMusicSnrDb = 15.0;
constexpr std::uint32_t kSplitSeed = 20261219u;

enum class Half { Tuning, HeldOut };
const char* halfName(Half h) { return h == Half::Tuning ? "tuning" : "held-out"; }

struct Item {
    std::string text;
    std::string expected; // empty: none may be given
    char kind;            // 'A' announcement, 'T' trap sentence, 'S' ordinary sentence
};

// A fixed shuffle (its own generator, so every library gives the same).
template <class T>
void shuffled(std::vector<T>& v, std::uint32_t seed) {
    std::uint32_t x = seed;
    for (std::size_t i = v.size(); i > 1; --i) {
        x = x * 1664525u + 1013904223u;
        std::swap(v[i - 1], v[(x >> 8) % i]);
    }
}

// The earlier-tuned part first, then the new part shuffled and dealt so that
// both halves have the same size.
template <class T>
std::pair<std::vector<T>, std::vector<T>> split(const std::vector<T>& tunedBefore, std::vector<T> fresh,
                                                std::uint32_t seed) {
    shuffled(fresh, seed);
    std::vector<T> tuning = tunedBefore, heldOut;
    const std::size_t total = tunedBefore.size() + fresh.size();
    for (auto& x : fresh) (tuning.size() < total / 2 ? tuning : heldOut).push_back(std::move(x));
    return {tuning, heldOut};
}

struct Plan {
    std::map<Half, std::vector<speech_bench::Voice>> voices;
    std::map<Half, std::vector<Item>> items;
};

Plan makePlan(bool quick) {
    using V = speech_bench::Voice;
    const std::vector<V> tunedVoices = {{"flite", "slt"},   {"flite", "rms"},       {"flite", "awb"},
                                        {"flite", "kal16"}, {"espeak-ng", "en-us"}, {"espeak-ng", "en-gb"}};
    const std::vector<V> freshVoices = {{"flite", "kal"},
                                        {"festival", "kal_diphone"},
                                        {"festival", "ked_diphone"},
                                        {"festival", "cmu_us_slt_arctic_hts"},
                                        {"espeak-ng", "en-gb-scotland", 140},
                                        {"espeak-ng", "en-gb-x-rp", 165},
                                        {"espeak-ng", "en-029", 155},
                                        {"espeak-ng", "en-us+m3", 130},
                                        {"espeak-ng", "en-us+f2", 175},
                                        {"espeak-ng", "en-us+f4", 145},
                                        {"espeak-ng", "en-us-nyc", 160},
                                        {"espeak-ng", "en-gb-x-gbclan", 150}};
    Plan plan;
    auto [tv, hv] = split(tunedVoices, freshVoices, kSplitSeed);
    plan.voices[Half::Tuning] = tv;
    plan.voices[Half::HeldOut] = hv;

    std::vector<Item> tunedA, freshA, tunedS, freshS;
    for (const auto& p : speech_bench::referencePhrases()) tunedA.push_back({p.text, p.reference, 'A'});
    for (const auto& p : speech_bench::moreAnnouncements()) freshA.push_back({p.text, p.reference, 'A'});
    for (const auto& p : speech_bench::sermonSentences()) tunedS.push_back({p.text, "", 'S'});
    for (const auto& s : speech_bench::moreSentences()) freshS.push_back({s.text, "", s.trap ? 'T' : 'S'});
    auto [ta, ha] = split(tunedA, freshA, kSplitSeed + 1);
    auto [ts, hs] = split(tunedS, freshS, kSplitSeed + 2);
    for (auto* list : {&ta, &ha, &ts, &hs}) {
        if (!quick) continue;
        std::vector<Item> every;
        for (std::size_t i = 0; i < list->size(); i += 6) every.push_back((*list)[i]);
        *list = every;
    }
    plan.items[Half::Tuning] = ta;
    plan.items[Half::Tuning].insert(plan.items[Half::Tuning].end(), ts.begin(), ts.end());
    plan.items[Half::HeldOut] = ha;
    plan.items[Half::HeldOut].insert(plan.items[Half::HeldOut].end(), hs.begin(), hs.end());
    return plan;
}

// ---------------------------------------------------------------- one clip

// What the panel makes of one clip's results: the reference it ends up
// offering, whether it would show it by itself, and when it first showed it.
struct Outcome {
    std::string ref;
    bool sure = false;
    double shownMs = -1; // audio time at which the panel showed `ref` (and kept it)
    double finalMs = -1; // ... and when the final result that gave it was ready
    double decodeMs = 0; // the CPU time of that final result after its audio
    std::string transcript;
};

Outcome recognise(toolkit::PocketSphinxRecognizer& rec, std::shared_ptr<std::vector<std::int16_t>>& clip,
                  const std::vector<std::int16_t>& audio) {
    *clip = audio;
    Outcome o;
    QEventLoop loop;
    bool done = false;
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
    bool pendingFinal = false;
    auto started = rec.listen({}, [&](const toolkit::SpeechResult& r) {
        const std::string words = r.text.trimmed().toStdString();
        if (words.empty()) return;
        o.transcript = words;
        std::vector<std::string> others;
        for (const auto& a : r.alternatives) others.push_back(a.toStdString());
        if (!others.empty()) o.transcript += " [" + r.alternatives.join(QStringLiteral(" | ")).toStdString() + "]";
        const auto reading = studio::readHeardReference(words, others);
        // The panel's rules (ScripturePanelState::onSpeechResult).
        if (r.final) {
            if (reading) {
                const double at = double(r.audioMs + r.decodeMs);
                if (reading->ref != o.ref) o.shownMs = at;
                o.ref = reading->ref;
                o.sure = studio::showsByItself(*reading, r.confidence);
                o.finalMs = at;
                o.decodeMs = double(r.decodeMs);
                pendingFinal = true;
            } else if (!o.ref.empty() && !pendingFinal) {
                o = Outcome{"", false, -1, -1, 0, o.transcript};
            }
            return;
        }
        if (reading && words.size() > 5 && reading->ref != o.ref) {
            o.ref = reading->ref;
            o.sure = false;
            o.shownMs = double(r.audioMs);
            pendingFinal = false;
        }
    });
    started.then([&](toolkit::Future<void> f) {
        if (f.hasError()) {
            try {
                f.get();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "listen failed: %s\n", e.what());
            }
            std::exit(1);
        }
    });
    if (!done) loop.exec();
    if (!pendingFinal) o.sure = false; // a guess from partial words is never shown by itself
    return o;
}

// One row of results, as a child process hands them to the parent.
struct Row {
    std::string half, voice, condition;
    char kind = 'A';
    std::string expected, got;
    bool sure = false;
    double shownLatency = -1, finalLatency = -1, cpu = 0, audio = 0;
    double decode = 0; // of finalLatency, the final result's decoding CPU time
    std::string transcript;
};

std::string toLine(const Row& r) {
    std::ostringstream out;
    out << r.half << '\t' << r.voice << '\t' << r.condition << '\t' << r.kind << '\t' << r.expected << '\t' << r.got
        << '\t' << r.sure << '\t' << r.shownLatency << '\t' << r.finalLatency << '\t' << r.cpu << '\t' << r.audio
        << '\t' << r.decode << '\t' << r.transcript << '\n';
    return out.str();
}

std::optional<Row> fromLine(const std::string& line) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (;;) {
        const auto tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    if (f.size() != 13 || f[3].size() != 1) return std::nullopt;
    Row r;
    r.half = f[0];
    r.voice = f[1];
    r.condition = f[2];
    r.kind = f[3][0];
    r.expected = f[4];
    r.got = f[5];
    r.sure = f[6] == "1";
    r.shownLatency = std::stod(f[7]);
    r.finalLatency = std::stod(f[8]);
    r.cpu = std::stod(f[9]);
    r.audio = std::stod(f[10]);
    r.decode = std::stod(f[11]);
    r.transcript = f[12];
    return r;
}

// ---------------------------------------------------------------- a voice

struct Options {
    bool verbose = false;
    bool enrol = true;
    bool full = false;
    bool enrolOnly = false; // only the enrolled clips (to compare enrolment settings)
};

void runVoice(Half half, const speech_bench::Voice& voice, const std::vector<Item>& items, const Options& opt,
              std::ostream& out) {
    QTemporaryDir work;
    const std::string dir = work.path().toStdString();
    auto clip = std::make_shared<std::vector<std::int16_t>>();
    toolkit::PocketSphinxRecognizer rec(
        [clip] { return std::make_unique<toolkit::speech::PcmSource>(*clip, false); }, nullptr);

    auto runClip = [&](const Item& item, const std::string& condition, const std::vector<std::int16_t>& speech,
                       const std::vector<std::int16_t>& audio) {
        const std::clock_t c0 = std::clock();
        const Outcome o = recognise(rec, clip, audio);
        Row r;
        r.half = halfName(half);
        r.voice = voice.label();
        r.condition = condition;
        r.kind = item.kind;
        r.expected = item.expected;
        r.got = o.ref;
        r.sure = o.sure;
        r.cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        r.audio = audio.size() / 16000.0;
        const double speechEnd = kLeadInMs + speech.size() / 16.0;
        if (o.shownMs >= 0) r.shownLatency = std::max(0.0, o.shownMs - speechEnd);
        if (o.finalMs >= 0) r.finalLatency = std::max(0.0, o.finalMs - speechEnd);
        r.decode = o.decodeMs;
        r.transcript = o.transcript;
        for (auto& c : r.transcript)
            if (c == '\t' || c == '\n') c = ' ';
        out << toLine(r) << std::flush;
        if (opt.verbose) {
            const bool ok = item.expected == o.ref;
            std::fprintf(stderr, "%-30s %-6s %-5s %-24s heard \"%s\" -> %s%s\n", voice.label().c_str(),
                         condition.c_str(), ok ? "ok" : (item.kind == 'A' ? "MISS" : "FALSE"), item.expected.c_str(),
                         o.transcript.c_str(), o.ref.empty() ? "-" : o.ref.c_str(), o.sure ? " (shown)" : "");
        }
    };

    std::vector<std::vector<std::int16_t>> spoken;
    for (const auto& item : items)
        spoken.push_back(opt.enrolOnly && item.kind != 'A' ? std::vector<std::int16_t>{}
                                                           : speech_bench::synthesise(voice, item.text, dir));
    // Which condition a phrase is heard in turns with the phrase and the
    // voice, so that every phrase meets every condition across the voices.
    std::size_t turn = 0;
    for (char c : voice.label()) turn += static_cast<unsigned char>(c);
    for (std::size_t i = 0; i < items.size() && !opt.enrolOnly; ++i) {
        const auto& speech = spoken[i];
        const std::size_t which = (i + turn) % 3;
        if (opt.full || which == 0)
            runClip(items[i], "clean", speech,
                    speech_bench::withBed(speech, kLeadInMs, kTailMs, speech_bench::Bed::None, 0));
        if (opt.full || which == 1)
            runClip(items[i], "noise", speech,
                    speech_bench::withBed(speech, kLeadInMs, kTailMs, speech_bench::Bed::Pink, kNoiseSnrDb));
        if (opt.full || which == 2)
            runClip(items[i], "room", speech,
                    speech_bench::withBed(speech_bench::inRoom(speech, dir), kLeadInMs, kTailMs,
                                          speech_bench::Bed::Music, kMusicSnrDb));
    }
    if (!opt.enrol) return;
    // Enrolment: the voice reads the script; its adapted model then hears
    // the announcements again (clean). The script's lines are not the
    // benchmark's phrases.
    std::vector<toolkit::speech::EnrolmentClip> clips;
    for (const auto& line : toolkit::speech::enrolmentScript())
        clips.push_back({line, speech_bench::withBed(speech_bench::synthesise(voice, line, dir), 300, 300,
                                                     speech_bench::Bed::None, 0)});
    const std::string model = dir + "/profile/model";
    try {
        toolkit::speech::adaptToSpeaker(toolkit::speech::SphinxModelPaths::defaults(), clips, model, dir + "/cache");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: enrolment failed: %s\n", voice.label().c_str(), e.what());
        return;
    }
    rec.setVoiceModel(model);
    // Every other announcement (all of them with --full).
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].kind == 'A' && (opt.full || i % 2 == 0))
            runClip(items[i], "enrolled", spoken[i],
                    speech_bench::withBed(spoken[i], kLeadInMs, kTailMs, speech_bench::Bed::None, 0));
}

// ---------------------------------------------------------------- report

struct Tally {
    int right = 0, total = 0;
    void add(bool ok) {
        right += ok;
        ++total;
    }
    double pct() const { return total ? 100.0 * right / total : 0.0; }
};

void report(Half half, const Plan& plan, const std::vector<Row>& rows) {
    const std::string h = halfName(half);
    std::map<std::string, Tally> byCondition;
    std::map<std::string, std::map<std::string, Tally>> byVoice;
    int wrongShown = 0, clips = 0, falseRefs = 0, sentences = 0, trapsFalse = 0, traps = 0;
    double cpu = 0, audio = 0;
    std::vector<double> latency, finalLatency, decode;
    for (const auto& r : rows) {
        if (r.half != h) continue;
        cpu += r.cpu;
        audio += r.audio;
        const bool enrolled = r.condition == "enrolled";
        if (!enrolled) ++clips;
        if (r.sure && r.got != r.expected && !enrolled) ++wrongShown;
        if (r.kind == 'A') {
            const bool ok = r.got == r.expected;
            byCondition[r.condition].add(ok);
            byVoice[r.voice][r.condition].add(ok);
            if (ok && !enrolled && r.shownLatency >= 0) latency.push_back(r.shownLatency);
            if (ok && !enrolled && r.finalLatency >= 0) {
                finalLatency.push_back(r.finalLatency);
                decode.push_back(r.decode);
            }
        } else if (!enrolled) {
            ++sentences;
            falseRefs += !r.got.empty();
            if (r.kind == 'T') {
                ++traps;
                trapsFalse += !r.got.empty();
            }
            byVoice[r.voice]["false"].add(!r.got.empty());
        }
    }
    Tally all;
    for (const auto& c : {"clean", "noise", "room"}) {
        all.right += byCondition[c].right;
        all.total += byCondition[c].total;
    }
    auto pctOf = [](std::vector<double> v, double q) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, std::size_t(q * v.size()))];
    };
    std::printf("\n== %s half: %zu voices\n", h.c_str(), plan.voices.at(half).size());
    std::printf("%-34s %13s %13s %13s %13s %9s\n", "voice", "clean", "noise", "room", "enrolled", "false");
    for (const auto& [voice, c] : byVoice) {
        auto cell = [&](const char* k) {
            const auto it = c.find(k);
            if (it == c.end() || !it->second.total) return std::string("-");
            return std::to_string(it->second.right) + "/" + std::to_string(it->second.total);
        };
        std::printf("%-34s %13s %13s %13s %13s %9s\n", voice.c_str(), cell("clean").c_str(), cell("noise").c_str(),
                    cell("room").c_str(), cell("enrolled").c_str(), cell("false").c_str());
    }
    std::printf("%s reference accuracy: %.0f %% (clean %.0f %%, noise %.0f %%, room %.0f %%)\n", h.c_str(), all.pct(),
                byCondition["clean"].pct(), byCondition["noise"].pct(), byCondition["room"].pct());
    std::printf("%s wrong verses auto-shown: %d of %d\n", h.c_str(), wrongShown, clips);
    std::printf("%s false references: %d of %d (traps %d of %d)\n", h.c_str(), falseRefs, sentences, trapsFalse, traps);
    if (byCondition.count("enrolled"))
        std::printf("enrolled %s accuracy: %.0f %% (%d of %d clean announcements)\n", h.c_str(),
                    byCondition["enrolled"].pct(), byCondition["enrolled"].right, byCondition["enrolled"].total);
    std::printf("%s latency median/worst: %.0f/%.0f ms (final result %.0f/%.0f ms, of which decoding %.0f/%.0f ms)\n",
                h.c_str(), pctOf(latency, 0.5), pctOf(latency, 1.0), pctOf(finalLatency, 0.5), pctOf(finalLatency, 1.0),
                pctOf(decode, 0.5), pctOf(decode, 1.0));
    std::printf("%s real-time factor: %.3f\n", h.c_str(), audio > 0 ? cpu / audio : 0.0);
}

// The reader alone on the exact words.
void reportText(Half half, const Plan& plan, bool verbose) {
    int right = 0, announcements = 0, gave = 0, sentences = 0, trapsGave = 0, traps = 0;
    for (const auto& item : plan.items.at(half)) {
        const auto r = studio::readHeardReference(item.text);
        const std::string got = r ? r->ref : "";
        if (item.kind == 'A') {
            ++announcements;
            right += got == item.expected;
        } else {
            ++sentences;
            gave += !got.empty();
            if (item.kind == 'T') {
                ++traps;
                trapsGave += !got.empty();
            }
        }
        if (verbose && got != item.expected)
            std::printf("  text %-8s \"%s\" -> %s (want %s)\n", halfName(half), item.text.c_str(),
                        got.empty() ? "-" : got.c_str(), item.expected.empty() ? "none" : item.expected.c_str());
    }
    std::printf("%s from text: %d of %d announcements right, %d of %d sentences gave a reference (traps %d of %d)\n",
                halfName(half), right, announcements, gave, sentences, trapsGave, traps);
}

// The machine's load average (1, 5, 15 minutes): the real-time factor and the
// decoding part of the latency grow with it.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int runChild(Half half, const speech_bench::Voice& voice, const Plan& plan, const Options& opt,
             const std::string& outFile) {
    std::ofstream out(outFile);
    runVoice(half, voice, plan.items.at(half), opt, out);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string halves = "both", onlyVoice, childVoice, childHalf, childOut;
    bool quick = false, textOnly = false, listItems = false;
    int jobs = 1;
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--half") halves = next();
        else if (a == "--jobs") jobs = std::max(1, std::stoi(next()));
        else if (a == "--quick") quick = true;
        else if (a == "--voice") onlyVoice = next();
        else if (a == "--text") textOnly = true;
        else if (a == "--list") listItems = true;
        else if (a == "--no-enrol") opt.enrol = false;
        else if (a == "--full") opt.full = true;
        else if (a == "--enrol-only") opt.enrolOnly = true;
        else if (a == "--verbose") opt.verbose = true;
        else if (a == "--child") {
            childHalf = next();
            childVoice = next();
            childOut = next();
        }
    }
    const Plan plan = makePlan(quick);
    std::vector<Half> run;
    if (halves != "held-out") run.push_back(Half::Tuning);
    if (halves != "tuning") run.push_back(Half::HeldOut);

    if (!childVoice.empty()) {
        const Half half = childHalf == "tuning" ? Half::Tuning : Half::HeldOut;
        for (const auto& v : plan.voices.at(half))
            if (v.label() == childVoice) return runChild(half, v, plan, opt, childOut);
        return 2;
    }
    for (Half h : run) {
        std::printf("%s half: voices", halfName(h));
        for (const auto& v : plan.voices.at(h)) std::printf(" %s", v.label().c_str());
        int a = 0, t = 0, s = 0;
        for (const auto& item : plan.items.at(h)) (item.kind == 'A' ? a : item.kind == 'T' ? t : s)++;
        std::printf("; %d announcements, %d sentences (%d traps)\n", a, t + s, t);
        reportText(h, plan, opt.verbose);
        if (listItems)
            for (const auto& item : plan.items.at(h))
                std::printf("  %c %s%s%s\n", item.kind, item.text.c_str(), item.expected.empty() ? "" : " -> ",
                            item.expected.c_str());
    }
    if (textOnly) return 0;
    for (const char* prog : {"espeak-ng", "flite", "text2wave", "sox"})
        if (!speech_bench::haveProgram(prog)) {
            std::fprintf(stderr, "%s is not installed\n", prog);
            return 2;
        }

    // One child process per voice, at most `jobs` at a time.
    std::printf("load average at the start: %s (%d jobs)\n", loadAverage().c_str(), jobs);
    QTemporaryDir results;
    std::vector<std::pair<Half, speech_bench::Voice>> work;
    for (Half h : run)
        for (const auto& v : plan.voices.at(h))
            if (onlyVoice.empty() || v.label() == onlyVoice) work.push_back({h, v});
    std::vector<std::string> files;
    std::map<pid_t, std::string> running;
    std::size_t next = 0;
    while (next < work.size() || !running.empty()) {
        while (next < work.size() && static_cast<int>(running.size()) < jobs) {
            const auto& [h, v] = work[next];
            const std::string file = results.path().toStdString() + "/" + std::to_string(next) + ".tsv";
            files.push_back(file);
            std::vector<std::string> args = {argv[0], "--child", halfName(h), v.label(), file};
            if (quick) args.push_back("--quick");
            if (!opt.enrol) args.push_back("--no-enrol");
            if (opt.full) args.push_back("--full");
            if (opt.enrolOnly) args.push_back("--enrol-only");
            if (opt.verbose) args.push_back("--verbose");
            std::vector<char*> cargs;
            for (auto& s : args) cargs.push_back(s.data());
            cargs.push_back(nullptr);
            pid_t pid = 0;
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, cargs.data(), environ) != 0) {
                std::fprintf(stderr, "could not start a worker\n");
                return 1;
            }
            running[pid] = v.label();
            ++next;
        }
        int status = 0;
        const pid_t done = ::wait(&status);
        if (done < 0) break;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "%s: worker failed\n", running[done].c_str());
        running.erase(done);
    }
    std::vector<Row> rows;
    for (const auto& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);)
            if (auto r = fromLine(line)) rows.push_back(*r);
    }
    // Keep the rows for a closer look.
    if (const char* keep = std::getenv("HALVIX_SPEECH_BENCH_ROWS")) {
        std::ofstream out(keep);
        for (const auto& r : rows) out << toLine(r);
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    for (Half h : run) report(h, plan, rows);
    return 0;
}
