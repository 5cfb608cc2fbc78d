#pragma once
// The byte codec of method channels.
//
// A value is one type tag byte followed by its payload, little-endian:
//   0 null, 1 true, 2 false, 3 int32 (4 bytes), 4 int64 (8 bytes),
//   6 double (8 bytes, IEEE 754), 7 text (size, UTF-8 bytes),
//   12 list (size, that many values), 13 map (size, that many key/value
//   pairs; keys are text values).
// A size is one byte below 254; 254 is followed by a uint16; 255 by a uint32.
//
// Envelopes:
//   method call  = value(text name) value(argument)
//   success      = byte 0, value(result)
//   error        = byte 1, value(text code), value(text message or null), value(details)
//   not-implemented = no bytes at all
//
// Decoding throws CodecError on truncated, corrupt or trailing bytes and
// never reads outside the buffer: every declared size is checked against the
// bytes that remain, and nesting deeper than kMaxDepth is refused.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/value.h"

namespace toolkit {

using Bytes = std::vector<std::uint8_t>;

class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kMaxDepth = 64;

Bytes encodeValue(const Value& value);
void encodeValueTo(Bytes& out, const Value& value);
Value decodeValue(std::span<const std::uint8_t> bytes); // the whole buffer, one value

struct MethodCall {
    std::string method;
    Value arguments;
};

// An answer to a method call as it travels back.
struct MethodResponse {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    Value result;                          // Success
    std::string errorCode;                 // Error
    std::optional<std::string> errorMessage;
    Value errorDetails;

    static MethodResponse success(Value v);
    static MethodResponse error(std::string code, std::optional<std::string> message = std::nullopt,
                                Value details = {});
    static MethodResponse notImplemented();

    bool isSuccess() const { return kind == Kind::Success; }
    bool isError() const { return kind == Kind::Error; }
    bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};

Bytes encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes);

Bytes encodeSuccessEnvelope(const Value& result);
Bytes encodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const Value& details);
Bytes encodeNotImplementedEnvelope();
Bytes encodeResponse(const MethodResponse& response);
MethodResponse decodeResponse(std::span<const std::uint8_t> bytes);

} // namespace toolkit
