/*
 * Moves audio from a subscribed master queue into the caller's buffer, converting channel layout
 * and sample format and padding any shortfall with zeros. audioProcessingInitialize and
 * audioProcessingRelease swap the queue pointer atomically, while each reading call loads its own
 * shared_ptr, so a queue released in the middle of a call lives until that call returns. Without a
 * queue, reads yield silence at the same pace. The counters survive a release and restart from
 * zero at the next initialize.
 */
#include "host/publisher/mix_capture_injector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace halvix {

MixCaptureInjector::~MixCaptureInjector() { audioProcessingRelease(); }

void MixCaptureInjector::setEngine(std::weak_ptr<MasterFeedSource> engine) {
    // Must come before the assignment: the release unsubscribes through engine_, so the old queue
    // has to go back while engine_ still names the engine that issued it.
    audioProcessingRelease();
    engine_ = std::move(engine);
}

void MixCaptureInjector::audioProcessingInitialize(std::int64_t sampleRate, std::int64_t channels) {
    audioProcessingRelease();
    processCount_ = 0;
    underruns_ = 0;
    underrunFrames_ = 0;
    skippedFrames_ = 0;
    if (sampleRate > 0) processSampleRate_ = static_cast<double>(sampleRate);
    if (channels > 0) processChannels_ = channels;
    if (const std::shared_ptr<MasterFeedSource> engine = engine_.lock())
        std::atomic_store(&feed_, engine->subscribeMaster(kQueueFrames));
}

void MixCaptureInjector::audioProcessingRelease() {
    // The exchange hands the queue to one caller only, so a repeated release, as from the
    // destructor, finds null and unsubscribes nothing twice.
    const std::shared_ptr<MasterFeed> feed = std::atomic_exchange(&feed_, std::shared_ptr<MasterFeed>());
    if (!feed) return;
    if (const std::shared_ptr<MasterFeedSource> engine = engine_.lock()) engine->unsubscribeMaster(feed);
}

std::int64_t MixCaptureInjector::waitForMix(std::int64_t frames, int timeoutMs) {
    if (const std::shared_ptr<MasterFeed> feed = std::atomic_load(&feed_))
        return feed->waitFor(frames, std::chrono::milliseconds(std::max(timeoutMs, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs)); // nothing to wait for: keep the pace
    return 0;
}

std::int64_t MixCaptureInjector::fill(float* out, std::int64_t frames) {
    const std::int64_t channels = processChannels_.load();
    if (frames <= 0 || !out) return 0;
    std::int64_t got = 0;
    if (const std::shared_ptr<MasterFeed> feed = std::atomic_load(&feed_)) {
        if (channels == MasterFeed::kChannels) {
            got = feed->read(out, frames);
        } else {
            if (stereo_.size() < static_cast<std::size_t>(frames * MasterFeed::kChannels))
                stereo_.resize(static_cast<std::size_t>(frames * MasterFeed::kChannels));
            got = feed->read(stereo_.data(), frames);
            for (std::int64_t f = 0; f < got; ++f) {
                const float l = stereo_[std::size_t(2 * f)], r = stereo_[std::size_t(2 * f + 1)];
                float* frame = out + f * channels;
                if (channels == 1) {
                    frame[0] = (l + r) * 0.5f;
                    continue;
                }
                frame[0] = l;
                frame[1] = r;
                std::fill(frame + 2, frame + channels, l);
            }
        }
    }
    // Asked for 480 stereo frames with 300 queued, this zeroes samples 600 to 959, and
    // underrunFrames_ grows by 180.
    std::fill(out + got * channels, out + frames * channels, 0.0f);
    processCount_.fetch_add(1);
    if (got < frames) {
        underruns_.fetch_add(1);
        underrunFrames_.fetch_add(frames - got);
    }
    return got;
}

std::int64_t MixCaptureInjector::fill(std::int16_t* out, std::int64_t frames) {
    if (frames <= 0 || !out) return 0;
    const std::size_t n = static_cast<std::size_t>(frames * processChannels_.load());
    // The buffer only grows, so it may be longer than this block; n, not its size, bounds the loop
    // below.
    if (scratch_.size() < n) scratch_.resize(n);
    // The float overload also does the counting, so a 16-bit block is counted once.
    const std::int64_t got = fill(scratch_.data(), frames);
    // Full scale is symmetric: 1.0 gives 32767, -1.0 gives -32767, and 1.5 is clipped to 32767
    // instead of wrapping.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(std::lrint(std::clamp(scratch_[i], -1.0f, 1.0f) * 32767.0f));
    return got;
}

void MixCaptureInjector::fillSilence(std::int16_t* out, std::int64_t frames) {
    if (frames <= 0 || !out) return;
    std::fill(out, out + frames * processChannels_.load(), std::int16_t(0));
    noteSilence(frames);
}

void MixCaptureInjector::fillSilence(float* out, std::int64_t frames) {
    if (frames <= 0 || !out) return;
    std::fill(out, out + frames * processChannels_.load(), 0.0f);
    noteSilence(frames);
}

void MixCaptureInjector::noteSilence(std::int64_t frames) {
    processCount_.fetch_add(1);
    underruns_.fetch_add(1);
    underrunFrames_.fetch_add(frames);
}

void MixCaptureInjector::skip(std::int64_t frames) {
    if (frames <= 0) return;
    // Adds the number the queue returns, not the number requested.
    if (const std::shared_ptr<MasterFeed> feed = std::atomic_load(&feed_)) skippedFrames_.fetch_add(feed->skip(frames));
}

} // namespace halvix
