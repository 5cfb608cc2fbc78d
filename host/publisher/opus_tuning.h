#pragma once
// Keeps the Opus encoder at its highest quality: the values every publish
// session uses, and the SDP rewrite applied to each offer before it becomes
// the local description.
#include <string>

struct OpusEncoder; // libopus

namespace halvix {

inline constexpr int kMaxAudioBitrate = 510000; // bits per second

// Music, full band, constant 510 kbit/s in 20 ms frames, in-band FEC on, DTX
// off, highest complexity: the encoder half of the tuning, for every publish
// session and for the benchmark's encoder-alone figure.
void tuneOpusEncoder(OpusEncoder* encoder);

// "minptime=20;useinbandfec=1;usedtx=0;stereo=1;sprop-stereo=1;maxaveragebitrate=510000;maxplaybackrate=48000"
std::string opusFmtpParameters();

// Gives every Opus payload type of the SDP exactly the fmtp line above:
// existing Opus fmtp lines are replaced, missing ones are added right after
// the rtpmap line. Line ends come back as "\r\n". An SDP without Opus is
// returned unchanged, byte for byte.
std::string preferHighQualityOpus(const std::string& sdp);

} // namespace halvix
