#pragma once
// Work a node's output block goes through on the render thread: a voice
// chain on the microphone, the limiter on the master bus, the hand-over of
// finished master blocks to their consumers. process() runs once per render
// cycle and must not block, lock, allocate or do I/O; its settings are
// atomics the main thread changes between cycles.
namespace halvix::engine::graph {

class RenderProcessor {
public:
    virtual ~RenderProcessor() = default;
    // `interleaved` holds `frames` frames of `channels` (1 or 2) channels,
    // changed in place.
    virtual void process(float* interleaved, int frames, int channels) noexcept = 0;
};

// Where on a node's block a processor runs: before the node's volume (a
// channel's own processing, which the fader does not change) or after it
// (what the bus sends on).
enum class ProcessorStage { PreFader, PostFader };

} // namespace halvix::engine::graph
