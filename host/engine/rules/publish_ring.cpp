/*
 * Keeps interleaved stereo samples in a fixed circular buffer described by a write index, a read
 * index and a sample count. Writing appends left then right and, once the buffer is full, pushes
 * the read index along, so the reader loses the oldest audio. Reading removes whole frames; the
 * resampling read first pulls source frames into scratch through the plain read and interpolates
 * there. Both reads return the number of frames delivered, which may be fewer than asked, and
 * leave the rest of the output untouched.
 */
#include "host/engine/rules/publish_ring.h"

#include <algorithm>
#include <cmath>

namespace halvix::engine {

PublishRing::PublishRing() : samples_(kCapacity, 0.0f) {}

void PublishRing::push(float sample) {
    samples_[std::size_t(write_)] = sample;
    write_ = (write_ + 1) % kCapacity;
    // When full, write_ equals read_, so the slot just filled held the oldest sample. kCapacity
    // must stay even: samples arrive in pairs, so after each frame read_ is back on a left sample.
    if (count_ >= kCapacity) {
        read_ = (read_ + 1) % kCapacity; // the oldest sample was overwritten
    } else {
        ++count_;
    }
}

void PublishRing::write(const float* left, const float* right, std::int64_t frames,
                        bool includesMaster) {
    if (frames <= 0) return;
    hasMasterGain_ = includesMaster;
    for (std::int64_t i = 0; i < frames; ++i) {
        push(left[i]);
        push(right[i]);
    }
}

std::int64_t PublishRing::readInterleaved(std::int64_t frames, int channels, float* out) {
    std::int64_t i = 0;
    for (; i < frames; ++i) {
        if (count_ < 2) break;
        const float l = samples_[std::size_t(read_)];
        read_ = (read_ + 1) % kCapacity;
        const float r = samples_[std::size_t(read_)];
        read_ = (read_ + 1) % kCapacity;
        count_ -= 2;
        if (channels <= 1) {
            out[i] = (l + r) * 0.5f;
        } else {
            float* frame = out + i * channels;
            frame[0] = l;
            frame[1] = r;
            for (int c = 2; c < channels; ++c) frame[c] = l;
        }
    }
    return i;
}

std::int64_t PublishRing::readResampled(std::int64_t frames, int channels, double sourceRate,
                                        double targetRate, float* out,
                                        std::vector<float>& scratch) {
    if (frames <= 0 || !(targetRate > 0.0)) return 0;
    const double src = sourceRate > 0.0 ? sourceRate : targetRate;
    const int ch = std::max(channels, 1);
    if (std::fabs(src - targetRate) < 1.0) return readInterleaved(frames, ch, out);

    const double ratio = src / targetRate;
    const std::int64_t need = std::int64_t(std::ceil(double(frames) * ratio)) + 2;
    const std::size_t scratchSize = std::size_t(need) * std::size_t(ch);
    if (scratch.size() < scratchSize) scratch.resize(scratchSize);
    const std::int64_t got = readInterleaved(need, ch, scratch.data());

    std::int64_t a = 0;
    for (; a < frames; ++a) {
        // Going from 24000 to 48000 the ratio is 0.5, so output frame 3 sits at 1.5, halfway
        // between source frames 1 and 2.
        const double pos = ratio * double(a);
        const std::int64_t i0 = std::int64_t(pos);
        if (i0 >= got) break;
        // The last frame read has no successor, so it is blended with itself rather than with
        // stale scratch.
        const std::int64_t i1 = std::min(i0 + 1, got - 1);
        const float t = float(pos - double(i0));
        for (int c = 0; c < ch; ++c) {
            const float s0 = scratch[std::size_t(i0 * ch + c)];
            const float s1 = scratch[std::size_t(i1 * ch + c)];
            out[a * ch + c] = s0 + (s1 - s0) * t;
        }
    }
    return a;
}

void PublishRing::flush() {
    write_ = read_ = count_ = 0;
    hasMasterGain_ = false;
}

} // namespace halvix::engine
