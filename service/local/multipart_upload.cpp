/*
 * Collects the parts of one upload, writing a single file to a temporary path in the media folder
 * and keeping text fields in memory. beginPart() decides where the following data() calls go, and
 * finish() comes last. The first two only set flags and return false to stop the parser; finish()
 * turns those flags into an HTTP error or hands over the Upload, whose cleanup handle decides how
 * long the temporary file lives.
 */
#include "service/local/multipart_upload.h"

#include "service/local/http_support.h"
#include "service/local/security.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace halvix::service {

namespace fs = std::filesystem;

namespace {

void discardTemp(const fs::path& tmp) {
    // The error_code overload does not throw, which matters because this runs from a shared_ptr
    // deleter. A file already moved away is no error either.
    std::error_code ec;
    if (!tmp.empty()) fs::remove(tmp, ec);
}

} // namespace

HttpError uploadTooLarge(std::uint64_t maxBytes) {
    // Whole mebibytes, rounded down: a limit of 5,000,000 bytes is shown as 4 MB.
    return message(413, "The upload is too large (the limit is " + std::to_string(maxBytes / (1024 * 1024)) + " MB).");
}

HttpError uploadDiskFull() { return message(507, "Not enough free disk space on the service for this upload."); }

std::string safeExtension(const std::string& filename) {
    // Only the text after the last dot counts: "a.tar.GZ" gives "gz", while "a.mp3~" and "a." give
    // an empty string.
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = filename.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return {};
    for (auto& c : ext) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

std::string displayName(const std::string& filename) {
    std::string name = filename;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::string out;
    // Read as unsigned so that UTF-8 bytes from 0x80 up are kept; as negative chars they would
    // fail the first comparison.
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
    if (out.size() > 255) out.resize(255);
    return out;
}

MultipartUpload::MultipartUpload(fs::path mediaDir, std::vector<std::string> fileFields, UploadLimits limits,
                                 std::function<std::uint64_t()> freeBytes)
    : mediaDir_(std::move(mediaDir)),
      fileFields_(std::move(fileFields)),
      limits_(limits),
      freeBytes_(std::move(freeBytes)) {}

bool MultipartUpload::beginPart(const std::string& name, const std::string& filename) {
    if (out_.is_open()) out_.close();
    current_ = name;
    currentIsFile_ = false;
    const bool wanted = std::find(fileFields_.begin(), fileFields_.end(), name) != fileFields_.end();
    // Only the first expected file is stored; a further one is read past like an unexpected file.
    // An expected field without a file name is handled as text.
    if (wanted && !filename.empty() && up_.fileField.empty()) {
        up_.fileField = name;
        up_.originalName = displayName(filename);
        const std::string ext = safeExtension(up_.originalName);
        up_.storedName = randomHex(16) + (ext.empty() ? "" : "." + ext);
        up_.tmp = mediaDir_ / (".upload-" + up_.storedName);
        // A shared_ptr runs its deleter even for a null pointer, so this acts purely as a scope
        // guard. It is set before the open so that a failed open is covered too.
        up_.cleanup = std::shared_ptr<void>(nullptr, [path = up_.tmp](void*) { discardTemp(path); });
        out_.open(up_.tmp, std::ios::binary | std::ios::trunc);
        if (!out_) ioError_ = true;
        currentIsFile_ = true;
    } else if (!filename.empty()) {
        current_.clear(); // an unexpected file: read past it
    }
    return !ioError_;
}

bool MultipartUpload::data(const char* bytes, std::size_t length) {
    // Skipped files and text count as well, so the limit holds for the data of all parts together.
    received_ += length;
    if (received_ > limits_.maxBytes) {
        overLimit_ = true;
        return false;
    }
    if (currentIsFile_) {
        sinceSpaceCheck_ += length;
        // Asks for free space once per MiB written rather than per chunk: with 64 KiB chunks, on
        // every sixteenth.
        if (sinceSpaceCheck_ >= (1u << 20)) {
            sinceSpaceCheck_ = 0;
            if (freeBytes_() < limits_.minFreeBytes) {
                noSpace_ = true;
                return false;
            }
        }
        out_.write(bytes, static_cast<std::streamsize>(length));
        up_.size += length;
        if (!out_) ioError_ = true;
        return !ioError_;
    }
    if (current_.empty()) return true;
    // Parts that repeat a field name are joined into one value and share its length limit.
    auto& value = up_.fields[current_];
    if (value.size() + length > limits_.maxTextField) {
        tooLong_ = true;
        return false;
    }
    value.append(bytes, length);
    return true;
}

Upload MultipartUpload::finish(bool parsedOk, const std::string& requiredField) {
    // Flushes the buffered bytes and releases the file before the caller can move it or the
    // cleanup removes it.
    if (out_.is_open()) out_.close();
    try {
        refuseIfBroken(parsedOk, requiredField);
    } catch (...) {
        up_.cleanup.reset(); // a refused upload leaves no partial file
        throw;
    }
    return std::move(up_);
}

void MultipartUpload::refuseIfBroken(bool parsedOk, const std::string& requiredField) const {
    // The specific causes come before parsedOk because a callback that returns false makes the
    // parser fail too; otherwise an oversized upload would be reported as malformed.
    if (overLimit_) throw uploadTooLarge(limits_.maxBytes);
    if (noSpace_) throw uploadDiskFull();
    // The parser stopped inside the offending part, so current_ still names it.
    if (tooLong_) throw invalid(current_, "The " + current_ + " field is too long.");
    if (ioError_) throw message(507, "The upload could not be stored.");
    if (!parsedOk) throw message(400, "The upload was interrupted or malformed.");
    if (up_.fileField.empty()) throw invalid(requiredField, "The " + requiredField + " field is required.");
    if (up_.size == 0) throw invalid(up_.fileField, "The " + up_.fileField + " file is empty.");
    for (const auto& [k, v] : up_.fields)
        if (!validUtf8(v)) throw invalid(k, "The " + k + " field is not valid text.");
}

} // namespace halvix::service
