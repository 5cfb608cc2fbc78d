#include "mixer_engine_plugin.h"

#include <cmath>
#include <exception>

#include "protocol.h"
#include "toolkit/messenger.h"

namespace halvix {

using nlohmann::json;
using toolkit::MethodCall;
using toolkit::MethodResultPtr;
using toolkit::Value;
using toolkit::ValueList;
using toolkit::ValueMap;
namespace method = protocol::method;
namespace key = protocol::key;

namespace {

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

json deviceJson(const std::vector<InputDevice>& devices) {
    json list = json::array();
    for (const auto& d : devices) list.push_back({{key::deviceId, d.deviceId}, {key::label, d.label}});
    return list;
}

json optionalJson(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

json trackJson(const TrackState& t) {
    return {{key::id, t.id},
            {key::title, t.title},
            {key::assetId, t.assetId ? json(*t.assetId) : json(nullptr)},
            {key::ready, t.ready},
            {key::playing, t.playing},
            {key::currentTime, t.currentTime},
            {key::duration, t.duration}};
}

// JSON has no NaN or infinity; an event carrying one is not valid JSON.
bool allNumbersFinite(const json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured()) {
        for (const auto& e : j)
            if (!allNumbersFinite(e)) return false;
    }
    return true;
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
    plugin->whip_->setAudioEngine(std::dynamic_pointer_cast<PublishMixSource>(plugin->audio_));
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
        post(engineWeak, {{key::type, protocol::event::levels}, {key::mic, mic}, {key::playlist, playlist},
                          {key::master, master}});
    };
    audio_->onTracks = [engineWeak](const std::vector<TrackState>& tracks) {
        json list = json::array();
        for (const auto& t : tracks) list.push_back(trackJson(t));
        post(engineWeak, {{key::type, protocol::event::tracks}, {key::tracks, std::move(list)}});
    };
    audio_->onDevices = [engineWeak](const std::vector<InputDevice>& devices, const std::optional<std::string>& selected) {
        post(engineWeak, {{key::type, protocol::event::devices}, {key::inputs, deviceJson(devices)},
                          {key::selected, optionalJson(selected)}});
    };
    audio_->onOutputs = [engineWeak](const std::vector<InputDevice>& devices, const std::optional<std::string>& selected) {
        post(engineWeak, {{key::type, protocol::event::outputs}, {key::outputs, deviceJson(devices)},
                          {key::selected, optionalJson(selected)}});
    };
    audio_->onStatus = [engineWeak](const std::string& message) {
        post(engineWeak, {{key::type, protocol::event::status}, {key::message, message}});
    };

    std::weak_ptr<MixerEnginePlugin> publisherWeak = weak_from_this();
    whip_->onState = [publisherWeak](PublishState state) {
        post(publisherWeak, {{key::type, protocol::event::publish}, {key::state, publishStateText(state)}});
    };
    whip_->onIce = [publisherWeak](const std::string& state) {
        post(publisherWeak, {{key::type, protocol::event::ice}, {key::state, state}});
    };
    whip_->onReconnecting = [publisherWeak](int attempt, int delayMs) {
        post(publisherWeak, {{key::type, protocol::event::publish},
                             {key::state, protocol::publishState::reconnecting},
                             {key::attempt, attempt},
                             {key::delayMs, delayMs}});
    };
    whip_->onRecording = [publisherWeak](const std::string& path) {
        post(publisherWeak, {{key::type, protocol::event::status}, {key::message, "Safety recording: " + path}});
    };
}

void MixerEnginePlugin::post(const std::weak_ptr<MixerEnginePlugin>& weak, const json& event) {
    // Only test for the plug-in here: taking a strong reference on a
    // reporting thread could make that thread the one that destroys it.
    if (weak.expired()) return;
    if (!allNumbersFinite(event)) return;
    std::string text;
    try {
        text = event.dump(); // compact; throws on text that is not UTF-8
    } catch (const json::exception&) {
        return;
    }
    toolkit::postToMainThread([weak, text = std::move(text)] {
        if (auto self = weak.lock()) self->sendHostMessage(text);
    });
}

void MixerEnginePlugin::stopPublishing(std::function<void()> done) { whip_->stop(std::move(done)); }

void MixerEnginePlugin::sendHostMessage(const std::string& text) {
    if (channel_) channel_->invokeMethod(method::hostMessage, Value(text));
}

// ---- calls ----

void MixerEnginePlugin::handle(const MethodCall& call, MethodResultPtr result) {
    const std::string& name = call.method;
    const Value& args = call.arguments;
    try {
        if (name == method::micPermissionStatus) {
            result->success(Value(ValueMap{{key::status, micAuthorizationText(audio_->micAuthorization())}}));
        } else if (name == method::requestMicAccess) {
            MicAuthorization now = audio_->micAuthorization();
            if (now != MicAuthorization::NotDetermined) {
                result->success(Value(ValueMap{{key::granted, now == MicAuthorization::Authorized},
                                               {key::status, micAuthorizationText(now)}}));
                return;
            }
            std::weak_ptr<MixerEnginePlugin> weak = weak_from_this();
            audio_->requestMicAccess([weak, result](bool granted) {
                toolkit::postToMainThread([weak, result, granted] {
                    std::string status;
                    if (auto self = weak.lock())
                        status = micAuthorizationText(self->audio_->micAuthorization());
                    else
                        status = granted ? "authorized" : "denied";
                    result->success(Value(ValueMap{{key::granted, granted}, {key::status, status}}));
                });
            });
        } else if (name == method::startEngine || name == method::load) {
            if (!attempt(result, protocol::error::engine, [&] { audio_->start(); })) return;
            post(weak_from_this(), {{key::type, protocol::event::ready}});
            result->success();
        } else if (name == method::armMic) {
            std::optional<std::string> id;
            if (const std::string* t = mapText(mapArg(args), key::deviceId)) id = *t;
            if (!attempt(result, protocol::error::armMic, [&] { audio_->armMic(id); })) return;
            result->success(Value(ValueMap{{key::ok, true}, {key::selected, optionalText(audio_->selectedDeviceId())}}));
        } else if (name == method::listDevices) {
            auto devices = audio_->listInputDevices();
            auto selected = audio_->selectedDeviceId();
            if (audio_->onDevices) audio_->onDevices(devices, selected);
            result->success(Value(ValueMap{{key::inputs, deviceList(devices)}, {key::selected, optionalText(selected)}}));
        } else if (name == method::listOutputs) {
            auto devices = audio_->listOutputDevices();
            auto selected = audio_->selectedOutputDeviceId();
            if (audio_->onOutputs) audio_->onOutputs(devices, selected);
            result->success(Value(ValueMap{{key::outputs, deviceList(devices)}, {key::selected, optionalText(selected)}}));
        } else if (name == method::reloadDevices) {
            audio_->reloadDevices();
            result->success();
        } else if (name == method::setInputDevice) {
            const std::string* id = textOrMapArg(args, key::deviceId);
            if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::deviceIdRequired);
            if (!attempt(result, protocol::error::input, [&] { audio_->setInputDevice(*id); })) return;
            result->success();
        } else if (name == method::setOutputDevice) {
            const std::string* id = textOrMapArg(args, key::deviceId);
            if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::deviceIdRequired);
            if (!attempt(result, protocol::error::output, [&] { audio_->setOutputDevice(*id); })) return;
            result->success(
                Value(ValueMap{{key::ok, true}, {key::selected, optionalText(audio_->selectedOutputDeviceId())}}));
        } else if (name == method::setGains) {
            const ValueMap& m = mapArg(args);
            audio_->setGains(floatArg(m.find(key::mic)), floatArg(m.find(key::playlist)), floatArg(m.find(key::master)));
            result->success();
        } else if (name == method::setMutes) {
            const ValueMap& m = mapArg(args);
            audio_->setMutes(mapBool(m, key::mic), mapBool(m, key::playlist));
            result->success();
        } else if (name == method::setCues) {
            const ValueMap& m = mapArg(args);
            audio_->setCues(mapBool(m, key::mic), mapBool(m, key::playlist));
            result->success();
        } else if (name == method::queueTrack) {
            const ValueMap& m = mapArg(args);
            const std::string* id = mapText(m, key::id);
            const std::string* title = mapText(m, key::title);
            const std::string* url = mapText(m, key::url);
            if (!id || !title || !url)
                return answerError(result, protocol::error::badArgs, protocol::badArgs::trackRequired);
            std::optional<std::int64_t> assetId;
            if (const Value* a = m.find(key::assetId)) assetId = a->intValue();
            attempt(result, protocol::error::queue, [&] {
                audio_->queueTrack(*id, *title, *url, assetId, [result](std::optional<HostError> error) {
                    if (error)
                        answerError(result, protocol::error::queue, error->localizedDescription());
                    else
                        result->success();
                });
            });
        } else if (name == method::play || name == method::restart) {
            const std::string* id = textArg(args);
            if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
            const char* code = name == method::play ? protocol::error::play : protocol::error::restart;
            if (!attempt(result, code, [&] { audio_->play(*id); })) return;
            result->success();
        } else if (name == method::pause) {
            const std::string* id = textArg(args);
            if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
            audio_->pause(*id);
            result->success();
        } else if (name == method::remove) {
            const std::string* id = textArg(args);
            if (!id) return answerError(result, protocol::error::badArgs, protocol::badArgs::trackIdRequired);
            audio_->removeTrack(*id);
            result->success();
        } else if (name == method::goLive) {
            const std::string* url = textOrMapArg(args, key::whipUrl);
            if (!url || url->empty())
                return answerError(result, protocol::error::badArgs, protocol::badArgs::whipUrlRequired);
            attempt(result, protocol::error::goLive, [&] {
                whip_->goLive(*url, [result](std::optional<HostError> error) {
                    toolkit::postToMainThread([result, error = std::move(error)] {
                        if (error)
                            answerError(result, protocol::error::goLive, error->localizedDescription());
                        else
                            result->success();
                    });
                });
            });
        } else if (name == method::stopPublish) {
            whip_->stop();
            result->success();
        } else if (name == method::dispose) {
            whip_->stop();
            audio_->tearDown();
            result->success();
        } else if (name == method::eval) {
            result->success();
        } else {
            result->notImplemented();
        }
    } catch (const std::exception& e) {
        // Operations outside the error table are not expected to fail; if one
        // does, the caller still gets an answer that names the method.
        answerError(result, name.c_str(), e.what());
    }
}

} // namespace halvix
