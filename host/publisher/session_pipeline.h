#pragma once
// The GStreamer side of one publish session: the "factory" that everything of
// a session is made from. One pipeline per session:
//
//   appsrc (live, Opus packets, timestamps counted in engine frames)
//     → rtpopuspay → [gate] → queue → webrtcbin
//
// (The safety recording is not a branch of the session: it is a consumer
// of the engine's master bus of its own, SafetyRecorder, so that one file
// outlives the sessions of a reconnecting broadcast.)
//
// appsrc's streaming thread takes the session's own queue of the engine's
// master bus in 20 ms blocks (one Opus frame each) as the engine renders
// them, already 16-bit, encodes
// each with the session's libopus encoder and pushes the packet, so the
// whole stream runs on the engine's clock. Only when the engine delivers
// nothing for a while does it send silence, at the same pace, so the stream
// never stops.
//
// The encoder is libopus itself, not an encoder element: one call per block
// on the thread that already holds the block, with no base class, element
// hop or raw-audio buffer in between. appsrc's caps carry the stream headers
// (OpusHead, OpusTags) the payloader and the muxer need.
//
// The gate drops RTP until the peer connection is up, so the far end gets
// live audio from the first packet instead of a burst of held-back audio.
//
// Encoder and payloader run on appsrc's streaming thread. One queue, and no
// more: the send queue lets a network that holds up
// webrtcbin (which encrypts and sends on the thread that feeds it) lose old
// packets instead of holding back the encoder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/publisher/mix_capture_injector.h"
#include "toolkit/gst/gst_handles.h"

struct OpusEncoder; // libopus

namespace halvix {

struct OpusEncoderFree {
    void operator()(OpusEncoder* encoder) const;
};

struct SessionPipeline {
    gst::ObjectPtr<GstElement> pipeline;
    // The elements below are held by the pipeline.
    GstElement* webrtc = nullptr;
    GstElement* source = nullptr;      // appsrc, Opus packets
    GstElement* payloader = nullptr;   // rtpopuspay
    GstElement* sendQueue = nullptr;   // feeds webrtcbin
    gst::ObjectPtr<GstPad> webrtcSink; // requested sink pad (owns the transceiver)
    // The stream's SSRC, chosen before the offer is made (the payloader
    // stamps it on every packet, the offer announces it).
    std::uint32_t ssrc = 0;
    // Writes the media's mid into every packet (sdes:mid); its value is set
    // once the offer named the mid. Held by the payloader as well.
    gst::ObjectPtr<GstElement> midExtension;

    // Open once the peer connection is up. Shared: webrtcbin's notification
    // that opens it may still be running on its thread while the session
    // closes, after this object is gone.
    std::shared_ptr<std::atomic<bool>> gateOpen = std::make_shared<std::atomic<bool>>(false);
    // Buffers that reached the payloader: the encoder is alive while it moves.
    std::atomic<std::uint64_t> payloaderBuffers{0};

    MixCaptureInjector* injector = nullptr;

    SessionPipeline() = default;
    SessionPipeline(const SessionPipeline&) = delete;
    SessionPipeline& operator=(const SessionPipeline&) = delete;
    ~SessionPipeline();

    // Starts the pipeline; appsrc asks for audio from then on.
    void start();
    // Stops sending, sets the pipeline to NULL and releases every handle.
    // Safe to call twice.
    void close();

    // Waits for the next block (or the time for silence) and pushes it into
    // appsrc; returns without one once close() began. Called by appsrc's
    // streaming thread when it holds nothing (public for that callback only).
    void sendBlock();

    // Makes the session's Opus encoder (48 kHz stereo, music, constant
    // bitrate, full band, in-band FEC, no DTX, complexity 10) and returns
    // the caps of its stream, headers included; null when libopus refuses.
    gst::CapsPtr createEncoder();
    // Asks for a new encoder bitrate (bits per second); any thread. The
    // encoder takes it before it encodes the next block.
    void setEncoderBitrate(int bitsPerSecond);

    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBlockFrames = 960;        // 20 ms: one Opus frame
    static constexpr int kStallMs = 400;            // no engine audio this long → silence
    // A streaming thread held up catches up in a burst (the listener side
    // buffers it); only past a second is the oldest queued audio dropped instead.
    static constexpr int kMaxBacklogFrames = 48000;
    // The output room libopus recommends; a 20 ms frame at 510 kbit/s takes 1275 bytes.
    static constexpr int kMaxPacketBytes = 4000;

private:
    std::atomic<bool> stopping_{false};
    // appsrc's streaming thread only:
    bool started_ = false;
    std::int64_t sent_ = 0;                   // frames pushed so far
    GstClockTime base_ = GST_CLOCK_TIME_NONE; // running time of the first block
    std::chrono::steady_clock::time_point nextSilence_;
    std::unique_ptr<OpusEncoder, OpusEncoderFree> opus_;
    std::atomic<int> requestedBitrate_{0};
    int appliedBitrate_ = 0;
    // Fixed scratch for one block and its packet: nothing is allocated per
    // block but the packet's own buffer.
    std::int16_t pcm_[kBlockFrames * kChannels] = {};
    unsigned char packet_[kMaxPacketBytes] = {};
};

// Builds a session's pipeline with `delegate` filling its audio. The chain
// has no echo canceller or other voice processing, so
// `bypassVoiceProcessing` changes nothing; it is kept for callers that say
// what they want. Returns nullptr when an element or the encoder is missing.
std::unique_ptr<SessionPipeline> HXMakePeerConnectionFactory(bool bypassVoiceProcessing, MixCaptureInjector* delegate);

} // namespace halvix
