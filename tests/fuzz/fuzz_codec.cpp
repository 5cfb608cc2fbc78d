// libFuzzer target: no input may crash the decoders or make them read out of
// bounds; whatever decodes must encode back to the same bytes' meaning.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "toolkit/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    try {
        toolkit::Value v = toolkit::decodeValue(bytes);
        if (!(toolkit::decodeValue(toolkit::encodeValue(v)) == v)) std::abort();
    } catch (const toolkit::CodecError&) {}
    try {
        toolkit::decodeMethodCall(bytes);
    } catch (const toolkit::CodecError&) {}
    try {
        toolkit::decodeResponse(bytes);
    } catch (const toolkit::CodecError&) {}
    return 0;
}
