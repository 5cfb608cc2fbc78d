/*
 * Compares whole SDP texts rewritten by offerForEndpoint with the exact text expected, so line
 * order and line ends count as much as content. Session lines and media sections are treated
 * separately: a section gains an msid or an end-of-candidates line only where it lacks one it
 * needs. A second test draws many SSRCs from newSsrc and checks that they are usable and varied.
 */
#include <gtest/gtest.h>

#include <set>

#include "host/publisher/offer_text.h"

using halvix::offerForEndpoint;

namespace {

TEST(OfferText, EndpointFormTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // An added msid follows the mid line, or comes last in the row that has no mid; one already
    // there is kept. When trickle was the only ICE option, its whole line goes.
    const std::vector<Case> cases = {
        {"trickle dropped, candidates ended, msid added after the mid",
         "v=0\r\na=ice-options:trickle\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\n"
         "a=candidate:1 1 UDP 2015363327 192.0.2.2 40455 typ host\r\n",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\na=msid:halvix audio0\r\n"
         "a=candidate:1 1 UDP 2015363327 192.0.2.2 40455 typ host\r\na=end-of-candidates\r\n"},
        {"other ice options kept; bare \\n line ends",
         "v=0\na=ice-options:trickle renomination\nm=audio 9 RTP 111\na=msid:s t\n",
         "v=0\r\na=ice-options:renomination\r\nm=audio 9 RTP 111\r\na=msid:s t\r\n"},
        {"the ssrc line names the session's track, not webrtcbin's transceiver",
         "m=audio 9 RTP 111\r\na=ssrc:42 msid:halvix webrtctransceiver0\r\na=ssrc:42 cname:x\r\n",
         "m=audio 9 RTP 111\r\na=ssrc:42 msid:halvix audio0\r\na=ssrc:42 cname:x\r\na=msid:halvix audio0\r\n"},
        {"already ended and named: unchanged",
         "m=audio 9 RTP 111\r\na=msid:a b\r\na=candidate:1 1 UDP 1 10.0.0.1 9 typ host\r\na=end-of-candidates\r\n",
         "m=audio 9 RTP 111\r\na=msid:a b\r\na=candidate:1 1 UDP 1 10.0.0.1 9 typ host\r\na=end-of-candidates\r\n"},
        {"each media section on its own; no candidates, no end marker",
         "m=audio 9 RTP 111\r\na=mid:0\r\nm=audio 0 RTP 111\r\na=mid:1\r\na=candidate:1 1 UDP 1 10.0.0.1 9 typ "
         "host\r\n",
         "m=audio 9 RTP 111\r\na=mid:0\r\na=msid:halvix audio0\r\nm=audio 0 RTP 111\r\na=mid:1\r\n"
         "a=msid:halvix audio0\r\na=candidate:1 1 UDP 1 10.0.0.1 9 typ host\r\na=end-of-candidates\r\n"},
        {"no media: session lines only", "v=0\r\na=ice-options:trickle\r\ns=-", "v=0\r\ns=-\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(offerForEndpoint(c.in), c.out) << c.name;
}

TEST(OfferText, SsrcsAreNeverZeroAndDiffer) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t s = halvix::newSsrc();
        // receiverReports takes SSRC 0 to mean that none was given, so a zero would match any
        // stream's report.
        EXPECT_NE(s, 0u);
        seen.insert(s);
    }
    // Up to nine repeats in 1000 draws still pass: the test asks for variety, not strict
    // uniqueness.
    EXPECT_GT(seen.size(), 990u);
}

} // namespace
