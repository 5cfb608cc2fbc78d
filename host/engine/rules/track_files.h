#pragma once
// Names of the temporary files that hold downloaded playlist tracks.
#include <optional>
#include <string>

namespace halvix::engine {

// True for the two remote schemes we download: exactly "http://" or
// "https://" at the start, compared case-sensitively.
bool isRemoteTrackUrl(const std::string& url);

// "hx-track-" + the track id + "." + the URL path's extension ("m4a" when
// the path has none). Both parts come from outside, so the id is
// percent-encoded down to [A-Za-z0-9_-] (an injective mapping: two ids never
// share a file) and shortened with a hash when very long, and an extension
// that is not 1..10 letters or digits falls back to "m4a". The result is a
// single file name: it holds no '/', no NUL and is never "." or "..".
std::string trackTempFileName(const std::string& trackId, const std::string& url);

} // namespace halvix::engine
