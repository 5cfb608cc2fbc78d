#pragma once
// One multipart upload as its parts arrive: the part named one of the
// expected file fields goes to a new file in the media folder (named by the
// service, never by the client); short text parts are kept in memory.
// Size, free space, field length and text checks happen here, so the rules
// of an upload do not depend on the HTTP server that parses the body.
#include "service/local/http_error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvix::service {

struct UploadLimits {
    std::uint64_t maxBytes = 0;     // over all parts of the body
    std::uint64_t minFreeBytes = 0; // free space an upload never goes below
    std::size_t maxTextField = 4096;
};

// A received file waiting in <media>/.upload-<storedName> until it is moved
// into place; removed when the last copy of the Upload is dropped unstored.
struct Upload {
    std::map<std::string, std::string> fields;
    std::string fileField, originalName, storedName;
    std::uint64_t size = 0;
    std::filesystem::path tmp;
    std::shared_ptr<void> cleanup;
};

class MultipartUpload {
public:
    // `freeBytes` tells the free space of `mediaDir`'s disk.
    MultipartUpload(std::filesystem::path mediaDir, std::vector<std::string> fileFields, UploadLimits limits,
                    std::function<std::uint64_t()> freeBytes);

    // A new part begins; false stops the parser.
    bool beginPart(const std::string& name, const std::string& filename);
    // Bytes of the current part; false stops the parser.
    bool data(const char* bytes, std::size_t length);
    // The upload once the parser is done (`parsedOk` false: the body was
    // malformed or cut short). Throws HttpError for every refusal; the partial
    // file goes with it.
    Upload finish(bool parsedOk, const std::string& requiredField);

private:
    void refuseIfBroken(bool parsedOk, const std::string& requiredField) const;

    std::filesystem::path mediaDir_;
    std::vector<std::string> fileFields_;
    UploadLimits limits_;
    std::function<std::uint64_t()> freeBytes_;
    Upload up_;
    std::ofstream out_; // after up_: closed before its file is removed
    std::string current_;
    bool currentIsFile_ = false, tooLong_ = false, ioError_ = false, overLimit_ = false, noSpace_ = false;
    std::uint64_t received_ = 0, sinceSpaceCheck_ = 0;
};

HttpError uploadTooLarge(std::uint64_t maxBytes);
HttpError uploadDiskFull();

// Extension of an uploaded file name, kept only when it is short and plain.
std::string safeExtension(const std::string& filename);
// The name as the operator gave it, for display only: last path segment,
// no control characters, bounded length.
std::string displayName(const std::string& filename);

} // namespace halvix::service
