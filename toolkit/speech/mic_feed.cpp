/*
 * Carries microphone audio from a producer thread to a recognizer thread through a
 * single-producer, single-consumer ring. push() writes mono samples and then publishes the write
 * index; pop() copies them out and then publishes the read index, so neither side takes a lock.
 * MicFeedSource sits on the consumer side: open() checks that blocks are arriving and skips the
 * backlog, then read() pops, resamples to 16 kHz and converts to 16-bit, keeping surplus output
 * for the next call.
 */
#include "toolkit/speech/mic_feed.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace toolkit::speech {
namespace {

constexpr int kRate = 16000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The minimum of 1024 also keeps the ring size from being zero, which the modulo in push() and
// pop() could not take.
MicFeed::MicFeed(std::size_t capacitySamples) : ring_(std::max<std::size_t>(capacitySamples, 1024)) {}

void MicFeed::push(const float* left, const float* right, std::int64_t frames, double sampleRate) noexcept {
    if (frames <= 0 || !left || sampleRate <= 0) return;
    if (!right) right = left;
    const std::size_t n = static_cast<std::size_t>(frames);
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    // The indices count up without wrapping at the ring size, so w - r is the number of samples
    // waiting. With a ring of 1024, w = 1500 and r = 600, 900 wait and 124 are free: a block of
    // 128 is dropped whole.
    if (ring_.size() - (w - r) < n) {
        dropped_.fetch_add(n, std::memory_order_relaxed);
    } else {
        for (std::size_t i = 0; i < n; ++i) ring_[(w + i) % ring_.size()] = 0.5f * (left[i] + right[i]);
        rate_.store(sampleRate, std::memory_order_release);
        // Release order: a consumer that sees the new index also sees the samples written before
        // it.
        write_.store(w + n, std::memory_order_release);
    }
    // Stamped for a dropped block too, so delivering() tells whether the microphone runs, not
    // whether the ring has room.
    lastPushNs_.store(nowNs(), std::memory_order_release);
}

std::size_t MicFeed::pop(float* out, std::size_t max) noexcept {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(max, w - r);
    for (std::size_t i = 0; i < n; ++i) out[i] = ring_[(r + i) % ring_.size()];
    read_.store(r + n, std::memory_order_release);
    return n;
}

void MicFeed::dropQueued() noexcept { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

bool MicFeed::delivering(std::chrono::milliseconds within) const noexcept {
    const std::int64_t last = lastPushNs_.load(std::memory_order_acquire);
    // Zero means that no block has come yet.
    return last != 0 && nowNs() - last <= std::chrono::duration_cast<std::chrono::nanoseconds>(within).count();
}

MicFeedSource::MicFeedSource(std::shared_ptr<MicFeed> feed, std::chrono::milliseconds stallAfter)
    : feed_(std::move(feed)), stallAfter_(stallAfter) {}

MicFeedSource::~MicFeedSource() {
    if (resampler_) speex_resampler_destroy(resampler_);
}

void MicFeedSource::open() {
    if (!feed_ || !feed_->delivering(stallAfter_)) throw std::runtime_error(kNoMicrophone);
    // Only what is said from now on: a backlog would be heard late.
    feed_->dropQueued();
    interrupted_ = false;
}

void MicFeedSource::configure(double rate) {
    if (resampler_ && rate == rate_) return;
    if (resampler_) speex_resampler_destroy(resampler_);
    int err = 0;
    // Quality 5: speexdsp's own default for voice; the recognizer's filter
    // bank starts at 133 Hz and ends at 6.8 kHz, far from the band edge.
    resampler_ = speex_resampler_init(1, static_cast<spx_uint32_t>(std::lround(rate)), kRate, 5, &err);
    if (!resampler_) throw std::runtime_error("microphone capture failed: cannot resample the microphone");
    rate_ = rate;
    in_.assign(static_cast<std::size_t>(rate / 50) + 64, 0.0f); // 20 ms of input
    // Room for a full input block after conversion: at 48 kHz in_ holds 960 + 64 = 1024 samples,
    // which become about 341, and out_ holds 405.
    out_.assign(in_.size() * kRate / static_cast<std::size_t>(std::max(1.0, rate)) + 64, 0.0f);
    outHead_ = outTail_ = 0;
}

std::size_t MicFeedSource::read(std::int16_t* samples, std::size_t count) {
    std::size_t done = 0;
    auto lastAudio = std::chrono::steady_clock::now();
    while (done < count) {
        if (outHead_ < outTail_) {
            const std::size_t n = std::min(count - done, outTail_ - outHead_);
            for (std::size_t i = 0; i < n; ++i) {
                const float v = std::clamp(out_[outHead_ + i], -1.0f, 1.0f);
                samples[done + i] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
            }
            outHead_ += n;
            done += n;
            continue;
        }
        // Checked after the leftovers are handed out, so an interrupted read may return a partial
        // count, or 0.
        if (interrupted_) return done;
        const double rate = feed_->sampleRate();
        std::size_t got = 0;
        if (rate > 0) {
            configure(rate);
            got = feed_->pop(in_.data(), in_.size());
        }
        if (got == 0) {
            if (std::chrono::steady_clock::now() - lastAudio > stallAfter_)
                throw std::runtime_error("no_microphone: the microphone stopped delivering audio");
            // push() signals nobody, so the consumer has to poll.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        lastAudio = std::chrono::steady_clock::now();
        spx_uint32_t inLen = static_cast<spx_uint32_t>(got);
        spx_uint32_t outLen = static_cast<spx_uint32_t>(out_.size());
        speex_resampler_process_float(resampler_, 0, in_.data(), &inLen, out_.data(), &outLen);
        outHead_ = 0;
        outTail_ = outLen;
    }
    return done;
}

} // namespace toolkit::speech
