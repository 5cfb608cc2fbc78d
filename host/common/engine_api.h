#pragma once
// What the channel plug-in needs of the audio engine. The real
// NativeAudioEngine implements it (and MasterFeedSource, master_feed.h, for
// the consumers of its master bus); tests put doubles behind either.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/common/host_error.h"
#include "host/common/master_feed.h"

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

// What the engine can say, a few times a second, about the programme it
// sends: the facts a dead-air warning is made of, and its loudness.
struct ProgramSignal {
    // Nothing above -50 dBFS was sent since the last report.
    bool sentQuiet = false;
    // The microphone is open (armed, not muted, fader up) and delivered no
    // audio at all since the last report.
    bool micStarved = false;
    // The audio server is gone; the engine is reconnecting.
    bool serverLost = false;
    // EBU R128 loudness of what is sent (LUFS) and its true peak (dBTP);
    // none until there is enough audio to say.
    std::optional<double> momentaryLufs, shortTermLufs, integratedLufs, truePeakDbtp;
    bool operator==(const ProgramSignal&) const = default;
};

// The microphone's voice chain: a high-pass at 80 Hz against rumble and
// handling noise, a noise gate, and a compressor that evens out a voice
// that moves towards and away from the microphone. Only the high-pass is
// on unless the operator turns the others on.
struct VoiceChainSettings {
    bool highPass = true;
    bool gate = false;
    float gateThresholdDb = -50.0f; // below this the gate closes
    bool compressor = false;
    float compressorThresholdDb = -24.0f;
    float compressorRatio = 3.0f;
    bool operator==(const VoiceChainSettings&) const = default;
};

// The master bus's own processing: the true-peak limiter before everything
// that leaves the engine.
struct MasterProcessing {
    bool limiter = true;
    float ceilingDbtp = -1.0f;
    bool operator==(const MasterProcessing&) const = default;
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

    // Processing and loudness (the defaults: an engine without them).
    virtual void setVoiceChain(const VoiceChainSettings&) {}
    virtual void setMasterProcessing(const MasterProcessing&) {}
    // The integrated loudness starts again (a new event goes on air).
    virtual void resetLoudness() {}

    // Reports to the owner. May be called from any thread; each is optional.
    std::function<void(float mic, float playlist, float master)> onMeters;
    std::function<void(const ProgramSignal&)> onSignal;
    std::function<void(const std::vector<TrackState>&)> onTracks;
    std::function<void(const std::vector<InputDevice>&, const std::optional<std::string>&)> onDevices;
    std::function<void(const std::vector<InputDevice>&, const std::optional<std::string>&)> onOutputs;
    std::function<void(const std::string&)> onStatus;
};

} // namespace halvix
