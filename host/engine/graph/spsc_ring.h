#pragma once
// A single-producer, single-consumer ring of float samples. Neither side
// ever blocks or allocates, so it is how audio crosses between the render
// thread and every other thread.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace halvix::engine::graph {

class SpscFloatRing {
public:
    explicit SpscFloatRing(std::size_t minCapacity) {
        std::size_t cap = 1;
        while (cap < minCapacity + 1) cap <<= 1;
        buffer_.assign(cap, 0.0f);
        mask_ = cap - 1;
    }

    std::size_t capacity() const { return mask_; }

    std::size_t readAvailable() const {
        return (head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed)) & mask_;
    }
    std::size_t writeAvailable() const {
        return mask_ - ((head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire)) & mask_);
    }

    // Producer side. Returns how many samples fitted.
    std::size_t write(const float* data, std::size_t n) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t free = mask_ - ((head - tail) & mask_);
        if (n > free) n = free;
        const std::size_t first = std::min(n, buffer_.size() - head); // up to the end, then from the start
        std::copy_n(data, first, buffer_.data() + head);
        std::copy_n(data + first, n - first, buffer_.data());
        head_.store((head + n) & mask_, std::memory_order_release);
        return n;
    }

    std::size_t writeZeros(std::size_t n) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t free = mask_ - ((head - tail) & mask_);
        if (n > free) n = free;
        const std::size_t first = std::min(n, buffer_.size() - head);
        std::fill_n(buffer_.data() + head, first, 0.0f);
        std::fill_n(buffer_.data(), n - first, 0.0f);
        head_.store((head + n) & mask_, std::memory_order_release);
        return n;
    }

    // Consumer side. `out` may be null to drop samples.
    std::size_t read(float* out, std::size_t n) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t avail = (head - tail) & mask_;
        if (n > avail) n = avail;
        if (out) {
            const std::size_t first = std::min(n, buffer_.size() - tail);
            std::copy_n(buffer_.data() + tail, first, out);
            std::copy_n(buffer_.data(), n - first, out + first);
        }
        tail_.store((tail + n) & mask_, std::memory_order_release);
        return n;
    }

private:
    std::vector<float> buffer_;
    std::size_t mask_ = 0;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

} // namespace halvix::engine::graph
