#pragma once
// The recording branch of a session: the received Opus frames into one
// Ogg/Opus file, or into numbered pieces when the session rotates by age or
// size (splitmuxsink around oggmux).
#include "service/whip_ingest/session.h"

namespace halvix::ingest {

// Adds `queue ! opusparse ! (oggmux ! filesink | splitmuxsink)` to `bin`,
// linked and started; returns the queue to feed, or nullptr when an element
// is missing.
GstElement* addRecordingBranch(Session& s, GstBin* bin);

} // namespace halvix::ingest
