/*
 * Opens a file with FFmpeg under whitelists for one media kind, picks the first suitable stream
 * and accepts it only when a frame decodes without error flags. The kind selects a table of
 * demuxers, codecs and media type, which drives the whitelists, the stream choice and the picture
 * bound. A failure at any stage gives nullopt. Success gives an extension derived from the demuxer
 * that matched, not from the file's name. FFmpeg objects sit in unique_ptrs with small deleters,
 * so the early returns free them.
 */
#include "service/local/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <memory>
#include <vector>

namespace halvix::service {

namespace {

// Pictures bigger than this are refused before a frame is decoded.
constexpr std::int64_t kMaxPixels = 64ll * 1000 * 1000;
constexpr int kMaxSide = 16384;
// Packets read while looking for the first decodable frame.
constexpr int kMaxPackets = 2000;

struct Kind {
    const char* demuxers;          // format_whitelist
    std::vector<AVCodecID> codecs; // streams of these only
    AVMediaType type;
};

// The tables are built on first use and live until the program ends, so callers may keep the
// reference. Any kind other than audio and image gets the video table.
const Kind& kindOf(MediaKind k) {
    static const Kind audio{"mp3,wav,ogg,flac,mov,aac",
                            {AV_CODEC_ID_MP3, AV_CODEC_ID_AAC, AV_CODEC_ID_FLAC, AV_CODEC_ID_VORBIS, AV_CODEC_ID_OPUS,
                             AV_CODEC_ID_ALAC, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S32LE,
                             AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24BE},
                            AVMEDIA_TYPE_AUDIO};
    // FFmpeg presents still pictures as video streams, hence the media type here; it also puts
    // images under the size bounds in probeMedia.
    static const Kind image{"png_pipe,jpeg_pipe,gif,webp_pipe",
                            {AV_CODEC_ID_PNG, AV_CODEC_ID_MJPEG, AV_CODEC_ID_GIF, AV_CODEC_ID_WEBP},
                            AVMEDIA_TYPE_VIDEO};
    static const Kind video{
        "mov,matroska",
        {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_VP8, AV_CODEC_ID_VP9, AV_CODEC_ID_AV1, AV_CODEC_ID_MPEG4},
        AVMEDIA_TYPE_VIDEO};
    return k == MediaKind::audio ? audio : k == MediaKind::image ? image : video;
}

// The decoders FFmpeg would pick for `codecs`, as a codec_whitelist.
std::string decoderNames(const std::vector<AVCodecID>& codecs) {
    // Names come from the linked FFmpeg because a decoder's name can differ from its codec's. A
    // codec without a decoder in that build is left out of the list.
    std::string out;
    for (AVCodecID id : codecs)
        if (const AVCodec* c = avcodec_find_decoder(id)) out += (out.empty() ? "" : ",") + std::string(c->name);
    return out;
}

std::string extensionFor(MediaKind kind, const std::string& demuxer, AVCodecID codec) {
    // Matches a prefix because FFmpeg may name a demuxer by a comma-separated list:
    // "matroska,webm" passes is("matroska").
    auto is = [&](const char* name) { return demuxer.rfind(name, 0) == 0; };
    if (kind == MediaKind::image) {
        if (is("png")) return "png";
        if (is("jpeg")) return "jpg";
        if (is("gif")) return "gif";
        if (is("webp")) return "webp";
        return {};
    }
    if (kind == MediaKind::video) {
        if (is("mov")) return "mp4";
        if (is("matroska")) return "webm";
        return {};
    }
    if (is("mp3")) return "mp3";
    if (is("wav")) return "wav";
    // Ogg holds several codecs, so the codec decides: Opus gives "opus", Vorbis gives "ogg".
    if (is("ogg")) return codec == AV_CODEC_ID_OPUS ? "opus" : "ogg";
    if (is("flac")) return "flac";
    // The same demuxer gives "mp4" when the kind is video, which is why the kind is tested first.
    if (is("mov")) return "m4a";
    if (is("aac")) return "aac";
    return {};
}

// FFmpeg's free functions take a pointer to the pointer and null it. Here that is the deleter's
// own copy, which is enough because the unique_ptr is done with its value.
struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

} // namespace

std::optional<ProbedMedia> probeMedia(const std::filesystem::path& file, MediaKind kind) {
    // This setting is global to the process, not just to this probe.
    av_log_set_level(AV_LOG_QUIET);
    const Kind& k = kindOf(kind);
    const std::string decoders = decoderNames(k.codecs);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return std::nullopt;
    // The context frees this string with FFmpeg's allocator, so it must be an av_strdup copy. It
    // is set before opening because avformat_find_stream_info may open decoders itself.
    raw->codec_whitelist = av_strdup(decoders.c_str());
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", k.demuxers, 0);
    const int opened = avformat_open_input(&raw, file.c_str(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (opened < 0) return std::nullopt; // frees `raw`
    // Ownership starts only after a successful open. A failed open has already freed the context,
    // and an earlier unique_ptr would free it again.
    std::unique_ptr<AVFormatContext, FormatClose> fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;

    int index = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        // Cover art appears as a video stream marked as an attached picture; without this test it
        // could be taken for the film itself.
        if (st->codecpar->codec_type != k.type || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        if (std::find(k.codecs.begin(), k.codecs.end(), st->codecpar->codec_id) == k.codecs.end()) continue;
        index = static_cast<int>(i);
        break;
    }
    if (index < 0) return std::nullopt;
    const AVCodecParameters* par = fmt->streams[index]->codecpar;
    if (k.type == AVMEDIA_TYPE_VIDEO) {
        // Both bounds matter: 16384 x 16384 passes the side limit but has 268,435,456 pixels and
        // is refused, while 8000 x 8000 is exactly 64,000,000 and passes. The cast widens the
        // product before it is compared.
        if (par->width <= 0 || par->height <= 0 || par->width > kMaxSide || par->height > kMaxSide ||
            static_cast<std::int64_t>(par->width) * par->height > kMaxPixels)
            return std::nullopt;
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0) return std::nullopt;
    AVDictionary* decOptions = nullptr;
    // This decoder context is separate from the format context and does not inherit its whitelist.
    av_dict_set(&decOptions, "codec_whitelist", decoders.c_str(), 0);
    const int decOpened = avcodec_open2(dec.get(), codec, &decOptions);
    av_dict_free(&decOptions);
    if (decOpened < 0) return std::nullopt;

    // One frame must come out whole.
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    bool decoded = false, flushed = false;
    // Packets of other streams count towards the limit too, so a file that interleaves many of
    // them still ends the search.
    for (int n = 0; n < kMaxPackets && !decoded && !flushed; ++n) {
        const int read = av_read_frame(fmt.get(), packet.get());
        if (read < 0) {
            avcodec_send_packet(dec.get(), nullptr); // end of file: whatever the decoder holds
            flushed = true;
        } else {
            const bool ours = packet->stream_index == index;
            const int sent = ours ? avcodec_send_packet(dec.get(), packet.get()) : 0;
            // Released before the result is examined, so that each path below leaves the packet
            // empty for the next read.
            av_packet_unref(packet.get());
            // EAGAIN means the decoder wants its output collected first, which the receive call
            // below does; it is no sign of a bad file.
            if (sent < 0 && sent != AVERROR(EAGAIN)) return std::nullopt;
            if (!ours) continue;
        }
        const int got = avcodec_receive_frame(dec.get(), frame.get());
        // A frame with error flags does not end the probe: `decoded` stays false and a later
        // packet may still give a whole one. EAGAIN asks for more input, and EOF is the normal
        // answer of a drained decoder.
        if (got == 0) decoded = (frame->decode_error_flags == 0) && !(frame->flags & AV_FRAME_FLAG_CORRUPT);
        else if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) return std::nullopt;
    }
    if (!decoded) return std::nullopt;
    const std::string ext = extensionFor(kind, fmt->iformat->name, par->codec_id);
    if (ext.empty()) return std::nullopt;
    return ProbedMedia{ext};
}

} // namespace halvix::service
