#pragma once
// Publishes the engine's mix as one send-only Opus stream to a WHIP endpoint,
// on GStreamer's webrtcbin. Every operation runs on the Qt main thread; the
// signals of webrtcbin and the network replies hop there before they touch
// the publisher.
#include <memory>
#include <string>

#include "common/publisher_api.h"

namespace halvix {

struct PublisherSettings {
    // STUN server, "stun:host:port" or "stun://host:port"; empty = none
    // (nothing is needed when the ingest is on the same machine or network).
    std::string stunUrl;
};

class MixCaptureInjector;

class NativeWhipPublisher : public WhipPublisherApi {
public:
    explicit NativeWhipPublisher(PublisherSettings settings);
    ~NativeWhipPublisher() override;
    NativeWhipPublisher(const NativeWhipPublisher&) = delete;
    NativeWhipPublisher& operator=(const NativeWhipPublisher&) = delete;

    void goLive(const std::string& whipUrl, Completion completion) override;
    void stop() override;
    void setAudioEngine(std::weak_ptr<PublishMixSource> engine) override;

    PublishState state() const;
    std::string iceState() const;
    // Absolute URL of the current WHIP session resource, empty when none.
    std::string resourceUrl() const;
    MixCaptureInjector& mixInjector();
    // Name of the capture device the current session records from; empty
    // when none was found and a silent source keeps the clock.
    std::string captureDeviceName() const;

    // How long without a new receiver report, while connected, before the
    // peer counts as gone ("disconnected", then failed). Default 4000 ms.
    void setPeerTimeoutMs(int ms);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace halvix
