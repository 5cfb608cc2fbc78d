#pragma once
// The UI's end of the mixer engine channel ("halvix/mixer_engine").
//
// MixerBridge mirrors what the host engine reports through its "hostMessage"
// events (readiness, meter levels, tracks, devices, status, permission) and
// offers the console's operations on the engine, each a step of state around
// one call of the typed client (EngineChannel, engine_channel.h). Every change
// is announced with changed(); dispose() ends the announcements for good.
//
// Failures:
//   - an error answer from the host is a PlatformException whose text form is
//     "PlatformException(code, message, details, null)";
//   - the bridge's own failures (the go-live time-out) are StudioException,
//     text form "Exception: <message>".
// failureText() gives the text form of any failure the console may show.
//
// Everything runs on the main thread; answers and events arrive there one at
// a time, so nothing here locks.
#include "protocol/mixer_channel.h"
#include "toolkit/async/future.h"
#include "toolkit/async/timer_source.h"
#include "toolkit/value.h"
#include "ui/models/records.h"
#include "ui/services/engine_channel.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace toolkit {
class BinaryMessenger;
class Preferences;
} // namespace toolkit

namespace studio {

// A failure raised by the UI itself.
class StudioException : public std::exception {
public:
    explicit StudioException(QString message) : message_(std::move(message)), what_(message_.toStdString()) {}
    const QString& message() const { return message_; }
    QString textForm() const { return QStringLiteral("Exception: ") + message_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString message_;
    std::string what_;
};

// The text form of a failure: see the classes above; an ApiException gives
// its message; anything else "Exception: " followed by its description.
QString failureText(const std::exception_ptr& failure);
// The text form with its first "Exception: " removed.
QString strippedFailureText(const std::exception_ptr& failure);

class MixerBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("MixerBridge belongs to the console")
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool armed READ armed NOTIFY changed)
    Q_PROPERTY(double masterLevel READ masterLevel NOTIFY levelsChanged)
    Q_PROPERTY(double micLevel READ micLevel NOTIFY levelsChanged)
    Q_PROPERTY(double playlistLevel READ playlistLevel NOTIFY levelsChanged)
    Q_PROPERTY(QVariant statusMessage READ statusMessageValue NOTIFY changed)
    Q_PROPERTY(QVariant error READ errorValue NOTIFY changed)
    Q_PROPERTY(QVariantList tracks READ tracksValue NOTIFY tracksChanged)
    Q_PROPERTY(int trackCount READ trackCount NOTIFY tracksChanged)
    Q_PROPERTY(QVariantList inputs READ inputsValue NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList outputs READ outputsValue NOTIFY devicesChanged)
    Q_PROPERTY(QVariant selectedInputId READ selectedInputValue NOTIFY devicesChanged)
    Q_PROPERTY(QVariant selectedOutputId READ selectedOutputValue NOTIFY devicesChanged)
    Q_PROPERTY(QString micPermission READ micPermission NOTIFY changed)
    Q_PROPERTY(bool micAuthorized READ micAuthorized NOTIFY changed)
    Q_PROPERTY(bool needsMicPermissionPrompt READ needsMicPermissionPrompt NOTIFY changed)
    Q_PROPERTY(bool listening READ listening NOTIFY changed)
    Q_PROPERTY(QString publishState READ publishState NOTIFY changed)
    Q_PROPERTY(QString iceState READ iceState NOTIFY changed)
    Q_PROPERTY(int reconnectAttempt READ reconnectAttempt NOTIFY changed)
    // While on air: {bitrateKbps, roundTripMs, lossPercent, listeners}, each
    // undefined when not known; empty before the first report.
    Q_PROPERTY(QVariantMap streamHealth READ streamHealthValue NOTIFY changed)
    // The programme as the engine last reported it ("signal" events).
    Q_PROPERTY(QVariant momentaryLufs READ momentaryLufs NOTIFY signalChanged)
    Q_PROPERTY(QVariant shortTermLufs READ shortTermLufs NOTIFY signalChanged)
    Q_PROPERTY(QVariant integratedLufs READ integratedLufs NOTIFY signalChanged)
    Q_PROPERTY(QVariant truePeakDbtp READ truePeakDbtp NOTIFY signalChanged)

public:
    static constexpr const char* kChannelName = halvix::protocol::kChannelName;
    static constexpr const char* kMicDeviceKey = "studio_desktop.mic_device_id";
    static constexpr int kGoLiveTimeoutMs = 25000;
    static const QString kGoLiveTimeoutMessage;

    // `messenger` (null: no host; every call then fails as not implemented),
    // `preferences` (null: nothing is remembered) and `timers` must outlive
    // the bridge.
    MixerBridge(toolkit::BinaryMessenger* messenger, std::shared_ptr<toolkit::Preferences> preferences,
                toolkit::TimerSource& timers, QObject* parent = nullptr);
    ~MixerBridge() override;

    // --- state ---
    bool ready() const { return ready_; }
    bool armed() const { return armed_; }
    double masterLevel() const { return masterLevel_; }
    double micLevel() const { return micLevel_; }
    double playlistLevel() const { return playlistLevel_; }
    const std::optional<QString>& statusMessage() const { return statusMessage_; }
    const std::optional<QString>& error() const { return error_; }
    const std::vector<MixerTrack>& tracks() const { return tracks_; }
    const std::vector<AudioInputDevice>& inputs() const { return inputs_; }
    const std::vector<AudioInputDevice>& outputs() const { return outputs_; }
    const std::optional<QString>& selectedInputId() const { return selectedInputId_; }
    const std::optional<QString>& selectedOutputId() const { return selectedOutputId_; }
    QString micPermission() const { return micPermission_; }
    bool micAuthorized() const { return micPermission_ == QLatin1String(halvix::protocol::micPermission::authorized); }
    bool needsMicPermissionPrompt() const {
        return micPermission_ == QLatin1String(halvix::protocol::micPermission::notDetermined);
    }
    bool listening() const { return listening_; }
    // The publisher's last reported state ("idle", "connecting", "connected",
    // "failed", or "reconnecting" while a lost broadcast is re-established)
    // and ICE connection state text; kept so the console can tell a dead
    // publish path from a live one.
    QString publishState() const { return publishState_; }
    // The attempt of the current reconnection (1, 2, ...); 0 otherwise.
    int reconnectAttempt() const { return reconnectAttempt_; }
    QString iceState() const { return iceState_; }
    QVariantMap streamHealthValue() const;
    bool disposed() const { return disposed_; }
    // The programme's last "signal" report: dead-air facts and loudness.
    const halvix::protocol::SignalEvent& programSignal() const { return signal_; }
    QVariant momentaryLufs() const { return optionalNumber(signal_.momentary); }
    QVariant shortTermLufs() const { return optionalNumber(signal_.shortTerm); }
    QVariant integratedLufs() const { return optionalNumber(signal_.integrated); }
    QVariant truePeakDbtp() const { return optionalNumber(signal_.truePeak); }

    // --- operations ---
    toolkit::Future<void> startEngine();
    toolkit::Future<void> listDevices();
    toolkit::Future<void> listOutputs();
    toolkit::Future<void> reloadDevices();
    toolkit::Future<void> armMic();
    toolkit::Future<void> setInputDevice(QString id);
    toolkit::Future<void> setOutputDevice(QString id);
    toolkit::Future<void> setGains(std::optional<double> mic, std::optional<double> playlist,
                                   std::optional<double> master);
    toolkit::Future<void> setMutes(std::optional<bool> mic, std::optional<bool> playlist);
    toolkit::Future<void> setCues(std::optional<bool> mic, std::optional<bool> playlist);
    toolkit::Future<void> queueTrack(LibraryAsset asset);
    toolkit::Future<void> play(QString id);
    toolkit::Future<void> pause(QString id);
    toolkit::Future<void> restart(QString id);
    toolkit::Future<void> remove(QString id);
    // `whipToken`: the stream key for the endpoint (empty: none).
    toolkit::Future<void> goLive(QString whipUrl, QString whipToken = {});
    toolkit::Future<void> stopPublish();
    // The event is over (its safety recording closes). Never fails.
    toolkit::Future<void> endEvent();
    // The engine's processing: `settings` holds any of the setProcessing
    // keys (protocol.h) with their values; the others keep theirs.
    toolkit::Future<void> setProcessing(QVariantMap settings);
    void clearError();
    toolkit::Future<QString> refreshMicPermissionStatus();
    toolkit::Future<bool> ensureMicAccess(bool allowPrompt);
    toolkit::Future<bool> requestMicAccess();
    std::optional<QString> savedMicDeviceId() const;
    void dispose();

    // QML forms of the state.
    QVariant statusMessageValue() const { return optionalValue(statusMessage_); }
    QVariant errorValue() const { return optionalValue(error_); }
    QVariantList tracksValue() const;
    int trackCount() const { return static_cast<int>(tracks_.size()); }
    QVariantList inputsValue() const;
    QVariantList outputsValue() const;
    QVariant selectedInputValue() const { return optionalValue(selectedInputId_); }
    QVariant selectedOutputValue() const { return optionalValue(selectedOutputId_); }

    // Reads one event text; exposed for tests of the decoder.
    void onHostMessage(const QString& text);

Q_SIGNALS:
    // The one change notification: after every event read to its end and
    // every operation step that changes state.
    void changed();
    // Finer signals for views, sent with changed() only when their values
    // differ from the last notification, so 30 level reports a second do
    // not rebuild track cards or close an open device list.
    void levelsChanged();
    void tracksChanged();
    void devicesChanged();
    // A "signal" report arrived (a few a second while the engine runs).
    void signalChanged();

private:
    static QVariant optionalValue(const std::optional<QString>& v) {
        return v ? QVariant(*v) : QVariant::fromValue(nullptr);
    }
    static QVariant optionalNumber(const std::optional<double>& v) {
        return v ? QVariant(*v) : QVariant::fromValue(nullptr);
    }
    void notify();
    void ensureListen();
    void persistMicDevice(const QString& id);

    EngineChannel engine_;
    std::shared_ptr<toolkit::Preferences> preferences_;
    toolkit::TimerSource& timers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool ready_ = false;
    bool armed_ = false;
    double masterLevel_ = 0;
    double micLevel_ = 0;
    double playlistLevel_ = 0;
    std::optional<QString> statusMessage_;
    std::optional<QString> error_;
    std::vector<MixerTrack> tracks_;
    std::vector<AudioInputDevice> inputs_;
    std::vector<AudioInputDevice> outputs_;
    std::optional<QString> selectedInputId_;
    std::optional<QString> selectedOutputId_;
    QString micPermission_ = QString::fromLatin1(halvix::protocol::micPermission::notDetermined);
    bool listening_ = false;
    QString publishState_ = QStringLiteral("idle");
    int reconnectAttempt_ = 0;
    QString iceState_;
    struct StreamHealthView {
        bool known = false;
        double bitrateBps = -1, roundTripMs = -1, lossPercent = -1;
        int listeners = -1;
    } health_;
    bool disposed_ = false;
    halvix::protocol::SignalEvent signal_;

    struct Shown {
        double master = 0, mic = 0, playlist = 0;
        QVariantList tracks, inputs, outputs;
        QVariant selectedInput, selectedOutput;
    } shown_;
};

} // namespace studio
