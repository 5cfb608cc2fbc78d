#include "host/channel/mixer_engine_plugin.h"

#include <cmath>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "host/channel/protocol.h"
#include "toolkit/messenger.h"

namespace halvix {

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
    return permission::denied;
}

// ---- argument readers ----

const std::string* textArg(const Value& args) { return args.textValue(); }

const ValueMap& mapArg(const Value& args) {
    static const ValueMap empty;
    const ValueMap* m = args.mapValue();
    return m ? *m : empty;
}

const std::string* mapText(const ValueMap& m, const char* k) {
    const Value* v = m.find(k);
    return v ? v->textValue() : nullptr;
}

std::optional<bool> mapBool(const ValueMap& m, const char* k) {
    const Value* v = m.find(k);
    return v ? v->boolValue() : std::nullopt;
}

// The argument as a text, else the map's `k` as a text.
const std::string* textOrMapArg(const Value& args, const char* k) {
    if (const std::string* t = args.textValue()) return t;
    return mapText(mapArg(args), k);
}

Value optionalText(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }

Value deviceList(const std::vector<InputDevice>& devices) {
    ValueList list;
    list.reserve(devices.size());
    for (const auto& d : devices) list.emplace_back(ValueMap{{key::deviceId, d.deviceId}, {key::label, d.label}});
    return Value(std::move(list));
}

// ---- engine and publisher reports as events ----

std::vector<protocol::Device> eventDevices(const std::vector<InputDevice>& devices) {
    std::vector<protocol::Device> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back({d.deviceId, d.label});
    return out;
}

protocol::Track eventTrack(const TrackState& t) {
    return {t.id, t.title, t.assetId, t.ready, t.playing, t.currentTime, t.duration};
}

void answerError(const MethodResultPtr& result, const char* code, const std::string& description) {
    result->error(code, description, Value());
}

// Runs an engine or publisher operation; a failure answers the call with
// `code` and the failure's description, and returns false.
template <typename F>
bool attempt(const MethodResultPtr& result, const char* code, F&& op) {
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

MixerEnginePlugin::MixerEnginePlugin(std::shared_ptr<AudioEngineApi> engine,
                                     std::unique_ptr<WhipPublisherApi> publisher)
    : audio_(std::move(engine)), whip_(std::move(publisher)) {}

MixerEnginePlugin::~MixerEnginePlugin() {
    // Calls that arrive after this point get the not-implemented answer.
    if (channel_) channel_->setMethodCallHandler({});
}

std::shared_ptr<MixerEnginePlugin> MixerEnginePlugin::registerWith(toolkit::PluginRegistrar& registrar,
                                                                   std::shared_ptr<AudioEngineApi> engine,
                                                                   std::unique_ptr<WhipPublisherApi> publisher) {
    auto channel = std::make_unique<toolkit::MethodChannel>(protocol::kChannelName, registrar.messenger());
    auto plugin = std::make_shared<MixerEnginePlugin>(std::move(engine), std::move(publisher));
    plugin->channel_ = std::move(channel);
    // The engine object is also the publish mix; the publisher holds it weakly.
    plugin->whip_->setAudioEngine(std::dynamic_pointer_cast<MasterFeedSource>(plugin->audio_));
    plugin->bindCallbacks();
    std::weak_ptr<MixerEnginePlugin> weak = plugin;
    plugin->channel_->setMethodCallHandler([weak](const MethodCall& call, MethodResultPtr result) {
        if (auto self = weak.lock())
            self->handle(call, std::move(result));
        else
            result->notImplemented();
    });
    return plugin;
}

std::optional<float> MixerEnginePlugin::floatArg(const Value* value) {
    if (!value) return std::nullopt;
    if (auto b = value->boolValue()) return *b ? 1.0f : 0.0f;
    if (auto i = value->intValue()) return static_cast<float>(*i);
    if (auto d = value->doubleValue()) return static_cast<float>(*d);
    return std::nullopt;
}

// ---- events ----

void MixerEnginePlugin::bindCallbacks() {
    std::weak_ptr<MixerEnginePlugin> engineWeak = weak_from_this();
    audio_->onMeters = [engineWeak](float mic, float playlist, float master) {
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

    std::weak_ptr<MixerEnginePlugin> publisherWeak = weak_from_this();
    whip_->onState = [publisherWeak](PublishState state) {
        post(publisherWeak, protocol::PublishEvent{.state = publishStateText(state)});
    };
    whip_->onIce = [publisherWeak](const std::string& state) { post(publisherWeak, protocol::IceEvent{state}); };
    whip_->onReconnecting = [publisherWeak](int attempt, int delayMs) {
        post(publisherWeak, protocol::PublishEvent{
                                .state = protocol::publishState::reconnecting, .attempt = attempt, .delayMs = delayMs});
    };
    whip_->onRecording = [publisherWeak](const std::string& path) {
        post(publisherWeak, protocol::StatusEvent{"Safety recording: " + path});
    };
    whip_->onNote = [publisherWeak](const std::string& note) { post(publisherWeak, protocol::StatusEvent{note}); };
    whip_->onHealth = [publisherWeak](const StreamHealth& h) {
        auto known = [](double v) { return v >= 0 ? std::optional<double>(v) : std::nullopt; };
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
    toolkit::postToMainThread([weak, text = std::move(*text)] {
        if (auto self = weak.lock()) self->sendHostMessage(text);
    });
}

void MixerEnginePlugin::stopPublishing(std::function<void()> done) { whip_->stop(std::move(done)); }

void MixerEnginePlugin::sendHostMessage(const std::string& text) {
    if (channel_) channel_->invokeMethod(method::hostMessage, Value(text));
}

// ---- calls ----

struct MixerEnginePlugin::Calls {
    using Handler = void (*)(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result);

    static const std::unordered_map<std::string_view, Handler>& table() {
        static const std::unordered_map<std::string_view, Handler> handlers = {
            {method::micPermissionStatus, micPermissionStatus},
            {method::requestMicAccess, requestMicAccess},
            {method::startEngine, startEngine},
            {method::load, startEngine},
            {method::armMic, armMic},
            {method::listDevices, listDevices},
            {method::listOutputs, listOutputs},
            {method::reloadDevices, reloadDevices},
            {method::setInputDevice, setInputDevice},
            {method::setOutputDevice, setOutputDevice},
            {method::setGains, setGains},
            {method::setMutes, setMutes},
            {method::setCues, setCues},
            {method::queueTrack, queueTrack},
            {method::play, play},
            {method::restart, play},
            {method::pause, pause},
            {method::remove, remove},
            {method::goLive, goLive},
            {method::stopPublish, stopPublish},
            {method::endEvent, endEvent},
            {method::setProcessing, setProcessing},
            {method::dispose, dispose},
            {method::eval, eval},
        };
        return handlers;
    }

    static void micPermissionStatus(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        const MicAuthorization now = self.audio_->micAuthorization();
        if (now != MicAuthorization::NotDetermined) {
            result->success(Value(ValueMap{{key::status, permissionName(now)}}));
            return;
        }
        // Not known until the audio server has answered, which is usually a
        // matter of milliseconds after start: answer then, so a console that
        // asks early still arms its saved microphone. Nothing prompts here.
        std::weak_ptr<MixerEnginePlugin> weak = self.weak_from_this();
        self.audio_->requestMicAccess([weak, result](bool granted) {
            toolkit::postToMainThread([weak, result, granted] {
                std::string status = granted ? permission::authorized : permission::notDetermined;
                if (auto plugin = weak.lock()) status = permissionName(plugin->audio_->micAuthorization());
                result->success(Value(ValueMap{{key::status, status}}));
            });
        });
    }

    static void requestMicAccess(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        MicAuthorization now = self.audio_->micAuthorization();
        if (now != MicAuthorization::NotDetermined) {
            result->success(Value(
                ValueMap{{key::granted, now == MicAuthorization::Authorized}, {key::status, permissionName(now)}}));
            return;
        }
        std::weak_ptr<MixerEnginePlugin> weak = self.weak_from_this();
        self.audio_->requestMicAccess([weak, result](bool granted) {
            toolkit::postToMainThread([weak, result, granted] {
                std::string status;
                if (auto plugin = weak.lock()) status = permissionName(plugin->audio_->micAuthorization());
                else status = granted ? permission::authorized : permission::denied;
                result->success(Value(ValueMap{{key::granted, granted}, {key::status, status}}));
            });
        });
    }

    // Also "load".
    static void startEngine(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        if (!attempt(result, protocol::error::engine, [&] { self.audio_->start(); })) return;
        post(self.weak_from_this(), protocol::ReadyEvent{});
        result->success();
    }

    static void armMic(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        std::optional<std::string> id;
        if (const std::string* t = mapText(mapArg(call.arguments), key::deviceId)) id = *t;
        if (!attempt(result, protocol::error::armMic, [&] { self.audio_->armMic(id); })) return;
        result->success(
            Value(ValueMap{{key::ok, true}, {key::selected, optionalText(self.audio_->selectedDeviceId())}}));
    }

    static void listDevices(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        AudioEngineApi& audio = *self.audio_;
        auto devices = audio.listInputDevices();
        auto selected = audio.selectedDeviceId();
        if (audio.onDevices) audio.onDevices(devices, selected);
        result->success(Value(ValueMap{{key::inputs, deviceList(devices)}, {key::selected, optionalText(selected)}}));
    }

    static void listOutputs(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        AudioEngineApi& audio = *self.audio_;
        auto devices = audio.listOutputDevices();
        auto selected = audio.selectedOutputDeviceId();
        if (audio.onOutputs) audio.onOutputs(devices, selected);
        result->success(Value(ValueMap{{key::outputs, deviceList(devices)}, {key::selected, optionalText(selected)}}));
    }

    static void reloadDevices(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        self.audio_->reloadDevices();
        result->success();
    }

    static void setInputDevice(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textOrMapArg(call.arguments, key::deviceId);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::deviceIdRequired);
        if (!attempt(result, protocol::error::input, [&] { self.audio_->setInputDevice(*id); })) return;
        result->success();
    }

    static void setOutputDevice(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textOrMapArg(call.arguments, key::deviceId);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::deviceIdRequired);
        if (!attempt(result, protocol::error::output, [&] { self.audio_->setOutputDevice(*id); })) return;
        result->success(
            Value(ValueMap{{key::ok, true}, {key::selected, optionalText(self.audio_->selectedOutputDeviceId())}}));
    }

    static void setGains(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        self.audio_->setGains(floatArg(m.find(key::mic)), floatArg(m.find(key::playlist)),
                              floatArg(m.find(key::master)));
        result->success();
    }

    static void setMutes(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        self.audio_->setMutes(mapBool(m, key::mic), mapBool(m, key::playlist));
        result->success();
    }

    static void setCues(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        self.audio_->setCues(mapBool(m, key::mic), mapBool(m, key::playlist));
        result->success();
    }

    static void queueTrack(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        const std::string* id = mapText(m, key::id);
        const std::string* title = mapText(m, key::title);
        const std::string* url = mapText(m, key::url);
        if (!id || !title || !url)
            return answerError(result, protocol::error::badArgs, protocol::badArgs::trackRequired);
        std::optional<std::int64_t> assetId;
        if (const Value* a = m.find(key::assetId)) assetId = a->intValue();
        attempt(result, protocol::error::queue, [&] {
            self.audio_->queueTrack(*id, *title, *url, assetId, [result](std::optional<HostError> error) {
                if (error) answerError(result, protocol::error::queue, error->localizedDescription());
                else result->success();
            });
        });
    }

    // Also "restart", which plays the track from where it is.
    static void play(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textArg(call.arguments);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
        const char* code = call.method == method::play ? protocol::error::play : protocol::error::restart;
        if (!attempt(result, code, [&] { self.audio_->play(*id); })) return;
        result->success();
    }

    static void pause(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textArg(call.arguments);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
        self.audio_->pause(*id);
        result->success();
    }

    static void remove(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* id = textArg(call.arguments);
        if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
        self.audio_->removeTrack(*id);
        result->success();
    }

    static void goLive(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const std::string* url = textOrMapArg(call.arguments, key::whipUrl);
        if (!url || url->empty())
            return answerError(result, protocol::error::badArgs, protocol::badArgs::whipUrlRequired);
        // The stream key comes with the URL in a map; never logged or echoed.
        const std::string* token = mapText(mapArg(call.arguments), key::whipToken);
        if (!self.eventOnAir_) {
            self.eventOnAir_ = true;
            self.audio_->resetLoudness(); // integrated since the event went on air
        }
        attempt(result, protocol::error::goLive, [&] {
            self.whip_->goLive(*url, token ? *token : std::string(), [result](std::optional<HostError> error) {
                toolkit::postToMainThread([result, error = std::move(error)] {
                    if (error) answerError(result, protocol::error::goLive, error->localizedDescription());
                    else
                        result->success();
                });
            });
        });
    }

    static void stopPublish(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        self.whip_->stop();
        result->success();
    }

    static void endEvent(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        self.eventOnAir_ = false;
        self.whip_->endEvent();
        result->success();
    }

    static void setProcessing(MixerEnginePlugin& self, const MethodCall& call, const MethodResultPtr& result) {
        const ValueMap& m = mapArg(call.arguments);
        auto flag = [&](const char* k, bool& into) {
            if (auto v = mapBool(m, k)) into = *v;
        };
        auto number = [&](const char* k, float& into) {
            if (auto v = floatArg(m.find(k)); v && std::isfinite(*v)) into = *v;
        };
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
        self.audio_->setMasterProcessing(master);
        self.audio_->setVoiceChain(voice);
        result->success();
    }

    static void dispose(MixerEnginePlugin& self, const MethodCall&, const MethodResultPtr& result) {
        self.whip_->stop();
        self.audio_->tearDown();
        result->success();
    }

    // Answered so that a caller probing the channel gets a success; the host runs no scripts.
    static void eval(MixerEnginePlugin&, const MethodCall&, const MethodResultPtr& result) { result->success(); }
};

void MixerEnginePlugin::handle(const MethodCall& call, MethodResultPtr result) {
    const auto& table = Calls::table();
    auto it = table.find(call.method);
    if (it == table.end()) return result->notImplemented();
    try {
        it->second(*this, call, result);
    } catch (const std::exception& e) {
        // Operations outside the error table are not expected to fail; if one
        // does, the caller still gets an answer that names the method.
        answerError(result, call.method.c_str(), e.what());
    }
}

} // namespace halvix
