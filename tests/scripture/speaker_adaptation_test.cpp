// Speaker enrolment with Debian's sphinxtrain, for real: the stock model's
// weights converted, a voice's recordings adapted into a model the decoder
// loads and hears references with; and the profile folders' names.
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bench/speech/synth.h"
#include "toolkit/speech/speaker_adaptation.h"
#include "toolkit/speech/sphinx_decoder.h"
#include "toolkit/speech/voice_profiles.h"
#include "ui/scripture/heard_reference.h"

namespace {

using namespace toolkit::speech;

// Takes a speaker's voice from a name to a working acoustic model. The first test turns names into
// folder ids and lists and selects profiles in a temporary folder. The second converts the stock
// model's weights and reads the binary result back. The third adapts the stock model to
// synthesised recordings and then decodes new speech with the result; it is skipped where the
// training or speech programs are not installed. The last two need the stock model on disk and
// write their own files to temporary folders.
TEST(VoiceProfiles, IdsArePathSafeAndOnePerSpeaker) {
    const struct {
        const char* speaker;
        const char* id;
    } cases[] = {
        {"Pastor Dan", "pastor-dan"},
        {"pastor  dan ", "pastor-dan"},
        {"../../etc/passwd", "etc-passwd"},
        {"", "voice"},
        {"///", "voice"},
        {"Rev. Mary-Jo O'Neil", "rev-mary-jo-o-neil"},
    };
    for (const auto& c : cases) EXPECT_EQ(VoiceProfiles::idFor(QString::fromUtf8(c.speaker)), c.id) << c.speaker;

    QTemporaryDir root;
    VoiceProfiles profiles(root.path());
    EXPECT_TRUE(profiles.list().isEmpty());
    // A profile counts once its model is there.
    for (const char* name : {"Pastor Dan", "Guest Reader"}) {
        const QString id = VoiceProfiles::idFor(QString::fromUtf8(name));
        // The folder and a file named "means" are enough for a profile to be listed. Its content
        // is not looked at, so one letter stands for a model here.
        QDir().mkpath(profiles.modelDir(id));
        std::ofstream((profiles.modelDir(id) + "/means").toStdString()) << "x";
        profiles.save(id, QString::fromUtf8(name));
    }
    const auto list = profiles.list();
    ASSERT_EQ(list.size(), 2);
    // The list is in order of name, not of saving: Guest Reader was saved second and comes first.
    EXPECT_EQ(list[0].name, "Guest Reader");
    EXPECT_EQ(list[1].id, "pastor-dan");
    profiles.select(QStringLiteral("pastor-dan"));
    EXPECT_EQ(profiles.selected(), "pastor-dan");
    // An id that is no profile clears the choice and does not keep the previous one, so a path can
    // never be passed on as a selected voice.
    profiles.select(QStringLiteral("../outside"));
    EXPECT_EQ(profiles.selected(), "");
}

const std::string kModel = "/usr/share/pocketsphinx/model/en-us/en-us";

TEST(SpeakerAdaptation, StockWeightsConvertForSphinxtrain) {
    QTemporaryDir dir;
    const std::string out = dir.path().toStdString() + "/mixture_weights";
    writeMixtureWeights(kModel + "/sendump", out);
    std::ifstream in(out, std::ios::binary);
    std::string header;
    // Reads the text header and also consumes the "endhdr" line, leaving the stream at the first
    // binary byte. If the marker were missing the loop would run to the end of the file, and the
    // comparison below would fail.
    for (std::string line; std::getline(in, line) && line != "endhdr";) header += line + "\n";
    EXPECT_EQ(header, "s3\nversion 1.0\n");
    std::uint32_t dims[5] = {};
    in.read(reinterpret_cast<char*>(dims), sizeof dims);
    EXPECT_EQ(dims[0], 0x11223344u);
    EXPECT_EQ(dims[1], 5126u); // senones
    EXPECT_EQ(dims[2], 3u);    // feature streams
    EXPECT_EQ(dims[3], 128u);  // gaussians per codebook
    // The number of floats that follow, the product of the three sizes before it: 5126 x 3 x 128 =
    // 1968384.
    EXPECT_EQ(dims[4], 5126u * 3u * 128u);
    // Each senone's weights over one stream are a distribution (quantised).
    std::vector<float> row(128);
    // The first 50 senones with 3 streams each, so 150 rows of 128 four-byte floats, read in the
    // order they lie in the file.
    for (int r = 0; r < 3 * 50; ++r) {
        in.read(reinterpret_cast<char*>(row.data()), 128 * 4);
        double sum = 0;
        for (float w : row) sum += w;
        EXPECT_NEAR(sum, 1.0, 0.15) << "row " << r;
    }
    // A file of another kind has to be refused with an exception, not converted into weights that
    // make no sense.
    EXPECT_THROW(writeMixtureWeights(kModel + "/means", out), std::runtime_error);
}

TEST(SpeakerAdaptation, AdaptsAVoiceThatTheDecoderThenHears) {
    std::string why;
    if (!AdaptationTools{}.available(&why)) GTEST_SKIP() << why;
    if (!speech_bench::haveProgram("flite") || !speech_bench::haveProgram("sox")) GTEST_SKIP() << "no flite/sox";
    QTemporaryDir dir;
    const std::string work = dir.path().toStdString();
    const speech_bench::Voice voice{"flite", "rms"};
    std::vector<EnrolmentClip> clips;
    const auto& script = enrolmentScript();
    // Sixteen lines of the script are used, each clip paired with the very text it was synthesised
    // from, since the training aligns the two.
    for (std::size_t i = 0; i < 16; ++i)
        clips.push_back({script[i], speech_bench::withBed(speech_bench::synthesise(voice, script[i], work), 300, 300,
                                                          speech_bench::Bed::None, 0)});
    std::vector<double> steps;
    const std::string model = work + "/profile/model";
    adaptToSpeaker(SphinxModelPaths::defaults(), clips, model, work + "/cache",
                   [&](double f, const std::string&) { steps.push_back(f); });
    ASSERT_FALSE(steps.empty());
    // Progress may repeat a value but must not go back, and it has to end at exactly 1.
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EXPECT_DOUBLE_EQ(steps.back(), 1.0);
    for (const char* f : {"means", "variances", "mixture_weights", "transition_matrices", "mdef", "feat.params"})
        EXPECT_TRUE(std::filesystem::exists(model + "/" + f)) << f;
    EXPECT_FALSE(std::filesystem::exists(model + ".work"));
    // The adapted means differ from the stock ones.
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_NE(slurp(model + "/means"), slurp(kModel + "/means"));

    auto paths = SphinxModelPaths::defaults();
    // Just the acoustic model is replaced; the other paths stay at their defaults, so the adapted
    // model has to fit the stock dictionary and language data.
    paths.acousticModel = model;
    SphinxDecoder decoder(paths);
    decoder.beginSession();
    const auto audio = speech_bench::withBed(speech_bench::synthesise(voice, "romans eight twenty eight", work), 400,
                                             1500, speech_bench::Bed::None, 0);
    std::vector<DecoderEvent> events;
    for (std::size_t at = 0; at < audio.size(); at += 320) // 20 ms blocks, as the recognizer feeds it
        decoder.feed(audio.data() + at, std::min<std::size_t>(320, audio.size() - at), events);
    // Ends the audio, so that an utterance still open after the last block gets its final result
    // into events.
    decoder.finish(events);
    std::optional<studio::HeardReference> heard;
    // Partial results are passed over, and a later final result with a reference replaces an
    // earlier one.
    for (const auto& e : events)
        if (e.final)
            if (auto r = studio::readHeardReference(e.text, e.alternatives)) heard = r;
    ASSERT_TRUE(heard) << (events.empty() ? "nothing heard" : events.back().text);
    EXPECT_EQ(heard->ref, "Romans 8:28");

    // A second speaker's enrolment reuses the converted stock model.
    EXPECT_TRUE(std::filesystem::exists(work + "/cache/stock-model/ready"));
    // Nothing recorded: refused, naming why.
    EXPECT_THROW(adaptToSpeaker(SphinxModelPaths::defaults(), {}, work + "/empty", work + "/cache"),
                 std::runtime_error);
}

} // namespace
