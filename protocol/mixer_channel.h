#pragma once
// The mixer engine channel as both ends speak it: the channel's name, the
// table of UI -> host methods (name, argument form and keys, the error code
// a failure answers with), the error codes, and the host -> UI events
// ("hostMessage", one compact JSON object text each) as typed structs with
// their encoder and decoder side by side.
//
// The host's plug-in registers one handler per table entry
// (MixerEnginePlugin::Calls, checked against the table when it compiles);
// the UI's EngineChannel has one function per entry. Following a Method
// enumerator (say Method::GoLive) leads from the console's call to the host's
// handler.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvix::protocol {

inline constexpr const char* kChannelName = "halvix/mixer_engine";
inline constexpr const char* kPluginKey = "MixerEnginePlugin";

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

// Every event the host pushes, one per Event alternative below (in order,
// without UnknownEvent).
inline constexpr std::array<std::string_view, 10> kEventTypes = {
    event::ready,  event::levels,  event::tracks, event::devices, event::outputs,
    event::status, event::publish, event::ice,    event::health,  event::signal};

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
// No handler answered (an unknown method, or no host at all): the host's
// "not implemented" answer as the UI reports it.
inline constexpr const char* missingPlugin = "missing_plugin";
} // namespace error

// Every code above, for checks that a code is one of them.
inline constexpr std::array<std::string_view, 10> kErrorCodes = {
    error::badArgs, error::engine, error::armMic,  error::input,  error::output,
    error::queue,   error::play,   error::restart, error::goLive, error::missingPlugin};

// The four "bad_args" messages.
namespace badArgs {
inline constexpr const char* deviceIdRequired = "deviceId required";
inline constexpr const char* trackRequired = "id/title/url required";
inline constexpr const char* trackIdRequired = "track id required";
inline constexpr const char* whipUrlRequired = "whipUrl required";
} // namespace badArgs

// ---- methods ----

// How a method's argument travels.
enum class Args : std::uint8_t {
    None,      // nothing (whatever is sent is ignored)
    Text,      // a text
    Map,       // a map with the listed keys, each of them optional
    TextOrMap, // a text (the first key's value), or a map with the listed keys
};

// The UI -> host methods, in table order.
enum class Method : std::uint8_t {
    MicPermissionStatus,
    RequestMicAccess,
    StartEngine,
    Load,
    ArmMic,
    ListDevices,
    ListOutputs,
    ReloadDevices,
    SetInputDevice,
    SetOutputDevice,
    SetGains,
    SetMutes,
    SetCues,
    QueueTrack,
    Play,
    Pause,
    Restart,
    Remove,
    GoLive,
    StopPublish,
    EndEvent,
    SetProcessing,
    Dispose,
    Eval,
};

struct MethodSpec {
    Method id;
    const char* name; // on the wire
    Args args;
    // The argument map's keys, in the order the UI's client takes them.
    std::array<const char*, 8> keys{};
    // The code its failures answer with (none: it does not fail, or only
    // with "bad_args").
    const char* failure = nullptr;

    constexpr std::size_t keyCount() const {
        std::size_t n = 0;
        while (n < keys.size() && keys[n]) ++n;
        return n;
    }
};

inline constexpr std::array kMethods = {
    // {"status": notDetermined | authorized | denied}; answered once the
    // engine knows.
    MethodSpec{Method::MicPermissionStatus, "micPermissionStatus", Args::None},
    // {"granted": bool, "status": ...}; may wait for the user's answer.
    MethodSpec{Method::RequestMicAccess, "requestMicAccess", Args::None},
    // Posts "ready" after the engine's own first reports.
    MethodSpec{Method::StartEngine, "startEngine", Args::None, {}, error::engine},
    MethodSpec{Method::Load, "load", Args::None, {}, error::engine}, // the same as startEngine
    // {"ok": true, "selected": id or null}; no id: the saved or default one.
    MethodSpec{Method::ArmMic, "armMic", Args::Map, {key::deviceId}, error::armMic},
    // {"inputs": [...], "selected": ...}, also posted as a "devices" event.
    MethodSpec{Method::ListDevices, "listDevices", Args::None},
    // {"outputs": [...], "selected": ...}, also posted as an "outputs" event.
    MethodSpec{Method::ListOutputs, "listOutputs", Args::None},
    MethodSpec{Method::ReloadDevices, "reloadDevices", Args::None},
    MethodSpec{Method::SetInputDevice, "setInputDevice", Args::TextOrMap, {key::deviceId}, error::input},
    // {"ok": true, "selected": ...}
    MethodSpec{Method::SetOutputDevice, "setOutputDevice", Args::TextOrMap, {key::deviceId}, error::output},
    // Numbers (booleans read as 0 or 1); an absent key keeps its gain.
    MethodSpec{Method::SetGains, "setGains", Args::Map, {key::mic, key::playlist, key::master}},
    MethodSpec{Method::SetMutes, "setMutes", Args::Map, {key::mic, key::playlist}},
    MethodSpec{Method::SetCues, "setCues", Args::Map, {key::mic, key::playlist}},
    // id, title and url required; answered once the track is ready.
    MethodSpec{
        Method::QueueTrack, "queueTrack", Args::Map, {key::id, key::title, key::url, key::assetId}, error::queue},
    MethodSpec{Method::Play, "play", Args::Text, {key::id}, error::play},
    MethodSpec{Method::Pause, "pause", Args::Text, {key::id}},
    // Plays the track from where it is.
    MethodSpec{Method::Restart, "restart", Args::Text, {key::id}, error::restart},
    MethodSpec{Method::Remove, "remove", Args::Text, {key::id}},
    // Answered from the publisher's completion. The stream key comes only in
    // the map form and is never logged or echoed.
    MethodSpec{Method::GoLive, "goLive", Args::TextOrMap, {key::whipUrl, key::whipToken}, error::goLive},
    MethodSpec{Method::StopPublish, "stopPublish", Args::None},
    // The event is over (after its last stopPublish): the safety recording closes.
    MethodSpec{Method::EndEvent, "endEvent", Args::None},
    // The engine's processing; any of the keys, the others keep their
    // values (the keys in name order, as the console has always sent them).
    MethodSpec{Method::SetProcessing,
               "setProcessing",
               Args::Map,
               {key::ceiling, key::compressor, key::compressorRatio, key::compressorThreshold, key::gate,
                key::gateThreshold, key::highPass, key::limiter}},
    // Stops the publisher and tears the engine down; its reports still arrive.
    MethodSpec{Method::Dispose, "dispose", Args::None},
    // Answered with a success so that a caller probing the channel gets one;
    // the host runs no scripts.
    MethodSpec{Method::Eval, "eval", Args::Text},
};

inline constexpr std::size_t kMethodCount = kMethods.size();

constexpr std::size_t index(Method m) { return static_cast<std::size_t>(m); }
constexpr const MethodSpec& spec(Method m) { return kMethods[index(m)]; }
constexpr const char* name(Method m) { return spec(m).name; }

// The table is in enumerator order, so spec() is an index.
static_assert([] {
    for (std::size_t i = 0; i < kMethods.size(); ++i)
        if (index(kMethods[i].id) != i) return false;
    return true;
}());

// The method a wire name stands for (names are case-sensitive).
constexpr std::optional<Method> methodNamed(std::string_view wire) {
    for (const auto& m : kMethods)
        if (wire == m.name) return m.id;
    return std::nullopt;
}

// Each name once (a second entry of a name would never be reached), keys
// only where the argument form has them, and every failure code one of
// kErrorCodes.
static_assert([] {
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        const MethodSpec& m = kMethods[i];
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(kMethods[j].name) == m.name) return false;
        if (m.args == Args::None && m.keyCount() != 0) return false;
        if (m.args == Args::Text && m.keyCount() > 1) return false;
        if ((m.args == Args::Map || m.args == Args::TextOrMap) && m.keyCount() == 0) return false;
        bool known = !m.failure;
        for (std::string_view code : kErrorCodes) known = known || code == m.failure;
        if (!known) return false;
    }
    return true;
}());

// The wire names by their channel spelling, for tests and scripted hosts
// that speak the channel without the typed client.
namespace method {
inline constexpr const char* micPermissionStatus = name(Method::MicPermissionStatus);
inline constexpr const char* requestMicAccess = name(Method::RequestMicAccess);
inline constexpr const char* startEngine = name(Method::StartEngine);
inline constexpr const char* load = name(Method::Load);
inline constexpr const char* armMic = name(Method::ArmMic);
inline constexpr const char* listDevices = name(Method::ListDevices);
inline constexpr const char* listOutputs = name(Method::ListOutputs);
inline constexpr const char* reloadDevices = name(Method::ReloadDevices);
inline constexpr const char* setInputDevice = name(Method::SetInputDevice);
inline constexpr const char* setOutputDevice = name(Method::SetOutputDevice);
inline constexpr const char* setGains = name(Method::SetGains);
inline constexpr const char* setMutes = name(Method::SetMutes);
inline constexpr const char* setCues = name(Method::SetCues);
inline constexpr const char* queueTrack = name(Method::QueueTrack);
inline constexpr const char* play = name(Method::Play);
inline constexpr const char* pause = name(Method::Pause);
inline constexpr const char* restart = name(Method::Restart);
inline constexpr const char* remove = name(Method::Remove);
inline constexpr const char* goLive = name(Method::GoLive);
inline constexpr const char* stopPublish = name(Method::StopPublish);
inline constexpr const char* endEvent = name(Method::EndEvent);
inline constexpr const char* setProcessing = name(Method::SetProcessing);
inline constexpr const char* dispose = name(Method::Dispose);
inline constexpr const char* eval = name(Method::Eval);
// Host -> UI, the one method the UI answers: each event as one JSON object text.
inline constexpr const char* hostMessage = "hostMessage";
} // namespace method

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
static_assert(std::variant_size_v<Event> == kEventTypes.size() + 1);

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
