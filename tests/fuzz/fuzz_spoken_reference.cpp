// libFuzzer target: both readers (typed text, and recognised words with the
// recognizer's other readings, split here at '|') must take any bytes without
// crashing, and whatever they return must have the reference form.
#include "ui/scripture/spoken_reference.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0; // recognised fragments are short
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::regex shape(R"(^(?:[123] )?[A-Z][a-z]+(?: of [A-Z][a-z]+)? \d+(?::\d+(?:-\d+)?)?$)");
    auto check = [](const std::optional<std::string>& ref) {
        if (ref && !std::regex_match(*ref, shape)) std::abort();
    };
    const auto typed = studio::parseSpokenReference(text);
    if (typed && typed->find(':') == std::string::npos) std::abort(); // the typed reader always names a verse
    check(typed);
    std::vector<std::string> readings;
    for (std::size_t at = 0;;) {
        const auto bar = text.find('|', at);
        readings.emplace_back(text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
        if (bar == std::string_view::npos) break;
        at = bar + 1;
    }
    const std::string best = readings.front();
    readings.erase(readings.begin());
    const auto heard = studio::parseHeardReference(best, readings);
    check(heard);
    // A reference heard in words must also be one the typed reader accepts
    // (a whole chapter once a verse is added).
    if (heard) {
        const bool chapter = heard->find(':') == std::string::npos;
        const std::string asVerse = chapter ? *heard + ":1" : *heard;
        if (studio::parseSpokenReference(asVerse) != asVerse) std::abort();
    }
    return 0;
}
