#pragma once
// What the master bus does on the render thread once the master fader has
// been applied: the true-peak limiter, then the hand-over of the finished
// block to every consumer subscribed to it. The monitor, the meters and
// every consumer thus get the same block (the recognizer hears the dry
// microphone instead, before all of this).
#include <atomic>
#include <memory>

#include "host/engine/dsp/true_peak_limiter.h"
#include "host/engine/graph/feed_fanout.h"
#include "host/engine/graph/render_processor.h"

namespace halvix::engine {

class MasterBus : public graph::RenderProcessor {
public:
    void process(float* interleaved, int frames, int channels) noexcept override;

    graph::FeedFanout& consumers() { return consumers_; }
    dsp::TruePeakLimiter& limiter() { return limiter_; }

private:
    dsp::TruePeakLimiter limiter_;
    graph::FeedFanout consumers_;
};

} // namespace halvix::engine
