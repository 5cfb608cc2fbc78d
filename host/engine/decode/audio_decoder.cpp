/*
 * Decodes an audio file with FFmpeg into interleaved float samples, mono or stereo, at a chosen
 * output rate, and streams them through a ring to another thread. AudioDecoder::open sets up
 * demuxer, codec and resampler; read() then serves converted samples from a pending buffer and has
 * decodeMore() refill it when it runs dry. DecodedFileSource owns a thread that opens its own
 * decoder, seeks if asked and keeps the ring filled, so pull() only copies. Positions and lengths
 * of the file count frames at the file's rate, while read() and pull() count frames at the output
 * rate.
 */
#include "host/engine/decode/audio_decoder.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "host/common/host_error.h"
#include "host/engine/decode/ffmpeg_library.h"

namespace halvix::engine {
namespace {

// Only reached once open() found the library loaded.
const ffmpeg::Library& ff() { return *ffmpeg::library(); }

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, text, sizeof text);
    return text;
}

// Puts only the file name, not the whole path, into the message. It never returns, so open() needs
// no cleanup at its calls: the unique_ptrs release what was built so far.
[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    const std::string name = std::filesystem::path(path).filename().string();
    throw HostError("NativeAudio", 3, "Could not open audio file " + name + " (" + reason + ")");
}

// FFmpeg's free functions take the address of a pointer and null it. Here, as in the deleters
// below, that is the deleter's own copy.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { ff().avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct SwrFreer {
    void operator()(SwrContext* c) const { ff().swr_free(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};

} // namespace

struct AudioDecoder::Impl {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecFreer> codec;
    std::unique_ptr<SwrContext, SwrFreer> swr;
    std::unique_ptr<AVFrame, FrameFreer> frame;
    std::unique_ptr<AVPacket, PacketFreer> packet;
    int stream = -1;
    double outputRate = 48000.0;
    std::vector<float> pending; // converted samples not yet handed out
    // Counts samples, not frames, and goes back to 0 whenever pending is cleared.
    std::size_t pendingPos = 0;
    std::int64_t skipOutputFrames = 0; // after a seek, up to the wanted frame
    std::int64_t seekTarget = -1;      // file-rate frame, -1 when not seeking
    // Set once the demuxer gives no more packets and the codec has been told so; drained follows
    // when the resampler's tail has been taken too.
    bool eof = false;
    bool drained = false;
};

AudioDecoder::AudioDecoder() : impl_(std::make_unique<Impl>()) {}
AudioDecoder::~AudioDecoder() = default;

std::unique_ptr<AudioDecoder> AudioDecoder::open(const std::string& path, double outputRate) {
    std::unique_ptr<AudioDecoder> d(new AudioDecoder());
    Impl& m = *d->impl_;
    m.outputRate = outputRate;
    // Has to come first: ff() dereferences the library pointer without a check.
    if (std::string why; !ffmpeg::library(&why)) fail(path, why);
    AVFormatContext* raw = nullptr;
    if (int rc = ff().avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) fail(path, avError(rc));
    m.format.reset(raw);
    if (int rc = ff().avformat_find_stream_info(raw, nullptr); rc < 0) fail(path, avError(rc));
    const AVCodec* codec = nullptr;
    m.stream = ff().av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (m.stream < 0 || !codec) fail(path, "no audio in the file");
    AVStream* st = raw->streams[m.stream];
    m.codec.reset(ff().avcodec_alloc_context3(codec));
    if (!m.codec) fail(path, "out of memory");
    ff().avcodec_parameters_to_context(m.codec.get(), st->codecpar);
    if (int rc = ff().avcodec_open2(m.codec.get(), codec, nullptr); rc < 0) fail(path, avError(rc));
    if (m.codec->sample_rate <= 0) fail(path, "unknown sample rate");
    // Some files state a channel count but no layout. The default layout for that count gives the
    // resampler speaker positions to convert from.
    if (m.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        ff().av_channel_layout_default(&m.codec->ch_layout, m.codec->ch_layout.nb_channels);

    AudioFileInfo& info = d->info_;
    info.path = path;
    info.sampleRate = m.codec->sample_rate;
    // Mono stays mono; a file with more than two channels is mixed down to stereo by the
    // resampler.
    info.channels = m.codec->ch_layout.nb_channels <= 1 ? 1 : 2;
    // The stream's own duration is preferred, the container's is the fallback. The latter is in
    // microseconds: 2500000 at 44100 Hz gives 110250 frames. With neither, lengthFrames keeps its
    // initial value.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        info.lengthFrames = ff().av_rescale_q(st->duration, st->time_base, AVRational{1, m.codec->sample_rate});
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        info.lengthFrames =
            ff().av_rescale_q(raw->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, m.codec->sample_rate});

    AVChannelLayout outLayout;
    ff().av_channel_layout_default(&outLayout, info.channels);
    SwrContext* swr = nullptr;
    if (ff().swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, int(outputRate), &m.codec->ch_layout,
                                 m.codec->sample_fmt, m.codec->sample_rate, 0, nullptr) < 0 ||
        ff().swr_init(swr) < 0) {
        ff().swr_free(&swr);
        fail(path, "cannot convert its sample format");
    }
    m.swr.reset(swr);
    m.frame.reset(ff().av_frame_alloc());
    m.packet.reset(ff().av_packet_alloc());

    // Decode the first frame now so a file that is not audio fails here.
    if (!d->decodeMore() && m.pending.empty()) fail(path, "no decodable audio");
    return d;
}

// Asks the codec for a frame first and feeds it a packet only when it wants more input. True does
// not promise new samples, since a frame may be dropped whole after a seek, so callers must check
// pending and call again. False means the end or an error.
bool AudioDecoder::decodeMore() {
    Impl& m = *impl_;
    while (true) {
        int rc = ff().avcodec_receive_frame(m.codec.get(), m.frame.get());
        if (rc == 0) {
            AVFrame* f = m.frame.get();
            const int maxOut = ff().swr_get_out_samples(m.swr.get(), f->nb_samples);
            const std::size_t base = m.pending.size();
            // maxOut is an upper bound that includes what the resampler still holds, so the buffer
            // grows to that size and is cut back to what was really written.
            m.pending.resize(base + std::size_t(std::max(maxOut, 0) * info_.channels));
            auto* outPtr = reinterpret_cast<std::uint8_t*>(m.pending.data() + base);
            const int got = ff().swr_convert(m.swr.get(), &outPtr, maxOut,
                                             const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
            m.pending.resize(base + std::size_t(std::max(got, 0) * info_.channels));
            if (m.seekTarget >= 0) {
                // Drop what precedes the wanted frame.
                const std::int64_t pts = f->best_effort_timestamp;
                const AVRational tb = m.format->streams[m.stream]->time_base;
                // A frame without a timestamp is taken to start at the target, so nothing is
                // dropped.
                const std::int64_t startFrame = pts == AV_NOPTS_VALUE
                                                    ? m.seekTarget
                                                    : ff().av_rescale_q(pts, tb, AVRational{1, int(info_.sampleRate)});
                const std::int64_t skipFile = std::max<std::int64_t>(0, m.seekTarget - startFrame);
                // Converts the surplus to the output rate. With target 44100, a frame starting at
                // 43000 and 44100 Hz going to 48000, 1100 file frames become 1197 output frames.
                m.skipOutputFrames = std::int64_t(double(skipFile) * m.outputRate / info_.sampleRate);
                m.seekTarget = -1;
            }
            if (m.skipOutputFrames > 0) {
                // Only samples added by this call are dropped. If 1197 are to go and this frame
                // gave 1100, the other 97 come off the next one.
                const std::int64_t have = std::int64_t(m.pending.size() - base) / info_.channels;
                const std::int64_t drop = std::min(have, m.skipOutputFrames);
                m.pending.erase(m.pending.begin() + std::ptrdiff_t(base),
                                m.pending.begin() + std::ptrdiff_t(base + std::size_t(drop * info_.channels)));
                m.skipOutputFrames -= drop;
            }
            ff().av_frame_unref(f);
            return true;
        }
        if (rc == AVERROR_EOF) {
            if (!m.drained) {
                // Flush what the resampler still holds.
                const int maxOut = ff().swr_get_out_samples(m.swr.get(), 0);
                if (maxOut > 0) {
                    const std::size_t base = m.pending.size();
                    m.pending.resize(base + std::size_t(maxOut * info_.channels));
                    auto* outPtr = reinterpret_cast<std::uint8_t*>(m.pending.data() + base);
                    // Null input makes the resampler give up its buffered tail.
                    const int got = ff().swr_convert(m.swr.get(), &outPtr, maxOut, nullptr, 0);
                    m.pending.resize(base + std::size_t(std::max(got, 0) * info_.channels));
                }
                m.drained = true;
                return !m.pending.empty();
            }
            return false;
        }
        if (rc != AVERROR(EAGAIN)) return false; // a decoding error ends the track
        // Without this check, a codec still asking for input after the end would keep the loop
        // turning.
        if (m.eof) return false;
        rc = ff().av_read_frame(m.format.get(), m.packet.get());
        if (rc < 0) {
            m.eof = true;
            // A null packet switches the codec to draining: it returns the frames it held back,
            // then AVERROR_EOF. Any read failure is treated as the end of the file.
            ff().avcodec_send_packet(m.codec.get(), nullptr);
            continue;
        }
        if (m.packet->stream_index == m.stream) {
            const int sent = ff().avcodec_send_packet(m.codec.get(), m.packet.get());
            // A corrupt packet is passed over and decoding goes on with the next one.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                ff().av_packet_unref(m.packet.get());
                return false;
            }
        }
        // Packets of other streams, such as cover art, also get here and must be released.
        ff().av_packet_unref(m.packet.get());
    }
}

// Takes a frame at the file's rate. Clearing eof and drained lets a decoder that had reached its
// end deliver again.
bool AudioDecoder::seekToFrame(std::int64_t frame) {
    Impl& m = *impl_;
    m.pending.clear();
    m.pendingPos = 0;
    m.eof = m.drained = false;
    m.skipOutputFrames = 0;
    AVStream* st = m.format->streams[m.stream];
    const std::int64_t ts = ff().av_rescale_q(frame, AVRational{1, int(info_.sampleRate)}, st->time_base);
    // Lands at or before the wanted frame; decodeMore() trims the surplus once the first frame's
    // timestamp is known.
    if (ff().av_seek_frame(m.format.get(), m.stream, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    // Codec and resampler both hold audio from the old position, which would otherwise be heard
    // after the jump.
    ff().avcodec_flush_buffers(m.codec.get());
    ff().swr_init(m.swr.get());
    m.seekTarget = frame;
    return true;
}

// Returns fewer than `frames` only when decodeMore() reports the end or an error. `out` needs room
// for frames times channels floats.
int AudioDecoder::read(float* out, int frames) {
    Impl& m = *impl_;
    const int ch = info_.channels;
    int done = 0;
    while (done < frames) {
        const std::size_t available = (m.pending.size() - m.pendingPos) / std::size_t(ch);
        if (available == 0) {
            m.pending.clear();
            m.pendingPos = 0;
            if (!decodeMore()) break;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(available, std::size_t(frames - done));
        std::copy_n(m.pending.data() + m.pendingPos, n * std::size_t(ch), out + std::size_t(done * ch));
        m.pendingPos += n * std::size_t(ch);
        done += int(n);
    }
    return done;
}

// Throws HostError as open() does when the file cannot be decoded. The rate passed here does not
// affect the returned info.
AudioFileInfo probeAudioFile(const std::string& path) { return AudioDecoder::open(path, 48000.0)->info(); }

// ---- DecodedFileSource ------------------------------------------------------

DecodedFileSource::DecodedFileSource(AudioFileInfo info, std::int64_t startFrame, double outputRate)
    : info_(std::move(info)), channels_(info_.channels), ring_(std::size_t(outputRate * 2) * 2) {
    // Started in the body, once the members initialised above are ready. At 48000 Hz the ring is
    // given 192000, two seconds of stereo samples or four of mono.
    thread_ = std::thread([this, startFrame, outputRate] { run(startFrame, outputRate); });
}

// The join lasts until run() next looks at stop_, after its current open, decode or 20 ms sleep.
DecodedFileSource::~DecodedFileSource() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Returns whole frames, possibly none when decoding is behind; exhausted() tells that from the
// end.
int DecodedFileSource::pull(float* out, int frames) {
    return int(ring_.read(out, std::size_t(frames * channels_)) / std::size_t(channels_));
}

bool DecodedFileSource::exhausted() const {
    // The flag must be read before the ring. The other way round, the last chunk could arrive
    // between an empty ring and a set flag, and its samples would be lost.
    return decodeDone_.load(std::memory_order_acquire) && ring_.readAvailable() == 0;
}

void DecodedFileSource::run(std::int64_t startFrame, double outputRate) {
    std::unique_ptr<AudioDecoder> decoder;
    try {
        decoder = AudioDecoder::open(info_.path, outputRate);
        if (startFrame > 0) decoder->seekToFrame(startFrame);
    } catch (...) {
        // An exception leaving the thread would terminate the process; setting the flag makes
        // exhausted() true instead.
        decodeDone_ = true; // the file vanished or broke since it was queued
        return;
    }
    constexpr int kChunk = 1024;
    std::vector<float> chunk(std::size_t(kChunk * channels_));
    while (!stop_) {
        // Waits for room for a full chunk, 2048 samples in stereo, so that the write below fits
        // whole.
        if (ring_.writeAvailable() < chunk.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const int got = decoder->read(chunk.data(), kChunk);
        if (got <= 0) break;
        ring_.write(chunk.data(), std::size_t(got * channels_));
    }
    decodeDone_.store(true, std::memory_order_release);
}

} // namespace halvix::engine
