#pragma once
// Turns a fragment of recognised speech ("turn with me to first corinthians
// chapter thirteen verses four through seven") into a canonical Bible
// reference ("1 Corinthians 13:4-7"), or nothing when the fragment holds no
// usable reference. Pure: no state, no I/O, never throws for any input
// (invalid UTF-8 included).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// `text` is UTF-8. The result has the form "{book} {chapter}:{verse}" or
// "{book} {chapter}:{verse}-{end}".
// Numbers above ninety-nine are read as said: "one hundred nineteen", "one
// oh five".
std::optional<std::string> parseSpokenReference(std::string_view text);

// The stricter reading for words a recognizer heard, where ordinary speech
// must not turn into a reference: readHeardReference (heard_reference.h)
// without its weighing of the context. The result may be a whole chapter
// ("Isaiah 53").
std::optional<std::string> parseHeardReference(std::string_view text);

// The same for a recognizer's best text and its other readings (best
// first): the first of them that gives a reference. (Measured: asking two
// readings to agree instead lost a tenth of the right references and avoided
// no wrong one.)
std::optional<std::string> parseHeardReference(std::string_view best, const std::vector<std::string>& alternatives);

} // namespace studio
