#pragma once
// What an uploaded file really is. Audio must open and decode as audio,
// images as JPEG, PNG, GIF or WebP, reels as video; FFmpeg reads them with
// only the file protocol, only the demuxers and decoders of those kinds, and
// a bound on picture size, so an upload cannot make it read anything else.
#include <filesystem>
#include <optional>
#include <string>

namespace halvix::service {

enum class MediaKind { audio, image, video };

struct ProbedMedia {
    std::string extension; // of the container found: "mp3", "m4a", "jpg", "png", "mp4", "webm", …
};

// The file's real type when it is a `kind` that decodes; nothing otherwise.
std::optional<ProbedMedia> probeMedia(const std::filesystem::path& file, MediaKind kind);

} // namespace halvix::service
