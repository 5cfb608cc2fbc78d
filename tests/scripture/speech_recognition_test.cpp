// The real recognizer (PocketSphinx, our domain model, noise suppression,
// the worker thread) hearing synthesised speech from a file source and from
// the dry-microphone feed the engine fills, and its failure paths.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bench/speech/synth.h"
#include "tests/support/await.h"
#include "toolkit/speech/denoiser.h"
#include "toolkit/speech/mic_feed.h"
#include "toolkit/speech/pocketsphinx_recognizer.h"
#include "toolkit/speech/sphinx_decoder.h"
#include "ui/scripture/spoken_reference.h"

using halvix::test::waitUntil;

namespace {

// Decoding runs at its own pace, slower on a loaded machine.
constexpr int kDecodeMs = 30000;

// What the panel would show: the last reference a final result (or one of
// its other readings) gives.
std::optional<std::string> shownReference(const std::vector<toolkit::SpeechResult>& results) {
    std::optional<std::string> ref;
    for (const auto& r : results) {
        if (!r.final) continue;
        std::vector<std::string> others;
        for (const auto& a : r.alternatives) others.push_back(a.toStdString());
        if (auto x = studio::parseHeardReference(r.text.toStdString(), others)) ref = x;
    }
    return ref;
}

struct Session {
    std::vector<toolkit::SpeechResult> results;
    std::vector<QString> statuses;
    std::vector<toolkit::SpeechError> errors;
    std::optional<bool> started;
    bool finished() const { return !statuses.empty() && statuses.back() == toolkit::speech_status::done; }
};

class Recognition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clip = std::make_shared<std::vector<std::int16_t>>();
        failRead = std::make_shared<bool>(false);
        recognizer = std::make_unique<toolkit::PocketSphinxRecognizer>(
            [] () -> std::unique_ptr<toolkit::speech::AudioSource> {
                if (*failRead) return std::make_unique<BrokenSource>();
                return std::make_unique<CountingSource>(*clip);
            },
            nullptr);
    }
    static void TearDownTestSuite() { recognizer.reset(); }

    // A microphone that opens and then dies.
    class BrokenSource final : public toolkit::speech::AudioSource {
    public:
        void open() override {}
        std::size_t read(std::int16_t* s, std::size_t n) override {
            if (++reads > 10) throw std::runtime_error("Connection terminated");
            std::fill(s, s + n, 0);
            return n;
        }
        int reads = 0;
    };

    // The clip, as fast as it is read, counting what was read.
    class CountingSource final : public toolkit::speech::AudioSource {
    public:
        explicit CountingSource(std::vector<std::int16_t> samples) : pcm_(std::move(samples), false) {}
        void open() override { pcm_.open(); }
        std::size_t read(std::int16_t* s, std::size_t n) override {
            const auto got = pcm_.read(s, n);
            samplesRead += got;
            return got;
        }
        static inline std::atomic<std::size_t> samplesRead{0};

    private:
        toolkit::speech::PcmSource pcm_;
    };

    Session run(const std::vector<std::int16_t>& audio, toolkit::SpeechListenOptions options = {}) {
        *clip = audio;
        Session s;
        auto init = recognizer->initialize([&](const toolkit::SpeechError& e) { s.errors.push_back(e); },
                                           [&](const QString& st) { s.statuses.push_back(st); });
        EXPECT_TRUE(waitUntil([&] { return init.isReady(); }, 60000));
        EXPECT_TRUE(init.get());
        auto started = recognizer->listen(options, [&](const toolkit::SpeechResult& r) { s.results.push_back(r); });
        EXPECT_TRUE(waitUntil([&] { return started.isReady(); }, kDecodeMs));
        s.started = !started.hasError();
        if (*s.started) {
            EXPECT_TRUE(waitUntil([&] { return s.finished(); }, kDecodeMs));
        }
        return s;
    }

    std::vector<std::int16_t> speak(const char* text, const speech_bench::Voice& voice = {"flite", "slt"}) {
        if (!speech_bench::haveProgram(voice.engine) || !speech_bench::haveProgram("sox"))
            throw std::runtime_error(voice.engine + " and sox are needed");
        return speech_bench::withBed(speech_bench::synthesise(voice, text, dir.path().toStdString()), 300, 1200,
                                     speech_bench::Bed::None, 0.0);
    }

    // The recognizer adapts to a voice as it hears it, so the voice first
    // says something else, as a preacher would before announcing a reading;
    // then each of `rows` (spoken, reference) must give its reference.
    void expectReferencesAfterWarmUp(const speech_bench::Voice& voice,
                                     std::initializer_list<std::pair<const char*, const char*>> rows) {
        for (const char* warmUp : {"good morning church it is good to see you all here today",
                                   "let us open our hearts to what the word says this morning"})
            run(speak(warmUp, voice));
        for (const auto& [spoken, reference] : rows) {
            const Session s = run(speak(spoken, voice));
            ASSERT_FALSE(s.results.empty()) << spoken;
            EXPECT_EQ(lastReference(s), std::optional<std::string>(reference))
                << "heard: " << s.results.back().text.toStdString();
        }
    }

    static std::optional<std::string> lastReference(const Session& s) { return shownReference(s.results); }

    QTemporaryDir dir;
    static inline std::shared_ptr<std::vector<std::int16_t>> clip;
    static inline std::shared_ptr<bool> failRead;
    static inline std::unique_ptr<toolkit::PocketSphinxRecognizer> recognizer;
};

TEST(RunnerUpNumbers, GoWithTheBookOnlyWhenTheyStartAlike) {
    struct Row {
        const char* best;
        const char* book;
        const char* other;
        std::optional<std::string> out;
    } rows[] = {
        {"zephaniah three seventy", "zephaniah", "zed figured three seventeen", "zephaniah three seventeen"},
        {"turn to first corinthians thirteen four", "corinthians", "turn to first car thirteen four through seven",
         "turn to first corinthians thirteen four through seven"},
        {"zephaniah three seventy", "zephaniah", "zephaniah new three seventeen", "zephaniah three seventeen"},
        {"isaiah chapter forty verse thirty", "isaiah", "i say to forty verse thirty one",
         "isaiah chapter forty verse thirty one"},
        // Another chapter is another reading, not a verse heard differently.
        {"zephaniah three seventy", "zephaniah", "zed figured four seventeen", std::nullopt},
        // One number is no chapter and verse.
        {"zephaniah three seventy", "zephaniah", "zed figured three", std::nullopt},
        // The best reading must have numbers right after its book.
        {"james had two sons", "james", "james had two sons two three", std::nullopt},
        {"mark my words", "mark", "mark my words one two", std::nullopt},
        // Numbers that do not end the runner-up are not taken.
        {"zephaniah three seventy", "zephaniah", "three seventeen zed figured", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(toolkit::speech::withNumbersOf(row.best, row.book, row.other), row.out) << row.other;
}

TEST(HeardNumbers, CountedInOrderWithSoundAlikes) {
    struct Row {
        const char* reading;
        const char* open;
        std::pair<int, int> out;
        int plainly; // shared when sound-alikes do not count
    } rows[] = {
        {"acts eight eleven to three", "take a moment so three to the people around you", {1, 3}, 1},
        {"luke two ten", "when to ten", {2, 2}, 1},         // "to" heard for two
        {"micah six eight", "me too six eight", {2, 2}, 2}, // "too" is no number in the reading
        {"jeremiah twenty nine eleven", "third wife twenty five eleven", {2, 3}, 2},
        {"ecclesiastes three one", "one three", {1, 2}, 1}, // out of order counts once
        {"psalm one hundred nineteen verse one oh five", "psalm one hundred going to verse what", {2, 5}, 2},
        {"numbers eight verse two", "numbers to trust", {1, 2}, 0},
        {"mark my words", "mark my words", {0, 0}, 0},
        {"john three sixteen", "", {0, 2}, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toolkit::speech::numbersHeardAlike(row.reading, row.open), row.out) << row.reading;
        EXPECT_EQ(toolkit::speech::numbersHeardAlike(row.reading, row.open, false),
                  std::make_pair(row.plainly, row.out.second))
            << row.reading;
    }
}

TEST(HeardNumbers, TogetherOnlyWhenEveryOneWasSaidInOneRun) {
    struct Row {
        const char* reading;
        const char* open;
        bool together;
    } rows[] = {
        {"jeremiah twenty nine eleven", "you might twenty nine eleven", true},
        {"luke two ten", "when to ten", true},                                            // "to" heard for two
        {"genesis chapter one verse one", "yeah this is stuff that one verse one", true}, // "verse" joins
        {"acts two thirty eight", "i through thirty i eight", false},                     // "i" breaks the run
        {"hebrews twenty one forty", "we have twenty one volunteers and forty families", false},
        {"acts eight eleven to three", "take a moment so three to the people around you", false},
        {"mark ten", "mark ten", false}, // one number is no announcement
        {"micah six eight", "", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(toolkit::speech::numbersHeardTogether(row.reading, row.open), row.together) << row.open;
}

// The noise under the recognizer's audio: nothing but the faint floor before
// anything was heard; then a bed 30 dB below the loudest recent frame, which
// falls 6 dB a second once the sound stops.
TEST(RecognizerNoiseBed, FollowsTheSpeechLevelAndFallsAfterIt) {
    ::setenv("HALVIX_SPEECH_DENOISE", "0", 1); // the levels of the added noise alone
    toolkit::speech::Denoiser denoiser;
    ::unsetenv("HALVIX_SPEECH_DENOISE");
    constexpr std::size_t kSecond = 16000;
    auto rmsDb = [](const std::vector<std::int16_t>& x, std::size_t from, std::size_t n) {
        double acc = 0;
        for (std::size_t i = from; i < from + n; ++i) acc += double(x[i]) * x[i];
        return 20 * std::log10(std::sqrt(acc / double(n)) / 32768.0);
    };
    // A second of silence, a second of a 440 Hz tone at -20 dBFS RMS, two
    // seconds of silence; fed in blocks of 20 ms as the recognizer does.
    std::vector<std::int16_t> audio(4 * kSecond, 0);
    const double peak = 32768.0 * std::pow(10.0, -20.0 / 20.0) * std::sqrt(2.0);
    for (std::size_t i = 0; i < kSecond; ++i)
        audio[kSecond + i] = static_cast<std::int16_t>(peak * std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
    for (std::size_t at = 0; at < audio.size(); at += toolkit::speech::Denoiser::kFrame)
        denoiser.process(audio.data() + at, toolkit::speech::Denoiser::kFrame);

    EXPECT_NEAR(rmsDb(audio, kSecond / 2, kSecond / 2), -66.0, 1.5);  // the floor only
    EXPECT_NEAR(rmsDb(audio, 2 * kSecond, kSecond / 10), -50.0, 1.5); // just after the tone
    EXPECT_NEAR(rmsDb(audio, 3 * kSecond, kSecond / 10), -56.0, 1.5); // a second later
}

TEST_F(Recognition, HearsSpokenReferences) {
    struct Row {
        const char* spoken;
        const char* reference;
    } rows[] = {
        {"john three sixteen", "John 3:16"},
        {"turn with me to first corinthians chapter thirteen verses four through seven", "1 Corinthians 13:4-7"},
        {"philippians four thirteen", "Philippians 4:13"},
        // The open model hears "bethany a three seventeen": no book, so only
        // the grammar's reading, fitting the audio well enough, finds it.
        {"zephaniah three seventeen", "Zephaniah 3:17"},
    };
    for (const auto& row : rows) {
        const Session s = run(speak(row.spoken));
        ASSERT_TRUE(s.started.value_or(false));
        ASSERT_FALSE(s.results.empty()) << row.spoken;
        EXPECT_TRUE(s.results.back().final);
        EXPECT_EQ(lastReference(s), std::optional<std::string>(row.reference)) << "heard: "
                                                                               << s.results.back().text.toStdString();
        EXPECT_EQ(s.statuses.front(), toolkit::speech_status::listening);
        EXPECT_EQ(s.statuses.size(), 3u); // listening, notListening, done
        EXPECT_TRUE(s.errors.empty());
        EXPECT_FALSE(recognizer->isListening());
    }
}

// A formant synthesizer between stretches of digital silence leaves the
// spectrum emptier than any room; the recognizer's noise floor makes such
// audio readable (without it three of these four were heard as "the you
// don't want", "two then", "the sun's three twenty two").
TEST_F(Recognition, HearsAudioWithoutAnyNoiseOfItsOwn) {
    expectReferencesAfterWarmUp({"espeak-ng", "en-us"}, {
                                                            {"hebrews eleven one", "Hebrews 11:1"},
                                                            {"luke two ten", "Luke 2:10"},
                                                            {"ecclesiastes three one", "Ecclesiastes 3:1"},
                                                            {"lamentations three twenty two", "Lamentations 3:22"},
                                                        });
}

// Without any room under it, a British formant voice was read wrong in 18
// of 19 announcements even with the floor (these four as "romans egg twenty
// i eight", "my look like three ten" ...); the bed under the speech makes
// them readable.
TEST_F(Recognition, HearsAVoiceWithNoRoomUnderIt) {
    expectReferencesAfterWarmUp({"espeak-ng", "en-gb"}, {
                                                            {"romans eight twenty eight", "Romans 8:28"},
                                                            {"micah six eight", "Micah 6:8"},
                                                            {"revelation twenty one four", "Revelation 21:4"},
                                                            {"ephesians two eight through nine", "Ephesians 2:8-9"},
                                                        });
}

TEST_F(Recognition, OrdinarySpeechGivesNoReference) {
    // Book names and numbers in ordinary sentences make the grammar read
    // them as announcements; none fits the audio well enough to be taken.
    for (const char* spoken :
         {"good morning church let us bow our heads and pray together", "james had two sons",
          "mark my words this will change the way you live", "luke came to me after the service last week",
          "daniel and his family moved here three years ago"}) {
        const Session s = run(speak(spoken));
        ASSERT_FALSE(s.results.empty()) << spoken;
        EXPECT_EQ(lastReference(s), std::nullopt) << spoken << " heard: " << s.results.back().text.toStdString();
    }
}

TEST_F(Recognition, PauseLimitEndsASilentSessionWithANonFatalTimeout) {
    toolkit::SpeechListenOptions options;
    options.pauseForMs = 1000; // of audio time
    const Session s = run(std::vector<std::int16_t>(16000 * 5, 0), options);
    EXPECT_TRUE(s.results.empty());
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].message, "error_speech_timeout");
    EXPECT_FALSE(s.errors[0].permanent);
}

TEST_F(Recognition, PartialResultsCanBeTurnedOff) {
    toolkit::SpeechListenOptions options;
    options.partialResults = false;
    const Session s = run(speak("romans eight twenty eight"), options);
    ASSERT_FALSE(s.results.empty());
    for (const auto& r : s.results) EXPECT_TRUE(r.final);
}

TEST_F(Recognition, MicrophoneFailureIsAnAudioError) {
    *failRead = true;
    const Session s = run({});
    *failRead = false;
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_TRUE(s.errors[0].message.startsWith("error_audio_error: Connection terminated"));
    EXPECT_TRUE(s.finished());
}

TEST_F(Recognition, SessionLimitHoldsThroughContinuousSpeech) {
    // Speech with no pause in it never ends an utterance.
    const auto once = speech_bench::synthesise({"flite", "slt"}, "and the lord spoke unto moses saying",
                                               dir.path().toStdString());
    std::vector<std::int16_t> talk;
    while (talk.size() < 16000u * 12) talk.insert(talk.end(), once.begin(), once.end());
    toolkit::SpeechListenOptions options;
    options.listenForMs = 3000; // of audio time
    CountingSource::samplesRead = 0;
    const Session s = run(talk, options);
    EXPECT_TRUE(s.finished());
    EXPECT_LE(CountingSource::samplesRead.load(), 16000u * 3 + 320u);
    EXPECT_GE(CountingSource::samplesRead.load(), 16000u * 3);
}

// Resident memory of this process, in MB.
double residentMb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The models load with the first session, not before; stay while sessions
// follow one another; and leave memory after a quiet period, as often as
// that happens.
TEST(RecognitionModels, LoadWithTheFirstSessionAndLeaveAfterAQuietPeriod) {
    // Long enough that a loaded machine sees each session end before the models go.
    constexpr auto kKeep = std::chrono::milliseconds(4000);
    auto clip = std::make_shared<std::vector<std::int16_t>>(16000, 0);
    toolkit::PocketSphinxRecognizer rec([clip] { return std::make_unique<toolkit::speech::PcmSource>(*clip, false); },
                                        nullptr);
    rec.setKeepModelsFor(kKeep);
    Session s;
    auto init = rec.initialize([&](const toolkit::SpeechError& e) { s.errors.push_back(e); },
                               [&](const QString& st) { s.statuses.push_back(st); });
    ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, kDecodeMs));
    ASSERT_TRUE(init.get());
    EXPECT_FALSE(rec.modelsLoaded());
    EXPECT_TRUE(rec.needsWarmUp());
    const double before = residentMb();

    QTemporaryDir dir;
    const auto spoken = speech_bench::withBed(
        speech_bench::synthesise({"flite", "slt"}, "john three sixteen", dir.path().toStdString()), 300, 1200,
        speech_bench::Bed::None, 0.0);
    toolkit::SpeechListenOptions options;
    options.pauseForMs = 500;
    std::vector<double> loaded, freed;
    for (int cycle = 0; cycle < 5; ++cycle) {
        // The last cycle hears words: reloaded models still recognise.
        *clip = cycle == 4 ? spoken : std::vector<std::int16_t>(16000, 0);
        s = Session{};
        auto started = rec.listen(options, [&](const toolkit::SpeechResult& r) { s.results.push_back(r); });
        ASSERT_TRUE(waitUntil([&] { return started.isReady(); }, 60000));
        ASSERT_FALSE(started.hasError()) << "cycle " << cycle;
        EXPECT_TRUE(rec.modelsLoaded());
        ASSERT_TRUE(waitUntil([&] { return s.finished(); }, kDecodeMs));
        const auto ended = std::chrono::steady_clock::now();
        loaded.push_back(residentMb());
        EXPECT_TRUE(rec.modelsLoaded()) << "freed at once after cycle " << cycle;

        ASSERT_TRUE(waitUntil([&] { return !rec.modelsLoaded(); }, 20000)) << "cycle " << cycle;
        EXPECT_GE(std::chrono::steady_clock::now() - ended, kKeep - std::chrono::milliseconds(100));
        EXPECT_TRUE(rec.needsWarmUp());
        freed.push_back(residentMb());
    }
    EXPECT_EQ(shownReference(s.results), std::optional<std::string>("John 3:16"));

    // The memory really leaves the process each time, and nothing piles up
    // from one load to the next.
    for (std::size_t i = 0; i < freed.size(); ++i) {
        EXPECT_GT(loaded[i] - freed[i], 40.0) << "cycle " << i << ": " << loaded[i] << " -> " << freed[i] << " MB";
        EXPECT_LT(freed[i] - before, 10.0) << "cycle " << i << ": " << freed[i] << " MB, " << before << " at start";
    }
    EXPECT_LT(freed.back() - freed.front(), 3.0) << freed.front() << " -> " << freed.back() << " MB";
}

// The engine's side of the feed: its tap thread pushing 48 kHz blocks of
// 10 ms in real time, silence until play() and after the speech.
class FeedWriter {
public:
    FeedWriter(std::shared_ptr<toolkit::speech::MicFeed> feed, std::vector<float> mono48k)
        : feed_(std::move(feed)), pcm_(std::move(mono48k)), thread_([this] { run(); }) {}
    ~FeedWriter() { stop(); }
    void play() { playing_ = true; }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        constexpr std::size_t kBlock = 480;
        std::vector<float> silence(kBlock, 0.0f);
        auto due = std::chrono::steady_clock::now();
        std::size_t at = 0;
        while (!quit_) {
            const bool speak = playing_ && at + kBlock <= pcm_.size();
            feed_->push(speak ? pcm_.data() + at : silence.data(), speak ? pcm_.data() + at : silence.data(), kBlock,
                        48000.0);
            if (speak) at += kBlock;
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
        }
    }
    std::shared_ptr<toolkit::speech::MicFeed> feed_;
    std::vector<float> pcm_;
    std::atomic<bool> playing_{false}, quit_{false};
    std::thread thread_;
};

// 16 kHz speech to 48 kHz floats, linearly: the recognizer's resampler
// brings it back down.
std::vector<float> to48k(const std::vector<std::int16_t>& in) {
    std::vector<float> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float a = in[i] / 32768.0f, b = (i + 1 < in.size() ? in[i + 1] : in[i]) / 32768.0f;
        for (int k = 0; k < 3; ++k) out.push_back(a + (b - a) * float(k) / 3.0f);
    }
    return out;
}

struct FeedSession {
    std::shared_ptr<toolkit::speech::MicFeed> feed = std::make_shared<toolkit::speech::MicFeed>();
    std::unique_ptr<toolkit::PocketSphinxRecognizer> rec = toolkit::PocketSphinxRecognizer::forMicFeed(feed);
    std::vector<toolkit::SpeechResult> results;
    std::vector<toolkit::SpeechError> errors;
    std::vector<QString> statuses;
    std::optional<bool> init() {
        auto f = rec->initialize([this](const toolkit::SpeechError& e) { errors.push_back(e); },
                                 [this](const QString& s) { statuses.push_back(s); });
        if (!waitUntil([&] { return f.isReady(); }, 60000)) return std::nullopt;
        return f.get();
    }
};

TEST(RecognitionMicFeed, WithoutAMicrophoneItSaysSo) {
    FeedSession s;
    EXPECT_EQ(s.init(), std::optional<bool>(false)); // the models are there; nothing arrives to hear
    auto started = s.rec->listen({}, [](const toolkit::SpeechResult&) {});
    ASSERT_TRUE(waitUntil([&] { return started.isReady(); }, kDecodeMs));
    EXPECT_TRUE(started.hasError());
}

TEST(RecognitionMicFeed, HearsTheDryMicrophoneAndStopsWhenItStalls) {
    QTemporaryDir dir;
    auto speech = speech_bench::withBed(speech_bench::synthesise({"flite", "slt"}, "john three sixteen",
                                                                 dir.path().toStdString()),
                                        300, 1500, speech_bench::Bed::None, 0.0);
    FeedSession s;
    auto writer = std::make_unique<FeedWriter>(s.feed, to48k(speech));
    ASSERT_TRUE(waitUntil([&] { return s.feed->delivering(std::chrono::milliseconds(100)); }, kDecodeMs));
    ASSERT_EQ(s.init(), std::optional<bool>(true));
    auto started = s.rec->listen({}, [&](const toolkit::SpeechResult& r) { s.results.push_back(r); });
    ASSERT_TRUE(waitUntil([&] { return started.isReady(); }, kDecodeMs));
    ASSERT_FALSE(started.hasError());
    writer->play();
    ASSERT_TRUE(waitUntil([&] { return shownReference(s.results).has_value(); }, 15000));
    EXPECT_EQ(shownReference(s.results), std::optional<std::string>("John 3:16"));

    // The microphone is disarmed: the feed goes quiet. The session ends by
    // itself with an error that names the missing microphone.
    writer->stop();
    ASSERT_TRUE(
        waitUntil([&] { return !s.statuses.empty() && s.statuses.back() == toolkit::speech_status::done; }, 10000));
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_TRUE(s.errors[0].permanent);
    EXPECT_TRUE(s.errors[0].message.contains(QStringLiteral("no_microphone"))) << s.errors[0].message.toStdString();
}

TEST(RecognitionMicFeed, StopDoesNotWaitForAStalledMicrophone) {
    FeedSession s;
    std::vector<float> silence(48000, 0.0f);
    auto writer = std::make_unique<FeedWriter>(s.feed, silence);
    ASSERT_TRUE(waitUntil([&] { return s.feed->delivering(std::chrono::milliseconds(100)); }, kDecodeMs));
    ASSERT_EQ(s.init(), std::optional<bool>(true));
    auto started = s.rec->listen({}, [](const toolkit::SpeechResult&) {});
    ASSERT_TRUE(waitUntil([&] { return started.isReady(); }, kDecodeMs));
    ASSERT_FALSE(started.hasError());
    writer->stop(); // the source stalls: a read now waits for audio
    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = s.rec->stop();
    ASSERT_TRUE(waitUntil([&] { return stopped.isReady(); }, 5000));
    // Well before the feed would be given up as stalled (2 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_FALSE(s.rec->isListening());
}

} // namespace
