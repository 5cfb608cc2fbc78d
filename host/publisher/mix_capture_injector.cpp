#include "host/publisher/mix_capture_injector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace halvix {

void MixCaptureInjector::setEngine(std::weak_ptr<PublishMixSource> engine) {
    engine_ = std::move(engine);
}

void MixCaptureInjector::audioProcessingInitialize(std::int64_t sampleRate, std::int64_t channels) {
    processCount_ = 0;
    underruns_ = 0;
    underrunFrames_ = 0;
    skippedFrames_ = 0;
    appliedGain_ = -1.0f;
    if (sampleRate > 0) processSampleRate_ = static_cast<double>(sampleRate);
    if (channels > 0) processChannels_ = channels;
}

std::int64_t MixCaptureInjector::waitForMix(std::int64_t frames, int timeoutMs) {
    if (const std::shared_ptr<PublishMixSource> engine = engine_.lock()) return engine->waitForMix(frames, timeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs)); // nothing to wait for: keep the pace
    return 0;
}

std::int64_t MixCaptureInjector::fill(float* out, std::int64_t frames) {
    const std::int64_t channels = processChannels_.load();
    if (frames <= 0 || !out) return 0;
    const std::shared_ptr<PublishMixSource> engine = engine_.lock();
    std::int64_t got = 0;
    if (engine) {
        got = std::clamp<std::int64_t>(
            engine->readMixResampled(frames, static_cast<int>(channels), processSampleRate_.load(), out), 0,
            frames);
    }
    std::fill(out + got * channels, out + frames * channels, 0.0f);
    processCount_.fetch_add(1);
    if (got < frames) {
        underruns_.fetch_add(1);
        underrunFrames_.fetch_add(frames - got);
    }
    if (engine) applyGainAndReport(*engine, out, frames);
    return got;
}

std::int64_t MixCaptureInjector::fill(std::int16_t* out, std::int64_t frames) {
    if (frames <= 0 || !out) return 0;
    const std::size_t n = static_cast<std::size_t>(frames * processChannels_.load());
    if (scratch_.size() < n) scratch_.resize(n);
    const std::int64_t got = fill(scratch_.data(), frames);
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
    if (auto engine = engine_.lock()) engine->noteCaptureRms(0.0f);
}

void MixCaptureInjector::skip(std::int64_t frames) {
    const std::shared_ptr<PublishMixSource> engine = engine_.lock();
    if (!engine || frames <= 0) return;
    const std::int64_t channels = processChannels_.load();
    if (discard_.size() < static_cast<std::size_t>(frames * channels))
        discard_.resize(static_cast<std::size_t>(frames * channels));
    skippedFrames_.fetch_add(
        engine->readMixResampled(frames, static_cast<int>(channels), processSampleRate_.load(), discard_.data()));
}

// The ring holds the master bus before the master fader; the fader is the
// publish gain. A change is ramped over the block so it lands within one
// block (10-20 ms) without a step.
void MixCaptureInjector::applyGainAndReport(PublishMixSource& engine, float* out, std::int64_t frames) {
    const std::int64_t channels = processChannels_.load();
    const float target = std::max(engine.masterFader(), 0.0f);
    const float from = appliedGain_ < 0.0f ? target : appliedGain_;
    appliedGain_ = target;
    double sum = 0.0;
    const float step = (target - from) / static_cast<float>(frames);
    for (std::int64_t f = 0; f < frames; ++f) {
        const float g = from == target ? target : from + step * static_cast<float>(f + 1);
        float* frame = out + f * channels;
        for (std::int64_t c = 0; c < channels; ++c) {
            frame[c] *= g;
            sum += static_cast<double>(frame[c]) * frame[c];
        }
    }
    const double n = static_cast<double>(std::max<std::int64_t>(frames * channels, 1));
    engine.noteCaptureRms(static_cast<float>(std::sqrt(sum / n)));
}

} // namespace halvix
