#pragma once
// Publishes the engine's mix as one send-only Opus stream to a WHIP endpoint,
// on GStreamer's webrtcbin. Every operation runs on the Qt main thread; the
// signals of webrtcbin and the network replies hop there before they touch
// the publisher.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/common/publisher_api.h"
#include "host/publisher/ice_server.h"

class QDateTime;
typedef struct _GstElement GstElement;

namespace halvix {

struct PublisherSettings {
    // STUN server, "stun:host:port" or "stun://host:port"; empty = none
    // (nothing is needed when the ingest is on the same machine or network).
    std::string stunUrl;
    // More STUN and TURN servers ("turn:host:port?transport=tcp", "turns:…"
    // with their credentials). Those an endpoint announces in Link headers
    // are used as well: from its OPTIONS answer for the same session, from
    // its answer to the offer for the next one.
    std::vector<IceServer> iceServers;
    // Only relayed candidates (through a TURN server): for venues whose
    // network lets nothing else through, and for tests.
    bool relayOnly = false;
    // Folder of the safety recordings of this publisher's sessions (one
    // Ogg/Opus file per session, the master bus encoded as on air); empty =
    // none. A broadcast that reconnects records per event instead
    // (ReconnectingPublisher), so its sessions leave this empty.
    std::string safetyRecordingDirectory;
};

// Where safety recordings go by default: "Halvix Live Studio" in the user's
// music folder, else in the user's data folder.
std::string defaultSafetyRecordingDirectory();
// The file of a session that starts at `at`, in `directory` (created when
// missing). Empty when the folder cannot be made.
std::string safetyRecordingFile(const std::string& directory, const QDateTime& at);
// The same for a file that starts now.
std::string eventRecordingFile(const std::string& directory);

// Runs `done` on the main thread once every WHIP DELETE still on its way
// (from any session) was answered or failed; at once (queued) when none is.
void afterPendingWhipDeletes(std::function<void()> done);

class MixCaptureInjector;

// Why a session that is connected fails all the same: the receiver's
// reports show that none of our packets reach its stream (WHIP code 6).
inline constexpr const char* kNotReceivingText = "The service is not receiving the broadcast";

class NativeWhipPublisher : public WhipPublisherApi {
public:
    explicit NativeWhipPublisher(PublisherSettings settings);
    ~NativeWhipPublisher() override;
    NativeWhipPublisher(const NativeWhipPublisher&) = delete;
    NativeWhipPublisher& operator=(const NativeWhipPublisher&) = delete;

    void goLive(const std::string& whipUrl, Completion completion) override;
    void goLive(const std::string& whipUrl, const std::string& bearerToken, Completion completion) override;
    void stop() override;
    void stop(std::function<void()> done) override;
    void setAudioEngine(std::weak_ptr<MasterFeedSource> engine) override;

    PublishState state() const;
    std::string iceState() const;
    // Absolute URL of the current WHIP session resource, empty when none.
    std::string resourceUrl() const;
    MixCaptureInjector& mixInjector();
    // The current session's safety recording; empty when none.
    std::string recordingPath() const;
    // HTTP status of the last WHIP POST (0: none, or no HTTP answer).
    int lastHttpStatus() const;
    // How long the endpoint asked us to wait before trying again, if it did.
    std::optional<int> lastRetryAfterMs() const;
    // The current session's pipeline (diagnostics and tests); null when idle.
    GstElement* pipeline() const;
    // Blocks of silence sent because the engine delivered nothing.
    std::int64_t underruns() const;

    // How long without a new receiver report, while connected, before the
    // peer counts as gone ("disconnected", then failed). Default 4000 ms.
    void setPeerTimeoutMs(int ms);
    // How long without a buffer reaching the payloader, while connected,
    // before the session fails. Default 2000 ms.
    void setFlowTimeoutMs(int ms);
    // How long after the answer the receiver has to report our packets
    // before the session fails as not received. Default 8000 ms.
    void setDeliveryTimeoutMs(int ms);
    // How long the endpoint may take to answer the offer. Default 15000 ms.
    void setPostTimeoutMs(int ms);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace halvix
