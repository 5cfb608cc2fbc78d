/*
 * Checks byte for byte what preferHighQualityOpus makes of an SDP, against one fixed parameter
 * list. The rewrite finds the payload types mapped to Opus and gives each an fmtp line with that
 * list, replacing or inserting as needed. Text with no such type comes back untouched, while
 * rewritten text gets CRLF line ends throughout. A last test feeds the function its own output.
 */
#include <gtest/gtest.h>

#include "host/publisher/opus_tuning.h"

using halvix::opusFmtpParameters;
using halvix::preferHighQualityOpus;

namespace {

// Order and spacing matter: the expected lines below are built from this string and compared as
// whole text.
const std::string P = "minptime=20;useinbandfec=1;usedtx=0;stereo=1;sprop-stereo=1;"
                      "maxaveragebitrate=510000;maxplaybackrate=48000";

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(OpusTuning, ParameterText) { EXPECT_EQ(opusFmtpParameters(), P); }

TEST(OpusTuning, RewriteTable) {
    // Blank lines at the end of a rewritten text are dropped, while one between other lines is
    // kept. Whether an fmtp line is inserted depends on the whole text, not only on what follows
    // the rtpmap: one that comes earlier is replaced where it stands and no second one is added.
    const std::vector<Case> cases = {
        {"no Opus: unchanged byte for byte, odd line ends kept",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\na=rtpmap:0 PCMU/8000\r\r\n\n",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\na=rtpmap:0 PCMU/8000\r\r\n\n"},
        {"empty text", "", ""},
        {"existing fmtp replaced, its parameters dropped",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P + "\r\n"},
        {"missing fmtp inserted after an upper-case rtpmap",
         "m=audio 9 RTP 111\r\na=rtpmap:111 OPUS/48000/2\r\na=sendonly\r\n",
         "m=audio 9 RTP 111\r\na=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 " + P + "\r\na=sendonly\r\n"},
        {"bare \\n line ends normalised, final line end added",
         "v=0\na=rtpmap:111 opus/48000/2",
         "v=0\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P + "\r\n"},
        {"bare \\r line ends and trailing blank lines",
         "v=0\ra=rtpmap:111 opus/48000/2\r\r\n\n",
         "v=0\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P + "\r\n"},
        {"empty line in the middle stays",
         "v=0\n\na=rtpmap:111 opus/48000/2\n",
         "v=0\r\n\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P + "\r\n"},
        {"payload type with trailing characters reads as 111",
         "a=rtpmap:111abc opus/48000/2\r\na=fmtp:111 x=1\r\n",
         "a=rtpmap:111abc opus/48000/2\r\na=fmtp:111 " + P + "\r\n"},
        {"rtpmap without digits gives no type: unchanged",
         "a=rtpmap:abc opus/48000/2\n", "a=rtpmap:abc opus/48000/2\n"},
        {"second fmtp for the same type also replaced",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 a=1\r\na=fmtp:111 b=2\r\n",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P + "\r\na=fmtp:111 " + P + "\r\n"},
        {"non-Opus fmtp untouched",
         "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\na=fmtp:101 0-15\r\n",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P +
             "\r\na=rtpmap:101 telephone-event/48000\r\na=fmtp:101 0-15\r\n"},
        {"two Opus types each get their own line",
         "a=rtpmap:111 opus/48000/2\r\na=rtpmap:109 opus/48000/2\r\na=fmtp:109 stereo=0\r\n",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P + "\r\na=rtpmap:109 opus/48000/2\r\na=fmtp:109 " + P +
             "\r\n"},
        {"fmtp prefix is case-sensitive",
         "a=rtpmap:111 opus/48000/2\r\nA=FMTP:111 x=1\r\n",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + P + "\r\nA=FMTP:111 x=1\r\n"},
        {"fmtp before its rtpmap: replaced, none inserted",
         "a=fmtp:111 x=1\r\na=rtpmap:111 opus/48000/2\r\n",
         "a=fmtp:111 " + P + "\r\na=rtpmap:111 opus/48000/2\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(preferHighQualityOpus(c.in), c.out) << c.name;
}

// The second pass meets the fmtp line written by the first and replaces it with the same text. A
// rewrite that added instead of replacing would make the offer grow with every pass.
TEST(OpusTuning, IdempotentOnItsOwnOutput) {
    const std::string once = preferHighQualityOpus("v=0\na=rtpmap:111 opus/48000/2\na=fmtp:111 x\n");
    EXPECT_EQ(preferHighQualityOpus(once), once);
}

} // namespace
