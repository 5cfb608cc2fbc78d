// libFuzzer target: the UI reads every host event through decodeEvent. Any
// text must decode without a crash, and an event read completely must encode
// and decode back to itself, so both ends agree on every field.
#include "protocol/mixer_channel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const auto decoded = halvix::protocol::decodeEvent(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded || !decoded->complete) return 0;
    const auto text = halvix::protocol::encodeEvent(decoded->event);
    if (!text) std::abort();
    const auto again = halvix::protocol::decodeEvent(*text);
    if (!again || !again->complete || !(again->event == decoded->event)) std::abort();
    return 0;
}
