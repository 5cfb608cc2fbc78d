/*
 * Keeps the UI's picture of the mixer engine and runs its commands as coroutines over
 * EngineChannel. Commands go out through engine_, while most of the state comes back as host
 * events, which onHostMessage decodes and stores. Both paths end in notify(), which emits
 * changed() and then the narrower signals whose values really differ from those last shown. A
 * command can outlive the bridge, so those that touch members after a wait first test their own
 * copy of the shared alive_ flag, which the destructor clears. dispose() silences the bridge
 * earlier, while the object still exists.
 */
#include "ui/services/mixer_bridge.h"

#include "protocol/mixer_channel.h"
#include "toolkit/messenger.h"
#include "toolkit/platform/facilities.h"
#include "ui/services/api_client.h"
#include "ui/ui_texts.h"

#include <QVariantMap>

#include <algorithm>
#include <variant>

namespace studio {

using toolkit::Future;
using toolkit::Promise;
using toolkit::Value;
namespace protocol = halvix::protocol;
namespace key = halvix::protocol::key;

const QString MixerBridge::kGoLiveTimeoutMessage =
    QStringLiteral("Go live timed out \u2014 WHIP publish did not finish. Try again.");

// --- failures ---------------------------------------------------------------

QString failureText(const std::exception_ptr& failure) {
    // The specific types must be caught before std::exception, since PlatformException derives
    // from it and would otherwise lose its own text. An ApiException gives its bare message, meant
    // for the user; a null pointer gives an empty text.
    if (!failure) return QString();
    try {
        std::rethrow_exception(failure);
    } catch (const StudioException& e) {
        return e.textForm();
    } catch (const PlatformException& e) {
        return e.textForm();
    } catch (const ApiException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Exception: unknown failure");
    }
}

QString strippedFailureText(const std::exception_ptr& failure) {
    QString text = failureText(failure);
    const QString marker = QStringLiteral("Exception: ");
    // Only the first marker is cut, wherever it stands: "Exception: unknown failure" becomes
    // "unknown failure". The text of a PlatformException has a bracket after the word, so its
    // prefix does not match and stays.
    const auto at = text.indexOf(marker);
    if (at >= 0) text.remove(at, marker.size());
    return text;
}

// --- bridge -----------------------------------------------------------------

MixerBridge::MixerBridge(toolkit::BinaryMessenger* messenger, std::shared_ptr<toolkit::Preferences> preferences,
                         toolkit::TimerSource& timers, QObject* parent)
    : QObject(parent), engine_(messenger), preferences_(std::move(preferences)), timers_(timers) {}

// Cleared before anything else, so that a coroutine resumed later, which holds its own reference
// to the flag, returns without touching this object.
MixerBridge::~MixerBridge() {
    *alive_ = false;
    if (listening_) engine_.onHostMessage({});
}

// Compares the current values with shown_, the copy last announced, so that frequent level events
// do not make views rebuild their track and device lists. Each copy is updated before its signal
// goes out, so a slot that calls back into notify() does not announce the same change again.
void MixerBridge::notify() {
    if (disposed_) return;
    Q_EMIT changed();
    if (shown_.master != masterLevel_ || shown_.mic != micLevel_ || shown_.playlist != playlistLevel_) {
        shown_.master = masterLevel_;
        shown_.mic = micLevel_;
        shown_.playlist = playlistLevel_;
        Q_EMIT levelsChanged();
    }
    if (auto t = tracksValue(); t != shown_.tracks) {
        shown_.tracks = std::move(t);
        Q_EMIT tracksChanged();
    }
    auto in = inputsValue();
    auto out = outputsValue();
    auto si = selectedInputValue();
    auto so = selectedOutputValue();
    // Lists and selections share one signal and are compared together, so a change in any of the
    // four refreshes both device pickers.
    if (in != shown_.inputs || out != shown_.outputs || si != shown_.selectedInput || so != shown_.selectedOutput) {
        shown_.inputs = std::move(in);
        shown_.outputs = std::move(out);
        shown_.selectedInput = std::move(si);
        shown_.selectedOutput = std::move(so);
        Q_EMIT devicesChanged();
    }
}

// Safe to call repeatedly: the handler is installed once, until dispose() takes it away. It holds
// only a weak reference to the flag, and drops messages once the bridge is gone.
void MixerBridge::ensureListen() {
    if (listening_) return;
    listening_ = true;
    std::weak_ptr<bool> alive = alive_;
    engine_.onHostMessage([this, alive](const std::string& text) {
        auto a = alive.lock();
        if (a && *a) onHostMessage(QString::fromStdString(text));
    });
}

void MixerBridge::persistMicDevice(const QString& id) {
    if (!preferences_) return;
    // "none" is the choice of no microphone. It is not stored as an id; the saved one is removed,
    // so savedMicDeviceId() then finds nothing.
    if (id == QStringLiteral("none")) {
        preferences_->remove(QString::fromLatin1(kMicDeviceKey));
    } else {
        preferences_->setString(QString::fromLatin1(kMicDeviceKey), id);
    }
}

std::optional<QString> MixerBridge::savedMicDeviceId() const {
    if (!preferences_) return std::nullopt;
    return preferences_->getString(QString::fromLatin1(kMicDeviceKey));
}

Future<void> MixerBridge::startEngine() {
    auto alive = alive_;
    // Listening starts before the call, so that events the host sends while it is still starting
    // are not missed.
    ensureListen();
    ready_ = false;
    statusMessage_ = texts::kStartingNativeMixer;
    notify();
    // If the host fails the call, the exception leaves here for the caller and the lines below do
    // not run; ready_ can then only be set by a ReadyEvent.
    co_await engine_.startEngine();
    if (!*alive) co_return;
    ready_ = true;
    statusMessage_ = texts::kNativeMixerReady;
    notify();
}

Future<void> MixerBridge::listDevices() { co_await engine_.listDevices(); }
Future<void> MixerBridge::listOutputs() { co_await engine_.listOutputs(); }
Future<void> MixerBridge::reloadDevices() { co_await engine_.reloadDevices(); }

Future<void> MixerBridge::armMic() {
    auto alive = alive_;
    const Value answer = co_await engine_.armMic();
    if (!*alive) co_return;
    armed_ = true;
    error_.reset();
    // The call named no device, so the answer tells which one the host picked. Saving it makes
    // savedMicDeviceId() return it from then on. An answer without a text id keeps the earlier
    // selection.
    if (const Value* selected = answer.get(key::selected); selected && selected->isText()) {
        selectedInputId_ = QString::fromStdString(*selected->textValue());
        persistMicDevice(*selectedInputId_);
    }
    notify();
}

Future<void> MixerBridge::setInputDevice(QString id) {
    auto alive = alive_;
    // The choice shows at once, before the host has answered, but is saved only after it accepted:
    // a failed call throws past persistMicDevice and keeps the earlier saved id.
    selectedInputId_ = id;
    if (id == QStringLiteral("none")) {
        armed_ = false;
        // With no microphone the meter is set to zero here, without waiting for the next levels
        // event.
        micLevel_ = 0;
    } else {
        armed_ = true;
    }
    notify();
    co_await engine_.setInputDevice(id.toStdString());
    if (!*alive) co_return;
    persistMicDevice(id);
}

Future<void> MixerBridge::setOutputDevice(QString id) {
    // Shown at once as for the input, but not saved. No member is touched after the wait, so no
    // alive check is needed.
    selectedOutputId_ = id;
    notify();
    co_await engine_.setOutputDevice(id.toStdString());
}

Future<void> MixerBridge::setGains(std::optional<double> mic, std::optional<double> playlist,
                                   std::optional<double> master) {
    co_await engine_.setGains(mic, playlist, master);
}

Future<void> MixerBridge::setMutes(std::optional<bool> mic, std::optional<bool> playlist) {
    co_await engine_.setMutes(mic, playlist);
}

Future<void> MixerBridge::setCues(std::optional<bool> mic, std::optional<bool> playlist) {
    co_await engine_.setCues(mic, playlist);
}

Future<void> MixerBridge::queueTrack(LibraryAsset asset) {
    // The engine's track id is derived from the asset: asset 42 is queued as "asset-42", with the
    // number 42 sent beside it.
    co_await engine_.queueTrack("asset-" + std::to_string(asset.id), asset.title.toStdString(), asset.url.toStdString(),
                                std::int64_t(asset.id));
}

Future<void> MixerBridge::play(QString id) { co_await engine_.play(id.toStdString()); }
Future<void> MixerBridge::pause(QString id) { co_await engine_.pause(id.toStdString()); }
Future<void> MixerBridge::restart(QString id) { co_await engine_.restart(id.toStdString()); }
Future<void> MixerBridge::remove(QString id) { co_await engine_.remove(id.toStdString()); }

// Negative numbers mark a value the host did not give, and turn into an invalid QVariant; zero is
// a real reading. A bitrate of 128000 becomes 128 kbps, while -1 becomes no value. Before any
// health event the map is empty.
QVariantMap MixerBridge::streamHealthValue() const {
    if (!health_.known) return {};
    auto known = [](double v) { return v >= 0 ? QVariant(v) : QVariant(); };
    return {
        {QStringLiteral("bitrateKbps"), health_.bitrateBps >= 0 ? QVariant(health_.bitrateBps / 1000.0) : QVariant()},
        {QStringLiteral("roundTripMs"), known(health_.roundTripMs)},
        {QStringLiteral("lossPercent"), known(health_.lossPercent)},
        {QStringLiteral("listeners"), health_.listeners >= 0 ? QVariant(health_.listeners) : QVariant()}};
}

// Sends the publish request and waits for the answer or the time limit. publishState_ is not
// changed here: it follows the host's publish events. A failure is both kept in error_ for the
// screen and thrown to the caller.
Future<void> MixerBridge::goLive(QString whipUrl, QString whipToken) {
    auto alive = alive_;
    error_.reset();
    notify();

    // Whichever comes first, the host's answer or the time limit, settles the
    // wait; the other then finds the promise set and changes nothing.
    Promise<Value> settled;
    // The handle sits in a shared slot because both the reply handler and this coroutine cancel
    // the timer, and the handler may run after this coroutine has ended. The slot is filled before
    // the call is sent, so even an immediate answer finds the timer.
    auto timeout = std::make_shared<std::unique_ptr<toolkit::TimerHandle>>();
    *timeout = timers_.singleShot(kGoLiveTimeoutMs, [settled]() mutable {
        settled.setException(std::make_exception_ptr(StudioException(kGoLiveTimeoutMessage)));
    });
    engine_.goLive(whipUrl.toStdString(), whipToken.toStdString())
        .then([settled, timeout](Future<Value> answer) mutable {
            if (timeout && *timeout) (*timeout)->cancel();
            if (answer.hasError()) {
                try {
                    // get() throws the stored failure, which is how it is caught and handed on to
                    // the other promise.
                    answer.get();
                } catch (...) {
                    settled.setException(std::current_exception());
                }
            } else {
                settled.setValue(answer.get());
            }
        });

    // The failure is held back instead of leaving at once, so that the timer is cancelled and the
    // alive check made on the failed path too.
    std::exception_ptr failure;
    try {
        co_await settled.future();
    } catch (...) {
        failure = std::current_exception();
    }
    if (timeout && *timeout) (*timeout)->cancel();
    // Once the bridge is gone the coroutine ends quietly, even after a failed publish.
    if (!*alive) co_return;
    if (failure) {
        // First the general text, which then stands for the time limit and any other failure. Only
        // a PlatformException with the goLive code and a non-empty message replaces it:
        // "PlatformException(code, Refused, null, null)" is shown as "Refused".
        error_ = failureText(failure);
        // The publisher's own words for a failed publish, without the channel
        // error's wrapper (the console shows this error as it is).
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformException& e) {
            if (e.code() == QLatin1String(protocol::error::goLive) && e.message() && !e.message()->isEmpty())
                error_ = *e.message();
        } catch (...) {}
        notify();
        // Listeners have already seen error_ by the time the caller gets the exception.
        std::rethrow_exception(failure);
    }
    notify();
}

Future<void> MixerBridge::setProcessing(QVariantMap settings) {
    // Switches are taken only as booleans; levels from anything that reads
    // as a number (a boolean as 0 or 1, as the host reads it). Other keys
    // are not the engine's.
    auto flag = [&](const char* k) -> std::optional<bool> {
        const QVariant v = settings.value(QString::fromLatin1(k));
        if (v.typeId() == QMetaType::Bool) return v.toBool();
        return std::nullopt;
    };
    auto number = [&](const char* k) -> std::optional<double> {
        const QVariant v = settings.value(QString::fromLatin1(k));
        // Booleans are handled first to make their 0 or 1 explicit; all else must be convertible
        // to double by type.
        if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1.0 : 0.0;
        if (v.isValid() && v.canConvert<double>()) return v.toDouble();
        return std::nullopt;
    };
    ProcessingChange change;
    change.limiter = flag(key::limiter);
    change.ceiling = number(key::ceiling);
    change.highPass = flag(key::highPass);
    change.gate = flag(key::gate);
    change.gateThreshold = number(key::gateThreshold);
    change.compressor = flag(key::compressor);
    change.compressorThreshold = number(key::compressorThreshold);
    change.compressorRatio = number(key::compressorRatio);
    co_await engine_.setProcessing(change);
}

Future<void> MixerBridge::endEvent() {
    try {
        // Every failure is swallowed, so callers can await this without a handler. Nothing of the
        // bridge is used afterwards, hence no alive check.
        co_await engine_.endEvent();
    } catch (...) {
        // An older host without events: nothing to close.
    }
}

Future<void> MixerBridge::stopPublish() {
    auto alive = alive_;
    try {
        co_await engine_.stopPublish();
    } catch (...) {
        // Stopping never fails for the caller.
    }
    // dispose() starts this without waiting, so it may resume when the bridge is destroyed, or
    // merely disposed, in which case notify() does nothing.
    if (!*alive) co_return;
    notify();
}

void MixerBridge::clearError() {
    error_.reset();
    notify();
}

Future<QString> MixerBridge::refreshMicPermissionStatus() {
    auto alive = alive_;
    ensureListen();
    Value answer;
    try {
        answer = co_await engine_.micPermissionStatus();
    } catch (...) {
        // A failed query is not an error for the caller: the last known status is returned, or an
        // empty text if the bridge is gone.
        co_return *alive ? micPermission_ : QString();
    }
    if (!*alive) co_return QString();
    // An answer without a text status leaves micPermission_ as it was, and that older value is
    // returned.
    if (const Value* status = answer.get(key::status); status && status->isText()) {
        micPermission_ = QString::fromStdString(*status->textValue());
        notify();
    }
    co_return micPermission_;
}

// Authorized gives true and denied gives false, both without a prompt. Any other status, including
// an empty one, leads to the system request, but only if allowPrompt is set.
Future<bool> MixerBridge::ensureMicAccess(bool allowPrompt) {
    auto alive = alive_;
    const QString status = co_await refreshMicPermissionStatus();
    if (!*alive) co_return false;
    if (status == QLatin1String(protocol::micPermission::authorized)) co_return true;
    if (status != QLatin1String(protocol::micPermission::denied) && allowPrompt) co_return co_await requestMicAccess();
    co_return false;
}

Future<bool> MixerBridge::requestMicAccess() {
    auto alive = alive_;
    ensureListen();
    // The status is read afresh, even when ensureMicAccess has just done so, because this can be
    // called directly. A settled status, either way, ends here without a request.
    const QString status = co_await refreshMicPermissionStatus();
    if (!*alive) co_return false;
    if (status == QLatin1String(protocol::micPermission::authorized)) co_return true;
    if (status == QLatin1String(protocol::micPermission::denied)) co_return false;
    Value answer;
    bool failed = false;
    try {
        answer = co_await engine_.requestMicAccess();
    } catch (...) {
        failed = true;
    }
    if (!*alive) co_return false;
    if (!failed && answer.isMap()) {
        if (const Value* s = answer.get(key::status); s && s->isText()) {
            micPermission_ = QString::fromStdString(*s->textValue());
        }
        notify();
        const Value* granted = answer.get(key::granted);
        // The host's granted value decides, not the status text: a missing or non-boolean value
        // counts as refused, even if the status reads authorized.
        co_return granted && granted->boolValue().value_or(false);
    }
    // The request failed or its answer was not a map, so the status is asked for once more and
    // decides the result.
    co_await refreshMicPermissionStatus();
    if (!*alive) co_return false;
    co_return micAuthorized();
}

// A second call does nothing. The closing commands are sent while the channel is still in use, and
// only then is the bridge muted. alive_ stays true, so coroutines still waiting may update members
// later, but notify() no longer tells anyone.
void MixerBridge::dispose() {
    if (disposed_) return;
    stopPublish(); // not waited for
    engine_.dispose(); // not waited for
    if (listening_) engine_.onHostMessage({});
    // Keeps the destructor from removing the handler a second time.
    listening_ = false;
    disposed_ = true;
    disconnect(this, &MixerBridge::changed, nullptr, nullptr);
    disconnect(this, &MixerBridge::levelsChanged, nullptr, nullptr);
    disconnect(this, &MixerBridge::tracksChanged, nullptr, nullptr);
    disconnect(this, &MixerBridge::devicesChanged, nullptr, nullptr);
}

// --- events -----------------------------------------------------------------

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

std::optional<QString> optionalText(const std::optional<std::string>& s) {
    return s ? std::optional<QString>(text(*s)) : std::nullopt;
}

// Meters expect 0 to 1: 1.4 is shown as 1 and -0.2 as 0.
double level(double value) { return std::clamp(value, 0.0, 1.0); }

// Serves inputs and outputs alike. A device without a label keeps the default one of
// AudioInputDevice and is not dropped.
std::vector<AudioInputDevice> toDevices(const std::vector<protocol::Device>& list) {
    std::vector<AudioInputDevice> out;
    out.reserve(list.size());
    for (const auto& d : list) {
        AudioInputDevice device;
        device.deviceId = text(d.deviceId);
        if (d.label) device.label = text(*d.label);
        out.push_back(std::move(device));
    }
    return out;
}

std::vector<MixerTrack> toTracks(const std::vector<protocol::Track>& list) {
    std::vector<MixerTrack> out;
    out.reserve(list.size());
    for (const auto& t : list) {
        MixerTrack track;
        track.id = text(t.id);
        if (t.title) track.title = text(*t.title);
        track.ready = t.ready;
        track.playing = t.playing;
        out.push_back(std::move(track));
    }
    return out;
}

QVariantList deviceList(const std::vector<AudioInputDevice>& devices) {
    QVariantList out;
    for (const auto& d : devices) {
        out.append(QVariantMap{{QStringLiteral("deviceId"), d.deviceId}, {QStringLiteral("label"), d.label}});
    }
    return out;
}

} // namespace

// Messages that cannot be decoded are ignored. For the rest, valuesRead tells how many leading
// values are good: a levels event with 2 updates master and mic and leaves playlist alone.
void MixerBridge::onHostMessage(const QString& message) {
    const auto decoded = protocol::decodeEvent(message.toStdString());
    if (!decoded) return;
    // Applies the values read, in order; an incomplete event keeps what was
    // read before its bad value, and nobody is told.
    const int read = decoded->valuesRead;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, protocol::ReadyEvent>) {
                ready_ = true;
                statusMessage_ = texts::kNativeMixerReady;
            } else if constexpr (std::is_same_v<E, protocol::LevelsEvent>) {
                if (read > 0) masterLevel_ = level(e.master);
                if (read > 1) micLevel_ = level(e.mic);
                if (read > 2) playlistLevel_ = level(e.playlist);
            } else if constexpr (std::is_same_v<E, protocol::TracksEvent>) {
                if (read > 0) tracks_ = toTracks(e.tracks);
            } else if constexpr (std::is_same_v<E, protocol::DevicesEvent>) {
                if (read > 0) inputs_ = toDevices(e.inputs);
                // No selected id clears the selection here, as it does for outputs, whereas a
                // publish or ICE event without a state keeps the earlier one.
                if (read > 1) selectedInputId_ = optionalText(e.selected);
            } else if constexpr (std::is_same_v<E, protocol::OutputsEvent>) {
                if (read > 0) outputs_ = toDevices(e.outputs);
                if (read > 1) selectedOutputId_ = optionalText(e.selected);
            } else if constexpr (std::is_same_v<E, protocol::StatusEvent>) {
                if (read > 0) {
                    statusMessage_ = optionalText(e.message);
                    // A new status replaces the old error, even when the status itself carries no
                    // message.
                    error_.reset();
                }
            } else if constexpr (std::is_same_v<E, protocol::PublishEvent>) {
                if (read > 0) {
                    // Without a state the earlier one stays, and the check below then judges the
                    // health by that one.
                    if (e.state) publishState_ = text(*e.state);
                    // Reset first and set again only by a second value, so a count from an earlier
                    // reconnect does not linger. A missing or negative attempt counts as 0.
                    reconnectAttempt_ = 0;
                    // Health belongs to a stream on air.
                    if (publishState_ != QLatin1String("connected")) health_ = StreamHealthView{};
                }
                if (read > 1) reconnectAttempt_ = std::max(0, e.attempt.value_or(0));
            } else if constexpr (std::is_same_v<E, protocol::IceEvent>) {
                if (read > 0 && e.state) iceState_ = text(*e.state);
            } else if constexpr (std::is_same_v<E, protocol::HealthEvent>) {
                // -1 stands for a value the host left out; streamHealthValue() turns it into no
                // value.
                if (read > 0) health_.bitrateBps = e.bitrateBps.value_or(-1);
                if (read > 1) health_.roundTripMs = e.roundTripMs.value_or(-1);
                if (read > 2) health_.lossPercent = e.lossPercent.value_or(-1);
                if (read > 3) health_.listeners = e.listeners.value_or(-1);
                health_.known = true;
            } else if constexpr (std::is_same_v<E, protocol::SignalEvent>) {
                // Loudness may be none at any time; the reading is taken whole.
                if (read >= 3) signal_ = e;
                // signal_ is not among the values notify() compares, so it has a signal of its
                // own; changed() still follows below.
                if (decoded->complete) Q_EMIT signalChanged();
            } else {
                // An event type added to the variant without a branch above stops the build here
                // instead of being silently ignored.
                static_assert(std::is_same_v<E, protocol::UnknownEvent>);
                // A type this end does not know changes nothing but is still announced.
            }
        },
        decoded->event);
    // What an incomplete event did change is not lost: it differs from shown_, so the next
    // notify() announces it.
    if (decoded->complete) notify();
}

// Built anew on each call. notify() compares the result with the list last shown, so a tracks
// event that repeats the same content emits no tracksChanged().
QVariantList MixerBridge::tracksValue() const {
    QVariantList out;
    for (const auto& t : tracks_) {
        out.append(QVariantMap{{QStringLiteral("id"), t.id},
                               {QStringLiteral("title"), t.title},
                               {QStringLiteral("ready"), t.ready},
                               {QStringLiteral("playing"), t.playing}});
    }
    return out;
}

QVariantList MixerBridge::inputsValue() const { return deviceList(inputs_); }
QVariantList MixerBridge::outputsValue() const { return deviceList(outputs_); }

} // namespace studio
