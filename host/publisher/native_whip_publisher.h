#pragma once
// Publishes the engine's mix as one send-only Opus stream to a WHIP endpoint,
// on GStreamer's webrtcbin. Every operation runs on the Qt main thread; the
// signals of webrtcbin and the network replies hop there before they touch
// the publisher.
#include <functional>
#include <memory>
#include <string>

#include "host/common/publisher_api.h"

class QDateTime;
typedef struct _GstElement GstElement;

namespace halvix {

struct PublisherSettings {
    // STUN server, "stun:host:port" or "stun://host:port"; empty = none
    // (nothing is needed when the ingest is on the same machine or network).
    std::string stunUrl;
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

class NativeWhipPublisher : public WhipPublisherApi {
public:
    explicit NativeWhipPublisher(PublisherSettings settings);
    ~NativeWhipPublisher() override;
    NativeWhipPublisher(const NativeWhipPublisher&) = delete;
    NativeWhipPublisher& operator=(const NativeWhipPublisher&) = delete;

    void goLive(const std::string& whipUrl, Completion completion) override;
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

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace halvix
