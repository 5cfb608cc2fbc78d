#pragma once
// One received stream: its receive pipeline (webrtcbin, then depayload and a
// tee to the recording, the statistics decoder and the listeners), its
// transport state and its statistics.
#include "service/whip_ingest/whip_ingest.h"
#include "toolkit/gst/gst_handles.h"

#include <gst/app/gstappsink.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvix::ingest {

struct Listener;

struct Session {
    std::string id;
    std::string recordingPath;
    std::vector<std::string> recordingPaths;
    std::int64_t rotateSeconds = 0;
    std::uint64_t rotateBytes = 0;
    gst::ObjectPtr<GstElement> pipeline;
    GstElement* webrtc = nullptr; // owned by the pipeline
    std::atomic<bool> active{true};
    gint64 createdUs = g_get_monotonic_time();
    std::atomic<gint64> lastPacketMonoUs{0};
    std::atomic<gint64> iceBadSinceUs{0}; // since when ICE/DTLS is not connected (0 = connected)
    std::atomic<bool> everConnected{false};
    std::atomic<bool> transportFailed{false};
    std::atomic<bool> announcedOnAir{false}; // what the session observer was told last
    std::mutex errorMutex;
    std::string busError;     // set on a streaming thread, acted on by the reaper
    std::string requestedEnd; // endSessionSoon(): ended by the reaper
    std::string endReason;

    // WHEP fan-out, guarded by listenersMutex.
    mutable std::mutex listenersMutex;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::string opusCaps;
    std::atomic<bool> sawEos{false};
    std::mutex eosMutex;
    std::condition_variable eosCv;

    // Statistics, guarded by statsMutex (written on streaming threads).
    mutable std::mutex statsMutex;
    std::string iceState = "new";
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    gint64 firstPacketUs = 0;
    gint64 lastPacketUs = 0;
    std::uint64_t decodedFrames = 0;
    int channels = 0;
    std::vector<double> totalSumSq;
    std::vector<float> recent; // interleaved ring of the level window
    std::size_t recentPos = 0;
    std::size_t recentFill = 0;
    std::vector<float> mono; // ring of the channel mix for the spectrum
    std::size_t monoPos = 0;
    std::size_t monoFill = 0;

    WhipIngest::DecodedTap tap;

    ~Session() { releasePipeline(); }

    // Connected now and sending: what a listener can be given.
    bool onAir() const { return everConnected && !transportFailed && iceBadSinceUs == 0; }
    bool receivedMedia() const { return lastPacketMonoUs != 0; }

    // Stops the pipeline; after this no streaming thread touches the session.
    void releasePipeline();
    // Hands every received Opus frame on to the listeners (fanout.cpp).
    void fanOut(GstSample* sample);
    void noteDecoded(const float* samples, std::size_t frames, int channels);
    void notePacket(gsize size, GstClockTime pts, GstClockTime duration);
    SessionStats snapshot() const;
};

// Makes the session's receive-only webrtcbin pipeline and starts it; the
// receive branches are added when the sender's audio pad appears.
bool buildReceivePipeline(Session& s, std::string& error);

} // namespace halvix::ingest
