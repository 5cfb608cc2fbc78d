// Taps and meters, and the consumers of the finished master bus: each
// meter reads its own signal, and every consumer (publisher, recording)
// gets the master blocks the render thread pushes to it.
#include <QThread>
#include <QTimer>
#include <algorithm>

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

// Each meter shows its own signal, as the bus it sits on carries it: the
// mic meter the microphone after its voice chain, fader and mute; the
// playlist meter the playlist after its fader and mute; the master meter
// the finished master block, which is exactly what every consumer gets.
// Nothing a consumer does is fed back into a meter.
void NativeAudioEngine::installMeterAndCaptureTaps() {
    using engine::meterLaw;
    using engine::nonNegative;
    removeAllTapsSafely();
    const engine::StreamFormat inFormat = graph_->outputFormatOf(graph_->inputNode().get());
    std::shared_ptr<MixState> m = mix_;

    auto channels = [](const TapBuffer& b) {
        return std::pair{b.channel(0), b.channels >= 2 ? b.channel(1) : b.channel(0)};
    };
    // `faders`: what the tapped signal still lacks of the mic fader (only
    // the input node's fallback tap sees the signal before it).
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
        graph_->installTap(micMixer_, 0, 1024, std::nullopt, [micMeter](const TapBuffer& b) { micMeter(b, 1.0f); });
    });
    if (!micOk) {
        micOk = HXCatchException(nullptr, [&] {
            if (!(inFormat.sampleRate > 0 && inFormat.channels >= 1)) return;
            graph_->installTap(graph_->inputNode(), 0, 1024, inFormat,
                               [m, micMeter](const TapBuffer& b) { micMeter(b, nonNegative(m->micFader)); });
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
            auto [l, r] = channels(b);
            const float rms = engine::stereoRms(l, r, b.frameLength);
            m->masterLevel = engine::holdLevel(meterLaw(rms), m->masterLevel);
            m->loudness.add(l, r, b.frameLength);
            const float peak = engine::blockPeak(l, r, b.frameLength);
            for (float seen = m->sentPeak.load(); peak > seen && !m->sentPeak.compare_exchange_weak(seen, peak);) {}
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
    if (++meterTicks_ % 3 == 0 && onSignal) onSignal(sampleProgramSignal());
}

// Dead air as the engine sees it: nothing audible sent, an open microphone
// that delivers nothing (not even silence: no data from the device), or no
// audio server. Whether that lasts long enough to warn is the console's
// call; the engine reports each period as it was.
ProgramSignal NativeAudioEngine::sampleProgramSignal() {
    ProgramSignal s;
    s.sentQuiet = !(mix_->sentPeak.exchange(0.0f) > kQuietPeak);
    const std::uint64_t captured = graph_->capturedFrames();
    const bool sameGraph = signalGraph_ == graph_.get();
    const bool delivered = !sameGraph || captured != signalCaptured_;
    signalGraph_ = graph_.get();
    signalCaptured_ = captured;
    const bool micOpen = armed_ && micWired_ && graph_->isRunning() &&
                         selectedDeviceId_ != std::optional<std::string>("none") && !mix_->micMuted &&
                         mix_->micFader > 0.001f;
    s.micStarved = micOpen && !delivered;
    s.serverLost = serverLost_ && !serverStalled_;
    const auto loud = mix_->loudness.reading();
    s.momentaryLufs = loud.momentaryLufs;
    s.shortTermLufs = loud.shortTermLufs;
    s.integratedLufs = loud.integratedLufs;
    s.truePeakDbtp = loud.truePeakDbtp;
    return s;
}

std::shared_ptr<MasterFeed> NativeAudioEngine::subscribeMaster(std::int64_t capacityFrames) {
    return masterBus_->consumers().subscribe(capacityFrames, engine::kGraphSampleRate);
}

void NativeAudioEngine::unsubscribeMaster(const std::shared_ptr<MasterFeed>& feed) {
    masterBus_->consumers().unsubscribe(feed);
}

// The master bus's processing belongs to the engine, not to one graph: a
// rebuilt or replaced graph gets the same units (and the same consumers).
void NativeAudioEngine::installProcessors() {
    graph_->setProcessor(masterMixer_, engine::graph::ProcessorStage::PostFader, masterBus_);
    // The voice chain is the microphone's own: before its fader and mute,
    // after the dry tap (the recognizer hears the microphone unprocessed).
    graph_->setProcessor(micMixer_, engine::graph::ProcessorStage::PreFader, voiceChain_);
}

} // namespace halvix
