/*
 * Pins down the binary format that messages and method calls travel in. Values are encoded and
 * decoded again, a few encodings are compared byte by byte, and damaged input must end in a
 * CodecError. Each value starts with a tag byte, and text, lists and maps follow it with a size,
 * so the decoder has to check that size against the bytes left. Method calls and responses are
 * envelopes built from the same encoded values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolkit/codec.h"

using namespace toolkit;

namespace {

Value roundTrip(const Value& v) { return decodeValue(encodeValue(v)); }

TEST(Codec, EveryValueTypeRoundTrips) {
    const double inf = std::numeric_limits<double>::infinity();
    // The cases sit on both sides of each change in encoding. Integers beyond the int32 range move
    // from four bytes to eight. A size up to 253 fits in one byte, 254 needs a marker plus a
    // uint16, and 70000 is too big for that and takes a uint32.
    const std::vector<Value> cases = {
        Value(),
        Value(true),
        Value(false),
        Value(0),
        Value(-1),
        Value(std::numeric_limits<std::int32_t>::max()),
        Value(std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1),
        Value(std::int64_t(std::numeric_limits<std::int32_t>::min()) - 1),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(0.0),
        Value(-0.0),
        Value(3.141592653589793),
        Value(std::numeric_limits<double>::denorm_min()),
        Value(inf),
        Value(-inf),
        Value(std::numeric_limits<double>::quiet_NaN()),
        Value(""),
        Value("hello"),
        Value("Grüße — 日本語 🎙️"),
        Value(std::string(253, 'a')),
        Value(std::string(254, 'b')),
        Value(std::string(70000, 'c')),
        Value(ValueList{}),
        Value(ValueList{1, "two", 3.0, Value(), ValueList{true}}),
        Value(ValueMap{}),
        Value(ValueMap{{"type", "tracks"},
                       {"tracks", ValueList{Value(ValueMap{{"id", "asset-42"}, {"assetId", 42}, {"ready", true}})}},
                       {"nested", ValueMap{{"deeper", ValueMap{{"é", -0.5}}}}}}),
    };
    for (const Value& v : cases) {
        SCOPED_TRACE(v.debugString().substr(0, 80));
        Value back = roundTrip(v);
        // The list contains a NaN, so equality of values has to treat two NaNs as equal.
        EXPECT_EQ(back, v);
        EXPECT_EQ(back.type(), v.type());
    }
}

TEST(Codec, SignOfZeroAndNaNBitsSurvive) {
    Value back = roundTrip(Value(-0.0));
    // Comparing doubles cannot tell -0.0 from 0.0, so the sign is checked by itself.
    EXPECT_TRUE(std::signbit(*back.doubleValue()));
    EXPECT_TRUE(std::isnan(*roundTrip(Value(std::nan(""))).doubleValue()));
}

TEST(Codec, MapKeepsOrderAndLargeListsUseLongSizes) {
    ValueMap m;
    // Inserts from k300 down to k1. A map sorted by key would begin with k1, so finding k300 first
    // proves that insertion order is kept. With 300 entries the size no longer fits in one byte.
    for (int i = 300; i > 0; --i) m.set("k" + std::to_string(i), i);
    Value back = roundTrip(Value(m));
    ASSERT_TRUE(back.isMap());
    EXPECT_EQ(back.mapValue()->begin()->first, "k300");
    EXPECT_EQ(*back.get("k1")->intValue(), 1);
}

TEST(Codec, IntegerWireWidths) {
    EXPECT_EQ(encodeValue(Value(7)), (Bytes{3, 7, 0, 0, 0}));
    // 2^40 is too big for int32, so tag 4 and eight bytes are used, lowest byte first. Bit 40
    // falls in the sixth byte.
    EXPECT_EQ(encodeValue(Value(std::int64_t(1) << 40)), (Bytes{4, 0, 0, 0, 0, 0, 1, 0, 0}));
    // The size counts UTF-8 bytes, not characters: "é" is one character but has size 2.
    EXPECT_EQ(encodeValue(Value("é")), (Bytes{7, 2, 0xc3, 0xa9}));
}

struct BadBytes {
    const char* name;
    Bytes bytes;
};

TEST(Codec, MalformedBytesAreErrorsNotCrashes) {
    Bytes deep;
    // Builds 1000 lists, each holding just the next one, with a null in the innermost. The sizes
    // are all correct, so only a limit on depth can reject it.
    for (int i = 0; i < 1000; ++i) deep.insert(deep.end(), {12, 1});
    deep.push_back(0);
    // The huge sizes must be refused by comparing them with the bytes left, before memory is set
    // aside for them. In "trailing byte" the first 0 is already a complete null, so leftover input
    // is an error too.
    const std::vector<BadBytes> cases = {
        {"empty", {}},
        {"unknown tag", {99}},
        {"tag 5 unused", {5}},
        {"int32 short", {3, 1, 2}},
        {"int64 short", {4, 1, 2, 3, 4, 5, 6, 7}},
        {"double short", {6, 0, 0}},
        {"text longer than buffer", {7, 10, 'a', 'b'}},
        {"text size 254 without uint16", {7, 254, 1}},
        {"text size 255 huge", {7, 255, 0xff, 0xff, 0xff, 0xff}},
        {"list declares 4 billion", {12, 255, 0xff, 0xff, 0xff, 0xff, 0}},
        {"list element missing", {12, 2, 0}},
        {"map declares more than bytes", {13, 200, 7, 1, 'a', 0}},
        {"map key not text", {13, 1, 3, 1, 0, 0, 0, 0}},
        {"map value missing", {13, 1, 7, 1, 'a'}},
        {"trailing byte", {0, 0}},
        {"nesting too deep", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decodeValue(c.bytes), CodecError);
    }
}

TEST(Codec, EveryTruncationOfAValidMessageIsAnError) {
    Bytes full = encodeMethodCall({"queueTrack", Value(ValueMap{{"id", "asset-1"},
                                                                {"title", "Hymn ✝"},
                                                                {"url", "https://x/y.mp3"},
                                                                {"assetId", std::int64_t(1) << 50},
                                                                {"gain", 0.25}})});
    // Without this check, a message that never decodes would pass the loop below for the wrong
    // reason.
    ASSERT_NO_THROW(decodeMethodCall(full));
    // Tries each shorter prefix, from no bytes to one byte missing. A cut right after the method
    // name fails as well, so arguments are required even if they are null.
    for (std::size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        EXPECT_THROW(decodeMethodCall(cut), CodecError) << "length " << n;
    }
}

TEST(Codec, Envelopes) {
    MethodCall call = decodeMethodCall(encodeMethodCall({"setGains", Value(ValueMap{{"mic", 0.5}})}));
    EXPECT_EQ(call.method, "setGains");
    EXPECT_EQ(*call.arguments.get("mic")->doubleValue(), 0.5);

    MethodResponse ok = decodeResponse(encodeSuccessEnvelope(Value(ValueMap{{"ok", true}})));
    ASSERT_TRUE(ok.isSuccess());
    EXPECT_EQ(*ok.result.get("ok")->boolValue(), true);

    MethodResponse err = decodeResponse(encodeErrorEnvelope("bad_args", std::string("deviceId required"), Value()));
    ASSERT_TRUE(err.isError());
    EXPECT_EQ(err.errorCode, "bad_args");
    EXPECT_EQ(err.errorMessage, "deviceId required");
    EXPECT_TRUE(err.errorDetails.isNull());

    MethodResponse noMsg = decodeResponse(encodeErrorEnvelope("x", std::nullopt, Value(ValueList{1})));
    // A missing message stays missing and does not turn into empty text.
    EXPECT_FALSE(noMsg.errorMessage.has_value());
    EXPECT_EQ(noMsg.errorDetails, Value(ValueList{1}));

    EXPECT_TRUE(decodeResponse(encodeNotImplementedEnvelope()).isNotImplemented());

    EXPECT_THROW(decodeMethodCall(encodeValue(Value(5))), CodecError);             // name not text
    EXPECT_THROW(decodeResponse(Bytes{2, 0}), CodecError);                            // unknown kind
    // A leading 1 marks an error envelope; the code, the message and the details follow as encoded
    // values. Here the code is the int32 0.
    EXPECT_THROW(decodeResponse(Bytes{1, 3, 0, 0, 0, 0, 0, 0}), CodecError);          // code not text
    EXPECT_THROW(decodeResponse(Bytes{1, 7, 1, 'x', 3, 0, 0, 0, 0, 0}), CodecError);  // message an int
}

} // namespace
