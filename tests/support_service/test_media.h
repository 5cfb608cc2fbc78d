#pragma once
// Small real media files for tests that upload to the local service, which
// checks uploads by their content: made once per test process with the
// ffmpeg tool (scripts/setup installs it) in a private temporary folder.
//
//   kinds: "mp3" (1 s of 440 Hz), "wav", "png" and "jpg" (32×24), "mp4"
//   (1 s of a test picture, MPEG-4 video)
#include <string>

namespace halvix::test {

// The file's path; throws std::runtime_error when it cannot be made.
std::string testMediaPath(const std::string& kind);
// Its bytes.
std::string testMediaBytes(const std::string& kind);

} // namespace halvix::test
