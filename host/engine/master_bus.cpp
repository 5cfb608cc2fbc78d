#include "host/engine/master_bus.h"

namespace halvix::engine {

void MasterBus::process(float* interleaved, int frames, int channels) noexcept {
    // The graph's master bus is stereo whatever the sources.
    if (channels != MasterFeed::kChannels) return;
    limiter_.process(interleaved, frames, channels);
    consumers_.push(interleaved, frames);
}

} // namespace halvix::engine
