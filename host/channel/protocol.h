#pragma once
// Names and keys of the mixer engine channel, shared by the host's plug-in
// and its tests.
namespace halvix::protocol {

inline constexpr const char* kChannelName = "halvix/mixer_engine";
inline constexpr const char* kPluginKey = "MixerEnginePlugin";

// UI -> host methods.
namespace method {
inline constexpr const char* micPermissionStatus = "micPermissionStatus";
inline constexpr const char* requestMicAccess = "requestMicAccess";
inline constexpr const char* startEngine = "startEngine";
inline constexpr const char* load = "load";
inline constexpr const char* armMic = "armMic";
inline constexpr const char* listDevices = "listDevices";
inline constexpr const char* listOutputs = "listOutputs";
inline constexpr const char* reloadDevices = "reloadDevices";
inline constexpr const char* setInputDevice = "setInputDevice";
inline constexpr const char* setOutputDevice = "setOutputDevice";
inline constexpr const char* setGains = "setGains";
inline constexpr const char* setMutes = "setMutes";
inline constexpr const char* setCues = "setCues";
inline constexpr const char* queueTrack = "queueTrack";
inline constexpr const char* play = "play";
inline constexpr const char* pause = "pause";
inline constexpr const char* restart = "restart";
inline constexpr const char* remove = "remove";
inline constexpr const char* goLive = "goLive";
inline constexpr const char* stopPublish = "stopPublish";
inline constexpr const char* dispose = "dispose";
inline constexpr const char* eval = "eval";
// Host -> UI: one JSON object text per event.
inline constexpr const char* hostMessage = "hostMessage";
} // namespace method

// Argument and result keys.
namespace key {
inline constexpr const char* deviceId = "deviceId";
inline constexpr const char* label = "label";
inline constexpr const char* whipUrl = "whipUrl";
inline constexpr const char* mic = "mic";
inline constexpr const char* playlist = "playlist";
inline constexpr const char* master = "master";
inline constexpr const char* id = "id";
inline constexpr const char* title = "title";
inline constexpr const char* url = "url";
inline constexpr const char* assetId = "assetId";
inline constexpr const char* ready = "ready";
inline constexpr const char* playing = "playing";
inline constexpr const char* currentTime = "currentTime";
inline constexpr const char* duration = "duration";
inline constexpr const char* status = "status";
inline constexpr const char* granted = "granted";
inline constexpr const char* ok = "ok";
inline constexpr const char* selected = "selected";
inline constexpr const char* inputs = "inputs";
inline constexpr const char* outputs = "outputs";
inline constexpr const char* tracks = "tracks";
inline constexpr const char* type = "type";
inline constexpr const char* message = "message";
inline constexpr const char* state = "state";
inline constexpr const char* attempt = "attempt";
inline constexpr const char* delayMs = "delayMs";
} // namespace key

// Event types.
namespace event {
inline constexpr const char* ready = "ready";
inline constexpr const char* levels = "levels";
inline constexpr const char* tracks = "tracks";
inline constexpr const char* devices = "devices";
inline constexpr const char* outputs = "outputs";
inline constexpr const char* status = "status";
inline constexpr const char* publish = "publish";
inline constexpr const char* ice = "ice";
} // namespace event

// Publish states beyond the session's own ("idle", "connecting",
// "connected", "failed"): a broadcast that lost its session and is being
// re-established; the event carries "attempt" (1, 2, ...) and "delayMs".
namespace publishState {
inline constexpr const char* reconnecting = "reconnecting";
} // namespace publishState

// Error codes.
namespace error {
inline constexpr const char* badArgs = "bad_args";
inline constexpr const char* engine = "engine";
inline constexpr const char* armMic = "armMic";
inline constexpr const char* input = "input";
inline constexpr const char* output = "output";
inline constexpr const char* queue = "queue";
inline constexpr const char* play = "play";
inline constexpr const char* restart = "restart";
inline constexpr const char* goLive = "goLive";
} // namespace error

// The four "bad_args" messages.
namespace badArgs {
inline constexpr const char* deviceIdRequired = "deviceId required";
inline constexpr const char* trackRequired = "id/title/url required";
inline constexpr const char* trackIdRequired = "track id required";
inline constexpr const char* whipUrlRequired = "whipUrl required";
} // namespace badArgs

} // namespace halvix::protocol
