#pragma once
// Turns a fragment of recognised speech ("turn with me to first corinthians
// chapter thirteen verses four through seven") into a canonical Bible
// reference ("1 Corinthians 13:4-7"), or nothing when the fragment holds no
// usable reference. Pure: no state, no I/O, never throws for any input
// (invalid UTF-8 included).
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// `text` is UTF-8. The result has the form "{book} {chapter}:{verse}" or
// "{book} {chapter}:{verse}-{end}".
std::optional<std::string> parseSpokenReference(std::string_view text);

} // namespace studio
