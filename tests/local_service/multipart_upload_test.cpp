// The rules of one multipart upload, fed part by part as the HTTP server's
// parser reports them: what is kept, what is refused with which answer, and
// that a refused upload leaves no partial file behind.
#include "service/local/multipart_upload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using halvix::service::HttpError;
using halvix::service::MultipartUpload;
using halvix::service::Upload;
using halvix::service::UploadLimits;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the parser reports: a part begins (name, filename) or bytes of it arrive.
struct Event {
    std::string name, filename, bytes;
    bool begins = true;
};
// An empty filename marks a plain text field; a non-empty one marks a file part.
// FileWithoutFilenameIsText relies on that difference.
Event part(const std::string& name, const std::string& filename = {}) { return {name, filename, {}, true}; }
// Bytes belong to whichever part began last, so the name and filename stay empty and the test loop
// never reads them.
Event bytes(const std::string& data) { return {{}, {}, data, false}; }

struct UploadCase {
    const char* name;
    std::vector<Event> events;
    bool parserOk = true; // false: the body was cut short or had no usable boundary
    // The defaults are wide enough that a case meets a limit only on purpose. The 4096 bounds a
    // single text field, and the 0 means no free space has to be kept.
    UploadLimits limits{8 * kMiB, 0, 4096};
    // The largest value keeps the disk from ever looking full unless a case lowers it.
    std::uint64_t freeBytes = UINT64_MAX;
    bool mediaDirMissing = false;
    // A refusal: its status, message and the field it names (empty: none).
    int status = 0;
    std::string message, field;
    // Or what is kept.
    std::string fileField, originalName, extension, content;
    std::map<std::string, std::string> fields;
};

// Cases print as their names, not as bytes.
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated suffix over the X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/halvix-multipart-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing a
        // filesystem_error out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
        return out;
    }

private:
    fs::path path_;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class MultipartUploadTable : public testing::TestWithParam<UploadCase> {};

TEST_P(MultipartUploadTable, KeepsOrRefusesAsTheRulesSay) {
    const auto& c = GetParam();
    TempDir dir;
    // "gone" is never created, so opening a file beneath it fails whatever the permissions of the
    // test user.
    const fs::path media = c.mediaDirMissing ? dir.path() / "gone" : dir.path();
    // Free space comes from the case, not from the real disk. The lambda holds c by reference,
    // which is fine because the parameter outlives the upload.
    MultipartUpload upload(media, {"audio", "video"}, c.limits, [&] { return c.freeBytes; });

    // Feed the events as the parser does: it stops at the first refusal.
    bool ok = c.parserOk;
    for (const auto& e : c.events) {
        const bool more = e.begins ? upload.beginPart(e.name, e.filename) : upload.data(e.bytes.data(), e.bytes.size());
        if (!more) {
            ok = false;
            break;
        }
    }

    // Status 0 means the upload should be kept; any other value selects the refusal checks and
    // returns before the rest.
    if (c.status != 0) {
        try {
            upload.finish(ok, "audio");
            FAIL() << "accepted an upload that should be refused";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.body["message"], c.message);
            if (c.field.empty()) {
                EXPECT_FALSE(e.body.contains("errors"));
            } else {
                ASSERT_TRUE(e.body["errors"].is_object()) << e.body.dump();
                // Checking the key first shows which field is blamed; its value must then be an
                // array holding just the same message as the body.
                EXPECT_EQ(e.body["errors"].begin().key(), c.field);
                EXPECT_EQ(e.body["errors"][c.field], nlohmann::ordered_json::array({c.message}));
            }
        }
        // The upload object is still alive here, so the partial file must be gone by the time
        // finish() has thrown, not merely once the destructor runs. front() is evaluated only when
        // the check fails, when the list is not empty.
        EXPECT_TRUE(dir.names().empty()) << "a refused upload left " << dir.names().front();
        return;
    }

    // Copied out of the inner scope so the path can still be checked after the Upload that owns
    // the file is destroyed.
    fs::path tmp;
    {
        const Upload up = upload.finish(ok, "audio");
        EXPECT_EQ(up.fileField, c.fileField);
        EXPECT_EQ(up.originalName, c.originalName);
        EXPECT_EQ(up.fields, c.fields);
        EXPECT_EQ(up.size, c.content.size());
        // The stored name is the service's own, whatever the client called the file.
        EXPECT_TRUE(std::regex_match(up.storedName, std::regex("[0-9a-f]{32}" + c.extension))) << up.storedName;
        EXPECT_EQ(up.tmp, media / (".upload-" + up.storedName));
        // Read while the Upload is still alive, so the bytes must already be written out by the
        // time finish() returns.
        EXPECT_EQ(readFile(up.tmp), c.content);
        tmp = up.tmp;
    }
    // Dropped without being stored: the waiting file goes with it.
    EXPECT_FALSE(fs::exists(tmp));
}

const std::string kMiBlock(kMiB, 'x');

// Fills in only the expected answer. Limits, free space, parserOk and the folder keep their
// defaults, and callers change them on the returned case.
UploadCase refusal(const char* name, std::vector<Event> events, int status, std::string message,
                   std::string field = {}) {
    UploadCase c;
    c.name = name;
    c.events = std::move(events);
    c.status = status;
    c.message = std::move(message);
    c.field = std::move(field);
    return c;
}

std::vector<UploadCase> uploadCases() {
    std::vector<UploadCase> cases;

    UploadCase good;
    good.name = "FileInChunksAndTextFields";
    // The title arrives in two pieces that must be joined, and a text part after the file is still
    // collected, even when empty. The explicit length 3 keeps the leading NUL from ending the
    // string.
    good.events = {part("title"),  bytes("Amazing "),
                   bytes("Grace"), part("audio", "hymn.MP3"),
                   bytes("ID3"),   bytes(std::string("\0\1\2", 3)),
                   part("note"),   bytes("")};
    good.fileField = "audio";
    good.originalName = "hymn.MP3";
    // A regex fragment, since it is appended to the stored name's pattern, hence the escaped dot.
    // It is lower case although the client sent .MP3.
    good.extension = R"(\.mp3)";
    good.content = std::string("ID3") + std::string("\0\1\2", 3);
    good.fields = {{"title", "Amazing Grace"}, {"note", ""}};
    cases.push_back(good);

    UploadCase hostileName;
    hostileName.name = "ClientFileNameOnlyForDisplay";
    // The directories and the control bytes 0x01 and 0x7f are dropped, leaving evil.sh. The file
    // comes in as video while finish() is given "audio", so either accepted field will do.
    hostileName.events = {part("video", "../../evil\x01\x7f.sh"), bytes("#!/bin/sh")};
    hostileName.fileField = "video";
    hostileName.originalName = "evil.sh";
    hostileName.extension = R"(\.sh)";
    hostileName.content = "#!/bin/sh";
    cases.push_back(hostileName);

    UploadCase oddExtension;
    oddExtension.name = "LongOrOddExtensionsAreDropped";
    // Nine characters are too many for an extension, so the stored name gets none, while the
    // display name stays whole. audio2 is not an accepted field and is ignored.
    oddExtension.events = {part("audio", "take.waveform9"), bytes("a"), part("audio2", "x.y")};
    oddExtension.fileField = "audio";
    oddExtension.originalName = "take.waveform9";
    oddExtension.extension = "";
    oddExtension.content = "a";
    cases.push_back(oddExtension);

    UploadCase skipped;
    skipped.name = "UnexpectedAndSecondFilesAreReadPast";
    // Bytes of an ignored part are consumed without a refusal, so the size is 5, for "first"
    // alone.
    skipped.events = {part("other", "x.bin"),   bytes("zzz"),   part("audio", "one.ogg"), bytes("first"),
                      part("audio", "two.ogg"), bytes("second")};
    skipped.fileField = "audio";
    skipped.originalName = "one.ogg";
    skipped.extension = R"(\.ogg)";
    skipped.content = "first";
    cases.push_back(skipped);

    // The parser refuses a body whose boundary it cannot find before any part.
    auto noBoundary = refusal("MissingBoundary", {}, 400, "The upload was interrupted or malformed.");
    noBoundary.parserOk = false;
    cases.push_back(noBoundary);
    auto truncated =
        refusal("TruncatedFilePart", {part("title"), bytes("t"), part("audio", "cut.mp3"), bytes("half a fi")}, 400,
                "The upload was interrupted or malformed.");
    // Every event is accepted here; only the parser's own verdict turns the nine bytes already
    // received into a refusal.
    truncated.parserOk = false;
    cases.push_back(truncated);

    cases.push_back(
        refusal("NoFilePart", {part("title"), bytes("only text")}, 422, "The audio field is required.", "audio"));
    cases.push_back(refusal("FileWithoutFilenameIsText", {part("audio"), bytes("abc")}, 422,
                            "The audio field is required.", "audio"));
    // The part begins but no bytes follow, which gets a different message from having no file at
    // all.
    cases.push_back(refusal("EmptyFile", {part("audio", "a.mp3")}, 422, "The audio file is empty.", "audio"));

    auto oversized = refusal(
        "OversizedFile", {part("audio", "big.wav"), bytes(kMiBlock), bytes(kMiBlock), bytes("x"), bytes("never read")},
        413, "The upload is too large (the limit is 2 MB).");
    // The two blocks reach 2 MiB exactly and the single "x" is the first byte beyond it.
    oversized.limits.maxBytes = 2 * kMiB;
    cases.push_back(oversized);

    // The limit counts every part, not only the file.
    auto oversizedText = refusal(
        "OversizedAcrossParts", {part("title"), bytes(std::string(3000, 't')), part("audio", "a.mp3"), bytes(kMiBlock)},
        413, "The upload is too large (the limit is 1 MB).");
    // The file is exactly 1 MiB and would fit alone; the 3000 bytes of title bring the total to
    // 1051576, over 1048576.
    oversizedText.limits.maxBytes = kMiB;
    cases.push_back(oversizedText);

    // 4000 + 97 = 4097, one byte over 4096, so the length is added up across pieces. The file came
    // first, so its bytes must be cleaned up as well.
    cases.push_back(refusal("OversizedTextField",
                            {part("audio", "a.mp3"), bytes("abc"), part("title"), bytes(std::string(4000, 't')),
                             bytes(std::string(97, 't'))},
                            422, "The title field is too long.", "title"));

    auto diskFull = refusal("DiskFillsDuringUpload", {part("audio", "a.mp3"), bytes(kMiBlock), bytes("x")}, 507,
                            "Not enough free disk space on the service for this upload.");
    // The reported 10 MiB is below the 64 MiB that must stay free. The figure is constant, so
    // nothing here depends on how fast the disk fills.
    diskFull.limits.minFreeBytes = 64 * kMiB;
    diskFull.freeBytes = 10 * kMiB;
    cases.push_back(diskFull);

    // The byte 0xff can never occur in UTF-8. As above, the refusal comes after a good file part.
    cases.push_back(refusal("TextFieldNotUtf8",
                            {part("audio", "a.mp3"), bytes("abc"), part("title"), bytes("\xff\xfe")}, 422,
                            "The title field is not valid text.", "title"));

    auto unwritable = refusal("MediaFolderNotWritable", {part("audio", "a.mp3"), bytes("abc")}, 507,
                              "The upload could not be stored.");
    unwritable.mediaDirMissing = true;
    cases.push_back(unwritable);
    return cases;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// a new case's name must follow that.
INSTANTIATE_TEST_SUITE_P(Cases, MultipartUploadTable, testing::ValuesIn(uploadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MultipartUploadNames, ExtensionsAndDisplayNames) {
    using halvix::service::displayName;
    using halvix::service::safeExtension;
    // Extensions come back without the dot and in lower case, or empty if unusable, as with the
    // space in "m p3". Backslashes separate directories as slashes do. In the last row the display
    // name is cut to 255 characters, yet the extension is still taken from the full name.
    const struct {
        std::string given, extension, display;
    } cases[] = {
        {"song.MP3", "mp3", "song.MP3"},
        {"C:\\music\\psalm 23.flac", "flac", "psalm 23.flac"},
        {"noext", "", "noext"},
        {"dots.tar.gz", "gz", "dots.tar.gz"},
        {"weird.m p3", "", "weird.m p3"},
        {"trailing.", "", "trailing."},
        {"a/b/../../x\ty\n.jpg", "jpg", "xy.jpg"},
        {std::string(300, 'n') + ".png", "png", std::string(255, 'n')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeExtension(c.given), c.extension) << c.given;
        EXPECT_EQ(displayName(c.given), c.display) << c.given;
    }
}

} // namespace
