/*
 * Turns typed calls into messages on the mixer engine's method channel and the host's replies into
 * futures. Each public function packs its arguments as nothing, a text or a map, checked at
 * compile time against the method's table entry, and passes them to call(), which sends them and
 * settles a promise from the reply. Without a messenger there is no channel, and call() fails at
 * once with the same exception as for a method nobody handles. In the other direction,
 * onHostMessage installs one handler that passes on the text of host messages and acknowledges
 * each call.
 */
#include "ui/services/engine_channel.h"

#include "toolkit/messenger.h"
#include "toolkit/method_channel.h"

#include <utility>

namespace studio {

namespace protocol = halvix::protocol;
using protocol::Args;
using protocol::Method;
using toolkit::Promise;
using toolkit::Value;
using toolkit::ValueMap;

// The text is built once and kept, because what() hands out a pointer that must stay valid as long
// as the exception does.
PlatformException::PlatformException(QString code, std::optional<QString> message, Value details)
    : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {
    what_ = textForm().toStdString();
}

QString PlatformException::textForm() const {
    const QString details = details_.isNull()   ? QStringLiteral("null")
                            : details_.isText() ? QString::fromStdString(*details_.textValue())
                                                : QString::fromStdString(details_.debugString());
    // The three values go through a single arg() call, so a "%1" or "%2" inside a message or
    // details is left as it is and not replaced in turn.
    return QStringLiteral("PlatformException(%1, %2, %3, null)")
        .arg(code_, message_ ? *message_ : QStringLiteral("null"), details);
}

namespace {

Value valueOf(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value valueOf(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }
Value valueOf(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
Value valueOf(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
// A plain string is never null, so even an empty one is sent under its key; only an empty optional
// leaves its key out.
Value valueOf(const std::string& v) { return Value(v); }

// The argument map of `M` from its table keys, taken in the table's order;
// a null value leaves its key out.
template <Method M, typename... V>
Value mapArgument(const V&... values) {
    // The entry is read at compile time, so a wrong argument kind or number of values stops the
    // build. The meaning is not checked: two swapped values of the same type still compile.
    constexpr const protocol::MethodSpec& spec = protocol::spec(M);
    static_assert(spec.args == Args::Map || spec.args == Args::TextOrMap);
    static_assert(sizeof...(V) == spec.keyCount(), "one value per key of the method's table entry");
    ValueMap map;
    std::size_t i = 0;
    (
        [&](Value v) {
            // The index advances for a null value too, so later values keep their own keys: for
            // setGains with only playlist set to 0.5, the map holds just keys[1] = 0.5. The comma
            // fold runs left to right, which ties value n to key n.
            if (!v.isNull()) map.set(spec.keys[i], std::move(v));
            ++i;
        }(valueOf(values)),
        ...);
    return Value(std::move(map));
}

// The text argument of a text (or text-or-map) method.
template <Method M>
Value textArgument(const std::string& text) {
    static_assert(protocol::spec(M).args == Args::Text || protocol::spec(M).args == Args::TextOrMap);
    return Value(text);
}

// Used both when there is no channel and when the host reports the method as not handled, so
// callers see one error code for the two cases.
PlatformException noHandler(Method method) {
    return PlatformException(
        QString::fromLatin1(protocol::error::missingPlugin),
        QStringLiteral("No implementation found for method %1 on channel %2")
            .arg(QString::fromLatin1(protocol::name(method)), QString::fromLatin1(protocol::kChannelName)));
}

} // namespace

// A null messenger leaves channel_ empty; call() and onHostMessage() both test for that before
// using it.
EngineChannel::EngineChannel(toolkit::BinaryMessenger* messenger) {
    if (messenger) channel_ = std::make_unique<toolkit::MethodChannel>(protocol::kChannelName, *messenger);
}

EngineChannel::~EngineChannel() = default;

EngineChannel::Answer EngineChannel::call(Method method, Value argument) {
    Promise<Value> promise;
    if (!channel_) {
        // The future is already failed when it is returned, so callers need no separate check for
        // a missing host.
        promise.setException(std::make_exception_ptr(noHandler(method)));
        return promise.future();
    }
    // The reply handler holds its own copy of the promise and does not use this object. Each of
    // its three branches settles the promise, so that no reply leaves a caller waiting.
    channel_->invokeMethod(
        protocol::name(method), argument, [promise, method](const toolkit::MethodResponse& r) mutable {
            if (r.isSuccess()) {
                promise.setValue(r.result);
            } else if (r.isError()) {
                std::optional<QString> message;
                if (r.errorMessage) message = QString::fromStdString(*r.errorMessage);
                promise.setException(std::make_exception_ptr(
                    PlatformException(QString::fromStdString(r.errorCode), message, r.errorDetails)));
            } else {
                // Neither success nor error: no handler took the method.
                promise.setException(std::make_exception_ptr(noHandler(method)));
            }
        });
    return promise.future();
}

void EngineChannel::onHostMessage(std::function<void(const std::string& text)> handler) {
    if (!channel_) return;
    if (!handler) return channel_->setMethodCallHandler({});
    channel_->setMethodCallHandler(
        [handler = std::move(handler)](const toolkit::MethodCall& c, toolkit::MethodResultPtr result) {
            // Other methods and arguments that are not text are skipped, but still get the success
            // reply below.
            if (c.method == protocol::method::hostMessage && c.arguments.isText()) handler(*c.arguments.textValue());
            result->success();
        });
}

// clang-format off
EngineChannel::Answer EngineChannel::micPermissionStatus() { return call(Method::MicPermissionStatus); }
EngineChannel::Answer EngineChannel::requestMicAccess() { return call(Method::RequestMicAccess); }
EngineChannel::Answer EngineChannel::startEngine() { return call(Method::StartEngine); }
EngineChannel::Answer EngineChannel::load() { return call(Method::Load); }
EngineChannel::Answer EngineChannel::listDevices() { return call(Method::ListDevices); }
EngineChannel::Answer EngineChannel::listOutputs() { return call(Method::ListOutputs); }
EngineChannel::Answer EngineChannel::reloadDevices() { return call(Method::ReloadDevices); }
EngineChannel::Answer EngineChannel::stopPublish() { return call(Method::StopPublish); }
EngineChannel::Answer EngineChannel::endEvent() { return call(Method::EndEvent); }
EngineChannel::Answer EngineChannel::dispose() { return call(Method::Dispose); }
// clang-format on

EngineChannel::Answer EngineChannel::armMic(std::optional<std::string> deviceId) {
    // Without an id the map is sent empty, not left out, so the argument is a map in both cases.
    return call(Method::ArmMic, mapArgument<Method::ArmMic>(deviceId));
}

EngineChannel::Answer EngineChannel::setInputDevice(const std::string& deviceId) {
    return call(Method::SetInputDevice, textArgument<Method::SetInputDevice>(deviceId));
}

EngineChannel::Answer EngineChannel::setOutputDevice(const std::string& deviceId) {
    return call(Method::SetOutputDevice, textArgument<Method::SetOutputDevice>(deviceId));
}

EngineChannel::Answer EngineChannel::setGains(std::optional<double> mic, std::optional<double> playlist,
                                              std::optional<double> master) {
    return call(Method::SetGains, mapArgument<Method::SetGains>(mic, playlist, master));
}

EngineChannel::Answer EngineChannel::setMutes(std::optional<bool> mic, std::optional<bool> playlist) {
    return call(Method::SetMutes, mapArgument<Method::SetMutes>(mic, playlist));
}

EngineChannel::Answer EngineChannel::setCues(std::optional<bool> mic, std::optional<bool> playlist) {
    return call(Method::SetCues, mapArgument<Method::SetCues>(mic, playlist));
}

EngineChannel::Answer EngineChannel::queueTrack(const std::string& id, const std::string& title, const std::string& url,
                                                std::optional<std::int64_t> assetId) {
    // id, title and url are all strings, so only their order here ties them to the right keys. A
    // missing assetId leaves its key out.
    return call(Method::QueueTrack, mapArgument<Method::QueueTrack>(id, title, url, assetId));
}

EngineChannel::Answer EngineChannel::play(const std::string& trackId) {
    return call(Method::Play, textArgument<Method::Play>(trackId));
}

EngineChannel::Answer EngineChannel::pause(const std::string& trackId) {
    return call(Method::Pause, textArgument<Method::Pause>(trackId));
}

EngineChannel::Answer EngineChannel::restart(const std::string& trackId) {
    return call(Method::Restart, textArgument<Method::Restart>(trackId));
}

EngineChannel::Answer EngineChannel::remove(const std::string& trackId) {
    return call(Method::Remove, textArgument<Method::Remove>(trackId));
}

EngineChannel::Answer EngineChannel::goLive(const std::string& whipUrl, const std::string& whipToken) {
    // Without a key the argument is the URL alone, as it always was.
    if (whipToken.empty()) return call(Method::GoLive, textArgument<Method::GoLive>(whipUrl));
    // Both values are plain strings: the URL has to come first, as in the table entry.
    return call(Method::GoLive, mapArgument<Method::GoLive>(whipUrl, whipToken));
}

EngineChannel::Answer EngineChannel::setProcessing(const ProcessingChange& c) {
    // These follow the key order of the method's table, not the field order of ProcessingChange.
    // Several share a type, so a swap would compile and set the wrong control.
    return call(Method::SetProcessing,
                mapArgument<Method::SetProcessing>(c.ceiling, c.compressor, c.compressorRatio, c.compressorThreshold,
                                                   c.gate, c.gateThreshold, c.highPass, c.limiter));
}

EngineChannel::Answer EngineChannel::eval(const std::string& script) {
    return call(Method::Eval, textArgument<Method::Eval>(script));
}

} // namespace studio
