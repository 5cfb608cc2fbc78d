#pragma once
// Storage of the local service: the data folder, the database schema and its
// migrations, and the media folder's files.
#include "service/local/service_context.h"

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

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

// Removes a media file by its stored name; other names are ignored.
void removeMedia(const ServiceContext& ctx, const std::string& file);

} // namespace halvix::service
