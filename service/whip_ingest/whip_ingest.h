#pragma once
// A small WHIP ingest: takes an SDP offer, answers it with a receive-only
// webrtcbin session, decodes the Opus audio it receives, records it to one
// Ogg/Opus file per session (rotated by age or size when asked) and keeps
// receive statistics. Listeners can play a session back over WHEP: the
// received Opus frames are fanned out to one sending webrtcbin per listener,
// never re-encoded.
//
// Sessions end when deleted, replaced, or by themselves: ICE/DTLS failure,
// no media for a while, or a pipeline error. An ended session frees its
// pipeline and listeners at once; its final statistics stay readable (the
// newest `keepEndedSessions`). Sessions that end by themselves are torn down
// several at a time, so hundreds of dead ones go in seconds.
//
// WhipIngest holds the sessions and is transport-free, so any HTTP server can
// mount it (the local service does, at /whip/...). WhipIngestServer is the
// stand-alone HTTP front end on cpp-httplib used by tests and benchmarks.
//
// Thread safety: every public member may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvix::ingest {

// Outcome of one POSTed offer.
struct OfferResult {
    int status = 500;          // HTTP status to answer with (201 on success)
    std::string answerSdp;     // body of the answer (empty on failure)
    std::string sessionId;     // empty when no session was created
    std::string error;         // why it failed, for the response body / logs
};

// What one session received so far.
struct SessionStats {
    std::string sessionId;
    bool active = false;              // false once deleted or killed
    std::string iceState;             // last ICE connection state of the ingest side
    std::uint64_t packets = 0;        // RTP packets received
    std::uint64_t bytes = 0;          // Opus payload bytes received
    double bitrateBps = 0.0;          // payload bits per second over the receive time
    double durationSec = 0.0;         // seconds of audio decoded
    int channels = 0;                 // channels of the decoded audio
    std::vector<double> rmsPerChannel;       // linear RMS of the last 0.5 s, per channel
    std::vector<double> totalRmsPerChannel;  // linear RMS of everything decoded, per channel
    double dominantFrequencyHz = 0.0; // strongest frequency of the last ~0.34 s (channel mix)
    std::string recordingPath;        // the session's (first) Ogg/Opus file
    std::vector<std::string> recordingPaths; // every file of the session, oldest first
    std::string endReason;            // why it ended ("" while active)
    int listeners = 0;                // WHEP listeners playing it now
    double secondsSinceLastPacket = -1.0; // -1 before the first packet
};

// Failures a test can ask the ingest to produce for the next offers.
struct IngestFailures {
    int status = 0;                 // answer with this status and no session (0 = off)
    bool emptyBody = false;         // answer 201 + Location but an empty body
    bool garbageSdp = false;        // answer 201 with a body that is not the session's answer
    int delayMs = 0;                // wait this long before answering
    int killAfterMs = 0;            // drop each new session silently this long after answering (0 = off)
};

class WhipIngest {
public:
    struct Settings {
        std::string recordingsDirectory;   // created when missing; empty = the system temp dir
        int iceGatherTimeoutMs = 2000;     // longest wait for the answer's candidates
        int iceTimeoutMs = 10000;          // end a session not connected this long (ICE/DTLS failed or lost)
        int mediaTimeoutMs = 20000;        // end a session that received no packet this long
        std::int64_t recordingMaxSeconds = 0;   // start a new file after this long (0 = never)
        std::uint64_t recordingMaxBytes = 0;    // ... or this many bytes (0 = never)
        std::size_t keepEndedSessions = 200;    // statistics of ended sessions kept
        int maxListeners = 50;             // WHEP listeners over all sessions
        int teardownThreads = 8;           // sessions and listeners torn down at once
        int finishRecordingMs = 2000;      // longest wait for a recording to close properly
    };

    explicit WhipIngest(Settings settings);
    ~WhipIngest();
    WhipIngest(const WhipIngest&) = delete;
    WhipIngest& operator=(const WhipIngest&) = delete;

    // Answers an offer: 201 with the answer and a new session id, or an error
    // status (400 for an offer that cannot be used) with `error` set.
    OfferResult handleOffer(const std::string& offerSdp);
    // Ends a session and closes its recording. False when the id is unknown
    // or the session already ended.
    bool handleDelete(const std::string& sessionId);
    // The same with the reason shown in its statistics ("replaced", ...).
    bool endSession(const std::string& sessionId, const std::string& reason);
    // The same without waiting (the reaper ends it within a quarter second).
    bool endSessionSoon(const std::string& sessionId, const std::string& reason);

    // WHEP: answers a listener's offer with a send-only session playing
    // `sessionId`. 201 with the answer and the listener id in `sessionId`;
    // 404 when the session is not active, 409 while its publisher is not
    // connected, 503 when there are too many listeners (counting those being
    // answered), 400 for an offer without Opus audio.
    OfferResult handleListenerOffer(const std::string& sessionId, const std::string& offerSdp);
    bool closeListener(const std::string& listenerId);
    int activeSessionCount() const;
    int listenerCount() const;
    // Sessions and listeners whose pipelines still exist (ended ones that
    // are still being torn down included).
    int pipelineCount() const;
    // Whether the session's publisher is connected now.
    bool isOnAir(const std::string& sessionId) const;

    // Told (on an ingest thread) when a session's publisher connects, and
    // when it drops or the session ends. Set before sessions start.
    using SessionObserver = std::function<void(const std::string& sessionId, bool onAir)>;
    void setSessionObserver(SessionObserver observer);

    // Ends every session and listener now, all at once, and refuses new
    // offers (503); offers being answered give up. For a quick exit.
    void shutdown();

    // Drops a session at once without any goodbye, as a crashed server
    // would: no more RTCP, no more answers to ICE checks.
    bool killSession(const std::string& sessionId);

    void setFailures(const IngestFailures& failures);
    IngestFailures failures() const;

    std::string recordingsDirectory() const;
    void setRecordingsDirectory(const std::string& dir);

    // Every session created so far (active or ended), oldest first.
    std::vector<std::string> listSessions() const;
    std::optional<SessionStats> stats(const std::string& sessionId) const;
    std::optional<std::string> recordingPath(const std::string& sessionId) const;

    // Called on a streaming thread with every decoded block (interleaved
    // float samples) together with the time the block left the decoder.
    // Set before sessions start; keep it short.
    using DecodedTap = std::function<void(const std::string& sessionId, const float* samples,
                                          std::size_t frames, int channels,
                                          std::chrono::steady_clock::time_point at)>;
    void setDecodedTap(DecodedTap tap);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Stand-alone HTTP front end on 127.0.0.1:
//   POST   /whip/<stream>            -> 201, body = answer, Location: /whip/<stream>/<session>
//   DELETE /whip/<stream>/<session>  -> 200, or 404 for an unknown session
class WhipIngestServer {
public:
    explicit WhipIngestServer(WhipIngest& ingest);
    ~WhipIngestServer();
    WhipIngestServer(const WhipIngestServer&) = delete;
    WhipIngestServer& operator=(const WhipIngestServer&) = delete;

    // Binds 127.0.0.1:port (0 = any free port) and serves on its own thread.
    // Returns the bound port, or -1 when binding failed.
    int start(int port = 0);
    void stop();
    int port() const;
    // "http://127.0.0.1:<port>/whip/<stream>"
    std::string whipUrl(const std::string& stream = "live") const;
    // Number of DELETE requests served (any outcome).
    int deleteCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace halvix::ingest
