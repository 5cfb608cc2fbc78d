// libFuzzer target: the Opus rewrite runs on every offer before it becomes
// the local description. Any bytes must come back without a crash; when the
// rewrite changed something, the result is plain CRLF lines and a second pass
// leaves it as it is.
#include "host/publisher/opus_tuning.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0; // offers are a few kilobytes
    const std::string sdp(reinterpret_cast<const char*>(data), size);
    const std::string once = halvix::preferHighQualityOpus(sdp);
    if (once == sdp) return 0;
    for (std::size_t i = 0; i < once.size(); ++i)
        if (once[i] == '\r' && (i + 1 == once.size() || once[i + 1] != '\n')) std::abort();
    if (once.size() < 2 || once.compare(once.size() - 2, 2, "\r\n") != 0) std::abort();
    if (halvix::preferHighQualityOpus(once) != once) std::abort();
    return 0;
}
