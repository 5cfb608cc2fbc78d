#pragma once
// Storage of the local service: the data folder, the database schema and its
// migrations, and the media folder's files.
#include "service/local/service_context.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>

namespace halvix::service {

// Creates `dir` (parents as usual) and makes it private, but only when it did
// not exist: a folder the operator hands us keeps its owner's permissions.
void makePrivateDir(const std::filesystem::path& dir);

// Opens (or creates) the data folder, the database and the scripture store of `ctx`.
void openStorage(ServiceContext& ctx);

// What a crash can leave behind: half-written uploads, and files whose
// row was never committed (or whose row is gone). Runs before serving.
void sweepMedia(ServiceContext& ctx, const std::function<void(const std::string&)>& announce);

// Names the service gives media files: 32 hex digits and a short extension.
const std::regex& mediaNamePattern();

// A media file opened for reading: only a regular file directly in the media
// folder, never through a symbolic link, and never one with other names (a
// hard link to the database or anything else the service can read).
class MediaFile {
public:
    MediaFile(int fd, std::uint64_t size) : fd_(fd), size(size) {}
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;
    MediaFile(MediaFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size(o.size) {}
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;

public:
    std::uint64_t size;
};
std::optional<MediaFile> openMediaFile(const ServiceContext& ctx, const std::string& name);

// Removes a media file by its stored name; other names are ignored.
void removeMedia(const ServiceContext& ctx, const std::string& file);

} // namespace halvix::service
