/*
 * Binds FFmpeg at run time. The first library() call builds one static Loaded, whose constructor
 * opens the four shared libraries and then fills the function table from them. The first failure
 * stops it with a message, and callers get the table only if every step succeeded.
 */
#include "host/engine/decode/ffmpeg_library.h"

#include <dlfcn.h>
extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

#include <array>

namespace halvix::engine::ffmpeg {
namespace {

// AV_STRINGIFY expands the version macro before quoting it, so "avutil" with major 58 gives
// "libavutil.so.58".
#define HALVIX_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)

struct Loaded {
    Library functions;
    std::string error;
    bool ok = false;

    Loaded() {
        const std::array<const char*, 4> names = {
            HALVIX_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
            HALVIX_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
            HALVIX_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
            HALVIX_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
        };
        std::array<void*, 4> handles{};
        for (std::size_t i = 0; i < names.size(); ++i) {
            // RTLD_NOW makes unresolved symbols fail here, not in the middle of decoding.
            // RTLD_LOCAL keeps the symbols out of the global scope, so they are looked up through
            // the handles.
            handles[i] = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
            if (!handles[i]) {
                const char* why = dlerror();
                error = std::string("FFmpeg is not available: ") + (why ? why : names[i]);
                return;
            }
        }
        auto find = [&](const char* symbol) -> void* {
            for (void* h : handles)
                if (void* p = dlsym(h, symbol)) return p;
            error = std::string("FFmpeg is not available: no ") + symbol;
            return nullptr;
        };
// The return leaves the constructor with ok still false, so a partly filled table is never handed
// out.
#define HALVIX_FFMPEG_RESOLVE(name)                                                                                    \
    functions.name = reinterpret_cast<decltype(&::name)>(find(#name));                                                 \
    if (!functions.name) return;
        HALVIX_FFMPEG_FUNCTIONS(HALVIX_FFMPEG_RESOLVE)
#undef HALVIX_FFMPEG_RESOLVE
        ok = true; // the handles stay open for the life of the process
    }
};

} // namespace

const Library* library(std::string* error) {
    // Initialised once even when threads race. A failure is kept too: later calls report the same
    // error without retrying.
    static const Loaded loaded;
    if (!loaded.ok && error) *error = loaded.error;
    return loaded.ok ? &loaded.functions : nullptr;
}

} // namespace halvix::engine::ffmpeg
