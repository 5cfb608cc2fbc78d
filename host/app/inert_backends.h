#pragma once
// Stand-ins used when the program is built without the native audio engine or
// the publisher. They say so plainly: the engine reports that audio is not
// available, arming and queueing fail with that text, and the publisher never
// claims to publish.
#include "host/common/engine_api.h"
#include "host/common/publisher_api.h"

namespace halvix {

inline constexpr const char* kEngineUnavailable = "Audio engine not available in this build";
inline constexpr const char* kPublisherUnavailable = "Publishing is not available in this build";

class InertAudioEngine final : public AudioEngineApi, public MasterFeedSource {
public:
    void start() override;
    void armMic(const std::optional<std::string>& deviceId) override;
    void tearDown() override {}
    void setGains(std::optional<float>, std::optional<float>, std::optional<float>) override {}
    void setMutes(std::optional<bool>, std::optional<bool>) override {}
    void setCues(std::optional<bool>, std::optional<bool>) override {}
    std::vector<InputDevice> listInputDevices() override { return {}; }
    std::vector<InputDevice> listOutputDevices() override { return {}; }
    void setInputDevice(const std::string&) override;
    void setOutputDevice(const std::string&) override;
    void reloadDevices() override;
    std::optional<std::string> selectedDeviceId() const override { return std::nullopt; }
    std::optional<std::string> selectedOutputDeviceId() const override { return std::nullopt; }
    void queueTrack(const std::string&, const std::string&, const std::string&, std::optional<std::int64_t>,
                    QueueDone done) override;
    void play(const std::string&) override;
    void pause(const std::string&) override {}
    void removeTrack(const std::string&) override {}
    MicAuthorization micAuthorization() override { return MicAuthorization::Denied; }
    void requestMicAccess(std::function<void(bool)> done) override { done(false); }

    // Nothing is ever rendered: a consumer's queue stays empty.
    std::shared_ptr<MasterFeed> subscribeMaster(std::int64_t capacityFrames) override {
        return std::make_shared<MasterFeed>(capacityFrames, 48000.0);
    }
    void unsubscribeMaster(const std::shared_ptr<MasterFeed>&) override {}
};

class InertWhipPublisher final : public WhipPublisherApi {
public:
    void goLive(const std::string& whipUrl, Completion completion) override;
    void stop() override {}
    void setAudioEngine(std::weak_ptr<MasterFeedSource>) override {}
};

} // namespace halvix
