/*
 * Builds an acoustic model of one speaker's voice by running outside programs one after another
 * and passing files between them. adaptToSpeaker drives it all: it readies a cached copy of the
 * stock model, writes the clips out as WAV files with a list, a transcription and a dictionary,
 * then runs sphinx_fe, bw and map_adapt, each of which needs what the one before it left on disk.
 * Everything is made in a work folder beside the target, and the target is replaced only after the
 * last tool has succeeded. Failures travel as std::runtime_error, with error lines picked from the
 * log when a tool failed.
 */
#include "toolkit/speech/speaker_adaptation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawnp so that the tools inherit this process's environment.
extern char** environ;

namespace toolkit::speech {
namespace fs = std::filesystem;
namespace {

// Runs a program with fixed arguments (no shell), its output into `log`.
// False when it cannot start or does not exit 0.
bool runTool(const std::vector<std::string>& args, const std::string& log) {
    // The pointers lead into the strings of `args`, which must stay alive and unchanged until the
    // spawn; the null pointer added last marks the end of the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in this order. Standard output must be open on the log before
    // standard error is duplicated from it, and O_APPEND lets several tools share one log without
    // erasing each other's lines.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    // A signal may interrupt the wait without the child having ended, so EINTR only means waiting
    // again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Collects only the lines holding FATAL or ERROR and returns the last few, each after a newline so
// that they can follow a message directly. A log that cannot be read or has no such line gives an
// empty string.
std::string tailOf(const std::string& path, std::size_t lines = 4) {
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);)
        if (l.find("FATAL") != std::string::npos || l.find("ERROR") != std::string::npos) all.push_back(l);
    std::string out;
    // The comparison keeps the unsigned subtraction from wrapping: six matches with a limit of
    // four start at index 2, three matches start at 0.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "\n" + all[i];
    return out;
}

// `args`, then any "-name value" pairs from the environment variable `extra`
// (for measuring other settings without a rebuild).
void step(const std::string& name, std::vector<std::string> args, const std::string& log, const char* extra = nullptr) {
    // The value is split at whitespace with no regard for quotes, so an argument containing a
    // space cannot be given this way. The pairs go after the built-in ones.
    if (const char* v = extra ? std::getenv(extra) : nullptr) {
        std::istringstream in(v);
        for (std::string a; in >> a;) args.push_back(a);
    }
    if (!runTool(args, log)) throw std::runtime_error("speaker adaptation: " + name + " failed" + tailOf(log));
}

// Looks a program up much as posix_spawnp will: a name with a slash is tested as it stands, a bare
// name in each non-empty directory of PATH.
bool executable(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// A failed read is not reported here; callers must test the stream before they rely on the value.
std::uint32_t readU32(std::istream& in, bool swap) {
    std::uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    if (swap) v = __builtin_bswap32(v);
    return v;
}

// The stock model's pieces in the forms sphinxtrain reads, made once.
void prepareBase(const std::string& acousticModel, const std::string& cache, const AdaptationTools& tools) {
    // The marker is written last, so a preparation that threw or was interrupted halfway is done
    // again from the start; the copies overwrite whatever it left.
    const std::string done = cache + "/ready";
    if (fs::exists(done)) return;
    fs::create_directories(cache);
    const std::string log = cache + "/prepare.log";
    for (const char* f : {"means", "variances", "transition_matrices", "noisedict", "feat.params"})
        fs::copy_file(acousticModel + "/" + f, cache + "/" + f, fs::copy_options::overwrite_existing);
    step("converting the model definition", {tools.mdefConvert, "-text", acousticModel + "/mdef", cache + "/mdef"},
         log);
    // Weights shipped in full are copied as they are; only a model without them has its quantised
    // sendump expanded.
    if (fs::exists(acousticModel + "/mixture_weights"))
        fs::copy_file(acousticModel + "/mixture_weights", cache + "/mixture_weights",
                      fs::copy_options::overwrite_existing);
    else writeMixtureWeights(acousticModel + "/sendump", cache + "/mixture_weights");
    std::ofstream(done) << "1\n";
}

} // namespace

// The list is built on the first call and shared from then on. Numbers are spelt out because the
// words of a clip go into the transcription unchanged and have to be found in the dictionary.
const std::vector<std::string>& enrolmentScript() {
    // Every book said at least once, every number word, the carriers and
    // joiners of announcements; about two minutes read at an easy pace.
    static const std::vector<std::string> lines = {
        "turn with me to genesis chapter one verse one",
        "exodus twenty and leviticus nineteen",
        "numbers six twenty four through twenty six",
        "deuteronomy thirty one verse eight",
        "joshua twenty four fifteen and judges six twelve",
        "ruth one sixteen and first samuel sixteen seven",
        "second samuel twenty two two and first kings nineteen twelve",
        "second kings six seventeen",
        "first chronicles sixteen eleven and second chronicles seven fourteen",
        "ezra seven ten nehemiah eight ten and esther four fourteen",
        "job nineteen twenty five",
        "psalm one hundred and three verse two",
        "psalm one forty five eighteen and psalm ninety one",
        "proverbs sixteen nine and ecclesiastes three one through eight",
        "song of solomon two four",
        "isaiah fifty five verses eight and nine",
        "jeremiah thirty three three and lamentations three twenty three",
        "ezekiel thirty six twenty six and daniel three seventeen",
        "hosea six three joel two twenty eight and amos five twenty four",
        "obadiah fifteen jonah two nine and micah seven eighteen",
        "nahum one seven habakkuk three seventeen and zephaniah three seventeen",
        "haggai two nine zechariah four six and malachi three ten",
        "matthew eleven twenty eight through thirty",
        "mark twelve thirty and luke fifteen seven",
        "john fourteen six and acts one eight",
        "romans twelve two and first corinthians ten thirteen",
        "second corinthians five seventeen and galatians two twenty",
        "ephesians six ten through eighteen and philippians two five",
        "colossians one seventeen and first thessalonians four sixteen",
        "second thessalonians three three and first timothy four twelve",
        "second timothy one seven titus two eleven and philemon six",
        "hebrews twelve one and two and james four eight",
        "first peter five seven and second peter one three",
        "first john four nineteen second john six and third john four",
        "jude twenty four and revelation three twenty",
        "zero one two three four five six seven eight nine ten",
        "eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty",
        "thirty forty fifty sixty seventy eighty ninety one hundred",
        "let us read together from the gospel of matthew chapter five",
        "please open your bibles to the book of psalms",
    };
    return lines;
}

// Stops at the first program missing; `why` is left untouched when all four are found.
bool AdaptationTools::available(std::string* why) const {
    for (const auto* p : {&sphinxFe, &mdefConvert, &bw, &mapAdapt})
        if (!executable(*p)) {
            if (why) *why = *p + " is not installed (Debian packages sphinxtrain, sphinxbase-utils, pocketsphinx)";
            return false;
        }
    return true;
}

void writeWav16kMono(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::ofstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + path);
    auto u32 = [&f](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&f](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    // One second is 16000 samples, so 32000 bytes of data and a RIFF size of 32036: the 36 are the
    // header bytes that follow the size field.
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    // The format block is 16 bytes: PCM, one channel, 16000 samples a second, 32000 bytes a second
    // (16000 times 2), 2 bytes a sample frame, 16 bits a sample.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
    if (!f) throw std::runtime_error("cannot write " + path);
}

void writeMixtureWeights(const std::string& sendump, const std::string& mixtureWeights) {
    std::ifstream in(sendump, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + sendump);
    // A header of length-prefixed strings ended by an empty one; a length
    // that makes no sense read one way is read the other way round.
    bool swap = false;
    // Reads one string and returns false for the empty one that ends the header. A length of 10 in
    // the other byte order reads as 167772160, which is over the limit, so it is swapped back to
    // 10 and `swap` stays set for every later number in the file.
    auto readString = [&](std::string& s) {
        std::uint32_t n = readU32(in, swap);
        if (n > 65536 && !swap) {
            swap = true;
            n = __builtin_bswap32(n);
        }
        if (!in || n > 65536) throw std::runtime_error(sendump + ": bad header");
        s.assign(n, '\0');
        in.read(s.data(), n);
        return n > 0;
    };
    int features = 1, clusters = 0;
    std::string s;
    // The title's text is not used, but reading it moves past it and is normally what settles the
    // byte order.
    readString(s); // title
    while (readString(s)) {
        std::istringstream kv(s);
        std::string key;
        int value = 0;
        kv >> key >> value;
        if (key == "feature_count") features = value;
        if (key == "cluster_count") clusters = value;
    }
    if (clusters != 0) throw std::runtime_error(sendump + ": clustered weights are not supported");
    // The order of the two reads matters: the file holds the codeword count before the senone
    // count.
    const std::uint32_t codewords = readU32(in, swap), senones = readU32(in, swap);
    // These limits turn away a misread header before its numbers decide how much memory is
    // allocated.
    if (!in || features < 1 || features > 8 || codewords == 0 || codewords > 4096 || senones == 0 || senones > 1000000)
        throw std::runtime_error(sendump + ": bad dimensions");
    // Stored per feature and codeword, one byte per senone: -log base 1.0001
    // of the weight, shifted right by 10 bits.
    std::vector<float> weights(static_cast<std::size_t>(senones) * features * codewords);
    std::vector<unsigned char> row(senones);
    for (int f = 0; f < features; ++f)
        for (std::uint32_t c = 0; c < codewords; ++c) {
            in.read(reinterpret_cast<char*>(row.data()), senones);
            if (!in) throw std::runtime_error(sendump + ": truncated");
            // The file runs by feature, codeword, senone, while the output runs by senone,
            // feature, codeword. With 3 features and 128 codewords, senone 2, feature 1, codeword
            // 5 lands at (2*3+1)*128+5 = 901. A byte of 0 gives weight 1, a byte of 10 gives
            // 1.0001^-10240, about 0.36; the weights are not normalised here.
            for (std::uint32_t sen = 0; sen < senones; ++sen)
                weights[(static_cast<std::size_t>(sen) * features + f) * codewords + c] =
                    static_cast<float>(std::pow(1.0001, -static_cast<double>(row[sen] << 10)));
        }
    // sphinxtrain's s3 file: text header, byte-order mark, dimensions, data
    // (no checksum: "chksum0" is left out, which its reader accepts).
    std::ofstream out(mixtureWeights, std::ios::binary);
    out << "s3\nversion 1.0\nendhdr\n";
    // The mark and the numbers are written in this machine's byte order, which the mark lets a
    // reader detect. The last number is the count of floats that follow.
    const std::uint32_t header[] = {0x11223344u, senones, static_cast<std::uint32_t>(features), codewords,
                                    static_cast<std::uint32_t>(weights.size())};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(weights.size() * 4));
    if (!out) throw std::runtime_error("cannot write " + mixtureWeights);
}

void adaptToSpeaker(const SphinxModelPaths& base, const std::vector<EnrolmentClip>& clips, const std::string& modelDir,
                    const std::string& cacheDir, const AdaptationProgress& progress, const std::atomic<bool>* cancelled,
                    const AdaptationTools& tools) {
    // Every progress report is also a cancellation point, tested before the callback runs. A tool
    // already running is not interrupted; the exception comes at the next report.
    auto report = [&](double f, const std::string& what) {
        if (cancelled && *cancelled) throw std::runtime_error("speaker adaptation cancelled");
        if (progress) progress(f, what);
    };
    std::string why;
    if (!tools.available(&why)) throw std::runtime_error("speaker adaptation: " + why);
    if (clips.empty()) throw std::runtime_error("speaker adaptation: nothing was recorded");

    report(0.0, "Preparing the stock model");
    const std::string stock = cacheDir + "/stock-model";
    prepareBase(base.acousticModel, stock, tools);

    // `modelDir` must not end in a slash, or the work folder would lie inside it and be deleted
    // along with the old profile. Leftovers of an earlier failed run are cleared here, and after a
    // failure the folder stays with its log.
    const std::string work = modelDir + ".work";
    fs::remove_all(work);
    fs::create_directories(work + "/acc");
    const std::string log = work + "/adapt.log";
    report(0.1, "Saving the recordings");
    {
        // The block closes these files, and so flushes them, before any tool reads them.
        std::ofstream ctl(work + "/clips.fileids"), words(work + "/clips.transcription");
        for (std::size_t i = 0; i < clips.size(); ++i) {
            // The id ties a clip's files together: the first clip is clip0.wav, listed as "clip0",
            // with a transcription such as "<s> jude twenty four </s> (clip0)".
            const std::string id = "clip" + std::to_string(i);
            writeWav16kMono(work + "/" + id + ".wav", clips[i].samples);
            ctl << id << "\n";
            words << "<s> " << clips[i].words << " </s> (" << id << ")\n";
        }
        // The stock pronunciations and ours, as the decoder knows them.
        std::ofstream dict(work + "/words.dict");
        // The files are joined byte for byte, so the stock dictionary has to end in a newline for
        // the first domain word to get a line of its own.
        for (const auto* d : {&base.dictionary, &base.domainDict}) {
            std::ifstream in(*d);
            dict << in.rdbuf();
        }
    }
    report(0.2, "Reading the voice's features");
    // Taking the settings from the stock model's own feat.params makes the features match what
    // that model was trained on. Each clipN.wav in the work folder gives a clipN.mfc beside it.
    step("sphinx_fe",
         {tools.sphinxFe, "-argfile", stock + "/feat.params", "-samprate", "16000", "-c", work + "/clips.fileids",
          "-di", work, "-do", work, "-ei", "wav", "-eo", "mfc", "-mswav", "yes"},
         log);
    report(0.4, "Aligning the recordings with the script");
    // The feature options must describe the stock model: the ranges split 39 values into three
    // streams of 13. The statistics go into the acc folder made earlier, where map_adapt picks
    // them up.
    step("bw",
         {tools.bw,
          "-hmmdir",
          stock,
          "-moddeffn",
          stock + "/mdef",
          "-ts2cbfn",
          ".ptm.",
          "-feat",
          "1s_c_d_dd",
          "-svspec",
          "0-12/13-25/26-38",
          "-cmn",
          "current",
          "-agc",
          "none",
          "-dictfn",
          work + "/words.dict",
          "-ctlfn",
          work + "/clips.fileids",
          "-cepdir",
          work,
          "-lsnfn",
          work + "/clips.transcription",
          "-accumdir",
          work + "/acc"},
         log);
    report(0.7, "Adapting the acoustic model");
    // The result grows inside the work folder, so an existing profile survives a failure in any
    // tool. The model definition is copied from the acoustic model itself, since the one in the
    // cache was converted to text for the training tools.
    const std::string out = work + "/model";
    fs::create_directories(out);
    for (const char* f : {"mdef", "feat.params", "noisedict"})
        fs::copy_file(base.acousticModel + "/" + f, out + "/" + f, fs::copy_options::overwrite_existing);
    // Combines the stock parameters with bw's statistics, so both steps must use the same model
    // definition and stock files.
    step("map_adapt",
         {tools.mapAdapt,
          "-moddeffn",
          stock + "/mdef",
          "-ts2cbfn",
          ".ptm.",
          "-meanfn",
          stock + "/means",
          "-varfn",
          stock + "/variances",
          "-mixwfn",
          stock + "/mixture_weights",
          "-tmatfn",
          stock + "/transition_matrices",
          "-accumdir",
          work + "/acc",
          "-mapmeanfn",
          out + "/means",
          "-mapvarfn",
          out + "/variances",
          "-mapmixwfn",
          out + "/mixture_weights",
          "-maptmatfn",
          out + "/transition_matrices"},
         log, "HALVIX_SPEECH_MAP_ARGS");
    // The last chance to cancel before the old profile is removed.
    report(0.95, "Saving the profile");
    // The old folder has to go first because a rename cannot replace a directory that is not
    // empty. The work folder is deleted only after the model has been moved out of it.
    fs::remove_all(modelDir);
    fs::create_directories(fs::path(modelDir).parent_path());
    fs::rename(out, modelDir);
    fs::remove_all(work);
    report(1.0, "Done");
}

} // namespace toolkit::speech
