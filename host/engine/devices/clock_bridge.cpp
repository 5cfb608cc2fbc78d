#include "host/engine/devices/clock_bridge.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "host/engine/devices/device_layer.h"

namespace halvix::engine {

namespace {

// The ratio is num / kRatioDen. A prime denominator keeps the fraction
// from being reduced (which would switch the resampler's filter mode back
// and forth). It must stay below 65536: the resampler rescales its phase
// by new/old denominator in 32 bits and refuses a change that would
// overflow, silently keeping the old ratio. Steps are about 15 ppm; the
// controller's integral dithers between neighbouring steps, so the average
// ratio is still as fine as it needs.
constexpr std::uint32_t kRatioDen = 65521;
constexpr std::uint32_t kRate = std::uint32_t(kGraphSampleRate);
// One render cycle is at most this long; buffers are sized for it.
constexpr std::size_t kMaxCycleFrames = 1024;

void atomicMin(std::atomic<double>& a, double v) {
    if (v < a.load(std::memory_order_relaxed)) a.store(v, std::memory_order_relaxed);
}
void atomicMax(std::atomic<double>& a, double v) {
    if (v > a.load(std::memory_order_relaxed)) a.store(v, std::memory_order_relaxed);
}

DriftControllerConfig controllerFor(const BridgeConfig& b) {
    DriftControllerConfig c;
    c.sampleRate = kGraphSampleRate;
    c.targetFrames = b.targetMs * kGraphSampleRate / 1000.0;
    return c;
}

std::size_t framesFor(double ms) { return std::size_t(ms * kGraphSampleRate / 1000.0); }

// Render thread, once a cycle. The fill range only counts while audio flows.
void publishStats(BridgeStats& stats, const DriftController& controller, double fillFrames, bool flowing) {
    const double ms = fillFrames * 1000.0 / kGraphSampleRate;
    stats.fillMs.store(ms, std::memory_order_relaxed);
    stats.smoothedFillMs.store(controller.smoothedFill() * 1000.0 / kGraphSampleRate, std::memory_order_relaxed);
    stats.correctionPpm.store(controller.correction() * 1e6, std::memory_order_relaxed);
    stats.driftPpm.store(controller.learnedDrift() * 1e6, std::memory_order_relaxed);
    stats.levelSteps.store(controller.steps(), std::memory_order_relaxed);
    stats.tracking.store(controller.tracking(), std::memory_order_relaxed);
    if (flowing) {
        atomicMin(stats.minFillMs, ms);
        atomicMax(stats.maxFillMs, ms);
    }
}

} // namespace

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BurstClock::note(std::size_t n, std::int64_t nowNs) {
    recent[recentCount % std::size(recent)] = n;
    ++recentCount;
    const std::size_t k = std::min(recentCount, std::size(recent));
    std::size_t sorted[std::size(recent)];
    std::copy_n(recent, k, sorted);
    std::nth_element(sorted, sorted + k / 2, sorted + k);
    typical.store(sorted[k / 2], std::memory_order_relaxed);
    frames.store(n, std::memory_order_relaxed);
    atNs.store(nowNs, std::memory_order_release);
}

double BurstClock::elapsedFrames(std::int64_t nowNs, double rate) const {
    const std::int64_t at = atNs.load(std::memory_order_acquire);
    const double n = double(std::min(frames.load(std::memory_order_relaxed), typical.load(std::memory_order_relaxed)));
    if (at == 0) return 0.0;
    return std::clamp(double(nowNs - at) * 1e-9 * rate, 0.0, n);
}

// ---- RatioResampler ---------------------------------------------------------

RatioResampler::RatioResampler(int channels, double maxCorrection) {
    int err = 0;
    state_ = speex_resampler_init(std::uint32_t(channels), kRate, kRate, SPEEX_RESAMPLER_QUALITY_DESKTOP, &err);
    if (!state_) throw std::runtime_error("Could not create the resampler");
    // The resampler grows its filter and history when the ratio first goes
    // above 1. Going to the largest ratio once here means the render thread
    // never sees it allocate.
    setRatio(1.0 + 2.0 * maxCorrection);
    std::vector<float> in(std::size_t(channels) * 64, 0.0f), out(std::size_t(channels) * 64, 0.0f);
    std::uint32_t inFrames = 64, outFrames = 64;
    process(in.data(), &inFrames, out.data(), &outFrames);
    speex_resampler_reset_mem(state_);
    setRatio(1.0);
}

RatioResampler::~RatioResampler() {
    if (state_) speex_resampler_destroy(state_);
}

void RatioResampler::setRatio(double ratio) {
    const auto num = std::uint32_t(std::llround(double(kRatioDen) * ratio));
    if (num == num_) return;
    if (speex_resampler_set_rate_frac(state_, num, kRatioDen, kRate, kRate) == RESAMPLER_ERR_SUCCESS) num_ = num;
}

void RatioResampler::process(const float* in, std::uint32_t* inFrames, float* out, std::uint32_t* outFrames) {
    speex_resampler_process_interleaved_float(state_, in, inFrames, out, outFrames);
}

// ---- CaptureBridge ----------------------------------------------------------

CaptureBridge::CaptureBridge(const BridgeConfig& config)
    : config_(config),
      controller_(controllerFor(config)),
      resampler_(config.channels, controller_.config().maxCorrection),
      ring_(framesFor(config.capacityMs) * std::size_t(config.channels)),
      staging_(std::size_t(kMaxCycleFrames * 2 + 64) * std::size_t(config.channels), 0.0f) {
    stats_->openedNs = monotonicNs();
}

void CaptureBridge::push(const float* interleaved, std::size_t frames, std::int64_t nowNs, bool more) {
    const std::size_t n = frames * std::size_t(config_.channels);
    const std::size_t written = interleaved ? ring_.write(interleaved, n) : ring_.writeZeros(n);
    if (written < n) {
        if (!overflowing_.exchange(true)) stats_->overruns.fetch_add(1);
    } else {
        overflowing_ = false;
    }
    stats_->framesIn.fetch_add(frames, std::memory_order_relaxed);
    burstSoFar_ += frames;
    if (more) return;
    device_.note(burstSoFar_, nowNs);
    burstSoFar_ = 0;
}

void CaptureBridge::pushSilence(std::size_t frames, std::int64_t nowNs, bool more) {
    push(nullptr, frames, nowNs, more);
}

void CaptureBridge::note(double fillFrames) { publishStats(*stats_, controller_, fillFrames, primed_); }

// Render thread: a dropout that was going on ended with device audio played.
void CaptureBridge::endDropout(std::int64_t nowNs) {
    (void)nowNs;
    if (dropoutFrames_ == 0) return;
    const double ms = double(dropoutFrames_) * 1000.0 / kGraphSampleRate;
    stats_->dropouts.fetch_add(1, std::memory_order_relaxed);
    stats_->dropoutMs.store(stats_->dropoutMs.load(std::memory_order_relaxed) + ms, std::memory_order_relaxed);
    stats_->lastDropoutMs.store(ms, std::memory_order_relaxed);
    stats_->interrupted.store(false, std::memory_order_release);
    dropoutFrames_ = 0;
}

// Render thread, primed. A fill that stayed far above its target for a
// whole window is more than a clock error could ever build up: the render
// thread was held up (its clock skipped ahead) or the device rushed. It is
// cut back to the target in one step rather than played late for minutes
// while the ratio drains it. The window's lowest point is what decides, so
// a device that hands over its audio in large bursts (a busy server) is
// never mistaken for one that rushed.
void CaptureBridge::cutBackIfLate(std::size_t& ringFrames) {
    const std::size_t ch = std::size_t(config_.channels);
    const double target = double(msToFrames(config_.targetMs));
    if (lastWindowLow_ > 1e17) return; // not a whole window yet
    const double low = std::min(windowLow_, lastWindowLow_);
    if (low <= target + double(msToFrames(config_.headroomMs))) return;
    const std::size_t drop = std::min(ringFrames, std::size_t(low - target));
    ring_.read(nullptr, drop * ch);
    ringFrames -= drop;
    stats_->overruns.fetch_add(1);
    controller_.resync();
    windowLow_ = lastWindowLow_ = 1e18;
    windowFrames_ = 0;
}

int CaptureBridge::pull(float* out, int frames, std::int64_t nowNs) {
    const std::size_t ch = std::size_t(config_.channels);
    frames = std::clamp(frames, 0, int(kMaxCycleFrames));
    std::size_t ringFrames = ring_.readAvailable() / ch;
    const std::size_t target = msToFrames(config_.targetMs);
    // The device's usual burst: a busy server hands over a few hundred
    // milliseconds at a time, and the ring must hold that much ahead.
    const std::size_t burst = std::min(device_.typical.load(std::memory_order_relaxed),
                                       std::min(msToFrames(500.0), ring_.capacity() / ch / 3));
    if (!primed_) {
        if (ringFrames + staged_ < target + burst) {
            std::fill_n(out, std::size_t(frames) * ch, 0.0f);
            if (recovering_) {
                deficit_ += std::size_t(frames);
                dropoutFrames_ += std::size_t(frames);
            }
            note(double(ringFrames + staged_));
            return 0;
        }
        // After a stall the device usually hands over what it held back all
        // at once. The silence played meanwhile already stood in for it:
        // skip as much of it as we played silence, down to the refill
        // level, so the microphone's latency is what it was before. The
        // audio plays again in the cycle it is there.
        // A stream that starts afresh starts at the refill level too.
        const std::size_t spare = ringFrames + staged_ - (target + burst);
        const std::size_t skip = std::min({recovering_ ? deficit_ : spare, spare, ringFrames});
        if (skip > 0) {
            ring_.read(nullptr, skip * ch);
            ringFrames -= skip;
            if (recovering_) stats_->overruns.fetch_add(1);
        }
        // What a stalled server holds back may come in several pieces: what
        // is still owed is skipped from the pieces that follow within a
        // second, above the refill level only.
        owed_ = recovering_ ? deficit_ - skip : 0;
        owedFor_ = int(kGraphSampleRate);
        deficit_ = 0;
        recovering_ = false;
        primed_ = true;
        controller_.resync();
        windowLow_ = lastWindowLow_ = 1e18;
        windowFrames_ = 0;
        stats_->running = true;
    }
    if (owed_ > 0) {
        const std::size_t above = ringFrames + staged_ > target + burst ? ringFrames + staged_ - (target + burst) : 0;
        const std::size_t skip = std::min({owed_, above, ringFrames});
        if (skip > 0) {
            ring_.read(nullptr, skip * ch);
            ringFrames -= skip;
            owed_ -= skip;
            controller_.resync();
        }
        owedFor_ -= frames;
        if (owedFor_ <= 0) owed_ = 0; // it was lost on the way, not held back
    }
    cutBackIfLate(ringFrames);

    resampler_.setRatio(controller_.ratio());
    const std::size_t need = std::size_t(std::ceil(double(frames) * controller_.ratio())) + 8;
    const std::size_t room = staging_.size() / ch - staged_;
    if (staged_ < need) {
        const std::size_t take = std::min({need - staged_, ringFrames, room});
        ring_.read(staging_.data() + staged_ * ch, take * ch);
        staged_ += take;
    }
    std::uint32_t inFrames = std::uint32_t(staged_), outFrames = std::uint32_t(frames);
    resampler_.process(staging_.data(), &inFrames, out, &outFrames);
    if (inFrames > 0 && inFrames < staged_)
        std::memmove(staging_.data(), staging_.data() + std::size_t(inFrames) * ch,
                     (staged_ - inFrames) * ch * sizeof(float));
    staged_ -= std::min<std::size_t>(inFrames, staged_);
    if (outFrames > 0) {
        endDropout(nowNs);
        stats_->lastAudioNs.store(nowNs, std::memory_order_relaxed);
    }

    if (int(outFrames) < frames) {
        // The device stopped delivering: play silence and refill first.
        std::fill(out + std::size_t(outFrames) * ch, out + std::size_t(frames) * ch, 0.0f);
        stats_->underruns.fetch_add(1);
        deficit_ = std::size_t(frames - int(outFrames));
        dropoutFrames_ = deficit_;
        stats_->interruptedSinceNs.store(nowNs, std::memory_order_relaxed);
        stats_->interrupted.store(true, std::memory_order_release);
        recovering_ = true;
        primed_ = false;
        stats_->running = false;
    }
    const double fill = double(ring_.readAvailable() / ch + staged_);
    if (primed_) {
        // The fill just before this cycle's take, for the window's low point.
        windowLow_ = std::min(windowLow_, fill);
        windowFrames_ += frames;
        if (windowFrames_ >= int(kGraphSampleRate)) {
            lastWindowLow_ = windowLow_;
            windowLow_ = 1e18;
            windowFrames_ = 0;
        }
        // Held: the fill just before the device's next burst (the ring's low
        // point), taken as if the device delivered evenly.
        controller_.update(fill + device_.elapsedFrames(nowNs, kGraphSampleRate) - double(burst), frames);
    }
    note(fill);
    stats_->burstMs.store(double(burst) * 1000.0 / kGraphSampleRate, std::memory_order_relaxed);
    return int(outFrames);
}

// ---- PlaybackBridge ---------------------------------------------------------

PlaybackBridge::PlaybackBridge(const BridgeConfig& config)
    : config_(config), controller_(controllerFor(config)),
      resampler_(config.channels, controller_.config().maxCorrection),
      ring_(framesFor(config.capacityMs) * std::size_t(config.channels)),
      scratch_(std::size_t(kMaxCycleFrames * 2 + 64) * std::size_t(config.channels), 0.0f) {}

void PlaybackBridge::push(const float* interleaved, int frames, std::int64_t nowNs) {
    const std::size_t ch = std::size_t(config_.channels);
    frames = std::clamp(frames, 0, int(kMaxCycleFrames));
    const std::size_t before = ring_.readAvailable() / ch;
    const bool primed = primed_.load(std::memory_order_acquire);
    // While the device side refills it owes the time it played silence for
    // and skips it then; until that the ring only stops at its capacity.
    if (primed && before > msToFrames(config_.targetMs + config_.headroomMs)) {
        // Nobody takes the audio (the device is gone or stalled): drop
        // rather than let the monitor fall ever further behind.
        if (!full_) {
            full_ = true;
            stats_->overruns.fetch_add(1);
        }
        stats_->fillMs.store(double(before) * 1000.0 / kGraphSampleRate, std::memory_order_relaxed);
        return;
    }
    full_ = false;
    resampler_.setRatio(controller_.ratio());
    std::uint32_t inFrames = std::uint32_t(frames), outFrames = std::uint32_t(scratch_.size() / ch);
    resampler_.process(interleaved, &inFrames, scratch_.data(), &outFrames);
    ring_.write(scratch_.data(), std::size_t(outFrames) * ch);

    const double fill = double(ring_.readAvailable() / ch);
    const bool wasRunning = stats_->running.exchange(primed);
    if (primed && !wasRunning) controller_.resync();
    // Held: the fill just after the device's last take (the ring's low
    // point), taken as if the device played evenly.
    if (primed) controller_.update(fill - device_.elapsedFrames(nowNs, kGraphSampleRate), frames);
    publishStats(*stats_, controller_, fill, primed);
}

void PlaybackBridge::pull(float* out, std::size_t frames, std::int64_t nowNs) {
    const std::size_t ch = std::size_t(config_.channels);
    const std::size_t want = frames * ch;
    device_.note(frames, nowNs);
    if (!primed_.load(std::memory_order_relaxed)) {
        const std::size_t ringFrames = ring_.readAvailable() / ch;
        const std::size_t level = msToFrames(config_.targetMs) + frames;
        if (ringFrames < level) {
            std::fill_n(out, want, 0.0f);
            if (recovering_) deficit_ += frames;
            return;
        }
        // The render side was held up and has caught up in a rush: what it
        // delivered late was already played as silence (see CaptureBridge).
        const std::size_t skip = std::min(deficit_, ringFrames - level);
        if (skip > 0) {
            ring_.read(nullptr, skip * ch);
            stats_->overruns.fetch_add(1);
        }
        deficit_ = 0;
        recovering_ = false;
        primed_.store(true, std::memory_order_release);
    }
    const std::size_t got = ring_.read(out, want);
    stats_->framesIn.fetch_add(got / ch, std::memory_order_relaxed);
    if (got < want) {
        std::fill(out + got, out + want, 0.0f);
        stats_->underruns.fetch_add(1);
        deficit_ = (want - got) / ch;
        recovering_ = true;
        primed_.store(false, std::memory_order_release);
    }
}

} // namespace halvix::engine
