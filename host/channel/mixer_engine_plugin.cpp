/*
 * Connects a UI message channel to an audio engine and a stream publisher. A call goes from the
 * channel handler through handle, which finds its handler by table index; the handler reads
 * loosely typed arguments, operates the engine or publisher, and answers through the result
 * object, directly or from a completion callback. Reports travel the other way: callbacks set in
 * bindCallbacks build typed events, post encodes them, and sendHostMessage delivers the text on
 * the main thread. Handlers share the merged processing settings and the on-air flag kept in the
 * plug-in. registerWith must do the wiring, since the callbacks need a plug-in already owned by a
 * shared pointer.
 */
#include "host/channel/mixer_engine_plugin.h"

#include <cmath>
#include <exception>
#include <iterator>
#include <string_view>

#include "protocol/mixer_channel.h"
#include "toolkit/messenger.h"

namespace halvix {

using protocol::Method;
using toolkit::MethodCall;
using toolkit::MethodResultPtr;
using toolkit::Value;
using toolkit::ValueList;
using toolkit::ValueMap;
namespace method = protocol::method;
namespace key = protocol::key;
namespace permission = protocol::micPermission;

namespace {

// The channel's name of an authorization state.
const char* permissionName(MicAuthorization a) {
    switch (a) {
    case MicAuthorization::NotDetermined:
        return permission::notDetermined;
    case MicAuthorization::Authorized:
        return permission::authorized;
    case MicAuthorization::Denied:
        break;
    }
    // Denied breaks out of the switch to reach this line, so a value outside the enumerators also
    // reads as denied. With no default label, a compiler can still warn when a new enumerator is
    // left out.
    return permission::denied;
}

// ---- argument readers ----

const std::string* textArg(const Value& args) { return args.textValue(); }

// Lets handlers look up keys without first checking that the argument is a map: anything else
// reads as the shared empty map, where each lookup finds nothing. Use the returned reference only
// while `args` is alive.
const ValueMap& mapArg(const Value& args) {
    static const ValueMap empty;
    const ValueMap* m = args.mapValue();
    return m ? *m : empty;
}

// Null stands both for a missing key and for a value that is not text, so callers treat the two
// alike.
const std::string* mapText(const ValueMap& m, const char* k) {
    const Value* v = m.find(k);
    return v ? v->textValue() : nullptr;
}

// Keeps three cases apart: true, false and not given. Handlers that change only some settings
// depend on the third.
std::optional<bool> mapBool(const ValueMap& m, const char* k) {
    const Value* v = m.find(k);
    return v ? v->boolValue() : std::nullopt;
}

// The argument as a text, else the map's `k` as a text.
const std::string* textOrMapArg(const Value& args, const char* k) {
    // A bare text wins; only otherwise is the map tried. For `k` = "deviceId", the argument "usb1"
    // and the map {deviceId: "usb1"} both give "usb1", and an argument that is neither gives null.
    if (const std::string* t = args.textValue()) return t;
    return mapText(mapArg(args), k);
}

// An absent text becomes a default Value, so the answer map still contains its key, for example
// `selected` when no device is chosen.
Value optionalText(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }

// Builds the list for a call's answer; eventDevices builds the same devices for an event. No
// devices gives an empty list, not a missing one.
Value deviceList(const std::vector<InputDevice>& devices) {
    ValueList list;
    list.reserve(devices.size());
    for (const auto& d : devices) list.emplace_back(ValueMap{{key::deviceId, d.deviceId}, {key::label, d.label}});
    return Value(std::move(list));
}

// ---- engine and publisher reports as events ----

std::vector<protocol::Device> eventDevices(const std::vector<InputDevice>& devices) {
    // Events are encoded from protocol structs and not from toolkit values, hence this second
    // conversion beside deviceList. Both keep the engine's order.
    std::vector<protocol::Device> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back({d.deviceId, d.label});
    return out;
}

protocol::Track eventTrack(const TrackState& t) {
    // Filled by position, so the order must follow the fields of protocol::Track. Swapping `ready`
    // with `playing`, or `currentTime` with `duration`, would still compile.
    return {t.id, t.title, t.assetId, t.ready, t.playing, t.currentTime, t.duration};
}

void answerError(const MethodResultPtr& result, const char* code, const std::string& description) {
    result->error(code, description, Value());
}

// Runs an engine or publisher operation; a failure answers the call with
// `code` and the failure's description, and returns false.
template <typename F>
bool attempt(const MethodResultPtr& result, const char* code, F&& op) {
    // Covers only what `op` throws before it returns. An operation that finishes later must report
    // its failure through its own completion. On true nothing has been answered yet; on false the
    // call is already answered and the handler must not answer again.
    try {
        op();
        return true;
    } catch (const HostError& e) {
        answerError(result, code, e.localizedDescription());
    } catch (const std::exception& e) {
        answerError(result, code, e.what());
    }
    return false;
}

} // namespace

// Leaves `channel_` null and installs no callbacks: weak_from_this yields nothing usable until a
// shared pointer owns the object, so registerWith does that part afterwards.
MixerEnginePlugin::MixerEnginePlugin(std::shared_ptr<AudioEngineApi> engine,
                                     std::unique_ptr<WhipPublisherApi> publisher)
    : audio_(std::move(engine)), whip_(std::move(publisher)) {}

// `channel_` is null when the object was constructed directly and not through registerWith; then
// there is no handler to remove.
MixerEnginePlugin::~MixerEnginePlugin() {
    // Calls that arrive after this point get the not-implemented answer.
    if (channel_) channel_->setMethodCallHandler({});
}

std::shared_ptr<MixerEnginePlugin> MixerEnginePlugin::registerWith(toolkit::PluginRegistrar& registrar,
                                                                   std::shared_ptr<AudioEngineApi> engine,
                                                                   std::unique_ptr<WhipPublisherApi> publisher) {
    auto channel = std::make_unique<toolkit::MethodChannel>(protocol::kChannelName, registrar.messenger());
    // Shared ownership has to exist before bindCallbacks runs, because the callbacks take their
    // weak pointers from it.
    auto plugin = std::make_shared<MixerEnginePlugin>(std::move(engine), std::move(publisher));
    plugin->channel_ = std::move(channel);
    // The engine object is also the publish mix; the publisher holds it weakly.
    plugin->whip_->setAudioEngine(std::dynamic_pointer_cast<MasterFeedSource>(plugin->audio_));
    // Comes before the call handler is set, so that the first call to arrive, such as startEngine,
    // finds the reports already connected.
    plugin->bindCallbacks();
    // The plug-in owns the channel and the channel keeps this handler, so capturing a strong
    // pointer would form a cycle and the plug-in would never be destroyed.
    std::weak_ptr<MixerEnginePlugin> weak = plugin;
    plugin->channel_->setMethodCallHandler([weak](const MethodCall& call, MethodResultPtr result) {
        if (auto self = weak.lock())
            self->handle(call, std::move(result));
        else
            result->notImplemented();
    });
    return plugin;
}

// Tries boolean, integer and double in turn and takes the first that fits: true gives 1.0, the
// integer 3 gives 3.0, a text gives none. Large integers lose precision, as a float holds whole
// numbers exactly only up to 16777216.
std::optional<float> MixerEnginePlugin::floatArg(const Value* value) {
    if (!value) return std::nullopt;
    if (auto b = value->boolValue()) return *b ? 1.0f : 0.0f;
    if (auto i = value->intValue()) return static_cast<float>(*i);
    if (auto d = value->doubleValue()) return static_cast<float>(*d);
    return std::nullopt;
}

// ---- events ----

void MixerEnginePlugin::bindCallbacks() {
    // The engine stores these callbacks and the plug-in holds the engine, so a strong capture
    // would keep both alive forever. The engine is also shared and may outlive the plug-in, which
    // is why the pointer is weak and not a raw `this`.
    std::weak_ptr<MixerEnginePlugin> engineWeak = weak_from_this();
    audio_->onMeters = [engineWeak](float mic, float playlist, float master) {
        // The engine reports mic, playlist, master, while the event declares master, mic,
        // playlist. Naming each field keeps three interchangeable numbers from being mixed up.
        post(engineWeak, protocol::LevelsEvent{.master = master, .mic = mic, .playlist = playlist});
    };
    audio_->onTracks = [engineWeak](const std::vector<TrackState>& tracks) {
        protocol::TracksEvent event;
        event.tracks.reserve(tracks.size());
        for (const auto& t : tracks) event.tracks.push_back(eventTrack(t));
        post(engineWeak, event);
    };
    using Devices = std::vector<InputDevice>;
    audio_->onDevices = [engineWeak](const Devices& devices, const std::optional<std::string>& selected) {
        post(engineWeak, protocol::DevicesEvent{eventDevices(devices), selected});
    };
    audio_->onOutputs = [engineWeak](const Devices& devices, const std::optional<std::string>& selected) {
        post(engineWeak, protocol::OutputsEvent{eventDevices(devices), selected});
    };
    audio_->onStatus = [engineWeak](const std::string& message) { post(engineWeak, protocol::StatusEvent{message}); };
    audio_->onSignal = [engineWeak](const ProgramSignal& s) {
        post(engineWeak, protocol::SignalEvent{.sentQuiet = s.sentQuiet,
                                               .micStarved = s.micStarved,
                                               .serverLost = s.serverLost,
                                               .momentary = s.momentaryLufs,
                                               .shortTerm = s.shortTermLufs,
                                               .integrated = s.integratedLufs,
                                               .truePeak = s.truePeakDbtp});
    };

    // The plug-in owns the publisher outright, so a strong capture in its callbacks would again be
    // a cycle.
    std::weak_ptr<MixerEnginePlugin> publisherWeak = weak_from_this();
    whip_->onState = [publisherWeak](PublishState state) {
        // `attempt` and `delayMs` stay empty for these states; only the onReconnecting callback
        // below fills them.
        post(publisherWeak, protocol::PublishEvent{.state = publishStateText(state)});
    };
    whip_->onIce = [publisherWeak](const std::string& state) { post(publisherWeak, protocol::IceEvent{state}); };
    // Reconnecting is not taken from PublishState but sent as a publish event with its own state
    // text. A report of (2, 4000) becomes state "reconnecting", attempt 2, delayMs 4000.
    whip_->onReconnecting = [publisherWeak](int attempt, int delayMs) {
        post(publisherWeak, protocol::PublishEvent{
                                .state = protocol::publishState::reconnecting, .attempt = attempt, .delayMs = delayMs});
    };
    whip_->onRecording = [publisherWeak](const std::string& path) {
        post(publisherWeak, protocol::StatusEvent{"Safety recording: " + path});
    };
    whip_->onNote = [publisherWeak](const std::string& note) { post(publisherWeak, protocol::StatusEvent{note}); };
    whip_->onHealth = [publisherWeak](const StreamHealth& h) {
        // A negative figure means not known and is sent as none, while 0 is a real reading: -1
        // gives none, 0.0 gives 0.0. NaN fails the comparison too and so becomes none, which keeps
        // it from making the encoder drop the whole event.
        auto known = [](double v) { return v >= 0 ? std::optional<double>(v) : std::nullopt; };
        // Filled by position: bitrate, round trip and loss share one type, so their order must
        // follow HealthEvent.
        post(publisherWeak, protocol::HealthEvent{known(h.bitrateBps), known(h.roundTripMs), known(h.lossPercent),
                                                  h.listeners >= 0 ? std::optional<int>(h.listeners) : std::nullopt});
    };
}

void MixerEnginePlugin::post(const std::weak_ptr<MixerEnginePlugin>& weak, const protocol::Event& event) {
    // Only test for the plug-in here: taking a strong reference on a
    // reporting thread could make that thread the one that destroys it.
    if (weak.expired()) return;
    std::optional<std::string> text = protocol::encodeEvent(event);
    if (!text) return;
    // The closure owns the text, so nothing of the caller's event has to outlive this call. The
    // plug-in is locked again on delivery because it may have gone since the test above; the text
    // is then dropped. If this brief strong reference turns out to be the last one, the destructor
    // runs on the main thread.
    toolkit::postToMainThread([weak, text = std::move(*text)] {
        if (auto self = weak.lock()) self->sendHostMessage(text);
    });
}

// Leaves `eventOnAir_` as it is; only onEndEvent clears it.
void MixerEnginePlugin::stopPublishing(std::function<void()> done) { whip_->stop(std::move(done)); }

void MixerEnginePlugin::sendHostMessage(const std::string& text) {
    // Without a channel, as in a plug-in constructed directly, the message is dropped.
    if (channel_) channel_->invokeMethod(method::hostMessage, Value(text));
}

// ---- calls ----

// One handler per entry of the channel's method table, named after it
// (Method::GoLive -> onGoLive), registered in `kHandlers` below.
struct MixerEnginePlugin::Calls {
    using Handler = void (*)(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result);

    // Takes the error code from the channel's table, so handlers name only their Method and never
    // spell out a code.
    static constexpr const char* failureCode(Method m) { return protocol::spec(m).failure; }

    static void onMicPermissionStatus(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        const MicAuthorization now = self.audio_->micAuthorization();
        // A decided state is answered at once; only NotDetermined has to wait for the engine.
        if (now != MicAuthorization::NotDetermined) {
            result->success(Value(ValueMap{{key::status, permissionName(now)}}));
            return;
        }
        // Not known until the audio server has answered, which is usually a
        // matter of milliseconds after start: answer then, so a console that
        // asks early still arms its saved microphone. Nothing prompts here.
        std::weak_ptr<MixerEnginePlugin> weak = self.weak_from_this();
        // The callback may come on another thread, so the state is read and the call answered only
        // after the hop to the main thread. `result` is captured by value to stay alive until
        // then.
        self.audio_->requestMicAccess([weak, result](bool granted) {
            toolkit::postToMainThread([weak, result, granted] {
                // This value stands only if the plug-in is gone by now. Otherwise the next line
                // replaces it with the engine's current state, so a callback with false does not
                // by itself report denied.
                std::string status = granted ? permission::authorized : permission::notDetermined;
                if (auto plugin = weak.lock()) status = permissionName(plugin->audio_->micAuthorization());
                result->success(Value(ValueMap{{key::status, status}}));
            });
        });
    }

    static void onRequestMicAccess(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        MicAuthorization now = self.audio_->micAuthorization();
        // Once decided, both answer fields derive from the same state: Denied gives granted false
        // and status "denied".
        if (now != MicAuthorization::NotDetermined) {
            result->success(Value(
                ValueMap{{key::granted, now == MicAuthorization::Authorized}, {key::status, permissionName(now)}}));
            return;
        }
        std::weak_ptr<MixerEnginePlugin> weak = self.weak_from_this();
        self.audio_->requestMicAccess([weak, result](bool granted) {
            // `granted` is what the callback delivered, while `status` is read from the engine at
            // delivery. If the plug-in is gone, a refusal reads as denied here, whereas
            // onMicPermissionStatus falls back to notDetermined.
            toolkit::postToMainThread([weak, result, granted] {
                std::string status;
                if (auto plugin = weak.lock()) status = permissionName(plugin->audio_->micAuthorization());
                else status = granted ? permission::authorized : permission::denied;
                result->success(Value(ValueMap{{key::granted, granted}, {key::status, status}}));
            });
        });
    }

    static void onStartEngine(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        // A failed start has already been answered by attempt, so return without raising the ready
        // event or answering twice.
        if (!attempt(result, failureCode(Method::StartEngine), [&] { self.audio_->start(); })) return;
        post(self.weak_from_this(), protocol::ReadyEvent{});
        result->success();
    }

    // The same as startEngine.
    static void onLoad(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        // Failures carry startEngine's code too, because onStartEngine looks up its own Method and
        // not the one called.
        onStartEngine(self, call, result);
    }

    static void onArmMic(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        // Without a usable `deviceId` the engine is given none, which is distinct from an empty
        // id.
        std::optional<std::string> id;
        if (const std::string* t = mapText(mapArg(call.arguments), key::deviceId)) id = *t;
        if (!attempt(result, failureCode(Method::ArmMic), [&] { self.audio_->armMic(id); })) return;
        // The selection is read after arming, so the answer names the engine's device at that
        // point and not merely the one requested.
        result->success(
            Value(ValueMap{{key::ok, true}, {key::selected, optionalText(self.audio_->selectedDeviceId())}}));
    }

    static void onListDevices(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        AudioEngineApi& audio = *self.audio_;
        auto devices = audio.listInputDevices();
        auto selected = audio.selectedDeviceId();
        // Listing also raises the devices event, by calling the engine's own callback with the
        // same snapshot the answer uses, so the two agree. The test is needed because calling an
        // empty std::function throws.
        if (audio.onDevices) audio.onDevices(devices, selected);
        result->success(Value(ValueMap{{key::inputs, deviceList(devices)}, {key::selected, optionalText(selected)}}));
    }

    static void onListOutputs(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        AudioEngineApi& audio = *self.audio_;
        auto devices = audio.listOutputDevices();
        auto selected = audio.selectedOutputDeviceId();
        // As in onListDevices, the event and the answer share one snapshot.
        if (audio.onOutputs) audio.onOutputs(devices, selected);
        result->success(Value(ValueMap{{key::outputs, deviceList(devices)}, {key::selected, optionalText(selected)}}));
    }

    static void onReloadDevices(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        self.audio_->reloadDevices();
        result->success();
    }

    static void onSetInputDevice(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textOrMapArg(call.arguments, key::deviceId);
        // Only a missing or non-text id is refused here; an empty one goes on to the engine.
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::deviceIdRequired);
        if (!attempt(result, failureCode(Method::SetInputDevice), [&] { self.audio_->setInputDevice(*id); })) return;
        result->success();
    }

    static void onSetOutputDevice(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textOrMapArg(call.arguments, key::deviceId);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::deviceIdRequired);
        if (!attempt(result, failureCode(Method::SetOutputDevice), [&] { self.audio_->setOutputDevice(*id); })) return;
        // Unlike onSetInputDevice, the answer carries the engine's selection, read after the
        // change.
        result->success(
            Value(ValueMap{{key::ok, true}, {key::selected, optionalText(self.audio_->selectedOutputDeviceId())}}));
    }

    static void onSetGains(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        // A gain that is missing or not a number is passed as none and not as 0, so it can't be
        // mistaken for silence: {mic: 0.5} gives (0.5, none, none).
        self.audio_->setGains(floatArg(m.find(key::mic)), floatArg(m.find(key::playlist)),
                              floatArg(m.find(key::master)));
        result->success();
    }

    static void onSetMutes(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        // {mic: true} gives (true, none): a source left out is not reported as unmuted.
        self.audio_->setMutes(mapBool(m, key::mic), mapBool(m, key::playlist));
        result->success();
    }

    static void onSetCues(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        // Same rule as for mutes: none for a source the call does not mention.
        self.audio_->setCues(mapBool(m, key::mic), mapBool(m, key::playlist));
        result->success();
    }

    static void onQueueTrack(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        const std::string* id = mapText(m, key::id);
        const std::string* title = mapText(m, key::title);
        const std::string* url = mapText(m, key::url);
        // All three must be present as texts; their content is not checked here.
        if (!id || !title || !url)
            return answerError(result, protocol::error::badArgs, protocol::badArgs::trackRequired);
        std::optional<std::int64_t> assetId;
        // The asset id is optional: a missing key or a value that is not an integer gives none,
        // and the track is queued all the same.
        if (const Value* a = m.find(key::assetId)) assetId = a->intValue();
        // The completion keeps this bare pointer after the handler has returned, so the codes in
        // the table must be texts that live for the whole run.
        const char* code = failureCode(Method::QueueTrack);
        // The result of attempt is ignored on purpose: if queueTrack throws, attempt answers;
        // otherwise the completion does. This gives one answer only as long as queueTrack does not
        // both throw and call its completion.
        attempt(result, code, [&] {
            self.audio_->queueTrack(*id, *title, *url, assetId, [result, code](std::optional<HostError> error) {
                if (error) answerError(result, code, error->localizedDescription());
                else result->success();
            });
        });
    }

    static void onPlay(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        playTrack(self, call, result, Method::Play);
    }

    // Plays the track from where it is, as "play" does; its failures have their own code.
    static void onRestart(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        playTrack(self, call, result, Method::Restart);
    }

    // Shared by play and restart; `m` chooses nothing but the failure code. The id must be a bare
    // text, as a map is not looked into here.
    static void playTrack(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result, Method m) {
        const std::string* id = textArg(call.arguments);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
        if (!attempt(result, failureCode(m), [&] { self.audio_->play(*id); })) return;
        result->success();
    }

    static void onPause(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textArg(call.arguments);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
        // Not wrapped in attempt: an exception from here is caught in handle, which answers with
        // the method's name as the code.
        self.audio_->pause(*id);
        result->success();
    }

    static void onRemove(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textArg(call.arguments);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
        self.audio_->removeTrack(*id);
        result->success();
    }

    static void onGoLive(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* url = textOrMapArg(call.arguments, key::whipUrl);
        // An empty URL counts as missing, unlike the ids in other calls, which are tested only for
        // presence.
        if (!url || url->empty())
            return answerError(result, protocol::error::badArgs, protocol::badArgs::whipUrlRequired);
        // The stream key comes with the URL in a map; never logged or echoed.
        const std::string* token = mapText(mapArg(call.arguments), key::whipToken);
        // Marks the first go-live of an event. Going live, stopping and going live again resets
        // the loudness once, so the integrated value spans the interruption; with endEvent in
        // between, the second go-live resets it again.
        if (!self.eventOnAir_) {
            self.eventOnAir_ = true;
            self.audio_->resetLoudness(); // integrated since the event went on air
        }
        const char* code = failureCode(Method::GoLive);
        attempt(result, code, [&] {
            self.whip_->goLive(*url, token ? *token : std::string(), [result, code](std::optional<HostError> error) {
                // The completion may run on a publisher thread, so the answer is moved to the main
                // thread. The error is moved into the closure, which outlives the completion's
                // parameter.
                toolkit::postToMainThread([result, code, error = std::move(error)] {
                    if (error) answerError(result, code, error->localizedDescription());
                    else
                        result->success();
                });
            });
        });
    }

    static void onStopPublish(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        // The event stays on air, so a later go-live continues its integrated loudness. No
        // completion is passed: the answer does not wait for the session to have ended.
        self.whip_->stop();
        result->success();
    }

    static void onEndEvent(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        // Makes the next go-live count as the start of a new event, with a fresh integrated
        // loudness.
        self.eventOnAir_ = false;
        self.whip_->endEvent();
        result->success();
    }

    static void onSetProcessing(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        // Writes only when the key holds a boolean; otherwise the saved setting stays.
        auto flag = [&](const char* k, bool& into) {
            if (auto v = mapBool(m, k)) into = *v;
        };
        auto number = [&](const char* k, float& into) {
            // A NaN or infinity is ignored like a missing key. It must not get into the saved
            // settings, because those are sent to the engine again on each later call.
            if (auto v = floatArg(m.find(k)); v && std::isfinite(*v)) into = *v;
        };
        // References to the plug-in's members and not copies, so changes add up over calls. After
        // {ceiling: -2}, a call with {limiter: false} still sends a ceiling of -2.
        MasterProcessing& master = self.masterProcessing_;
        VoiceChainSettings& voice = self.voiceChain_;
        flag(key::limiter, master.limiter);
        number(key::ceiling, master.ceilingDbtp);
        flag(key::highPass, voice.highPass);
        flag(key::gate, voice.gate);
        number(key::gateThreshold, voice.gateThresholdDb);
        flag(key::compressor, voice.compressor);
        number(key::compressorThreshold, voice.compressorThresholdDb);
        number(key::compressorRatio, voice.compressorRatio);
        // Both structs go out whole on every call, even if just one key changed, so the engine
        // receives a complete set and needs no merging of its own.
        self.audio_->setMasterProcessing(master);
        self.audio_->setVoiceChain(voice);
        result->success();
    }

    static void onDispose(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        // The publisher stops first because it takes its audio from the engine, which the next
        // line tears down. The plug-in and its channel remain, so later calls still reach their
        // handlers.
        self.whip_->stop();
        self.audio_->tearDown();
        result->success();
    }

    // Answered so that a caller probing the channel gets a success; the host runs no scripts.
    static void onEval(MixerEnginePlugin&, const MethodCall&, const MethodResultPtr& result) { result->success(); }

    // Pairs a method with its handler, so that the check below can compare each entry's method
    // with its position.
    struct Registration {
        Method method;
        Handler handler;
    };
    // In table order: the check below makes this list name every method of
    // the table exactly once, and nothing else.
    static constexpr Registration kHandlers[] = {
        {Method::MicPermissionStatus, onMicPermissionStatus},
        {Method::RequestMicAccess, onRequestMicAccess},
        {Method::StartEngine, onStartEngine},
        {Method::Load, onLoad},
        {Method::ArmMic, onArmMic},
        {Method::ListDevices, onListDevices},
        {Method::ListOutputs, onListOutputs},
        {Method::ReloadDevices, onReloadDevices},
        {Method::SetInputDevice, onSetInputDevice},
        {Method::SetOutputDevice, onSetOutputDevice},
        {Method::SetGains, onSetGains},
        {Method::SetMutes, onSetMutes},
        {Method::SetCues, onSetCues},
        {Method::QueueTrack, onQueueTrack},
        {Method::Play, onPlay},
        {Method::Pause, onPause},
        {Method::Restart, onRestart},
        {Method::Remove, onRemove},
        {Method::GoLive, onGoLive},
        {Method::StopPublish, onStopPublish},
        {Method::EndEvent, onEndEvent},
        {Method::SetProcessing, onSetProcessing},
        {Method::Dispose, onDispose},
        {Method::Eval, onEval},
    };
    // Equal length plus entry i having table index i rules out gaps, repeats and strangers.
    // Swapping the Play and Pause rows, for instance, puts the wrong index in both places and
    // stops the build. A new method in the table needs its row here at the same position.
    static_assert(
        [] {
            if (std::size(kHandlers) != protocol::kMethodCount) return false;
            for (std::size_t i = 0; i < std::size(kHandlers); ++i)
                if (protocol::index(kHandlers[i].method) != i || !kHandlers[i].handler) return false;
            return true;
        }(),
        "one handler per channel method, in the table's order");

    // A plain array access, correct only because the assertion above ties position to table index.
    // `m` must be a method of the table, as methodNamed returns in handle.
    static Handler handlerFor(Method m) { return kHandlers[protocol::index(m)].handler; }
};

void MixerEnginePlugin::handle(const MethodCall& call, MethodResultPtr result) {
    const std::optional<Method> m = protocol::methodNamed(call.method);
    // Unknown names leave before any handler lookup, so handlerFor is never given an invalid
    // method.
    if (!m) return result->notImplemented();
    // Catches what handlers let through, such as an exception from pause or setGains. Failures
    // inside attempt do not get this far, as they were answered there. A handler should therefore
    // answer as its last step: throwing after an answer would cause a second one.
    try {
        Calls::handlerFor (*m)(*this, call, result);
    } catch (const std::exception& e) {
        // Operations outside the error table are not expected to fail; if one
        // does, the caller still gets an answer that names the method.
        answerError(result, call.method.c_str(), e.what());
    }
}

} // namespace halvix
