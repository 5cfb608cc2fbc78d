#pragma once
// PocketSphinx turned into a streaming transcriber for announcements of Bible
// readings. Not thread-safe: one thread feeds it (the recognizer's worker, or
// a benchmark).
//
// Two decoders share the job:
//  - the open decoder runs all the time on a mix of the stock English model
//    and our domain model (book names, number words, announcement phrases),
//    so ordinary speech is transcribed as ordinary speech;
//  - the grammar decoder re-reads an utterance on a grammar of announcements
//    when the open decoder heard a book name or a number word. Its text is
//    used when it names the book the open decoder heard before a number, or
//    when the audio fits it nearly as well as a free loop of phones; a
//    grammar alone would hear references in anything. When it names another
//    book than the one the open decoder heard before a number, the numbers
//    are read again on announcements of that book only.
// Such a final result also carries the open decoder's runners-up that name
// the same book, and the book with the numbers of a runner-up that heard
// them differently, so a misheard number can be outvoted by a reading that
// exists in the text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace toolkit::speech {

struct SphinxModelPaths {
    std::string acousticModel;   // folder of the en-US acoustic model
    std::string dictionary;      // stock pronunciation dictionary
    std::string stockLm;         // stock English LM (binary)
    std::string domainLm;        // our domain LM (ARPA or binary)
    std::string domainDict;      // pronunciations the stock dictionary lacks
    std::string grammar;         // JSGF grammar of announcements; empty = no second pass
    std::string gateWords;       // book words, one per line, that open the second pass
    float domainWeight = 0.5f;   // share of the domain LM in the mix

    // Debian's model folder and our assets folder; HALVIX_SPEECH_MODEL and
    // HALVIX_SPEECH_ASSETS override them.
    static SphinxModelPaths defaults();
};

struct DecoderEvent {
    bool final = false;
    std::string text;
    std::int64_t streamMs = 0; // audio time at which the text was known
    // Final results that announce a reading: the next-best texts naming the
    // same book, best first (a reader may prefer one whose verse exists).
    std::vector<std::string> alternatives;
    // Final results: how far the text can be trusted, 0..1 (see
    // kConfidence* in the source). A reading both decoders heard alike, that
    // fits the audio as announcements do, is near 1; one the grammar chose
    // where the open model heard no book is far below.
    double confidence = 0;
    std::int64_t decodeMs = 0; // CPU time spent on the final result after its audio
};

// `best` up to its book word, then the numbers `other` ends with, when the
// two readings start those numbers alike: the book heard in one reading, the
// numbers as another heard them ("zephaniah three seventy" and "zed figured
// three seventeen" give "zephaniah three seventeen"). Nothing when `best`
// has no number right after `book`, or `other` ends in fewer than two
// number words.
std::optional<std::string> withNumbersOf(const std::string& best, const std::string& book, const std::string& other);

// How many of the number words of `reading` the `open` text has too, in
// the same order (sound-alikes such as "to" for "two" counted unless
// `soundAlikes` is false), and how many number words `reading` has.
std::pair<int, int> numbersHeardAlike(const std::string& reading, const std::string& open, bool soundAlikes = true);

// Whether the `open` text has every number word of `reading` (two at
// least), in order, within one run of number words (sound-alikes counted;
// "chapter", "verse", "verses", "through" and "and" may stand between).
bool numbersHeardTogether(const std::string& reading, const std::string& open);

class SphinxDecoder {
public:
    // Throws std::runtime_error with a readable message when a model is
    // missing or does not load.
    explicit SphinxDecoder(const SphinxModelPaths& paths);
    // The cheap part of that check, without loading anything: throws the same
    // error when a model file is missing.
    static void checkFiles(const SphinxModelPaths& paths);
    ~SphinxDecoder();
    SphinxDecoder(const SphinxDecoder&) = delete;
    SphinxDecoder& operator=(const SphinxDecoder&) = delete;

    // Starts a new stream position at 0 (keeps the adapted state).
    void beginSession();
    // 16 kHz mono s16 samples. Appends partial and final results.
    void feed(const std::int16_t* samples, std::size_t count, std::vector<DecoderEvent>& out);
    // Ends the utterance in progress, appending its final result if it had words.
    void finish(std::vector<DecoderEvent>& out);
    // Drops the utterance in progress.
    void discard();

    bool inSpeech() const { return inSpeech_; }
    std::int64_t streamMs() const { return samples_ / 16; }
    std::int64_t lastSpeechMs() const { return lastSpeechMs_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool inSpeech_ = false;
    bool uttStarted_ = false;
    std::int64_t samples_ = 0;
    std::int64_t lastSpeechMs_ = 0;
    std::int64_t sinceHypSamples_ = 0;
    std::string lastPartial_;
    std::int64_t partialSinceMs_ = 0;    // when lastPartial_ last changed
    std::vector<std::int16_t> uttAudio_; // bounded: see kMaxUtteranceSamples
    bool uttAudioCut_ = false;           // its start was dropped
    void endUtterance(std::vector<DecoderEvent>& out);
    void readEarly(const std::string& partial);
    bool soundsLikeReference(const std::string& text) const;
    static void splitBookRule(const std::string& grammar, Impl& impl);
    std::string bookSearch(const std::string& book);
};

} // namespace toolkit::speech
