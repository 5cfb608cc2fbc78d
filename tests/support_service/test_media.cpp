/*
 * Makes small sample files with ffmpeg on first request and hands out their path or bytes. Each
 * kind has a recipe of ffmpeg arguments, and the file made from it is reused for the rest of the
 * process.
 */
#include "tests/support_service/test_media.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace halvix::test {

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string>& recipes() {
    static const std::map<std::string, std::string> r = {
        {"mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a libmp3lame -b:a 128k"},
        {"wav", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a pcm_s16le"},
        {"png", "-f lavfi -i testsrc=size=32x24:rate=1 -frames:v 1"},
        {"jpg", "-f lavfi -i testsrc=size=32x24:rate=1 -frames:v 1 -q:v 4"},
        {"mp4", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -pix_fmt yuv420p -c:v mpeg4 -movflags +faststart"},
    };
    return r;
}

} // namespace

std::string testMediaPath(const std::string& kind) {
    static std::mutex m;
    // Initialised once per process, even with several threads calling; if it throws, the next call
    // tries again.
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "halvix-test-media-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        return fs::path(templ);
    }();
    // Held while ffmpeg runs, so a second thread cannot pick up a half-written file.
    std::lock_guard<std::mutex> lock(m);
    const auto recipe = recipes().find(kind);
    if (recipe == recipes().end()) throw std::runtime_error("no test media of kind " + kind);
    // The extension matters: ffmpeg picks the container format from it.
    const fs::path file = dir / ("sample." + kind);
    if (!fs::exists(file)) {
        const std::string command = "ffmpeg -v error -nostdin -y " + recipe->second + " '" + file.string() + "' 2>&1";
        if (std::system(command.c_str()) != 0 || !fs::exists(file))
            throw std::runtime_error("ffmpeg could not make " + file.string());
    }
    return file.string();
}

std::string testMediaBytes(const std::string& kind) {
    std::ifstream in(testMediaPath(kind), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace halvix::test
