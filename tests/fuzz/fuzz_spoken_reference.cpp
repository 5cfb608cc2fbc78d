// libFuzzer target: the parser must take any bytes without crashing, and
// whatever it returns must have the reference form.
#include "ui/scripture/spoken_reference.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0; // recognised fragments are short
    const auto ref = studio::parseSpokenReference(std::string_view(reinterpret_cast<const char*>(data), size));
    if (ref) {
        static const std::regex shape(R"(^(?:[123] )?[A-Z][a-z]+(?: of [A-Z][a-z]+)? \d+:\d+(?:-\d+)?$)");
        if (!std::regex_match(*ref, shape)) std::abort();
    }
    return 0;
}
