#pragma once
// Uploads over HTTP: a multipart body streamed to the media folder, then
// moved into place together with the row that names it.
#include "service/local/media_probe.h"
#include "service/local/multipart_upload.h"
#include "service/local/service_context.h"

#include "service/local/http_support.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace halvix::service {

// Free space of the disk holding `dir` (unknown: as good as endless).
std::uint64_t freeBytes(const std::filesystem::path& dir);

// The content type of a media file by its (safe) extension.
std::string mimeFor(const std::string& ext);

// Whether `path` takes an upload body (streamed, not read into memory).
bool isUploadPath(const std::string& path);

// Reads `req`'s multipart body: the first part named one of `fileFields`
// with a file name becomes the file; a body without one is refused naming
// `requiredField`. Throws HttpError.
Upload receiveUpload(ServiceContext& ctx, const Request& req, const http::ContentReader& reader,
                     const std::vector<std::string>& fileFields, const std::string& requiredField);

// Refuses (415) a received file that is not what `kind` says, by its
// content; names the stored file by the type found.
void checkContent(Upload& up, MediaKind kind);

// Moves the file into place and writes its row (by `record`, inside the
// transaction) in one step; returns what `record` returned.
Json storeUpload(ServiceContext& ctx, Upload& up, const std::function<Json()>& record);

} // namespace halvix::service
