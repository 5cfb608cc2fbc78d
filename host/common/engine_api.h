#pragma once
// What the channel plug-in needs of the audio engine, and what the publisher
// needs of the engine's publish mix. The real NativeAudioEngine implements
// both; tests put doubles behind either.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/common/host_error.h"

namespace halvix {

// One audio device, for inputs and outputs alike. "default" is the synthetic
// system-default entry; "none" (as an input id) means no microphone.
struct InputDevice {
    std::string deviceId;
    std::string label;
    std::uint32_t audioDeviceID = 0; // the device layer's own numeric id; never sent to the UI
};

// One queued playlist track.
struct TrackState {
    std::string id;
    std::string title;
    std::optional<std::int64_t> assetId;
    bool ready = false;
    bool playing = false;
    double currentTime = 0.0;
    double duration = 0.0;
};

// Audio capture authorization as the desktop reports it (the channel names
// the states: protocol::micPermission).
enum class MicAuthorization { NotDetermined, Authorized, Denied };

// The engine's face towards the channel plug-in. Every operation is called on
// the main thread; those that can fail throw HostError.
class AudioEngineApi {
public:
    virtual ~AudioEngineApi() = default;

    virtual void start() = 0;
    virtual void armMic(const std::optional<std::string>& deviceId) = 0;
    virtual void tearDown() = 0;

    virtual void setGains(std::optional<float> mic, std::optional<float> playlist,
                          std::optional<float> master) = 0;
    virtual void setMutes(std::optional<bool> mic, std::optional<bool> playlist) = 0;
    virtual void setCues(std::optional<bool> mic, std::optional<bool> playlist) = 0;

    virtual std::vector<InputDevice> listInputDevices() = 0;
    virtual std::vector<InputDevice> listOutputDevices() = 0;
    virtual void setInputDevice(const std::string& deviceId) = 0;
    virtual void setOutputDevice(const std::string& deviceId) = 0;
    virtual void reloadDevices() = 0;
    virtual std::optional<std::string> selectedDeviceId() const = 0;
    virtual std::optional<std::string> selectedOutputDeviceId() const = 0;

    // Queues a track. A remote URL is downloaded off the main thread, so the
    // outcome arrives through `done`, always on the main thread, exactly once
    // (an empty optional on success, the error otherwise).
    using QueueDone = std::function<void(std::optional<HostError>)>;
    virtual void queueTrack(const std::string& id, const std::string& title,
                            const std::string& url, std::optional<std::int64_t> assetId,
                            QueueDone done) = 0;
    virtual void play(const std::string& trackId) = 0;
    virtual void pause(const std::string& trackId) = 0;
    virtual void removeTrack(const std::string& trackId) = 0;

    // Capture permission. Linux desktops have no prompt: the answer is
    // whether the audio server lets us record.
    virtual MicAuthorization micAuthorization() = 0;
    virtual void requestMicAccess(std::function<void(bool granted)> done) = 0;

    // Reports to the owner. May be called from any thread; each is optional.
    std::function<void(float mic, float playlist, float master)> onMeters;
    std::function<void(const std::vector<TrackState>&)> onTracks;
    std::function<void(const std::vector<InputDevice>&, const std::optional<std::string>&)> onDevices;
    std::function<void(const std::vector<InputDevice>&, const std::optional<std::string>&)> onOutputs;
    std::function<void(const std::string&)> onStatus;
};

// The publish mix as the publisher's send path sees it: the master bus
// before the master fader (mic x fader x mute + playlist x fader x mute),
// written into the ring once per render block on the engine's clock. The
// publisher applies the master fader. Members marked "Locked" must be
// called with bufferLock() held; readMixResampled and waitForMix take the
// lock themselves.
class PublishMixSource {
public:
    virtual ~PublishMixSource() = default;

    virtual std::mutex& bufferLock() = 0;
    virtual std::int64_t ringCountLocked() const = 0;
    virtual bool ringHasMasterGainLocked() const = 0;
    virtual float cachedPublishGainLocked() const = 0;
    virtual float masterFader() const = 0;
    virtual bool micMuted() const = 0;

    // Writes up to `frames` frames of `channels` interleaved channels into
    // `into`, resampled from the mix rate to `targetSampleRate`; returns the
    // number of frames written (0..frames).
    virtual std::int64_t readMixResampled(std::int64_t frames, int channels,
                                          double targetSampleRate, float* into) = 0;
    // Waits up to `timeoutMs` until the ring holds at least `frames` frames;
    // returns the frames it holds. The default does not wait.
    virtual std::int64_t waitForMix(std::int64_t frames, int timeoutMs) {
        (void)frames;
        (void)timeoutMs;
        std::lock_guard<std::mutex> lock(bufferLock());
        return ringCountLocked() / 2;
    }
    virtual void noteCaptureRms(float rms) = 0;
    virtual void flushPublishRing() = 0;
    virtual std::optional<std::string> selectedInputLabel() const = 0;
};

} // namespace halvix
