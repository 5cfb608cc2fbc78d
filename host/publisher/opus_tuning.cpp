#include "host/publisher/opus_tuning.h"

#include <cctype>
#include <set>
#include <vector>

namespace halvix {
namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string leadingDigits(const std::string& s, std::size_t from) {
    std::size_t end = from;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    return from <= s.size() ? s.substr(from, end - from) : std::string{};
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The payload type of an Opus rtpmap line, or empty when the line is not one.
std::string opusRtpmapType(const std::string& line) {
    const std::string l = lower(line);
    if (!startsWith(l, "a=rtpmap:") || l.find("opus/48000") == std::string::npos) return {};
    return leadingDigits(line, 9);
}

} // namespace

std::string opusFmtpParameters() {
    return "minptime=20;useinbandfec=1;usedtx=0;stereo=1;sprop-stereo=1;maxaveragebitrate=" +
           std::to_string(kMaxAudioBitrate) + ";maxplaybackrate=48000";
}

std::string preferHighQualityOpus(const std::string& sdp) {
    std::string text;
    text.reserve(sdp.size());
    for (std::size_t i = 0; i < sdp.size(); ++i) {
        if (sdp[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < sdp.size() && sdp[i + 1] == '\n') ++i;
        } else {
            text.push_back(sdp[i]);
        }
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }

    std::set<std::string> opusTypes;
    for (const auto& line : lines) {
        const std::string pt = opusRtpmapType(line);
        if (!pt.empty()) opusTypes.insert(pt);
    }
    if (opusTypes.empty()) return sdp;

    const std::string params = opusFmtpParameters();
    std::set<std::string> handled;
    for (auto& line : lines) {
        if (!startsWith(line, "a=fmtp:")) continue;
        const std::string pt = leadingDigits(line, 7);
        if (!pt.empty() && opusTypes.count(pt)) {
            line = "a=fmtp:" + pt + " " + params;
            handled.insert(pt);
        }
    }

    std::string out;
    out.reserve(text.size() + 256);
    for (const auto& line : lines) {
        out += line;
        out += "\r\n";
        const std::string pt = opusRtpmapType(line);
        if (!pt.empty() && opusTypes.count(pt) && !handled.count(pt)) {
            out += "a=fmtp:" + pt + " " + params + "\r\n";
            handled.insert(pt);
        }
    }
    return out;
}

} // namespace halvix
