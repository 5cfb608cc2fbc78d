// libFuzzer target: one upload's rules fed part by part, as the HTTP server's
// multipart parser feeds them. The input is a script: each step begins a
// part, adds bytes to it, or ends the body. Whatever the order, an upload
// either comes back whole (its file holds exactly the bytes counted) or is
// refused with an HTTP error; either way no partial file is left behind once
// the upload is dropped, and names taken from the client come back plain.
#include "service/local/multipart_upload.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using halvix::service::HttpError;
using halvix::service::MultipartUpload;

namespace {

const fs::path& mediaDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("halvix-fuzz-upload-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

bool mediaDirEmpty() { return fs::is_empty(mediaDir()); }

void checkNames(const std::string& filename) {
    for (char c : halvix::service::safeExtension(filename))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') std::abort();
    for (char c : halvix::service::displayName(filename))
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* kNames[] = {"file", "audio", "title", "caption", "", "file"};
    halvix::service::UploadLimits limits;
    limits.maxBytes = 64 + data[0] * 16u;
    limits.maxTextField = 32;
    const std::uint64_t freeSpace = (data[0] & 1) ? (1u << 20) : 96;
    {
        MultipartUpload upload(mediaDir(), {"file", "audio"}, limits, [freeSpace] { return freeSpace; });
        bool parsedOk = true;
        std::size_t i = 1;
        bool going = true;
        while (going && i < size) {
            const std::uint8_t op = data[i++];
            std::size_t n = i < size ? data[i++] % 48 : 0;
            n = std::min(n, size - i);
            const std::string bytes(reinterpret_cast<const char*>(data + i), n);
            i += n;
            switch (op % 4) {
            case 0:
                checkNames(bytes);
                going = upload.beginPart(kNames[op / 4 % 6], bytes);
                break;
            case 1:
            case 2:
                going = upload.data(bytes.data(), bytes.size());
                break;
            case 3:
                parsedOk = (op & 4) != 0;
                going = false;
                break;
            }
        }
        try {
            const halvix::service::Upload up = upload.finish(parsedOk, (data[0] & 2) ? "file" : "");
            if (!up.fileField.empty()) {
                std::error_code ec;
                if (fs::file_size(up.tmp, ec) != up.size || ec) std::abort();
                if (up.size > limits.maxBytes) std::abort();
            }
        } catch (const HttpError& e) {
            if (e.status < 400 || e.status > 599) std::abort();
        }
    }
    if (!mediaDirEmpty()) std::abort(); // a dropped upload leaves nothing behind
    return 0;
}
