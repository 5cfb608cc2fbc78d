/*
 * Rewrites an SDP in several passes so that its Opus payload types carry one fixed parameter line.
 * preferHighQualityOpus cuts the text into views, collects the payload types from the rtpmap
 * lines, marks the fmtp lines to replace, and only then writes the result. Marking has to finish
 * before writing starts, because an fmtp line may follow its rtpmap line and the writer must
 * already know that none is to be added.
 */
#include "host/publisher/opus_tuning.h"

#include <set>
#include <string_view>
#include <vector>

namespace halvix {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Only `s` is folded to lower case; the prefix must be passed in lower case or it cannot match.
bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
        if (lowerAscii(s[i]) != lowerPrefix[i]) return false;
    return true;
}

bool containsNoCase(std::string_view s, std::string_view lowerNeedle) {
    if (lowerNeedle.size() > s.size()) return false;
    for (std::size_t i = 0; i + lowerNeedle.size() <= s.size(); ++i)
        if (startsWithNoCase(s.substr(i), lowerNeedle)) return true;
    return false;
}

std::string_view leadingDigits(std::string_view s, std::size_t from) {
    // substr throws when the start lies past the end, so that case returns empty first.
    if (from > s.size()) return {};
    std::size_t end = from;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    return s.substr(from, end - from);
}

// The payload type of an Opus rtpmap line, or empty when the line is not one.
std::string_view opusRtpmapType(std::string_view line) {
    if (!startsWithNoCase(line, "a=rtpmap:") || !containsNoCase(line, "opus/48000")) return {};
    // 9 is the length of "a=rtpmap:", so "a=rtpmap:111 opus/48000/2" gives "111".
    return leadingDigits(line, 9);
}

} // namespace

std::string opusFmtpParameters() {
    return "minptime=20;useinbandfec=1;usedtx=0;stereo=1;sprop-stereo=1;maxaveragebitrate=" +
           std::to_string(kMaxAudioBitrate) + ";maxplaybackrate=48000";
}

std::string preferHighQualityOpus(const std::string& sdp) {
    // Lines without their ends ("\r\n", "\r" or "\n"), as views into `sdp`;
    // trailing empty lines are dropped.
    std::vector<std::string_view> lines;
    const std::string_view all(sdp);
    std::size_t start = 0;
    // Runs one step past the last character so that a final line without a line end is stored too.
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i < all.size() && all[i] != '\r' && all[i] != '\n') continue;
        lines.push_back(all.substr(start, i - start));
        if (i < all.size() && all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
        start = i + 1;
    }
    while (lines.size() > 1 && lines.back().empty()) lines.pop_back();

    // The transparent std::less<> lets count() take a string_view without building a string.
    std::set<std::string, std::less<>> opusTypes;
    for (const auto line : lines)
        if (const auto pt = opusRtpmapType(line); !pt.empty()) opusTypes.emplace(pt);
    if (opusTypes.empty()) return sdp;

    const std::string params = opusFmtpParameters();
    std::set<std::string, std::less<>> handled;
    std::string out;
    out.reserve(sdp.size() + 256);
    auto addFmtp = [&](std::string_view pt) {
        out += "a=fmtp:";
        out += pt;
        out += ' ';
        out += params;
        out += "\r\n";
    };
    // Existing Opus fmtp lines are replaced wherever they stand.
    std::vector<bool> replaced(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!startsWith(lines[i], "a=fmtp:")) continue;
        // 7 is the length of "a=fmtp:". Types that are not Opus stay unmarked and their lines are
        // copied as they are.
        const auto pt = leadingDigits(lines[i], 7);
        if (!pt.empty() && opusTypes.count(pt)) {
            replaced[i] = true;
            handled.emplace(pt);
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (replaced[i]) {
            addFmtp(leadingDigits(lines[i], 7));
            continue;
        }
        out += lines[i];
        out += "\r\n";
        const auto pt = opusRtpmapType(lines[i]);
        // `handled` holds the types that had an fmtp line as well as those just added, so a
        // repeated rtpmap line does not add a second one.
        if (!pt.empty() && opusTypes.count(pt) && !handled.count(pt)) {
            addFmtp(pt);
            handled.emplace(pt);
        }
    }
    return out;
}

} // namespace halvix
