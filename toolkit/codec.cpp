/*
 * Turns Value trees, method calls and their responses into bytes and back. Encoding appends to one
 * growing buffer: encodeValueTo recurses through lists and maps, and the envelope functions put
 * their leading byte or method name in front. Decoding runs a Reader over the caller's bytes; its
 * value() mirrors that recursion, so a change to one side's layout needs the same change on the
 * other. Each public decoder that reads values finishes with expectEnd(), so leftover bytes are an
 * error. Failures surface as CodecError.
 */
#include "toolkit/codec.h"

#include <bit>
#include <cstring>
#include <limits>

namespace toolkit {

namespace {

// These numbers are the wire format, so renumbering one breaks exchange with any peer using the
// old value. A tag not listed here, such as 5, makes Reader::value() throw.
enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 6,
    kText = 7,
    kList = 12,
    kMap = 13,
};

template <typename T>
void putLE(Bytes& out, T v) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    // The shifts work on the unsigned form, so negative numbers go out as their two's complement
    // bytes: int32 -2 becomes FE FF FF FF, and le() casts back to the signed type.
    U u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// Picks the shortest form. 253 is the single byte FD, while 300 (0x012C) becomes FE 2C 01. 254 and
// 255 are markers, so those two sizes already need the three-byte form.
void putSize(Bytes& out, std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw CodecError("value too large to encode");
    if (n < 254) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
        out.push_back(254);
        putLE<std::uint16_t>(out, static_cast<std::uint16_t>(n));
    } else {
        out.push_back(255);
        putLE<std::uint32_t>(out, static_cast<std::uint32_t>(n));
    }
}

void putText(Bytes& out, const std::string& s) {
    out.push_back(kText);
    putSize(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// A forward-only cursor over bytes it doesn't own, so the buffer must outlive it. pos_ never
// passes the end, because each read calls need() before it touches the bytes; remaining() relies
// on that to avoid wrapping below zero.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : bytes_(b) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool atEnd() const { return pos_ == bytes_.size(); }

    std::uint8_t byte() {
        need(1);
        return bytes_[pos_++];
    }

    template <typename T>
    T le() {
        using U = std::make_unsigned_t<T>;
        need(sizeof(T));
        U u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(bytes_[pos_ + i]) << (8 * i);
        pos_ += sizeof(T);
        return static_cast<T>(u);
    }

    std::size_t size() {
        std::uint8_t b = byte();
        if (b < 254) return b;
        if (b == 254) return le<std::uint16_t>();
        return le<std::uint32_t>();
    }

    // Copies the bytes as they are, with no check that they form valid UTF-8.
    std::string text(std::size_t n) {
        need(n);
        std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        return s;
    }

    // The outermost value has depth 0 and each list element, map key or map value is one deeper,
    // so depth 64 is still accepted and 65 throws. The limit bounds the recursion, and with it the
    // stack that a message can use.
    Value value(int depth) {
        if (depth > kMaxDepth) throw CodecError("values nested too deeply");
        std::uint8_t tag = byte();
        switch (tag) {
        case kNull: return Value();
        case kTrue: return Value(true);
        case kFalse: return Value(false);
        // Widened to 64 bits, so callers see one integer type whichever tag was sent.
        case kInt32: return Value(static_cast<std::int64_t>(le<std::int32_t>()));
        case kInt64: return Value(le<std::int64_t>());
        case kDouble: return Value(std::bit_cast<double>(le<std::uint64_t>()));
        case kText: return Value(text(size()));
        case kList: {
            std::size_t n = size();
            // Every element takes at least one byte.
            if (n > remaining()) throw CodecError("list size exceeds the remaining bytes");
            ValueList list;
            // Reserving is reasonable only after the check above: a corrupt size of four billion
            // in a short message throws before any memory is requested.
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
            return Value(std::move(list));
        }
        case kMap: {
            // Dividing what remains, instead of doubling n, keeps the comparison free of overflow.
            // With 5 bytes left, 5 / 2 = 2, so a declared size of 3 is refused.
            std::size_t n = size();
            // Every entry takes at least two bytes (a key and a value).
            if (n > remaining() / 2) throw CodecError("map size exceeds the remaining bytes");
            ValueMap map;
            for (std::size_t i = 0; i < n; ++i) {
                // Key and value are read in separate statements because their order in the stream
                // matters, and the key's type is checked before its text is dereferenced.
                Value key = value(depth + 1);
                if (!key.isText()) throw CodecError("map key is not text");
                Value v = value(depth + 1);
                map.set(std::move(*key.textValue()), std::move(v));
            }
            return Value(std::move(map));
        }
        default:
            throw CodecError("unknown type tag " + std::to_string(tag));
        }
    }

    void expectEnd() const {
        if (!atEnd()) throw CodecError("trailing bytes after the message");
    }

private:
    void need(std::size_t n) const {
        // Compares n with what is left instead of computing pos_ + n, which could wrap for a huge
        // n.
        if (n > remaining()) throw CodecError("message is truncated");
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

} // namespace

// Appends to out without clearing it, which lets envelopes and nested values share one buffer. If
// putSize() throws, the bytes written so far stay in out.
void encodeValueTo(Bytes& out, const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: out.push_back(kNull); break;
    case Value::Type::Bool: out.push_back(*v.boolValue() ? kTrue : kFalse); break;
    case Value::Type::Int: {
        std::int64_t i = *v.intValue();
        // Integers take the narrow form when they fit: 2147483647 uses 5 bytes including the tag,
        // 2147483648 uses 9.
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
            out.push_back(kInt32);
            putLE<std::int32_t>(out, static_cast<std::int32_t>(i));
        } else {
            out.push_back(kInt64);
            putLE<std::int64_t>(out, i);
        }
        break;
    }
    case Value::Type::Double:
        out.push_back(kDouble);
        putLE<std::uint64_t>(out, std::bit_cast<std::uint64_t>(*v.doubleValue()));
        break;
    case Value::Type::Text: putText(out, *v.textValue()); break;
    case Value::Type::List:
        out.push_back(kList);
        putSize(out, v.listValue()->size());
        // Elements follow the count with no separators. The list [true, 5] is written as 12, 2, 1,
        // 3, 5, 0, 0, 0.
        for (const auto& e : *v.listValue()) encodeValueTo(out, e);
        break;
    case Value::Type::Map:
        out.push_back(kMap);
        putSize(out, v.mapValue()->size());
        for (const auto& [k, e] : *v.mapValue()) {
            putText(out, k);
            encodeValueTo(out, e);
        }
        break;
    }
}

Bytes encodeValue(const Value& value) {
    Bytes out;
    encodeValueTo(out, value);
    return out;
}

Value decodeValue(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Value v = r.value(0);
    r.expectEnd();
    return v;
}

MethodResponse MethodResponse::success(Value v) {
    MethodResponse r;
    r.kind = Kind::Success;
    r.result = std::move(v);
    return r;
}

MethodResponse MethodResponse::error(std::string code, std::optional<std::string> message, Value details) {
    MethodResponse r;
    r.kind = Kind::Error;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    r.errorDetails = std::move(details);
    return r;
}

MethodResponse MethodResponse::notImplemented() { return MethodResponse(); }

Bytes encodeMethodCall(const MethodCall& call) {
    Bytes out;
    putText(out, call.method);
    encodeValueTo(out, call.arguments);
    return out;
}

MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Value name = r.value(0);
    if (!name.isText()) throw CodecError("method name is not text");
    Value args = r.value(0);
    r.expectEnd();
    return MethodCall{std::move(*name.textValue()), std::move(args)};
}

Bytes encodeSuccessEnvelope(const Value& result) {
    // Braces make this one byte holding 0; parentheses would make an empty vector, which decodes
    // as not implemented.
    Bytes out{0};
    encodeValueTo(out, result);
    return out;
}

Bytes encodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const Value& details) {
    Bytes out{1};
    putText(out, code);
    if (message)
        putText(out, *message);
    else
        out.push_back(kNull);
    encodeValueTo(out, details);
    return out;
}

Bytes encodeNotImplementedEnvelope() { return {}; }

Bytes encodeResponse(const MethodResponse& r) {
    switch (r.kind) {
    case MethodResponse::Kind::Success: return encodeSuccessEnvelope(r.result);
    case MethodResponse::Kind::Error: return encodeErrorEnvelope(r.errorCode, r.errorMessage, r.errorDetails);
    case MethodResponse::Kind::NotImplemented: return encodeNotImplementedEnvelope();
    }
    // Reached only if kind holds a value outside the enum; the empty result then reads as not
    // implemented.
    return {};
}

MethodResponse decodeResponse(std::span<const std::uint8_t> bytes) {
    // Must come before the first read, since byte() on an empty buffer would throw instead of
    // reporting not implemented.
    if (bytes.empty()) return MethodResponse::notImplemented();
    Reader r(bytes);
    std::uint8_t kind = r.byte();
    if (kind == 0) {
        Value v = r.value(0);
        r.expectEnd();
        return MethodResponse::success(std::move(v));
    }
    if (kind == 1) {
        Value code = r.value(0);
        if (!code.isText()) throw CodecError("error code is not text");
        Value message = r.value(0);
        if (!message.isText() && !message.isNull()) throw CodecError("error message is neither text nor null");
        Value details = r.value(0);
        r.expectEnd();
        // A null message stays nullopt, which keeps it distinct from a message that is present but
        // empty.
        std::optional<std::string> msg;
        if (message.isText()) msg = std::move(*message.textValue());
        return MethodResponse::error(std::move(*code.textValue()), std::move(msg), std::move(details));
    }
    throw CodecError("unknown envelope kind " + std::to_string(kind));
}

} // namespace toolkit
