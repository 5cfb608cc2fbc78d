#include "toolkit/speech/sphinx_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <time.h>

#ifndef HALVIX_SPEECH_ASSETS_DIR
#define HALVIX_SPEECH_ASSETS_DIR "assets/speech"
#endif

namespace toolkit::speech {
namespace {

constexpr int kSampleRate = 16000;
// Poll the partial hypothesis about every 100 ms of audio: more often costs
// CPU and gives nothing a reader would notice.
constexpr std::int64_t kPartialEverySamples = kSampleRate / 10;
// While nobody speaks, keep this much audio before the next utterance so the
// grammar pass sees its start.
constexpr std::size_t kLeadInSamples = kSampleRate / 2;
// An utterance longer than this (music, or speech without a pause) keeps only
// its last part for the grammar pass: memory stays bounded whatever is heard.
// Announcements take a few seconds.
constexpr std::size_t kMaxUtteranceSamples = 20 * kSampleRate;
// A partial hypothesis that names a book and two numbers and has not changed
// for this long ends the utterance: PocketSphinx's own end of speech needs
// silence, and music under the speech or a long echo may hold it off for as
// long as they last. Shorter settles split announcements where the decoder
// hesitated in the middle ("romans eight" ... "twenty eight" at 300 ms);
// clean speech ends by silence sooner than this.
constexpr std::int64_t kSettledMs = 700;
// A partial hypothesis that names a book and two numbers and has not changed
// for this long has the grammar read the utterance so far while the end of
// speech is still being waited for (PocketSphinx needs half a second of
// silence): when the words are still the same at the end, those readings are
// the utterance's, and the final result waits only for what is left of them.
// They cost nothing extra unless the words change afterwards. (They are read
// on the feeding thread: a thread of their own kept a few megabytes of
// malloc arena after the models were freed.)
constexpr std::int64_t kEarlyReadMs = 200;
// Runners-up looked at on the open decoder (a few milliseconds an
// utterance); later entries rarely differ usefully.
constexpr int kNBest = 12;
// How much worse, per frame of words, the grammar's reading of an utterance
// may fit its audio than the free phone loop's before it is taken for an
// announcement (acoustic scores in log base 1.0001; the loop, free to pick
// any phone, always fits better). Announcements the open model misheard
// fit within about -18; sermon sentences read as announcements fit at -24
// and below in every voice of bench/speech. HALVIX_SPEECH_FIT_THRESHOLD
// overrides it for measuring (0 switches the test off).
constexpr double kFitThreshold = 20.0;
// Added to it for a reading that names the book the open model heard right
// before a number: misheard numbers there fit down to about -23, sermon
// sentences ("james had two sons") about -30.
constexpr double kSameBookFitSlack = 5.0;
// Added to it for a reading whose numbers the open model heard too, every
// one, in order and said together (numbersHeardTogether): there the grammar
// chose only the book ("you might twenty nine eleven" is Jeremiah 29:11 at
// -24.4, "meta six eight" Micah 6:8 at -33.6). No sermon sentence of the
// benchmark has had a reading like that at any fit.
constexpr double kNumbersHeardFitSlack = 15.0;
// Open decoder: no flat-lexicon second pass and at most 5000 active HMMs a
// frame, which cut its CPU by a third with no loss the benchmark could see
// (the grammar pass re-reads what matters). "-topn 2" was faster still but
// let a sermon sentence through. HALVIX_SPEECH_OPEN_ARGS adds "-name value"
// pairs after these.
const std::vector<std::string> kOpenArgs = {"-fwdflat", "no", "-maxhmmpf", "5000"};
// Grammar decoder: the phone loop it measures fit against uses
// context-independent phones (the loop over every triphone costs twice the
// audio's duration); HALVIX_SPEECH_GRAMMAR_ARGS adds pairs after these.
const std::vector<std::string> kGrammarArgs = {"-allphone_ci", "yes"};

// How far a final text can be trusted (DecoderEvent::confidence), by how it
// was chosen. Both decoders heard the same book and numbers, the audio
// fitting the grammar's reading as announcements do:
constexpr double kConfidenceBothFit = 0.95;
// ... the same, fitting more loosely (or not weighed):
constexpr double kConfidenceBoth = 0.85;
// The open model's text alone (the grammar did not read it, or read
// something else that did not fit):
constexpr double kConfidenceOpenOnly = 0.6;
// The grammar's reading taken where the open model heard the book and every
// number, said together, but not in the same words:
constexpr double kConfidenceNumbersHeard = 0.7;
// ... where the open model heard the book only:
constexpr double kConfidenceBookHeard = 0.5;
// ... where the open model heard no book at all:
constexpr double kConfidenceGrammarOnly = 0.3;

bool fileExists(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

void silenceSphinxLogs() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::getenv("HALVIX_SPEECH_LOG")) err_set_logfp(nullptr);
    });
}

struct DecoderDeleter {
    void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// Extra "-name value" pairs from an environment variable, for measuring
// decoder settings without a rebuild (empty when unset).
std::vector<std::string> argsFromEnv(const char* name) {
    std::vector<std::string> out;
    if (const char* v = std::getenv(name)) {
        std::istringstream in(v);
        for (std::string a; in >> a;) out.push_back(a);
    }
    return out;
}

DecoderPtr makeDecoder(const SphinxModelPaths& p, const std::vector<std::string>& settings, const char* envName) {
    std::vector<std::string> args = {"halvix", "-hmm", p.acousticModel, "-dict", p.dictionary};
    args.insert(args.end(), settings.begin(), settings.end());
    const auto extra = argsFromEnv(envName);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
    if (!config) throw std::runtime_error("speech: bad recognizer configuration");
    DecoderPtr ps(ps_init(config));
    cmd_ln_free_r(config); // the decoder keeps its own reference
    if (!ps) throw std::runtime_error("speech: could not load the acoustic model at " + p.acousticModel);
    return ps;
}

void addWords(ps_decoder_t* ps, const std::string& dictPath) {
    std::ifstream in(dictPath);
    if (!in) throw std::runtime_error("speech: cannot read " + dictPath);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word;
        if (!(ls >> word)) continue;
        std::string phones, ph;
        while (ls >> ph) phones += (phones.empty() ? "" : " ") + ph;
        if (ps_add_word(ps, word.c_str(), phones.c_str(), FALSE) < 0 && word.find('(') == std::string::npos)
            throw std::runtime_error("speech: bad pronunciation for " + word);
    }
}

double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtod(v, nullptr) : fallback;
}

std::string hypothesis(ps_decoder_t* ps) {
    int32 score = 0;
    const char* h = ps_get_hyp(ps, &score);
    return h ? std::string(h) : std::string();
}

// The distinct next-best texts of the utterance just ended, best first,
// without `best` itself.
std::vector<std::string> runnersUp(ps_decoder_t* ps, const std::string& best) {
    std::vector<std::string> out;
    ps_nbest_t* it = ps_nbest(ps);
    for (int n = 0; it && n < kNBest; ++n) {
        int32 score = 0;
        const char* h = ps_nbest_hyp(it, &score);
        if (h && *h && best != h && std::find(out.begin(), out.end(), h) == out.end()) out.emplace_back(h);
        it = ps_nbest_next(it);
    }
    if (it) ps_nbest_free(it);
    return out;
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

const std::set<std::string> kNumberWords = {
    "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
    "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty",
    "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "hundred"};

// What the open model often makes of a number word right after a book name
// ("philippians far thirteen"): enough to ask the grammar, which knows only
// numbers there. Words such as "had" or "and" are not: "james had two sons".
// Each with the number it stands for ("a" stands for none in particular).
const std::map<std::string, std::string> kNumberSoundAlikes = {
    {"for", "four"}, {"far", "four"},   {"fore", "four"}, {"to", "two"},    {"too", "two"},
    {"do", "two"},   {"free", "three"}, {"won", "one"},   {"ate", "eight"}, {"a", ""}};

// One decoding of a whole utterance on one search of a decoder: its text and
// its acoustic score (log base 1.0001, summed over every segment, silences
// and fillers included) over its frames.
struct Reading {
    std::string text;
    double acoustic = 0;
    int frames = 0;
    int wordFrames = 0; // frames of the words, without silences and fillers
};

Reading readOn(ps_decoder_t* d, const char* search, const std::vector<std::int16_t>& audio) {
    Reading r;
    static const bool trace = std::getenv("HALVIX_SPEECH_TRACE") != nullptr;
    const std::clock_t c0 = std::clock();
    if (ps_set_search(d, search) < 0) return r;
    ps_start_utt(d);
    ps_process_raw(d, audio.data(), audio.size(), FALSE, TRUE);
    ps_end_utt(d);
    r.text = hypothesis(d);
    r.frames = ps_get_n_frames(d);
    for (ps_seg_t* seg = ps_seg_iter(d); seg; seg = ps_seg_next(seg)) {
        int32 ascr = 0, lscr = 0, lback = 0;
        ps_seg_prob(seg, &ascr, &lscr, &lback);
        r.acoustic += ascr;
        const char* w = ps_seg_word(seg);
        int sf = 0, ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        if (w && *w != '<' && *w != '[') r.wordFrames += ef - sf + 1;
    }
    if (trace)
        std::fprintf(stderr, "PASS\t%s\t%.0f ms\t%zu ms of audio\n", search,
                     1000.0 * double(std::clock() - c0) / CLOCKS_PER_SEC, audio.size() / 16);
    return r;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The number words of a grammar reading, in order.
std::vector<std::string> numberWordsOf(const std::string& reading) {
    std::vector<std::string> out;
    for (auto& w : words(reading))
        if (kNumberWords.count(w)) out.push_back(std::move(w));
    return out;
}

// The number an open decoder's word says: the word itself, or the number a
// sound-alike stands for ("to" for "two"); empty when it says none.
std::string numberHeardAs(const std::string& w, bool soundAlikes) {
    if (kNumberWords.count(w)) return w;
    const auto it = kNumberSoundAlikes.find(w);
    return soundAlikes && it != kNumberSoundAlikes.end() ? it->second : std::string();
}

// The book and number words of a text, in order: what two readings must share
// to say the same reference.
std::vector<std::string> bookAndNumberWords(const std::string& text, const std::set<std::string>& books) {
    std::vector<std::string> out;
    for (auto& w : words(text))
        if (books.count(w) || kNumberWords.count(w)) out.push_back(std::move(w));
    return out;
}

} // namespace

std::pair<int, int> numbersHeardAlike(const std::string& reading, const std::string& open, bool soundAlikes) {
    const std::vector<std::string> a = numberWordsOf(reading);
    std::vector<std::string> b;
    for (const auto& w : words(open))
        if (auto n = numberHeardAs(w, soundAlikes); !n.empty()) b.push_back(std::move(n));
    // Longest common subsequence.
    std::vector<int> row(b.size() + 1, 0);
    for (const auto& x : a) {
        int diagonal = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const int above = row[j + 1];
            row[j + 1] = x == b[j] ? diagonal + 1 : std::max(row[j + 1], row[j]);
            diagonal = above;
        }
    }
    return {row[b.size()], static_cast<int>(a.size())};
}

bool numbersHeardTogether(const std::string& reading, const std::string& open) {
    static const std::set<std::string> kBetween = {"chapter", "verse", "verses", "through", "and"};
    const std::vector<std::string> said = numberWordsOf(reading);
    if (said.size() < 2) return false;
    // Each run of number words in the open text (joined by "verse",
    // "through" and the like) must hold the reading's numbers in order.
    std::vector<std::string> run;
    auto holds = [&said, &run] {
        std::size_t at = 0;
        for (const auto& w : run)
            if (at < said.size() && w == said[at]) ++at;
        return at == said.size();
    };
    for (const auto& w : words(open)) {
        if (auto n = numberHeardAs(w, true); !n.empty()) {
            run.push_back(std::move(n));
        } else if (!kBetween.count(w)) {
            if (holds()) return true;
            run.clear();
        }
    }
    return holds();
}

std::optional<std::string> withNumbersOf(const std::string& best, const std::string& book, const std::string& other) {
    static const std::set<std::string> kJoiners = {"chapter", "verse", "verses", "through", "to", "and"};
    const auto bw = words(best);
    const auto at = std::find(bw.begin(), bw.end(), book);
    if (at == bw.end()) return std::nullopt;
    auto first = at + 1;
    if (first != bw.end() && *first == "chapter") ++first;
    if (first == bw.end() || !kNumberWords.count(*first)) return std::nullopt;
    // The run of numbers (and the words that join them) that ends `other`.
    const auto ow = words(other);
    auto run = ow.end();
    int numbers = 0;
    while (run != ow.begin() && (kNumberWords.count(*(run - 1)) || kJoiners.count(*(run - 1))))
        numbers += kNumberWords.count(*--run) ? 1 : 0;
    while (run != ow.end() && !kNumberWords.count(*run)) ++run;
    if (numbers < 2 || *run != *first) return std::nullopt;
    std::string out;
    for (auto w = bw.begin(); w != first; ++w) out += *w + " ";
    for (auto w = run; w != ow.end(); ++w) out += *w + (w + 1 == ow.end() ? "" : " ");
    return out;
}

SphinxModelPaths SphinxModelPaths::defaults() {
    SphinxModelPaths p;
    const std::string model = envOr("HALVIX_SPEECH_MODEL", "/usr/share/pocketsphinx/model/en-us");
    const std::string assets = envOr("HALVIX_SPEECH_ASSETS", HALVIX_SPEECH_ASSETS_DIR);
    p.acousticModel = model + "/en-us";
    p.dictionary = model + "/cmudict-en-us.dict";
    p.stockLm = model + "/en-us.lm.bin";
    p.domainLm = assets + "/scripture.arpa";
    p.domainDict = assets + "/scripture.dict";
    p.grammar = assets + "/scripture.gram";
    p.gateWords = assets + "/scripture.books";
    if (const char* w = std::getenv("HALVIX_SPEECH_DOMAIN_WEIGHT")) {
        const float v = std::strtof(w, nullptr);
        if (v > 0.0f && v < 1.0f) p.domainWeight = v;
    }
    return p;
}

// The grammar's readings of an utterance taken before it ended (kEarlyReadMs).
struct EarlyReadings {
    std::string partial; // the open decoder's words then
    std::optional<Reading> phones;
    Reading refs;
    std::int64_t readyMs = 0; // audio time plus the CPU time they took
};

struct SphinxDecoder::Impl {
    DecoderPtr open;
    DecoderPtr grammar; // searches "refs" (the grammar) and "phones" (any phone sequence)
    std::set<std::string> gate;
    // The grammar's text with its book rule cut out, and the book forms by
    // the word that ends them ("john" -> "john", "first john", ...): a search
    // that knows one book only is built from them the first time it is needed.
    std::string grammarHead, grammarTail;
    std::map<std::string, std::vector<std::string>> bookForms;
    std::set<std::string> bookSearches;
    bool havePhoneLoop = false;
    bool trace = std::getenv("HALVIX_SPEECH_TRACE") != nullptr;
    double fitThreshold = envNumber("HALVIX_SPEECH_FIT_THRESHOLD", kFitThreshold);
    // HALVIX_SPEECH_EARLY_READ_MS overrides kEarlyReadMs for measuring (0: none).
    std::int64_t earlyReadMs = static_cast<std::int64_t>(envNumber("HALVIX_SPEECH_EARLY_READ_MS", kEarlyReadMs));
    // The early readings, and whether the words are still the ones they
    // were read on.
    std::optional<EarlyReadings> early;
    bool earlyCurrent = false;
    std::optional<EarlyReadings> takeEarly() {
        std::optional<EarlyReadings> e;
        if (earlyCurrent) e = std::move(early);
        early.reset();
        earlyCurrent = false;
        return e;
    }
    // The open decoder's CPU time per audio time so far: how fast it catches
    // up on audio that queued while the thread was busy.
    double openCpuMs = 0, openAudioMs = 0;
};

// Cuts the "<book> = (a) | (b c) | ...;" rule out of the grammar's text and
// files its forms under their last word. A grammar without that rule gets no
// one-book searches.
void SphinxDecoder::splitBookRule(const std::string& grammar, Impl& impl) {
    const std::string key = "<book> =";
    const auto start = grammar.find(key);
    const auto end = start == std::string::npos ? start : grammar.find(';', start);
    if (end == std::string::npos) return;
    impl.grammarHead = grammar.substr(0, start);
    impl.grammarTail = grammar.substr(end + 1);
    const std::string rule = grammar.substr(start + key.size(), end - start - key.size());
    std::size_t at = 0;
    while ((at = rule.find('(', at)) != std::string::npos) {
        const auto close = rule.find(')', at);
        if (close == std::string::npos) break;
        const std::string form = rule.substr(at + 1, close - at - 1);
        const auto ws = words(form);
        if (!ws.empty()) impl.bookForms[ws.back()].push_back(form);
        at = close + 1;
    }
}

// The name of a search on the grammar decoder that reads announcements of
// `book` only; empty when there is none.
std::string SphinxDecoder::bookSearch(const std::string& book) {
    Impl& impl = *impl_;
    const auto forms = impl.bookForms.find(book);
    if (forms == impl.bookForms.end()) return {};
    const std::string name = "book_" + book;
    if (impl.bookSearches.count(name)) return name;
    std::string rule = "<book> = ";
    for (std::size_t i = 0; i < forms->second.size(); ++i) rule += (i ? " | (" : "(") + forms->second[i] + ")";
    rule += ";";
    const std::string text = impl.grammarHead + rule + impl.grammarTail;
    if (ps_set_jsgf_string(impl.grammar.get(), name.c_str(), text.c_str()) < 0) return {};
    impl.bookSearches.insert(name);
    return name;
}

void SphinxDecoder::checkFiles(const SphinxModelPaths& p) {
    for (const auto* f : {&p.acousticModel, &p.dictionary, &p.stockLm, &p.domainLm, &p.domainDict})
        if (!fileExists(*f)) throw std::runtime_error("speech: missing model file " + *f);
}

SphinxDecoder::SphinxDecoder(const SphinxModelPaths& p) : impl_(std::make_unique<Impl>()) {
    silenceSphinxLogs();
    checkFiles(p);

    impl_->open = makeDecoder(p, kOpenArgs, "HALVIX_SPEECH_OPEN_ARGS");
    ps_decoder_t* ps = impl_->open.get();
    addWords(ps, p.domainDict);

    cmd_ln_t* config = ps_get_config(ps);
    logmath_t* lmath = ps_get_logmath(ps);
    ngram_model_t* stock = ngram_model_read(config, p.stockLm.c_str(), NGRAM_AUTO, lmath);
    ngram_model_t* domain = ngram_model_read(config, p.domainLm.c_str(), NGRAM_AUTO, lmath);
    if (!stock || !domain) {
        if (stock) ngram_model_free(stock);
        if (domain) ngram_model_free(domain);
        throw std::runtime_error("speech: could not load the language models");
    }
    ngram_model_t* models[] = {stock, domain};
    const char* names[] = {"stock", "scripture"};
    const float32 weights[] = {1.0f - p.domainWeight, p.domainWeight};
    ngram_model_t* set = ngram_model_set_init(config, models, const_cast<char**>(names), weights, 2);
    // The set holds its own reference to each model: ours go now, or the
    // models (the stock one is some 30 MB) would outlive every decoder.
    ngram_model_free(stock);
    ngram_model_free(domain);
    if (!set) throw std::runtime_error("speech: could not mix the language models");
    if (ps_set_lm(ps, "mixed", set) < 0 || ps_set_search(ps, "mixed") < 0) {
        ngram_model_free(set);
        throw std::runtime_error("speech: could not use the mixed language model");
    }
    ngram_model_free(set); // the search holds its own reference

    if (fileExists(p.grammar) && fileExists(p.gateWords)) {
        // The grammar names words the stock dictionary lacks: add them first.
        impl_->grammar = makeDecoder(p, kGrammarArgs, "HALVIX_SPEECH_GRAMMAR_ARGS");
        addWords(impl_->grammar.get(), p.domainDict);
        if (ps_set_jsgf_file(impl_->grammar.get(), "refs", p.grammar.c_str()) < 0 ||
            ps_set_search(impl_->grammar.get(), "refs") < 0)
            throw std::runtime_error("speech: could not load the reference grammar");
        impl_->havePhoneLoop = ps_set_allphone(impl_->grammar.get(), "phones", nullptr) >= 0;
        std::ifstream in(p.gateWords);
        for (std::string w; in >> w;) impl_->gate.insert(w);
        splitBookRule(readText(p.grammar), *impl_);
    }
}

SphinxDecoder::~SphinxDecoder() {
    impl_->takeEarly();
    if (uttStarted_) ps_end_utt(impl_->open.get());
}

void SphinxDecoder::beginSession() {
    samples_ = 0;
    lastSpeechMs_ = 0;
    sinceHypSamples_ = 0;
    inSpeech_ = false;
    lastPartial_.clear();
    impl_->takeEarly();
    uttAudio_.clear();
    uttAudioCut_ = false;
    if (!uttStarted_) {
        ps_start_utt(impl_->open.get());
        uttStarted_ = true;
    }
}

void SphinxDecoder::feed(const std::int16_t* samples, std::size_t count, std::vector<DecoderEvent>& out) {
    ps_decoder_t* ps = impl_->open.get();
    if (!uttStarted_) beginSession();
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    ps_process_raw(ps, samples, count, FALSE, FALSE);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    impl_->openCpuMs += double(cpu1.tv_sec - cpu0.tv_sec) * 1000 + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    impl_->openAudioMs += double(count) / 16;
    samples_ += static_cast<std::int64_t>(count);
    sinceHypSamples_ += static_cast<std::int64_t>(count);
    uttAudio_.insert(uttAudio_.end(), samples, samples + count);
    if (uttAudio_.size() > kMaxUtteranceSamples) {
        uttAudio_.erase(uttAudio_.begin(), uttAudio_.end() - static_cast<std::ptrdiff_t>(kMaxUtteranceSamples));
        uttAudioCut_ = true;
    }

    const bool speech = ps_get_in_speech(ps) != 0;
    if (speech) {
        inSpeech_ = true;
        lastSpeechMs_ = streamMs();
        if (sinceHypSamples_ >= kPartialEverySamples) {
            sinceHypSamples_ = 0;
            std::string h = hypothesis(ps);
            if (!h.empty() && h != lastPartial_) {
                lastPartial_ = h;
                partialSinceMs_ = streamMs();
                impl_->earlyCurrent = false; // read before these words
                out.push_back({false, h, streamMs(), {}});
            } else if (!h.empty() && streamMs() - partialSinceMs_ >= kSettledMs && soundsLikeReference(h)) {
                // The words stopped changing and name a book and a number:
                // the announcement is over, though the room (an organ, a
                // long echo) may keep the utterance open for a while yet.
                endUtterance(out);
                return;
            } else if (!h.empty() && !(impl_->early && impl_->earlyCurrent) && impl_->earlyReadMs > 0 &&
                       streamMs() - partialSinceMs_ >= impl_->earlyReadMs && soundsLikeReference(h)) {
                readEarly(h);
            }
        }
    } else if (inSpeech_) {
        endUtterance(out);
    } else if (uttAudio_.size() > 4 * kLeadInSamples) {
        uttAudio_.erase(uttAudio_.begin(), uttAudio_.end() - static_cast<std::ptrdiff_t>(kLeadInSamples));
    }
}

void SphinxDecoder::finish(std::vector<DecoderEvent>& out) {
    if (uttStarted_) endUtterance(out);
}

void SphinxDecoder::readEarly(const std::string& partial) {
    Impl& impl = *impl_;
    if (!impl.grammar || uttAudioCut_) return;
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    EarlyReadings e;
    e.partial = partial;
    ps_decoder_t* g = impl.grammar.get();
    if (impl.havePhoneLoop && impl.fitThreshold > 0) e.phones = readOn(g, "phones", uttAudio_);
    e.refs = readOn(g, "refs", uttAudio_);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    // Audio time when the open decoder is back in step: the readings' CPU
    // time, then the audio that queued meanwhile (and while that was decoded).
    const double spent = double(cpu1.tv_sec - cpu0.tv_sec) * 1000 + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    const double rate = impl.openAudioMs > 0 ? std::min(0.9, impl.openCpuMs / impl.openAudioMs) : 0.5;
    e.readyMs = streamMs() + static_cast<std::int64_t>(spent / (1 - rate));
    if (impl.trace)
        std::fprintf(stderr, "READ EARLY\t%s\tat %lld, ready %lld\n", partial.c_str(), (long long)streamMs(),
                     (long long)e.readyMs);
    impl.early = std::move(e);
    impl.earlyCurrent = true;
}

void SphinxDecoder::discard() {
    if (uttStarted_) {
        ps_end_utt(impl_->open.get());
        ps_start_utt(impl_->open.get());
    }
    inSpeech_ = false;
    lastPartial_.clear();
    impl_->takeEarly();
    uttAudio_.clear();
    uttAudioCut_ = false;
}

bool SphinxDecoder::soundsLikeReference(const std::string& text) const {
    bool book = false;
    int numbers = 0;
    for (const auto& w : words(text)) {
        book = book || impl_->gate.count(w) > 0;
        numbers += book && kNumberWords.count(w) > 0;
    }
    return book && numbers >= 2;
}

void SphinxDecoder::endUtterance(std::vector<DecoderEvent>& out) {
    // The CPU time this thread spends deciding: the delay the result adds on
    // a machine with a core to spare (wall time on a loaded machine is more).
    timespec cpu0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    ps_decoder_t* ps = impl_->open.get();
    ps_end_utt(ps);
    std::string text = hypothesis(ps);
    std::vector<std::string> alternatives;
    double confidence = kConfidenceOpenOnly;
    inSpeech_ = false;
    // The grammar's readings taken before the end serve when no word came
    // after them: the rest of the audio was the silence that ended it.
    std::optional<EarlyReadings> early = impl_->takeEarly();
    if (early && (early->partial != lastPartial_ ||
                  bookAndNumberWords(text, impl_->gate) != bookAndNumberWords(early->partial, impl_->gate)))
        early.reset();
    // Those readings took their CPU time before the end; what of it is not
    // over by then delays the result as if it were spent now.
    const std::int64_t earlyWait = early ? std::max<std::int64_t>(0, early->readyMs - streamMs()) : 0;
    lastPartial_.clear();
    sinceHypSamples_ = 0;

    // Second looks only when a book name is followed directly by a number
    // word ("chapter" may stand between): "daniel and his family moved here
    // three years ago" is no announcement, and a grammar asked to read it
    // as one would make "daniel nine eight" of it.
    std::string book;
    if (!text.empty() && impl_->grammar) {
        const auto ws = words(text);
        for (std::size_t i = 0; i + 1 < ws.size() && book.empty(); ++i) {
            if (!impl_->gate.count(ws[i])) continue;
            std::size_t next = i + 1;
            // "chapter" is announcement enough to forgive one misheard word
            // after it ("first corinthians chapter her one").
            if (ws[next] == "chapter" && ++next + 1 < ws.size() && !kNumberWords.count(ws[next])) ++next;
            if (next < ws.size() && (kNumberWords.count(ws[next]) || kNumberSoundAlikes.count(ws[next]))) book = ws[i];
        }
    }
    auto namesBook = [&book](const std::string& candidate) {
        const auto cw = words(candidate);
        return std::find(cw.begin(), cw.end(), book) != cw.end();
    };
    // Runners-up that do not name the book: only their numbers can serve.
    std::vector<std::string> bookless;
    auto addAlternatives = [&](ps_decoder_t* d, const std::string& best) {
        const std::clock_t c0 = std::clock();
        for (auto& a : runnersUp(d, best)) {
            if (a == text || std::find(alternatives.begin(), alternatives.end(), a) != alternatives.end()) continue;
            if (namesBook(a)) alternatives.push_back(std::move(a));
            else bookless.push_back(std::move(a));
        }
        if (impl_->trace)
            std::fprintf(stderr, "NBEST\t%s\t%.0f ms\n", d == ps ? "open" : "grammar",
                         1000.0 * double(std::clock() - c0) / CLOCKS_PER_SEC);
    };
    // Any book or number word also asks the grammar, whose reading is taken
    // when the audio fits it almost as well as it fits any sequence of phones
    // ("bethany a three seventeen" is Zephaniah 3:17 said unclearly; "james
    // had two sons" fits no announcement that well).
    bool lrGate = impl_->grammar && impl_->havePhoneLoop && impl_->fitThreshold > 0;
    if (lrGate) {
        lrGate = false;
        for (const auto& w : words(text))
            if (impl_->gate.count(w) || kNumberWords.count(w)) lrGate = true;
    }
    if ((!book.empty() || lrGate) && !uttAudioCut_) {
        const std::string open = text;
        const auto openWords = bookAndNumberWords(open, impl_->gate);
        ps_decoder_t* g = impl_->grammar.get();
        // How much worse than the phone loop a reading fits its audio, per
        // frame of words. The grammar's own runners-up are not asked for:
        // ps_nbest on a grammar search took 2-10 s of CPU for a short
        // announcement and once 56 s, which would hold up every result.
        std::optional<Reading> phones;
        if (lrGate) phones = early && early->phones ? *early->phones : readOn(g, "phones", uttAudio_);
        auto fitOf = [&](const Reading& r) {
            return r.wordFrames > 0 ? (r.acoustic - phones->acoustic) / r.wordFrames : -1e9;
        };
        const double sameBookThreshold = impl_->fitThreshold + kSameBookFitSlack;
        // The slack for a reading of the book heard holds only when the open
        // model heard one of the reading's numbers as a number word, not
        // only as a sound-alike: "james fifty cents" (for "james had two
        // sons") fitted "james five two to eight" at -24.6, "numbers to
        // trust" (for "in numbers we trust") "numbers eight verse two" at
        // -21.4; announcements fitted that loosely had heard a number plainly
        // ("luke to ten" for "luke two ten").
        auto slackHolds = [&open](const std::string& reading) {
            return numbersHeardAlike(reading, open, false).first > 0;
        };
        const Reading refs = early ? early->refs : readOn(g, "refs", uttAudio_);
        // A reading naming the book the open model heard before a number
        // may fit a little worse; without the test at all, "james two sons"
        // (for "james had two sons") became "james five two to one".
        const bool sameBook = !book.empty() && !refs.text.empty() && namesBook(refs.text);
        bool fits = sameBook && !lrGate;
        double refsFit = -1e9;
        if (lrGate && !refs.text.empty()) {
            refsFit = fitOf(refs);
            fits = refsFit >= -impl_->fitThreshold ||
                   (sameBook && refsFit >= -sameBookThreshold && slackHolds(refs.text)) ||
                   (refsFit >= -(impl_->fitThreshold + kNumbersHeardFitSlack) && numbersHeardTogether(refs.text, open));
            // Where the open model heard no book at all, the grammar chose
            // the book; it must not have chosen most of the numbers too.
            // "take a moment so three to the people around you" fitted as
            // "acts eight eleven to three", sharing one number of three;
            // announcements read so share at least half.
            const auto ow = words(open);
            const bool openNamesBook =
                std::any_of(ow.begin(), ow.end(), [&](const std::string& w) { return impl_->gate.count(w) > 0; });
            const auto [shared, numbers] = numbersHeardAlike(refs.text, open);
            if (fits && !openNamesBook && 2 * shared < numbers) fits = false;
            if (impl_->trace)
                std::fprintf(stderr, "LR\t%s\t%s\t%.2f\t%d/%d\n", open.c_str(), refs.text.c_str(), refsFit, shared,
                             numbers);
        }
        // The open model heard a book right before a number and the grammar,
        // free to pick any book, named another ("habakkuk to fourteen" read
        // as "psalm ten fifty and fourteen"): the numbers are read again on
        // announcements of that book only. That reading comes first when it
        // fits as any announcement must; the slack for a reading of the book
        // heard applies only when the other book's reading does not fit that
        // well ("first call or ephesians chapter thirteen ..." is
        // 1 Corinthians), even if it was taken on its numbers: "luke to ten"
        // read as "ruth two ten" at -23.0 and as "luke two ten" at -21.4.
        if (lrGate && !book.empty() && !sameBook) {
            const std::string search = bookSearch(book);
            const Reading own = search.empty() ? Reading{} : readOn(g, search.c_str(), uttAudio_);
            const double ratio = own.text.empty() ? -1e9 : fitOf(own);
            if (impl_->trace && !own.text.empty())
                std::fprintf(stderr, "BOOK\t%s\t%s\t%.2f\n", open.c_str(), own.text.c_str(), ratio);
            const bool otherFitsWell = refsFit >= -impl_->fitThreshold;
            if (ratio >= -impl_->fitThreshold ||
                (!otherFitsWell && ratio >= -sameBookThreshold && slackHolds(own.text))) {
                text = own.text;
                confidence = bookAndNumberWords(own.text, impl_->gate) == openWords
                                 ? (ratio >= -impl_->fitThreshold ? kConfidenceBothFit : kConfidenceBoth)
                             : numbersHeardTogether(own.text, open) ? kConfidenceNumbersHeard
                                                                    : kConfidenceBookHeard;
                if (open != text) alternatives.push_back(open);
                if (fits) alternatives.push_back(refs.text);
                fits = false; // taken
            }
        }
        const bool agree = !refs.text.empty() && bookAndNumberWords(refs.text, impl_->gate) == openWords;
        if (fits) {
            const bool openHeardBook = !book.empty();
            if (book.empty())
                for (const auto& w : words(refs.text))
                    if (impl_->gate.count(w)) book = w;
            text = refs.text;
            if (open != text) alternatives.push_back(open);
            confidence = agree ? (lrGate && refsFit >= -impl_->fitThreshold ? kConfidenceBothFit : kConfidenceBoth)
                         : openHeardBook && numbersHeardTogether(refs.text, open) ? kConfidenceNumbersHeard
                         : openHeardBook                                          ? kConfidenceBookHeard
                                                                                  : kConfidenceGrammarOnly;
        } else if (text == open && agree) {
            confidence = refsFit >= -impl_->fitThreshold ? kConfidenceBothFit : kConfidenceBoth;
        }
        if (!book.empty()) addAlternatives(ps, open);
    } else if (!book.empty()) {
        addAlternatives(ps, text);
    }
    if (!book.empty()) {
        std::vector<std::string> renumbered;
        for (const auto* list : {&alternatives, &bookless})
            for (const auto& other : *list)
                if (auto r = withNumbersOf(text, book, other);
                    r && *r != text && std::find(alternatives.begin(), alternatives.end(), *r) == alternatives.end() &&
                    std::find(renumbered.begin(), renumbered.end(), *r) == renumbered.end())
                    renumbered.push_back(std::move(*r));
        alternatives.insert(alternatives.end(), renumbered.begin(), renumbered.end());
    }
    ps_start_utt(ps);
    uttAudio_.clear();
    uttAudioCut_ = false;
    timespec cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const std::int64_t spent = earlyWait + (cpu1.tv_sec - cpu0.tv_sec) * 1000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000000;
    if (impl_->trace && early) std::fprintf(stderr, "EARLY\t%s\twait %lld ms\n", text.c_str(), (long long)earlyWait);
    if (!text.empty()) out.push_back({true, text, streamMs(), std::move(alternatives), confidence, spent});
}

} // namespace toolkit::speech
