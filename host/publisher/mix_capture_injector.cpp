#include "mix_capture_injector.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace halvix {

MixCaptureInjector::MixCaptureInjector() {
    scratch_.assign(static_cast<std::size_t>(kScratchFrames) * 2, 0.0f);
}

void MixCaptureInjector::setEngine(std::weak_ptr<PublishMixSource> engine) {
    engine_ = std::move(engine);
}

void MixCaptureInjector::audioProcessingInitialize(std::int64_t sampleRate, std::int64_t channels) {
    processCount_ = 0;
    if (sampleRate > 0) processSampleRate_ = static_cast<double>(sampleRate);
    if (channels > 0) processChannels_ = channels;
    // Sized here, off the streaming thread: room for kScratchFrames frames of
    // at least two channels (a mono read still gets stereo room).
    const std::size_t need =
        static_cast<std::size_t>(kScratchFrames) *
        static_cast<std::size_t>(std::max<std::int64_t>(processChannels_.load(), 2));
    if (scratch_.size() < need) scratch_.assign(need, 0.0f);
}

void MixCaptureInjector::audioProcessingProcess(const CaptureBuffer& buffer) {
    const std::shared_ptr<PublishMixSource> engine = engine_.lock();
    if (!engine) return;
    const std::int64_t frames = buffer.frames;
    const std::int64_t channels = buffer.channels;
    if (frames <= 0 || channels <= 0 || buffer.channelData == nullptr) return;

    std::int64_t ringCount = 0;
    {
        std::lock_guard<std::mutex> lock(engine->bufferLock());
        ringCount = engine->ringCountLocked();
    }

    bool mixed = false;
    if (ringCount >= 2) {
        // The scratch buffer was sized before streaming started; a buffer
        // longer than it is read in pieces rather than growing it here.
        const std::int64_t room = static_cast<std::int64_t>(scratch_.size()) /
                                  std::max<std::int64_t>(channels, 2);
        std::int64_t got = 0;
        while (got < frames && room > 0) {
            const std::int64_t want = std::min(room, frames - got);
            const std::int64_t n = engine->readMixResampled(
                want, static_cast<int>(channels), processSampleRate_.load(), scratch_.data());
            const std::int64_t piece = std::clamp<std::int64_t>(n, 0, want);
            for (std::int64_t c = 0; c < channels; ++c) {
                float* out = buffer.channelData[c] + got;
                for (std::int64_t j = 0; j < piece; ++j) out[j] = scratch_[c + channels * j];
            }
            got += piece;
            if (piece < want) break;
        }
        if (got > 0) {
            for (std::int64_t c = 0; c < channels; ++c)
                std::fill(buffer.channelData[c] + got, buffer.channelData[c] + frames, 0.0f);
            processCount_.fetch_add(1);
        }
        mixed = got > 0;
    }

    float g = 0.0f;
    {
        std::lock_guard<std::mutex> lock(engine->bufferLock());
        if (mixed && engine->ringHasMasterGainLocked()) {
            const float master = engine->masterFader();
            g = master >= 0.0f ? master : 0.0f;
        } else if (engine->micMuted()) {
            g = 0.0f;
        } else {
            const float publish = engine->cachedPublishGainLocked();
            g = publish > 0.0f ? publish : 0.0f;
        }
    }

    double sum = 0.0;
    for (std::int64_t c = 0; c < channels; ++c) {
        float* data = buffer.channelData[c];
        if (g <= 0.0f) {
            std::fill(data, data + frames, 0.0f);
            continue;
        }
        if (g != 1.0f)
            for (std::int64_t j = 0; j < frames; ++j) data[j] *= g;
        for (std::int64_t j = 0; j < frames; ++j) sum += static_cast<double>(data[j]) * data[j];
    }
    std::int64_t n = frames * channels;
    if (n < 2) n = 1;
    engine->noteCaptureRms(static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
}

namespace {
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

int chooseCaptureDevice(const std::string& selectedInputLabel,
                        const std::vector<CaptureDeviceInfo>& devices) {
    const std::string wanted = lower(selectedInputLabel);
    if (!wanted.empty()) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string name = lower(devices[i].name);
            if (name.empty()) continue;
            if (name == wanted || name.find(wanted) != std::string::npos ||
                wanted.find(name) != std::string::npos)
                return static_cast<int>(i);
        }
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string name = lower(devices[i].name);
        if (name.find("macbook") != std::string::npos || name.find("built-in") != std::string::npos)
            return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].isDefault) return static_cast<int>(i);
    return -1;
}

} // namespace halvix
