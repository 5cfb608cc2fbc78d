#pragma once
// Playlist files decoded with FFmpeg (mp3, m4a/aac, wav, ogg, flac...).
// A decoder streams: it holds one packet's worth of audio at a time, so an
// hour-long track never sits decoded in memory.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "host/engine/graph/pcm_source.h"
#include "host/engine/graph/spsc_ring.h"

namespace halvix::engine {

struct AudioFileInfo {
    std::string path;
    double sampleRate = 0.0;       // the file's own rate
    int channels = 0;              // channels we play: 1 or 2
    std::int64_t lengthFrames = 0; // at the file's own rate
    double duration() const { return sampleRate > 0 ? double(lengthFrames) / sampleRate : 0.0; }
};

class AudioDecoder {
public:
    // Opens `path` and decodes its first audio frame to prove it is audio.
    // Throws HostError ("NativeAudio", 3) with a readable reason.
    static std::unique_ptr<AudioDecoder> open(const std::string& path, double outputRate);
    ~AudioDecoder();

    const AudioFileInfo& info() const { return info_; }
    // Positions at `frame` (file rate). False when the file cannot seek.
    bool seekToFrame(std::int64_t frame);
    // Up to `frames` frames at the output rate, info().channels interleaved.
    // 0 at the end of the file or after a decoding error.
    int read(float* out, int frames);

private:
    AudioDecoder();
    bool decodeMore();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    AudioFileInfo info_;
};

// Opens and checks a file; throws like AudioDecoder::open.
AudioFileInfo probeAudioFile(const std::string& path);

// A player source fed by its own decoder thread, which keeps about two
// seconds decoded ahead of the render thread.
class DecodedFileSource : public graph::PcmSource {
public:
    DecodedFileSource(AudioFileInfo info, std::int64_t startFrame, double outputRate);
    ~DecodedFileSource() override;

    int channels() const override { return channels_; }
    int pull(float* out, int frames) override;
    bool exhausted() const override;

private:
    void run(std::int64_t startFrame, double outputRate);

    AudioFileInfo info_;
    int channels_;
    graph::SpscFloatRing ring_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> decodeDone_{false};
    std::thread thread_;
};

} // namespace halvix::engine
