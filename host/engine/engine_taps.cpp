// Taps, meters and the publish ring: the master bus copied block by block
// into the ring the publisher reads, and the levels the meters show.
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "host/engine/graph/graph_error.h"
#include "host/engine/native_audio_engine.h"
#include "host/engine/rules/levels.h"
#include "toolkit/async/main_thread.h"

namespace halvix {

using engine::graph::AudioNode;
using engine::graph::TapBuffer;

void NativeAudioEngine::removeAllTapsSafely() {
    const AudioNode* nodes[] = {graph_->inputNode().get(), micMixer_.get(), playlistMixer_.get(), masterMixer_.get()};
    for (const AudioNode* n : nodes) HXCatchException(nullptr, [&] { graph_->removeTap(n, 0); });
}

void NativeAudioEngine::writeMixToRing(MixState& m, const float* left, const float* right, std::int64_t frames) {
    if (frames <= 0) return;
    {
        std::lock_guard lock(m.bufferLock);
        m.ring.write(left, right, frames, true);
    }
    m.masterWrites.fetch_add(1);
    m.ringFilled.notify_all();
}

// The publish ring carries the master bus every block, whatever it holds
// (silence included): one source on one clock, so the published stream
// has no seams. The mic and playlist taps only feed the meters.
void NativeAudioEngine::installMeterAndCaptureTaps() {
    using engine::meterLaw;
    using engine::nonNegative;
    removeAllTapsSafely();
    const engine::StreamFormat inFormat = graph_->outputFormatOf(graph_->inputNode().get());
    if (inFormat.sampleRate > 0) mix_->mixSampleRate = inFormat.sampleRate;
    std::shared_ptr<MixState> m = mix_;

    auto channels = [](const TapBuffer& b) {
        return std::pair{b.channel(0), b.channels >= 2 ? b.channel(1) : b.channel(0)};
    };
    // `faders`: what the tapped signal still lacks to read as it sounds on
    // the master bus.
    auto micMeter = [m, channels](const TapBuffer& b, float faders) {
        if (b.channels <= 0 || b.frameLength <= 0) return;
        auto [l, r] = channels(b);
        if (m->micMuted) {
            m->micLevel = 0.0f;
            return;
        }
        const float rms = engine::stereoRms(l, r, b.frameLength);
        if (rms <= 0.0003f) return;
        m->micLevel = engine::holdLevel(meterLaw(rms * faders), m->micLevel);
    };

    bool micOk = HXCatchException(nullptr, [&] {
        graph_->installTap(micMixer_, 0, 1024, std::nullopt,
                           [m, micMeter](const TapBuffer& b) { micMeter(b, nonNegative(m->masterFader)); });
    });
    if (!micOk) {
        micOk = HXCatchException(nullptr, [&] {
            if (!(inFormat.sampleRate > 0 && inFormat.channels >= 1)) return;
            graph_->installTap(graph_->inputNode(), 0, 1024, inFormat, [m, micMeter](const TapBuffer& b) {
                micMeter(b, nonNegative(m->micFader) * nonNegative(m->masterFader));
            });
        });
    }
    const bool playlistOk = HXCatchException(nullptr, [&] {
        graph_->installTap(playlistMixer_, 0, 1024, std::nullopt, [m, channels](const TapBuffer& b) {
            if (b.channels <= 0 || b.frameLength <= 0) return;
            auto [l, r] = channels(b);
            m->playlistLevel = meterLaw(engine::stereoRms(l, r, b.frameLength));
        });
    });
    const bool masterOk = HXCatchException(nullptr, [&] {
        graph_->installTap(masterMixer_, 0, options_.masterTapFrames, std::nullopt, [m, channels](const TapBuffer& b) {
            if (b.channels <= 0 || b.frameLength <= 0) return;
            if (b.sampleRate > 0) m->mixSampleRate = b.sampleRate;
            auto [l, r] = channels(b);
            const float rms = engine::stereoRms(l, r, b.frameLength);
            m->masterLevel = engine::holdLevel(meterLaw(rms * nonNegative(m->masterFader)), m->masterLevel);
            writeMixToRing(*m, l, r, b.frameLength);
        });
    });
    if (!micOk || !playlistOk || !masterOk) status("Mixer armed (some meters unavailable)");
    installDryMicTap();
}

void NativeAudioEngine::startMeters() {
    if (meterTimer_) {
        meterTimer_->stop();
        meterTimer_->deleteLater();
    }
    auto* timer = new QTimer(context_.data());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(1000 / 30);
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QObject::connect(timer, &QTimer::timeout, timer, [weak] {
        if (auto self = weak.lock()) self->meterTick();
    });
    // The timer belongs to the main thread, like the context it hangs on.
    if (QThread::currentThread() == context_->thread()) timer->start();
    else toolkit::postToMainThread(timer, [timer] { timer->start(); });
    meterTimer_ = timer;
}

void NativeAudioEngine::meterTick() {
    refreshTrackTimes();
    // Report what the taps measured, then let the levels fall for the ticks
    // that find no fresh block. Falling first showed every steady level a
    // tenth of the meter's span low (4.6 dB at -13.5 dBFS).
    const engine::MeterLevels measured{mix_->micLevel, mix_->playlistLevel, mix_->masterLevel};
    const engine::MeterLevels fallen = engine::decayTick(measured);
    mix_->micLevel = fallen.mic;
    mix_->playlistLevel = fallen.playlist;
    mix_->masterLevel = fallen.master;
    graph_->collectGarbage();
    if (onMeters) onMeters(measured.mic, measured.playlist, measured.master);
}

std::int64_t NativeAudioEngine::waitForMix(std::int64_t frames, int timeoutMs) {
    std::unique_lock lock(mix_->bufferLock);
    mix_->ringFilled.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                              [&] { return mix_->ring.count() / 2 >= frames; });
    return mix_->ring.count() / 2;
}

std::int64_t NativeAudioEngine::readMixResampled(std::int64_t frames, int channels, double targetSampleRate,
                                                 float* into) {
    std::lock_guard lock(mix_->bufferLock);
    return mix_->ring.readResampled(frames, channels, mix_->mixSampleRate.load(), targetSampleRate, into,
                                    mix_->resampleScratch);
}

void NativeAudioEngine::noteCaptureRms(float rms) {
    const float v = engine::meterLaw(rms);
    mix_->micLevel = mix_->micMuted ? 0.0f : std::max(v, mix_->micLevel * 0.5f);
    mix_->masterLevel = std::max(v, mix_->masterLevel * 0.5f);
}

void NativeAudioEngine::flushPublishRing() {
    std::lock_guard lock(mix_->bufferLock);
    mix_->ring.flush();
}

} // namespace halvix
