#include "service/local/uploads.h"

#include "service/local/security.h"
#include "service/local/storage.h"

#include <sys/statvfs.h>

#include <map>
#include <regex>
#include <system_error>

namespace halvix::service {

namespace fs = std::filesystem;

std::uint64_t freeBytes(const fs::path& dir) {
    struct statvfs st {};
    if (statvfs(dir.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string mimeFor(const std::string& ext) {
    static const std::map<std::string, std::string> types = {
        {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},   {"aac", "audio/aac"},       {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},   {"opus", "audio/ogg"},      {"flac", "audio/flac"},
        {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},       {"gif", "image/gif"},
        {"webp", "image/webp"}, {"mp4", "video/mp4"},   {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"m4v", "video/mp4"}};
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

bool isUploadPath(const std::string& path) {
    static const std::regex uploads(R"(^/api/v1/streams/[^/]+/(library|gallery|gallery/background)$)");
    return std::regex_match(path, uploads);
}

Upload receiveUpload(ServiceContext& ctx, const Request& req, const http::ContentReader& reader,
                     const std::vector<std::string>& fileFields, const std::string& requiredField) {
    const auto& config = ctx.config;
    if (!req.is_multipart_form_data()) throw invalid(requiredField, "The " + requiredField + " field is required.");
    // The announced length is checked first; the count in MultipartUpload
    // holds for bodies without one (chunked) and for lengths that lie.
    const std::string lengthText = req.get_header_value("Content-Length");
    if (!lengthText.empty()) {
        std::uint64_t length = UINT64_MAX;
        try {
            length = std::stoull(lengthText);
        } catch (...) {
            // not a number: counts as endless, and is refused just below
        }
        if (length > config.maxUploadBytes) throw uploadTooLarge(config.maxUploadBytes);
        if (freeBytes(ctx.mediaDir) < length + config.minFreeBytes) throw uploadDiskFull();
    } else if (freeBytes(ctx.mediaDir) < config.minFreeBytes) {
        throw uploadDiskFull();
    }
    MultipartUpload upload(ctx.mediaDir, fileFields, UploadLimits{config.maxUploadBytes, config.minFreeBytes},
                           [dir = ctx.mediaDir] { return freeBytes(dir); });
    const bool ok =
        reader([&](const http::MultipartFormData& part) { return upload.beginPart(part.name, part.filename); },
               [&](const char* data, std::size_t len) { return upload.data(data, len); });
    if (!ok && reader.overLimit()) throw uploadTooLarge(config.maxUploadBytes);
    return upload.finish(ok, requiredField);
}

void checkContent(Upload& up, MediaKind kind) {
    const auto media = probeMedia(up.tmp, kind);
    if (!media) {
        const std::string text =
            kind == MediaKind::audio   ? "The " + up.fileField + " file is not audio this service can play."
            : kind == MediaKind::image ? "The " + up.fileField + " file is not a JPEG, PNG, GIF or WebP image."
                                       : "The " + up.fileField + " file is not an MP4 or WebM video.";
        throw HttpError{415, Json{{"message", text}, {"errors", Json{{up.fileField, Json::array({text})}}}}};
    }
    // Served under the type it is, whatever the client called it.
    up.storedName = randomHex(16) + "." + media->extension;
}

// The row's transaction commits only once the file is where the row says,
// so a failure leaves no row without a file; a file without a row (a crash
// between rename and commit) is swept at the next start.
Json storeUpload(ServiceContext& ctx, Upload& up, const std::function<Json()>& record) {
    auto& db = *ctx.db;
    auto lock = db.lock();
    db.exec("BEGIN IMMEDIATE");
    Json out;
    try {
        out = record();
    } catch (...) {
        db.exec("ROLLBACK");
        throw;
    }
    std::error_code ec;
    fs::rename(up.tmp, ctx.mediaDir / up.storedName, ec);
    if (ec) {
        db.exec("ROLLBACK");
        throw message(507, "The upload could not be stored.");
    }
    try {
        db.exec("COMMIT");
    } catch (...) {
        removeMedia(ctx, up.storedName);
        try {
            db.exec("ROLLBACK");
        } catch (...) {
            // Nothing more to undo: the commit failed and the file is gone again.
        }
        throw;
    }
    return out;
}

} // namespace halvix::service
