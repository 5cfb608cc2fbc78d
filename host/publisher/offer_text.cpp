/*
 * Rewrites an SDP text line by line and, separately, draws random stream numbers. offerForEndpoint
 * splits the text into lines, gathers them into sections that begin at each "m=" line, and passes
 * the media sections through finishSection before joining everything again. Lines before the first
 * "m=" form the session part, which is copied without that step.
 */
#include "host/publisher/offer_text.h"

#include <random>
#include <sstream>
#include <vector>

namespace halvix {
namespace {

std::vector<std::string> lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; i < sdp.size(); ++i) {
        const char c = sdp[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') ++i;
            out.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before characters are
            // appended again.
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(std::move(line));
    return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "a=ice-options:trickle renomination" without "trickle"; empty when no
// option is left.
std::string withoutTrickle(const std::string& line) {
    std::istringstream options(line.substr(std::string("a=ice-options:").size()));
    std::string kept, option;
    while (options >> option) {
        if (option == "trickle") continue;
        kept += (kept.empty() ? "" : " ") + option;
    }
    return kept.empty() ? std::string() : "a=ice-options:" + kept;
}

// One media section's lines with what it lacks added.
void finishSection(std::vector<std::string>& section, const std::string& msid) {
    bool hasMsid = false, hasEnd = false, hasCandidate = false;
    // Without an "a=mid:" line the msid goes to the end of the section.
    std::size_t midAt = section.size();
    for (std::size_t i = 0; i < section.size(); ++i) {
        // "a=ssrc:<n> msid:<stream> <track>": webrtcbin names the track after
        // its transceiver object; the offer names it as the session does.
        if (startsWith(section[i], "a=ssrc:")) {
            const auto at = section[i].find(" msid:");
            // substr(2) drops the "a=", so "a=ssrc:7 msid:x y" becomes "a=ssrc:7 msid:halvix
            // audio0" with the default names.
            if (at != std::string::npos) section[i] = section[i].substr(0, at) + " " + msid.substr(2);
        }
        hasMsid = hasMsid || startsWith(section[i], "a=msid:");
        hasEnd = hasEnd || section[i] == "a=end-of-candidates";
        hasCandidate = hasCandidate || startsWith(section[i], "a=candidate:");
        if (startsWith(section[i], "a=mid:")) midAt = i + 1;
    }
    // Inserted only after the loop, so that the indices used there stay valid.
    if (!hasMsid) section.insert(section.begin() + std::ptrdiff_t(midAt), msid);
    if (hasCandidate && !hasEnd) section.push_back("a=end-of-candidates");
}

} // namespace

std::string offerForEndpoint(const std::string& sdp, const std::string& streamId, const std::string& trackId) {
    const std::string msid = "a=msid:" + streamId + " " + trackId;
    std::vector<std::string> out, section;
    bool inMedia = false;
    auto flush = [&] {
        // inMedia still describes the section being closed: at the first "m=" it is false, and the
        // session part gets no msid.
        if (inMedia) finishSection(section, msid);
        out.insert(out.end(), section.begin(), section.end());
        section.clear();
    };
    for (std::string& line : lines(sdp)) {
        if (startsWith(line, "m=")) {
            flush();
            inMedia = true;
        }
        if (startsWith(line, "a=ice-options:")) {
            line = withoutTrickle(line);
            // "a=ice-options:trickle" has nothing left, so the whole line goes instead of an empty
            // attribute.
            if (line.empty()) continue;
        }
        section.push_back(std::move(line));
    }
    flush();
    std::string text;
    for (const auto& l : out) text += l + "\r\n";
    return text;
}

std::uint32_t newSsrc() {
    static thread_local std::mt19937 random{std::random_device{}()};
    // Starting at 1 keeps out 0, which receiverReports takes to mean any stream.
    std::uniform_int_distribution<std::uint32_t> any(1u, 0xffffffffu);
    return any(random);
}

} // namespace halvix
