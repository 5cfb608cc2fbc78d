#pragma once
// Audio a player node plays. pull() runs on the render thread and must
// neither block nor allocate; whatever feeds the source (a decoder thread)
// keeps ahead of it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace halvix::engine::graph {

class PcmSource {
public:
    virtual ~PcmSource() = default;
    virtual int channels() const = 0; // 1 or 2, interleaved
    // Copies up to `frames` frames at the graph rate; returns how many.
    virtual int pull(float* out, int frames) = 0;
    // True once every frame has been pulled and no more will come.
    virtual bool exhausted() const = 0;
};

// Decoded audio held in memory, played once or looped. Used for short
// sounds and by the render benchmark (which leaves decoding out).
class MemoryPcmSource : public PcmSource {
public:
    MemoryPcmSource(std::vector<float> interleaved, int channels, bool loop)
        : samples_(std::move(interleaved)), channels_(channels), loop_(loop) {}

    int channels() const override { return channels_; }

    int pull(float* out, int frames) override {
        const std::int64_t total = std::int64_t(samples_.size()) / channels_;
        int done = 0;
        while (done < frames && total > 0) {
            std::int64_t pos = position_.load(std::memory_order_relaxed);
            if (pos >= total) {
                if (!loop_) break;
                pos = 0;
            }
            const int n = int(std::min<std::int64_t>(frames - done, total - pos));
            std::copy_n(samples_.data() + pos * channels_, std::size_t(n) * channels_,
                        out + std::size_t(done) * channels_);
            done += n;
            position_.store(pos + n, std::memory_order_relaxed);
        }
        return done;
    }

    bool exhausted() const override {
        return !loop_ && position_.load() >= std::int64_t(samples_.size()) / channels_;
    }

private:
    std::vector<float> samples_;
    int channels_;
    bool loop_;
    std::atomic<std::int64_t> position_{0};
};

} // namespace halvix::engine::graph
