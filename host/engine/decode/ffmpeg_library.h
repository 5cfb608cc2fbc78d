#pragma once
// FFmpeg, loaded when the first playlist file is opened instead of with the
// program: its libraries and theirs (more than a hundred codec and support
// libraries) would otherwise all be mapped and relocated before main(), on
// the way to the first frame. The decoder calls FFmpeg through the table
// below; the headers still give the types, so the libraries loaded are the
// major versions the program was built against.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace halvix::engine::ffmpeg {

#define HALVIX_FFMPEG_FUNCTIONS(X)                                                                                     \
    X(av_strerror)                                                                                                     \
    X(av_rescale_q)                                                                                                    \
    X(av_channel_layout_default)                                                                                       \
    X(av_frame_alloc)                                                                                                  \
    X(av_frame_free)                                                                                                   \
    X(av_frame_unref)                                                                                                  \
    X(av_packet_alloc)                                                                                                 \
    X(av_packet_free)                                                                                                  \
    X(av_packet_unref)                                                                                                 \
    X(avcodec_alloc_context3)                                                                                          \
    X(avcodec_free_context)                                                                                            \
    X(avcodec_parameters_to_context)                                                                                   \
    X(avcodec_open2)                                                                                                   \
    X(avcodec_send_packet)                                                                                             \
    X(avcodec_receive_frame)                                                                                           \
    X(avcodec_flush_buffers)                                                                                           \
    X(avformat_open_input)                                                                                             \
    X(avformat_find_stream_info)                                                                                       \
    X(avformat_close_input)                                                                                            \
    X(av_find_best_stream)                                                                                             \
    X(av_read_frame)                                                                                                   \
    X(av_seek_frame)                                                                                                   \
    X(swr_alloc_set_opts2)                                                                                             \
    X(swr_init)                                                                                                        \
    X(swr_free)                                                                                                        \
    X(swr_convert)                                                                                                     \
    X(swr_get_out_samples)

struct Library {
#define HALVIX_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
    HALVIX_FFMPEG_FUNCTIONS(HALVIX_FFMPEG_POINTER)
#undef HALVIX_FFMPEG_POINTER
};

// Loads the libraries at the first call (from any thread) and keeps them for
// the life of the process. Null when they cannot be loaded; `error` then
// says why.
const Library* library(std::string* error = nullptr);

} // namespace halvix::engine::ffmpeg
