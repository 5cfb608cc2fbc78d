// The real recognizer (PocketSphinx, our domain model, the worker thread)
// hearing synthesised speech from a file source, and its failure paths.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "scripture/spoken_reference.h"
#include "synth.h"
#include "toolkit/speech/pocketsphinx_recognizer.h"

namespace {

// Waits (in the event loop) until `done` says so, at most `ms`.
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (!done()) loop.exec();
    return done();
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
                return std::make_unique<toolkit::speech::PcmSource>(*clip, false);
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

    Session run(const std::vector<std::int16_t>& audio, toolkit::SpeechListenOptions options = {}) {
        *clip = audio;
        Session s;
        auto init = recognizer->initialize([&](const toolkit::SpeechError& e) { s.errors.push_back(e); },
                                           [&](const QString& st) { s.statuses.push_back(st); });
        EXPECT_TRUE(waitFor([&] { return init.isReady(); }, 60000));
        EXPECT_TRUE(init.get());
        auto started = recognizer->listen(options, [&](const toolkit::SpeechResult& r) { s.results.push_back(r); });
        EXPECT_TRUE(waitFor([&] { return started.isReady(); }));
        s.started = !started.hasError();
        if (*s.started) EXPECT_TRUE(waitFor([&] { return s.finished(); }));
        return s;
    }

    std::vector<std::int16_t> speak(const char* text) {
        if (!speech_bench::haveProgram("flite") || !speech_bench::haveProgram("sox"))
            throw std::runtime_error("flite and sox are needed");
        return speech_bench::withBed(speech_bench::synthesise({"flite", "slt"}, text, dir.path().toStdString()),
                                     300, 1200, std::nan(""));
    }

    static std::optional<std::string> lastReference(const Session& s) {
        std::optional<std::string> ref;
        for (const auto& r : s.results)
            if (auto x = studio::parseSpokenReference(r.text.toStdString())) ref = x;
        return ref;
    }

    QTemporaryDir dir;
    static inline std::shared_ptr<std::vector<std::int16_t>> clip;
    static inline std::shared_ptr<bool> failRead;
    static inline std::unique_ptr<toolkit::PocketSphinxRecognizer> recognizer;
};

TEST_F(Recognition, HearsSpokenReferences) {
    struct Row {
        const char* spoken;
        const char* reference;
    } rows[] = {
        {"john three sixteen", "John 3:16"},
        {"turn with me to first corinthians chapter thirteen verses four through seven", "1 Corinthians 13:4-7"},
        {"philippians four thirteen", "Philippians 4:13"},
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

TEST_F(Recognition, OrdinarySpeechGivesNoReference) {
    const Session s = run(speak("good morning church let us bow our heads and pray together"));
    ASSERT_FALSE(s.results.empty());
    EXPECT_EQ(lastReference(s), std::nullopt) << s.results.back().text.toStdString();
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

TEST(RecognitionMicrophone, NoAudioServerMeansListenFails) {
    // PULSE_SERVER points at nothing (set by the test's environment).
    auto rec = toolkit::PocketSphinxRecognizer::forMicrophone();
    auto init = rec->initialize([](const toolkit::SpeechError&) {}, [](const QString&) {});
    ASSERT_TRUE(waitFor([&] { return init.isReady(); }, 60000));
    EXPECT_FALSE(init.get()); // the models load, but nothing can be captured
    auto started = rec->listen({}, [](const toolkit::SpeechResult&) {});
    ASSERT_TRUE(started.isReady());
    EXPECT_TRUE(started.hasError());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
