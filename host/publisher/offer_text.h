#pragma once
// How an offer names its stream so that any receiver can route it, and the
// last touches to the offer's text before it goes to the endpoint. Pure
// text functions; the session applies them.
//
// Receivers route incoming RTP by the SSRC the offer announces (Janus,
// werift) or by the mid the packets carry in their sdes:mid header
// extension (browsers, SFUs with BUNDLE): the offer always has both, and the
// packets carry the mid. The SSRC is chosen by the session before the offer
// is made, so the offer never depends on whether the payloader's caps
// reached webrtcbin yet.
#include <cstdint>
#include <string>

namespace halvix {

// The media stream and track the offer announces ("a=msid:halvix audio0").
inline constexpr const char* kStreamId = "halvix";
inline constexpr const char* kTrackId = "audio0";
// The RTP header extension that carries the media's mid, and its id.
inline constexpr const char* kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr int kMidExtensionId = 1;

// The offer as the endpoint gets it, from the local description after
// gathering: every candidate is in it, so each media section ends its
// candidates with "a=end-of-candidates" and the session no longer offers
// "trickle" in "a=ice-options" (nothing is trickled afterwards); a media
// section without "a=msid" gets "a=msid:<stream> <track>". Line ends come
// back as "\r\n". Anything else passes unchanged.
std::string offerForEndpoint(const std::string& sdp, const std::string& streamId = kStreamId,
                             const std::string& trackId = kTrackId);

// A fresh SSRC for a session: random, never 0.
std::uint32_t newSsrc();

} // namespace halvix
