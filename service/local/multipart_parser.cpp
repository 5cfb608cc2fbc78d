/*
 * Splits a multipart body into parts with a state machine that accepts chunks cut at any point.
 * feed() appends to one buffer and runs step() until it needs more bytes; the states go from
 * preamble through afterBoundary, head and data, then back to afterBoundary until the closing
 * "--". The begin callback gets a part's head before the data callback gets its bytes, possibly in
 * many pieces that are valid only during the call. Malformed input or a refusing callback leads to
 * the failed state, which is final.
 */
#include "service/local/multipart_parser.h"

#include <algorithm>
#include <cctype>

namespace halvix::service {

namespace {

constexpr std::size_t kMaxPartHead = 8 * 1024;
constexpr std::size_t kMaxBoundary = 70; // RFC 2046

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7f can be in a plain char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The parameters of a header value such as `form-data; name="a"; filename="b c"`:
// quoted strings (with backslash escapes) or tokens.
std::optional<std::string> parameter(std::string_view value, std::string_view wanted) {
    // Starts at the first semicolon, so the leading value is skipped. `wanted` must be lower case,
    // since keys are lowered before the comparison, and the first match wins.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string key = lower(trim(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        std::string v;
        if (j < value.size() && value[j] == '"') {
            // Semicolons inside quotes belong to the value: for `form-data; name="a;b"` the scan
            // yields a;b, and only then is the next separator sought. An escaped quote is kept
            // without its backslash.
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                v.push_back(value[j]);
            }
            if (j < value.size()) ++j; // the closing quote
            i = value.find(';', j);
        } else {
            const std::size_t end = value.find(';', j);
            v = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
            i = end;
        }
        if (key == wanted) return v;
    }
    return std::nullopt;
}

} // namespace

// The line break before a boundary is part of the delimiter, so it never reaches a part's data.
// For the boundary `abc` the delimiter is 7 bytes long: CR, LF, two dashes and the three letters.
MultipartParser::MultipartParser(std::string boundary, Begin begin, Data data)
    : delimiter_("\r\n--" + std::move(boundary)), begin_(std::move(begin)), data_(std::move(data)) {
    // The first boundary may open the body without a line break before it.
    buffer_ = "\r\n";
}

std::optional<std::string> MultipartParser::boundaryOf(std::string_view contentType) {
    const std::string type = lower(trim(contentType.substr(0, contentType.find(';'))));
    if (type != "multipart/form-data") return std::nullopt;
    auto b = parameter(contentType, "boundary");
    if (!b || b->empty() || b->size() > kMaxBoundary) return std::nullopt;
    return b;
}

// Returns false so that step() can fail and stop in one statement; feed() then tells failure from
// a mere lack of bytes by the state.
bool MultipartParser::fail() {
    state_ = State::failed;
    buffer_.clear();
    return false;
}

bool MultipartParser::feed(const char* bytes, std::size_t length) {
    if (state_ == State::failed) return false;
    if (state_ == State::done) return true; // the epilogue is ignored
    buffer_.append(bytes, length);
    while (step()) {}
    return state_ != State::failed;
}

// One move of the state machine; false when it needs more bytes (or ended).
bool MultipartParser::step() {
    switch (state_) {
    case State::preamble: {
        const auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
            // Keep what could be the start of a delimiter.
            if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
            return false;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::afterBoundary;
        return true;
    }
    case State::afterBoundary: {
        // Two bytes are needed to tell the closing "--" from a line break or padding.
        if (buffer_.size() < 2) return false;
        if (buffer_.compare(0, 2, "--") == 0) {
            state_ = State::done;
            buffer_.clear();
            return false;
        }
        // Transport padding, then the line break.
        std::size_t i = 0;
        while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t')) ++i;
        // Limits how much padding can pile up in the buffer: 64 blanks are accepted, 65 fail.
        if (i > 64) return fail();
        if (buffer_.size() < i + 2) return false;
        if (buffer_.compare(i, 2, "\r\n") != 0) return fail();
        buffer_.erase(0, i + 2);
        state_ = State::head;
        return true;
    }
    case State::head: {
        if (buffer_.size() < 2) return false;
        // Every part names itself: one without headers is not form data.
        if (buffer_.compare(0, 2, "\r\n") == 0) return fail();
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer_.size() > kMaxPartHead) return fail();
            return false;
        }
        // Copied out because the erase below shifts the buffer's contents.
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        if (!parseHead(head)) return fail();
        state_ = State::data;
        return true;
    }
    case State::data: {
        const auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
            // Everything but a possible partial delimiter at the end is data.
            if (buffer_.size() >= delimiter_.size()) {
                // One byte less than a delimiter is held back, the most that a split one can have
                // delivered so far. With a 7-byte delimiter and 20 buffered bytes, 14 are passed
                // on and 6 wait for the next chunk.
                const std::size_t n = buffer_.size() - (delimiter_.size() - 1);
                if (!data_(buffer_.data(), n)) return fail();
                buffer_.erase(0, n);
            }
            return false;
        }
        // An empty part has its delimiter at position 0, so the data callback is not called for
        // it, although begin was.
        if (at > 0 && !data_(buffer_.data(), at)) return fail();
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::afterBoundary;
        return true;
    }
    case State::done:
    case State::failed:
        return false;
    }
    return false;
}

bool MultipartParser::parseHead(std::string_view head) {
    PartHead part;
    bool disposition = false;
    while (!head.empty()) {
        // The last line has no line break, as the caller cut the head before the blank line; npos
        // then takes the rest and ends the loop.
        const auto eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (lower(trim(value.substr(0, value.find(';')))) != "form-data") return false;
            part.name = parameter(value, "name").value_or("");
            // A missing file name and an empty one look the same to the begin callback.
            part.filename = parameter(value, "filename").value_or("");
            disposition = true;
        } else if (name == "content-type") {
            part.contentType = std::string(value);
        }
    }
    if (!disposition) return false;
    // Called only after all header lines are read, so their order does not matter. A false result
    // becomes a parser failure in step().
    return begin_(part);
}

} // namespace halvix::service
