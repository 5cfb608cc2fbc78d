#pragma once
// The mixer engine channel as both ends speak it: the channel's name, the
// UI -> host method names and argument keys, and the host -> UI events
// ("hostMessage", one compact JSON object text each) as typed structs with
// their encoder and decoder side by side. The host's plug-in, the UI's bridge
// and their tests all take names from here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
// The event is over (after its last stopPublish): the safety recording closes.
inline constexpr const char* endEvent = "endEvent";
// The engine's processing; any of the keys below, the others keep their values.
inline constexpr const char* setProcessing = "setProcessing";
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
// Publishing: the stream key of a destination, and a stream's health.
inline constexpr const char* whipToken = "whipToken";
inline constexpr const char* bitrateBps = "bitrateBps";
inline constexpr const char* roundTripMs = "roundTripMs";
inline constexpr const char* lossPercent = "lossPercent";
inline constexpr const char* listeners = "listeners";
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
inline constexpr const char* health = "health";
inline constexpr const char* signal = "signal";
} // namespace event

// The programme's health and loudness ("signal" events, a few a second).
namespace key {
inline constexpr const char* sentQuiet = "sentQuiet";
inline constexpr const char* micStarved = "micStarved";
inline constexpr const char* serverLost = "serverLost";
inline constexpr const char* momentary = "momentary";
inline constexpr const char* shortTerm = "shortTerm";
inline constexpr const char* integrated = "integrated";
inline constexpr const char* truePeak = "truePeak";
// setProcessing: the master's limiter (bool, ceiling in dBTP) and the
// microphone's voice chain (bools; thresholds in dBFS; ratio n:1).
inline constexpr const char* limiter = "limiter";
inline constexpr const char* ceiling = "ceiling";
inline constexpr const char* highPass = "highPass";
inline constexpr const char* gate = "gate";
inline constexpr const char* gateThreshold = "gateThreshold";
inline constexpr const char* compressor = "compressor";
inline constexpr const char* compressorThreshold = "compressorThreshold";
inline constexpr const char* compressorRatio = "compressorRatio";
} // namespace key

// Publish states beyond the session's own ("idle", "connecting",
// "connected", "failed"): a broadcast that lost its session and is being
// re-established; the event carries "attempt" (1, 2, ...) and "delayMs".
namespace publishState {
inline constexpr const char* reconnecting = "reconnecting";
} // namespace publishState

// Microphone permission: the "status" that micPermissionStatus and
// requestMicAccess answer with. Both ends name and compare the states by
// these constants only.
namespace micPermission {
inline constexpr const char* notDetermined = "notDetermined";
inline constexpr const char* authorized = "authorized";
inline constexpr const char* denied = "denied";
} // namespace micPermission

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

// ---- events ----
//
// Decoding reads an event's values in the order its struct declares them.
// Absent or null values read as the stated default. A value of the wrong type
// stops the reading: the values read before it are kept, the rest keep their
// defaults, and the event is marked incomplete (the UI then applies what was
// read and tells nobody).

struct Device {
    std::string deviceId;             // absent or null: ""
    std::optional<std::string> label; // absent or null: none
    bool operator==(const Device&) const = default;
};

// A track: "id" must be text; "title" text or null; "ready"/"playing" true or
// false; "assetId" an integer or null; the times numbers or null (0).
struct Track {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::int64_t> assetId;
    bool ready = false;
    bool playing = false;
    double currentTime = 0;
    double duration = 0;
    bool operator==(const Track&) const = default;
};

struct ReadyEvent {
    bool operator==(const ReadyEvent&) const = default;
};
// Meter levels as measured (not clamped); read master, mic, playlist.
struct LevelsEvent {
    double master = 0;
    double mic = 0;
    double playlist = 0;
    bool operator==(const LevelsEvent&) const = default;
};
struct TracksEvent {
    std::vector<Track> tracks; // any bad element stops the reading before the list is taken
    bool operator==(const TracksEvent&) const = default;
};
struct DevicesEvent {
    std::vector<Device> inputs;
    std::optional<std::string> selected;
    bool operator==(const DevicesEvent&) const = default;
};
struct OutputsEvent {
    std::vector<Device> outputs;
    std::optional<std::string> selected;
    bool operator==(const OutputsEvent&) const = default;
};
struct StatusEvent {
    std::optional<std::string> message;
    bool operator==(const StatusEvent&) const = default;
};
// The publisher's state; "attempt" and "delayMs" come with
// publishState::reconnecting. "delayMs" is informative only: a value that is
// not an integer reads as none and never stops the reading.
struct PublishEvent {
    std::optional<std::string> state;
    std::optional<int> attempt{};
    std::optional<int> delayMs{};
    bool operator==(const PublishEvent&) const = default;
};
struct IceEvent {
    std::optional<std::string> state;
    bool operator==(const IceEvent&) const = default;
};
// How a stream on air is doing, every few seconds; each value absent (null)
// when not known.
struct HealthEvent {
    std::optional<double> bitrateBps;
    std::optional<double> roundTripMs;
    std::optional<double> lossPercent;
    std::optional<int> listeners;
    bool operator==(const HealthEvent&) const = default;
};
// What the engine says about the programme it sends: the dead-air facts of
// the last period and the loudness (LUFS, true peak in dBTP; null: none yet).
struct SignalEvent {
    bool sentQuiet = false;
    bool micStarved = false;
    bool serverLost = false;
    std::optional<double> momentary, shortTerm, integrated, truePeak;
    bool operator==(const SignalEvent&) const = default;
};
// A "type" this end does not know, or none ("").
struct UnknownEvent {
    std::string type;
    bool operator==(const UnknownEvent&) const = default;
};

using Event = std::variant<ReadyEvent, LevelsEvent, TracksEvent, DevicesEvent, OutputsEvent, StatusEvent, PublishEvent,
                           IceEvent, HealthEvent, SignalEvent, UnknownEvent>;

// The compact JSON object text of an event (keys in name order); none when it
// would not be valid JSON (a number that is not finite, text that is not
// UTF-8). An UnknownEvent encodes as its bare type.
std::optional<std::string> encodeEvent(const Event& event);

struct DecodedEvent {
    Event event;
    int valuesRead = 0;   // how many of the event's values were taken, in order
    bool complete = true; // false: a value of the wrong type stopped the reading
};

// None when `text` is not a JSON object. A "type" that is not text gives an
// incomplete UnknownEvent.
std::optional<DecodedEvent> decodeEvent(std::string_view text);

} // namespace halvix::protocol
