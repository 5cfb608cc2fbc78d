#pragma once
// The host's mixing engine: a microphone channel and a playlist channel
// summed into a master bus, which the engine finishes (master fader, then
// limiter), monitors on an output device and hands to every consumer
// subscribed to it (MasterFeedSource: the publisher, the safety recording).
//
// Threads: every public AudioEngineApi operation runs on the Qt main
// thread. The render thread pushes each finished master block into every
// consumer's queue without a lock; tap blocks (meters) run on the graph's
// service thread. Main, render and service threads share only single-word
// values (levels, faders, mutes) as atomics in MixState.
#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/common/dry_mic.h"
#include "host/common/engine_api.h"
#include "host/engine/decode/audio_decoder.h"
#include "host/engine/devices/device_layer.h"
#include "host/engine/dsp/loudness_meter.h"
#include "host/engine/dsp/voice_chain.h"
#include "host/engine/graph/audio_graph.h"
#include "host/engine/master_bus.h"

class QObject;
class QTimer;
class QNetworkAccessManager;

namespace halvix {

struct EngineOptions {
    bool forceVirtual = false;
    // Use this device layer instead of probing for a server (tests).
    std::shared_ptr<engine::DeviceLayer> devices;
    // Look for the server on a thread of its own (DeferredDeviceLayer):
    // neither creating, using nor destroying the engine waits for it;
    // start() reports the devices once it answered, and a microphone choice
    // made before then is carried out then.
    bool connectInBackground = false;
    engine::graph::AudioGraph::Clock clock = engine::graph::AudioGraph::Clock::RealTime;
    // Frames per master tap buffer (the master meter): one render cycle.
    std::int64_t masterTapFrames = 480;
};

class NativeAudioEngine : public AudioEngineApi,
                          public MasterFeedSource,
                          public DryMicSource,
                          public std::enable_shared_from_this<NativeAudioEngine> {
public:
    // What the taps and the main thread share.
    struct MixState {
        std::atomic<float> micLevel{0}, playlistLevel{0}, masterLevel{0};
        std::atomic<float> micFader{1}, playlistFader{1}, masterFader{1};
        std::atomic<bool> micMuted{false}, playlistMuted{false};
        // Highest sample sent (master tap) since the last programme report.
        std::atomic<float> sentPeak{0};
        // Loudness of what is sent, measured by the master tap.
        engine::dsp::LoudnessMeter loudness;
    };

    NativeAudioEngine(std::shared_ptr<engine::DeviceLayer> devices, const EngineOptions& options);
    ~NativeAudioEngine() override;

    // AudioEngineApi
    void start() override;
    void armMic(const std::optional<std::string>& deviceId) override;
    void tearDown() override;
    void setGains(std::optional<float> mic, std::optional<float> playlist,
                  std::optional<float> master) override;
    void setMutes(std::optional<bool> mic, std::optional<bool> playlist) override;
    void setCues(std::optional<bool> mic, std::optional<bool> playlist) override;
    std::vector<InputDevice> listInputDevices() override;
    std::vector<InputDevice> listOutputDevices() override;
    void setInputDevice(const std::string& deviceId) override;
    void setOutputDevice(const std::string& deviceId) override;
    void reloadDevices() override;
    std::optional<std::string> selectedDeviceId() const override { return selectedDeviceId_; }
    std::optional<std::string> selectedOutputDeviceId() const override { return selectedOutputDeviceId_; }
    void queueTrack(const std::string& id, const std::string& title, const std::string& url,
                    std::optional<std::int64_t> assetId, QueueDone done) override;
    void play(const std::string& trackId) override;
    void pause(const std::string& trackId) override;
    void removeTrack(const std::string& trackId) override;
    MicAuthorization micAuthorization() override;
    void requestMicAccess(std::function<void(bool granted)> done) override;
    void setVoiceChain(const VoiceChainSettings& settings) override;     // engine_processing.cpp
    void setMasterProcessing(const MasterProcessing& settings) override; // engine_processing.cpp
    void resetLoudness() override;                                       // engine_processing.cpp
    engine::dsp::TruePeakLimiter& limiter() { return masterBus_->limiter(); }
    engine::dsp::VoiceChain& voiceChain() { return *voiceChain_; }

    // MasterFeedSource (engine_taps.cpp)
    std::shared_ptr<MasterFeed> subscribeMaster(std::int64_t capacityFrames) override;
    void unsubscribeMaster(const std::shared_ptr<MasterFeed>& feed) override;
    // Master blocks rendered (and handed to the consumers) so far.
    std::uint64_t masterBlocks() const { return masterBus_->consumers().blocksPushed(); }

    // Readable state.
    std::optional<std::string> selectedInputLabel() const;
    float masterFader() const { return mix_->masterFader.load(); }
    bool micMuted() const { return mix_->micMuted.load(); }
    float micLevel() const { return mix_->micLevel.load(); }
    float playlistLevel() const { return mix_->playlistLevel.load(); }
    float masterLevel() const { return mix_->masterLevel.load(); }
    bool armed() const { return armed_; }
    bool sessionReady() const { return sessionReady_; }
    bool micWired() const { return micWired_; }
    bool usesVirtualDevices() const { return devices_->isVirtual(); }
    float micFader() const { return mix_->micFader.load(); }
    float playlistFader() const { return mix_->playlistFader.load(); }
    bool playlistMuted() const { return mix_->playlistMuted.load(); }
    float monitorVolume() const;
    std::vector<TrackState> tracks() const;
    std::optional<std::string> tempFileOf(const std::string& trackId) const;
    std::shared_ptr<engine::graph::PlayerNode> playerNodeOf(const std::string& trackId) const;
    MixState& mixState() { return *mix_; }
    engine::graph::AudioGraph& graph() { return *graph_; }
    engine::DeviceLayer& devices() { return *devices_; }

    void setDryMicListener(std::shared_ptr<DryMicListener> listener) override; // dry_mic_tap.cpp

    engine::ClockStats clockStats() const { return devices_->clockStats(); }

    // The programme facts since the last call (the meter timer makes one
    // every third tick and reports it through onSignal).
    ProgramSignal sampleProgramSignal();
    // Below this peak (-50 dBFS) a block sent counts as silence.
    static constexpr float kQuietPeak = 0.0031623f;

    // Status texts the engine reports about its devices, all in one place.
    static constexpr const char* kReadyStatus = "Native mixer ready — enable microphone";
    static constexpr const char* kMicArmedStatus = "Mic armed — native mixer ready";
    static constexpr const char* kLookingForServerStatus = "Looking for the audio server…";
    static constexpr const char* kVirtualStatus = "No audio server — using a virtual microphone and output";
    static constexpr const char* kForcedVirtualStatus =
        "Virtual audio switched on — using a virtual microphone and output";
    static constexpr const char* kServerLostStatus = "Audio server lost — reconnecting…";
    static constexpr const char* kServerBackStatus = "Audio server back";
    static constexpr const char* kServerBackRearmedStatus = "Audio server back — microphone re-armed";
    static constexpr const char* kServerBackNotRearmedStatus =
        "Audio server back — enable the microphone again";
    static constexpr const char* kServerNotAnsweringStatus =
        "Audio server not answering — the mix goes on; device changes wait for it";
    static constexpr const char* kServerAnsweringStatus = "Audio server answering again";
    static constexpr const char* kServerGaveUpStatus =
        "Audio server still gone — check the sound system, then use Reload devices";
    static constexpr const char* kInputFailedStatus = "Microphone disconnected — choose another input";
    static constexpr const char* kOutputFailedStatus = "Monitor output disconnected — choose another output";
    static constexpr const char* kMicConnectedPrefix = "Microphone connected: ";
    static constexpr const char* kMicDisconnectedPrefix = "Microphone disconnected: ";
    static constexpr const char* kOutputConnectedPrefix = "Output connected: ";
    static constexpr const char* kOutputDisconnectedPrefix = "Output disconnected: ";
    static constexpr const char* kChooseAnotherInputSuffix = " — choose another input";

private:
    struct PendingDownload; // engine_internal.h

    // Graph life cycle and the server coming back (engine_lifecycle.cpp).
    void attachNodesIfNeeded();
    void ensureVoiceProcessingDisabled();
    void resetEngineInstance();
    void rebuildAndStartOnce(const std::optional<std::string>& deviceId, bool allowDeviceBind);
    void rebuildWithRetry(const std::optional<std::string>& deviceId);
    void disarmInput();
    void watchDeviceEvents();
    void announceDevices();
    void onDevicesSettled();
    bool rememberUntilSettled(bool arm, const std::optional<std::string>& deviceId);
    void onDeviceEvent(engine::DeviceEvent::Kind kind);
    void rememberBoundDevices();
    bool rebindAfterServerReturn();
    bool deferWhileServerLost(const std::optional<std::string>& deviceId);

    // Faders, mutes and cues into volumes (engine_gains.cpp).
    void applyGains();

    // Devices (engine_devices.cpp).
    void scheduleDeviceRefresh();
    void refreshDeviceLists();
    void emitDevices();
    void emitOutputs();
    void setCurrentDevice(std::uint32_t id, bool input, const std::string& label);
    void setSystemDefaultInput(std::uint32_t id);
    std::optional<std::string> preferredConcreteInputId();

    // Taps, meters, ring (engine_taps.cpp).
    void installMeterAndCaptureTaps();
    void removeAllTapsSafely();
    void installDryMicTap(); // dry_mic_tap.cpp
    void installProcessors();
    void startMeters();
    void meterTick();

    // Tracks (engine_playlist.cpp); downloads go through engine::TrackDownload.
    void finishQueue(const std::string& id, const std::string& title, std::optional<std::int64_t> assetId,
                     const std::string& path, std::optional<std::string> tempFile, QueueDone done);
    void startDownload(const std::string& id, const std::string& title, const std::string& url,
                       std::optional<std::int64_t> assetId, QueueDone done);
    void cancelDownload(const std::string& id, const std::string& why);
    void refreshTrackTimes();
    void emitTracks();
    void answer(QueueDone done, std::optional<HostError> error);

    void status(const std::string& text);

    std::shared_ptr<engine::DeviceLayer> devices_;
    EngineOptions options_;
    std::unique_ptr<engine::graph::AudioGraph> graph_;
    std::shared_ptr<engine::graph::MixerNode> micMixer_, playlistMixer_, masterMixer_;
    std::map<std::string, std::shared_ptr<engine::graph::PlayerNode>> playerNodes_;
    std::map<std::string, engine::AudioFileInfo> playerFiles_;
    std::map<std::string, TrackState> trackMeta_;
    std::map<std::string, std::string> tempFiles_;
    std::map<std::string, std::unique_ptr<PendingDownload>> downloads_;
    std::shared_ptr<MixState> mix_;
    // Lives as long as the engine, across graph instances, so consumers
    // keep their subscription through a rebuild or reset.
    std::shared_ptr<engine::MasterBus> masterBus_;
    std::shared_ptr<engine::dsp::VoiceChain> voiceChain_ = std::make_shared<engine::dsp::VoiceChain>();

    QPointer<QObject> context_;   // lives on the main thread
    QPointer<QTimer> meterTimer_;
    QPointer<QNetworkAccessManager> network_;

    bool micCue_ = false, playlistCue_ = false;
    bool armed_ = false;
    std::optional<std::string> selectedDeviceId_;
    std::optional<std::string> selectedOutputDeviceId_ = std::string("default");
    bool sessionReady_ = false;
    bool nodesAttached_ = false;
    bool micWired_ = false;
    bool watchingDevices_ = false;
    bool virtualReported_ = false;
    // The device lists and the "ready" status of this session went out.
    bool devicesAnnounced_ = false;
    // Set between "server lost" and "server back": the render thread keeps
    // running on the engine's clock, device choices wait for the server.
    bool serverLost_ = false;
    bool rebuildWhenBack_ = false;
    // Set between "not answering" and "answering again": the server is
    // connected but stalled; serverLost_ is set too, so choices wait alike.
    bool serverStalled_ = false;
    // Server names of the devices the running graph opened ("" = the
    // server's default), to find them again after a server restart, when
    // their numeric ids may differ.
    std::optional<std::string> boundInputUid_, boundOutputUid_;
    std::vector<InputDevice> knownInputs_, knownOutputs_; // as last reported
    QPointer<QTimer> deviceRefreshTimer_;
    std::optional<std::uint32_t> previousSystemDefaultInput_;
    // A microphone choice made before the device layer settled (the server
    // has not answered yet): arm (armMic) or select (setInputDevice) this
    // device once it has. The last choice wins; "No Input" cancels it.
    struct PendingChoice {
        bool arm = true;
        std::optional<std::string> deviceId;
    };
    std::optional<PendingChoice> pendingChoice_;
    std::shared_ptr<DryMicListener> dryMicListener_;
    // Where sampleProgramSignal() left the graph's clocks.
    const engine::graph::AudioGraph* signalGraph_ = nullptr;
    std::uint64_t signalCaptured_ = 0;
    int meterTicks_ = 0;
};

// Uses the Pulse layer when a server answers and the virtual layer
// otherwise or when `forceVirtual` is set. Needs a QCoreApplication.
std::shared_ptr<NativeAudioEngine> makeNativeAudioEngine(bool forceVirtual);
std::shared_ptr<NativeAudioEngine> makeNativeAudioEngine(const EngineOptions& options);

} // namespace halvix
