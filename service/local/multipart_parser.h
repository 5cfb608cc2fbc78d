#pragma once
// A multipart/form-data body parsed as it streams in, in chunks of any size:
// each part's head is read (name, file name, content type) and its bytes are
// handed on as they come, never held whole.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::service {

struct PartHead {
    std::string name, filename, contentType;
};

class MultipartParser {
public:
    using Begin = std::function<bool(const PartHead&)>;
    using Data = std::function<bool(const char*, std::size_t)>;

    // `boundary` as given in the Content-Type; callbacks that return false stop the parser.
    MultipartParser(std::string boundary, Begin begin, Data data);

    // The boundary of a "multipart/form-data; boundary=..." content type.
    static std::optional<std::string> boundaryOf(std::string_view contentType);

    // Feeds the next bytes; false once the body is malformed or a callback stopped it.
    bool feed(const char* bytes, std::size_t length);
    // Whether the closing boundary has been read.
    bool finished() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }

private:
    enum class State { preamble, afterBoundary, head, data, done, failed };
    bool step();
    bool parseHead(std::string_view head);
    bool fail();

    std::string delimiter_; // "\r\n--" + boundary
    Begin begin_;
    Data data_;
    State state_ = State::preamble;
    std::string buffer_;
};

} // namespace halvix::service
