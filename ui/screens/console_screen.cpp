#include "screens/console_screen.h"

#include "halvix_studio_app.h"
#include "services/api_client.h"
#include "services/auth_state.h"
#include "toolkit/platform/facilities.h"
#include "toolkit/plugin_registry.h"
#include "ui_texts.h"
#include "views/scripture_panel.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <utility>

namespace studio {

using toolkit::Future;
using toolkit::Promise;
namespace T = console_texts;

namespace {

bool isServiceFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A service failure shows its message; anything else its text form,
// stripped of its first "Exception: " when `strip` is set.
QString shownFailure(const std::exception_ptr& failure, bool strip) {
    if (isServiceFailure(failure)) return failureText(failure);
    return strip ? strippedFailureText(failure) : failureText(failure);
}

const QStringList kAudioExtensions = {"mp3", "wav", "m4a", "aac", "ogg", "flac"};
const QStringList kImageExtensions = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic"};
const QStringList kReelExtensions = {"mp4", "mov", "webm"};

} // namespace

ControlRules controlRules(const ControlSituation& s) {
    ControlRules r;
    r.canGoLive = s.canBroadcast && s.hasStream && s.engineReady && !s.busy && !s.live;
    r.canPause = s.hasStream && s.live && !s.busy;
    r.canEnd = s.hasStream && (s.live || s.eventOpen) && !s.busy;
    // Uploads run beside the broadcast: only another upload or an open file
    // dialog holds them back.
    r.canUpload = s.hasStream && !s.uploading && !s.picking;
    r.canArm = !s.busy;
    return r;
}

QString deviceNoticeAfter(const QString& current, const QString& report) {
    if (report.contains(QStringLiteral("virtual"), Qt::CaseInsensitive)) return report;
    // A report about the audio server that no longer speaks of virtual
    // devices means the real ones are back.
    if (report.contains(QStringLiteral("audio server"), Qt::CaseInsensitive)) return QString();
    return current;
}

QString selectMicErrorText(const QString& textForm) {
    QString text = textForm;
    const QString wrapper = QStringLiteral("PlatformException(input, ");
    if (auto at = text.indexOf(wrapper); at >= 0) text.remove(at, wrapper.size());
    const QString own = QStringLiteral("Exception: ");
    if (auto at = text.indexOf(own); at >= 0) text.remove(at, own.size());
    static const QRegularExpression closing(QStringLiteral(", null, null\\)$"));
    static const QRegularExpression paren(QStringLiteral("\\)$"));
    if (auto m = closing.match(text); m.hasMatch()) {
        text.remove(m.capturedStart(), m.capturedLength());
    } else if (auto p = paren.match(text); p.hasMatch()) {
        text.remove(p.capturedStart(), p.capturedLength());
    }
    return text;
}

QString clockText(qint64 elapsedMs) {
    const qint64 total = std::max<qint64>(0, elapsedMs / 1000);
    const qint64 hours = total / 3600;
    const qint64 minutes = (total / 60) % 60;
    const qint64 seconds = total % 60;
    const QString mmss = QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    return hours == 0 ? mmss : QStringLiteral("%1:%2").arg(hours).arg(mmss);
}

// --- construction -------------------------------------------------------------

ConsoleScreenState::ConsoleScreenState(QObject* parent) : QObject(parent) {
    // The Advance tab places the scripture panel, whose state type lives
    // outside this QML module and is registered on demand.
    registerScripturePanelType();
}

ConsoleScreenState::ConsoleScreenState(ConsoleServices services, QObject* parent) : ConsoleScreenState(parent) {
    configure(std::move(services));
}

ConsoleScreenState::~ConsoleScreenState() {
    // The screen normally disposes on its way out; make sure the host's
    // engine and publisher are released whatever path closed it.
    dispose();
}

void ConsoleScreenState::setApp(QObject* app) {
    if (app_ || !app) return;
    auto* studio = qobject_cast<HalvixStudioApp*>(app);
    if (!studio) return;
    app_ = app;
    ConsoleServices s;
    s.auth = studio->auth();
    s.timers = &studio->timers();
    s.messenger = studio->messenger();
    if (auto* registry = studio->registry()) {
        s.preferences = registry->facility<toolkit::Preferences>();
        s.filePicker = registry->facility<toolkit::FilePicker>();
        s.share = registry->facility<toolkit::ClipboardShare>();
    }
    configure(std::move(s));
}

void ConsoleScreenState::configure(ConsoleServices services) {
    if (mixer_) return;
    services_ = std::move(services);
    mixer_ = new MixerBridge(services_.messenger, services_.preferences, *services_.timers, this);
    if (services_.auth) connect(services_.auth, &AuthState::changed, this, &ConsoleScreenState::takeTokenWarning);
    Q_EMIT appChanged();
}

void ConsoleScreenState::takeTokenWarning() {
    if (disposed_ || !services_.auth || services_.auth->tokenWarning().isEmpty()) return;
    showSnack(services_.auth->takeTokenWarning(), 8000);
}

// --- derived values -----------------------------------------------------------

std::optional<QString> ConsoleScreenState::listenLink() const {
    if (stream_ && stream_->listenUrl) return *stream_->listenUrl;
    if (home_ && home_->organization) return home_->organization->publicChannelUrl();
    return std::nullopt;
}

QVariant ConsoleScreenState::listenLinkValue() const {
    auto link = listenLink();
    return link ? QVariant(*link) : QVariant::fromValue(nullptr);
}

bool ConsoleScreenState::goLiveAllowed() const {
    return home_ && home_->canBroadcast && stream_ && mixer_ && mixer_->ready();
}

QString ConsoleScreenState::goLiveLabel() const {
    if (live_) return QStringLiteral("On air");
    if (goingLive_) return QStringLiteral("Going live\u2026");
    return QStringLiteral("Go live");
}

ControlRules ConsoleScreenState::rules() const {
    ControlSituation s;
    s.canBroadcast = home_ && home_->canBroadcast;
    s.hasStream = stream_.has_value();
    s.engineReady = mixer_ && mixer_->ready();
    s.busy = busy_;
    s.live = live_;
    s.eventOpen = eventOpen_;
    s.uploading = upload_.running;
    s.picking = picking_;
    return controlRules(s);
}

QString ConsoleScreenState::allowMicLabel() const { return busy_ ? T::kArmingShort : T::kAllowMic; }

QString ConsoleScreenState::listenLinkText() const { return listenLink().value_or(T::kNoListenLink); }

QString ConsoleScreenState::broadcastStatus() const {
    if (live_ && !publishNote_.isEmpty()) return publishNote_;
    return status_;
}

void ConsoleScreenState::setPublishNote(const QString& note) {
    if (note == publishNote_) return;
    publishNote_ = note;
    apply();
}

QString ConsoleScreenState::uploadLabel() const {
    if (!upload_.running) return QString();
    const int percent = static_cast<int>(std::lround(std::max(0.0, upload_.progress) * 100));
    return QStringLiteral("Uploading %1\u2026 %2%").arg(upload_.fileName).arg(percent);
}

namespace {

struct ConfirmTexts {
    QString title, text, action;
};

// What each confirmation says; End's text depends on whether listeners are
// still hearing the broadcast.
ConfirmTexts confirmTextsFor(const QString& kind, bool live) {
    if (kind == QStringLiteral("end"))
        return {T::kConfirmEndTitle, live ? T::kConfirmEndLive : T::kConfirmEndPaused, T::kConfirmEndAction};
    if (kind == QStringLiteral("pause")) return {T::kConfirmPauseTitle, T::kConfirmPauseText, T::kConfirmPauseAction};
    if (kind == QStringLiteral("signOut"))
        return {T::kConfirmSignOutTitle, T::kConfirmSignOutText, T::kConfirmSignOutAction};
    if (kind == QStringLiteral("close")) return {T::kConfirmCloseTitle, T::kConfirmCloseText, T::kConfirmCloseAction};
    return {};
}

} // namespace

QString ConsoleScreenState::confirmTitle() const { return confirmTextsFor(confirm_, live_).title; }
QString ConsoleScreenState::confirmText() const { return confirmTextsFor(confirm_, live_).text; }
QString ConsoleScreenState::confirmAction() const { return confirmTextsFor(confirm_, live_).action; }

QString ConsoleScreenState::onAirLabel() const { return publishLost_ ? T::kSignalLostBadge : T::kOnAirBadge; }

bool ConsoleScreenState::resourceExists(const QUrl& url) const {
    if (url.scheme() == QStringLiteral("qrc")) return QFileInfo::exists(QStringLiteral(":") + url.path());
    if (url.isLocalFile()) return QFileInfo::exists(url.toLocalFile());
    return false;
}

QObject* ConsoleScreenState::apiObject() const {
    return services_.auth ? &services_.auth->api() : nullptr;
}

QString ConsoleScreenState::userName() const {
    return services_.auth ? services_.auth->userName() : QString();
}

QVariantList ConsoleScreenState::libraryValue() const {
    QVariantList out;
    for (const auto& a : library_) {
        out.append(QVariantMap{{QStringLiteral("id"), a.id}, {QStringLiteral("title"), a.title}, {QStringLiteral("url"), a.url}});
    }
    return out;
}

QVariantList ConsoleScreenState::galleryValue() const {
    QVariantList out;
    for (const auto& g : gallery_) {
        QString caption = g.caption.value_or(QString());
        if (caption.isEmpty()) caption = g.isVideo() ? QStringLiteral("Video reel") : QStringLiteral("Photo");
        out.append(QVariantMap{{QStringLiteral("id"), g.id},
                               {QStringLiteral("url"), g.url},
                               {QStringLiteral("type"), g.type},
                               {QStringLiteral("isVideo"), g.isVideo()},
                               {QStringLiteral("caption"), caption}});
    }
    return out;
}

// --- apply, mixer notifications, clock ------------------------------------------

void ConsoleScreenState::apply() {
    if (!disposed_) Q_EMIT changed();
}

void ConsoleScreenState::start() {
    if (started_ || !mixer_ || disposed_) return;
    started_ = true;
    connect(mixer_, &MixerBridge::changed, this, &ConsoleScreenState::onMixer);
    takeTokenWarning(); // a refusal that came before the screen did
    startup_ = bootstrap();
}

void ConsoleScreenState::onMixer() {
    if (disposed_) return;
    bool differs = false;
    // The engine's reports have a line of their own: they never replace the
    // broadcast's state ("On air…"), and a virtual-device notice outlives
    // later reports.
    if (const auto& m = mixer_->statusMessage(); m && *m != engineStatus_) {
        engineStatus_ = *m;
        deviceNotice_ = deviceNoticeAfter(deviceNotice_, *m);
        differs = true;
    }
    if (const auto& e = mixer_->error(); e && !e->contains(QStringLiteral("unsupported type")) && error_ != *e) {
        error_ = *e;
        differs = true;
    }
    const bool wasLost = publishLost_;
    const std::optional<QString> shownError = error_;
    const QString shownNote = publishNote_;
    checkPublishHealth();
    differs = differs || wasLost != publishLost_ || shownError != error_ || shownNote != publishNote_;
    // The bridge speaks 30 times a second while levels flow; redraw only
    // what changed here (the meters follow the bridge on their own).
    if (shownReady_ != mixer_->ready()) {
        shownReady_ = mixer_->ready(); // go-live allowed depends on it
        differs = true;
    }
    if (differs) apply();
}

void ConsoleScreenState::checkPublishHealth() {
    // The publisher reports "failed" when its session dies (ICE failed or
    // disconnected). While on air that means listeners hear nothing, though
    // the service still lists the stream as live: say so, and let the
    // operator decide; the service's state is left alone.
    if (!live_) {
        publishLost_ = false;
        return;
    }
    const QString state = mixer_->publishState();
    if (state == QStringLiteral("reconnecting")) {
        // The host re-establishes the session by itself; the badge stays
        // honest until it is back, and the broadcast line says which attempt.
        publishLost_ = true;
        publishNote_ = T::reconnecting(mixer_->reconnectAttempt());
        if (error_ == T::kPublishLost) error_.reset();
    } else if (state == QStringLiteral("failed") && (!publishLost_ || error_ != T::kPublishLost)) {
        publishLost_ = true;
        publishNote_.clear();
        error_ = T::kPublishLost;
    } else if (state == QStringLiteral("connected") && publishLost_) {
        publishLost_ = false;
        publishNote_.clear();
        if (error_ == T::kPublishLost) error_.reset();
    }
}

void ConsoleScreenState::startClock() {
    liveSince_ = services_.timers->nowMs();
    elapsedMs_ = 0;
    if (clockTimer_) clockTimer_->cancel();
    QPointer<ConsoleScreenState> self = this;
    clockTimer_ = services_.timers->repeating(1000, [self] {
        if (!open(self) || !self->liveSince_) return;
        self->elapsedMs_ = self->services_.timers->nowMs() - *self->liveSince_;
        Q_EMIT self->clockChanged();
    });
    Q_EMIT clockChanged();
}

void ConsoleScreenState::stopClock() {
    if (clockTimer_) clockTimer_->cancel();
    clockTimer_.reset();
}

void ConsoleScreenState::showSnack(const QString& text, int ms) {
    snack_ = text;
    QPointer<ConsoleScreenState> self = this;
    snackTimer_ = services_.timers->singleShot(ms, [self] {
        if (!open(self)) return;
        self->snack_.clear();
        self->apply();
    });
    apply();
}

// --- start-up -------------------------------------------------------------------

Future<void> ConsoleScreenState::armSavedDevice() {
    const auto saved = mixer_->savedMicDeviceId();
    if (saved && !saved->isEmpty() && *saved != QStringLiteral("none")) {
        co_await mixer_->setInputDevice(*saved);
    } else {
        co_await mixer_->armMic();
    }
}

Future<void> ConsoleScreenState::bootstrap() {
    QPointer<ConsoleScreenState> self = this;
    std::exception_ptr failure;
    try {
        const CreatorHome home = co_await services_.auth->api().creatorHome();
        if (!open(self)) co_return;
        std::optional<StreamSummary> stream = home.stream;
        if (!stream && !home.streams.empty()) stream = home.streams.front();
        home_ = home;
        stream_ = stream;
        // An event left open (a crash, another desk) can still be ended here.
        eventOpen_ = stream_ && stream_->eventOpen();
        loading_ = false;
        status_ = stream_ ? T::kStartingEngine : T::kNoStream;
        apply();
        if (!stream_) co_return;

        status_ = T::kStartingNative;
        apply();
        co_await mixer_->startEngine();
        if (!open(self)) co_return;
        co_await mixer_->listDevices();
        if (!open(self)) co_return;
        co_await mixer_->listOutputs();
        if (!open(self)) co_return;
        const QString permission = co_await mixer_->refreshMicPermissionStatus();
        if (!open(self)) co_return;

        if (permission == QStringLiteral("authorized")) {
            std::exception_ptr armFailure;
            try {
                co_await armSavedDevice();
                if (!open(self)) co_return;
                co_await mixer_->setGains(micGain_, playlistGain_, masterGain_);
                if (!open(self)) co_return;
                mixer_->clearError();
            } catch (...) {
                armFailure = std::current_exception();
            }
            if (!open(self)) co_return;
            if (armFailure) {
                error_ = strippedFailureText(armFailure);
                status_ = T::kPickMic;
            } else {
                error_.reset();
                status_ = T::kStandbyArmed;
            }
            apply();
        } else if (permission == QStringLiteral("denied")) {
            error_ = texts::kMicDeniedHint;
            status_ = T::kPermissionRequired;
            apply();
        } else {
            status_ = T::kChooseMic;
            apply();
        }

        co_await refreshLibrary();
        if (!open(self)) co_return;
        co_await refreshGallery();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !open(self)) co_return;
    loading_ = false;
    status_ = T::kEngineUnavailable;
    error_ = shownFailure(failure, true);
    apply();
}

// --- microphone and devices -----------------------------------------------------------

Future<void> ConsoleScreenState::enableMic() {
    QPointer<ConsoleScreenState> self = this;
    busy_ = true;
    error_.reset();
    status_ = T::kArming;
    apply();
    std::exception_ptr failure;
    try {
        const bool granted = co_await mixer_->ensureMicAccess(true);
        if (!open(self)) co_return;
        if (!granted) throw StudioException(texts::kMicDeniedHint);
        co_await armSavedDevice();
        if (!open(self)) co_return;
        co_await mixer_->setGains(micGain_, playlistGain_, masterGain_);
        if (!open(self)) co_return;
        co_await mixer_->listDevices();
        if (!open(self)) co_return;
        co_await mixer_->listOutputs();
        if (!open(self)) co_return;
        error_.reset();
        status_ = T::kStandbyArmed;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure) error_ = strippedFailureText(failure);
    busy_ = false;
    apply();
}

Future<void> ConsoleScreenState::selectMic(std::optional<QString> id) {
    if (!id) co_return;
    QPointer<ConsoleScreenState> self = this;
    std::exception_ptr failure;
    try {
        if (*id != QStringLiteral("none")) {
            const bool prompt = mixer_->needsMicPermissionPrompt();
            const bool granted = co_await mixer_->ensureMicAccess(prompt);
            if (!open(self)) co_return;
            if (!granted) throw StudioException(texts::kMicDeniedHint);
        }
        co_await mixer_->setInputDevice(*id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure) {
        error_ = selectMicErrorText(failureText(failure));
    } else {
        error_.reset();
    }
    apply();
}

Future<void> ConsoleScreenState::reloadDevices() {
    QPointer<ConsoleScreenState> self = this;
    std::exception_ptr failure;
    try {
        co_await mixer_->reloadDevices();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure) {
        error_ = strippedFailureText(failure);
    } else {
        error_.reset();
    }
    apply();
}

Future<void> ConsoleScreenState::selectOutput(std::optional<QString> id) {
    if (!id) co_return;
    QPointer<ConsoleScreenState> self = this;
    std::exception_ptr failure;
    try {
        co_await mixer_->setOutputDevice(*id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure) {
        error_ = strippedFailureText(failure);
    } else {
        error_.reset();
    }
    apply();
}

void ConsoleScreenState::requestSelectOutput(const QVariant& id) {
    if (!id.isValid() || id.isNull()) {
        selectOutput(std::nullopt);
        return;
    }
    selectOutput(id.toString());
}

// --- fast actions ------------------------------------------------------------------------

void ConsoleScreenState::setMicGain(double gain) {
    micGain_ = gain;
    apply();
    mixer_->setGains(gain, std::nullopt, std::nullopt);
}

void ConsoleScreenState::setPlaylistGain(double gain) {
    playlistGain_ = gain;
    apply();
    mixer_->setGains(std::nullopt, gain, std::nullopt);
}

void ConsoleScreenState::setMasterGain(double gain) {
    masterGain_ = gain;
    apply();
    mixer_->setGains(std::nullopt, std::nullopt, gain);
}

void ConsoleScreenState::toggleMicMute() {
    micMuted_ = !micMuted_;
    apply();
    mixer_->setMutes(micMuted_, std::nullopt);
}

void ConsoleScreenState::togglePlaylistMute() {
    playlistMuted_ = !playlistMuted_;
    apply();
    mixer_->setMutes(std::nullopt, playlistMuted_);
}

void ConsoleScreenState::toggleMicCue() {
    micCue_ = !micCue_;
    apply();
    mixer_->setCues(micCue_, std::nullopt);
}

void ConsoleScreenState::togglePlaylistCue() {
    playlistCue_ = !playlistCue_;
    apply();
    mixer_->setCues(std::nullopt, playlistCue_);
}

void ConsoleScreenState::setMonitorMode(bool mono) {
    mono_ = mono;
    apply();
}

void ConsoleScreenState::selectTab(const QString& tab) {
    if (tab != QStringLiteral("live") && tab != QStringLiteral("advance")) return;
    tab_ = tab;
    apply();
}

void ConsoleScreenState::trackPlayPause(const QString& id, bool playing) {
    if (playing) {
        mixer_->pause(id);
    } else {
        mixer_->play(id);
    }
}

void ConsoleScreenState::trackRestart(const QString& id) { mixer_->restart(id); }
void ConsoleScreenState::trackRemove(const QString& id) { mixer_->remove(id); }

// --- library, gallery, uploads --------------------------------------------------------------

Future<void> ConsoleScreenState::refreshLibrary() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    auto assets = co_await services_.auth->api().library(stream_->uuid);
    if (!open(self)) co_return;
    library_ = std::move(assets);
    Q_EMIT libraryChanged();
    apply();
}

Future<void> ConsoleScreenState::refreshGallery() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    auto items = co_await services_.auth->api().gallery(stream_->uuid);
    if (!open(self)) co_return;
    gallery_ = std::move(items);
    Q_EMIT galleryChanged();
    apply();
}

void ConsoleScreenState::requestQueueAsset(int index) {
    if (index < 0 || index >= static_cast<int>(library_.size())) return;
    queueAsset(library_[static_cast<size_t>(index)]);
}

Future<void> ConsoleScreenState::queueAsset(LibraryAsset asset) {
    QPointer<ConsoleScreenState> self = this;
    std::exception_ptr failure;
    try {
        co_await mixer_->queueTrack(asset);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure) {
        error_ = failureText(failure);
    } else {
        error_.reset();
        status_ = QStringLiteral("Queued \u201c") + asset.title + QStringLiteral("\u201d.");
    }
    apply();
}

Future<std::optional<QString>> ConsoleScreenState::pickFile(const QString& title, const QStringList& extensions) {
    Promise<std::optional<QString>> picked;
    if (!services_.filePicker) {
        picked.setValue(std::optional<QString>());
        return picked.future();
    }
    services_.filePicker->pickFile({title, extensions}, [picked](std::optional<QString> path) mutable {
        picked.setValue(std::move(path));
    });
    return picked.future();
}

Future<void> ConsoleScreenState::upload() { return runUpload(UploadKind::Library); }
Future<void> ConsoleScreenState::uploadPhoto() { return runUpload(UploadKind::Photo); }
Future<void> ConsoleScreenState::uploadReel() { return runUpload(UploadKind::Reel); }
Future<void> ConsoleScreenState::uploadBackground() { return runUpload(UploadKind::Background); }

void ConsoleScreenState::cancelUpload() {
    if (upload_.running && upload_.handle) upload_.handle->cancel();
}

// An upload runs beside the broadcast: it never touches `busy` (Pause, End
// and Go live stay usable) nor the broadcast status. Its progress, its
// cancel and its result stay on the tab where it started.
Future<void> ConsoleScreenState::runUpload(UploadKind kind) {
    if (!stream_ || !canUpload()) co_return;
    QPointer<ConsoleScreenState> self = this;
    const QString uuid = stream_->uuid;
    const bool library = kind == UploadKind::Library;
    UploadResult& result = library ? libraryResult_ : advanceResult_;
    picking_ = true;
    apply();
    std::optional<QString> path;
    switch (kind) {
    case UploadKind::Library: path = co_await pickFile(QStringLiteral("Upload audio"), kAudioExtensions); break;
    case UploadKind::Photo: path = co_await pickFile(QStringLiteral("Post a photo"), kImageExtensions); break;
    case UploadKind::Reel: path = co_await pickFile(QStringLiteral("Post a reel"), kReelExtensions); break;
    case UploadKind::Background:
        path = co_await pickFile(QStringLiteral("Listen page background"), kImageExtensions);
        break;
    }
    if (!open(self)) co_return;
    picking_ = false;
    if (!path || path->isEmpty()) {
        apply();
        co_return;
    }

    upload_ = UploadSlot{true, library ? QStringLiteral("live") : QStringLiteral("advance"), QFileInfo(*path).fileName(), 0,
                         std::make_shared<UploadHandle>()};
    result = {};
    apply();
    auto handle = upload_.handle;
    UploadProgress progress = [self](qint64 sent, qint64 total) {
        if (!open(self) || total <= 0) return;
        self->upload_.progress = std::clamp(static_cast<double>(sent) / static_cast<double>(total), 0.0, 1.0);
        self->apply();
    };
    auto& api = services_.auth->api();
    std::exception_ptr failure;
    QString done;
    try {
        switch (kind) {
        case UploadKind::Library: {
            const LibraryAsset asset =
                co_await api.uploadLibraryAsset(*path, uuid, QFileInfo(*path).fileName(), progress, handle);
            if (!open(self)) co_return;
            co_await refreshLibrary();
            if (!open(self)) co_return;
            co_await mixer_->queueTrack(asset);
            if (!open(self)) co_return;
            done = QStringLiteral("Uploaded & queued \u201c") + asset.title + QStringLiteral("\u201d.");
            break;
        }
        case UploadKind::Photo:
            co_await api.uploadGalleryImage(*path, uuid, progress, handle);
            if (!open(self)) co_return;
            co_await refreshGallery();
            if (!open(self)) co_return;
            done = T::kPhotoPosted;
            break;
        case UploadKind::Reel:
            co_await api.uploadGalleryReel(*path, uuid, progress, handle);
            if (!open(self)) co_return;
            co_await refreshGallery();
            if (!open(self)) co_return;
            done = T::kReelPosted;
            break;
        case UploadKind::Background:
            co_await api.uploadListenBackground(*path, uuid, progress, handle);
            if (!open(self)) co_return;
            done = T::kBackgroundUpdated;
            break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure) {
        result = {handle->cancelled() ? T::kUploadCancelled : shownFailure(failure, false), !handle->cancelled()};
    } else {
        result = {done, false};
    }
    upload_ = {};
    apply();
}

void ConsoleScreenState::requestDeleteGalleryItem(int index) {
    if (index < 0 || index >= static_cast<int>(gallery_.size())) return;
    deleteGalleryItem(gallery_[static_cast<size_t>(index)]);
}

Future<void> ConsoleScreenState::deleteGalleryItem(GalleryItem item) {
    if (!stream_ || deleting_) co_return;
    QPointer<ConsoleScreenState> self = this;
    deleting_ = true;
    apply();
    std::exception_ptr failure;
    try {
        co_await services_.auth->api().deleteGalleryItem(stream_->uuid, item.id);
        if (!open(self)) co_return;
        co_await refreshGallery();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure && isServiceFailure(failure)) advanceResult_ = {failureText(failure), true};
    deleting_ = false;
    apply();
}

// --- going live ---------------------------------------------------------------------------------

void ConsoleScreenState::requestGoLive() {
    if (canGoLive()) goLive();
}

void ConsoleScreenState::requestPause() {
    if (canPause()) pause();
}

void ConsoleScreenState::requestPauseConfirmed() {
    if (canPause()) askConfirm(QStringLiteral("pause"));
}

void ConsoleScreenState::requestEnd() {
    if (canEnd()) askConfirm(QStringLiteral("end"));
}

void ConsoleScreenState::requestSignOut() {
    if (eventOpen_ || live_) {
        askConfirm(QStringLiteral("signOut"));
        return;
    }
    signOut();
}

bool ConsoleScreenState::interceptClose() {
    if (quitting_ || disposed_ || !(eventOpen_ || live_)) return false;
    askConfirm(QStringLiteral("close"));
    return true;
}

void ConsoleScreenState::askConfirm(const QString& kind) {
    confirm_ = kind;
    apply();
}

void ConsoleScreenState::dismissConfirm() {
    if (confirm_.isEmpty()) return;
    confirm_.clear();
    apply();
}

void ConsoleScreenState::acceptConfirm() {
    const QString kind = std::exchange(confirm_, QString());
    apply();
    if (kind == QStringLiteral("end")) {
        if (canEnd()) end();
    } else if (kind == QStringLiteral("pause")) {
        if (canPause()) pause();
    } else if (kind == QStringLiteral("signOut")) {
        signOut();
    } else if (kind == QStringLiteral("close")) {
        endAndQuit();
    }
}

Future<void> ConsoleScreenState::goLive() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    const QString uuid = stream_->uuid;
    busy_ = true;
    goingLive_ = true;
    error_.reset();
    status_ = T::kConnecting;
    apply();
    std::exception_ptr failure;
    try {
        const PublishInfo info = co_await services_.auth->api().publish(uuid);
        if (!open(self)) co_return;
        if (info.whipUrl.isEmpty()) throw StudioException(T::kNoWhipUrl);
        co_await mixer_->goLive(info.whipUrl);
        if (!open(self)) co_return;
        co_await services_.auth->api().goLive(uuid);
        if (!open(self)) co_return;
        startClock();
        live_ = true;
        eventOpen_ = true;
        publishLost_ = false;
        publishNote_.clear();
        status_ = T::kOnAir;
        checkPublishHealth(); // the path may have died while the service answered
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure) {
        // The publish path is set up before the service is told; a refusal
        // anywhere tears it down again.
        co_await mixer_->stopPublish();
        if (!open(self)) co_return;
        error_ = shownFailure(failure, false);
        status_ = eventOpen_ ? T::kPaused : T::kStandby;
    }
    busy_ = false;
    goingLive_ = false;
    apply();
}

Future<void> ConsoleScreenState::pause() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    busy_ = true;
    apply();
    std::exception_ptr failure;
    try {
        co_await services_.auth->api().pauseStream(stream_->uuid);
        if (!open(self)) co_return;
        co_await mixer_->stopPublish();
        if (!open(self)) co_return;
        stopClock();
        live_ = false;
        publishLost_ = false;
        publishNote_.clear();
        status_ = T::kPaused;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure && isServiceFailure(failure)) error_ = failureText(failure);
    busy_ = false;
    apply();
}

Future<void> ConsoleScreenState::end() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    busy_ = true;
    apply();
    std::exception_ptr failure;
    try {
        co_await endEvent();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!open(self)) co_return;
    if (failure && isServiceFailure(failure)) error_ = failureText(failure);
    busy_ = false;
    apply();
}

// The service is asked first; publishing stops only once it accepted.
Future<void> ConsoleScreenState::endEvent() {
    QPointer<ConsoleScreenState> self = this;
    co_await services_.auth->api().endStream(stream_->uuid);
    if (!open(self)) co_return;
    co_await mixer_->stopPublish();
    if (!open(self)) co_return;
    stopClock();
    liveSince_.reset();
    live_ = false;
    eventOpen_ = false;
    publishLost_ = false;
    publishNote_.clear();
    elapsedMs_ = 0;
    status_ = T::kEnded;
    Q_EMIT clockChanged();
}

Future<void> ConsoleScreenState::share() {
    const auto link = listenLink();
    if (!link || link->isEmpty()) co_return;
    if (services_.share) services_.share->copyText(*link);
    if (!open(this)) co_return;
    showSnack(T::kLinkCopied, 4000);
}

void ConsoleScreenState::shareByEmail() {
    const auto link = listenLink();
    if (!link || link->isEmpty() || !services_.share) return;
    services_.share->share(*link, T::kShareSubject);
    showSnack(T::kEmailOpened, 4000);
}

Future<void> ConsoleScreenState::signOut() {
    QPointer<ConsoleScreenState> self = this;
    AuthState* auth = services_.auth;
    if (stream_ && (eventOpen_ || live_)) {
        // Signing out while an event is open ends it (the operator
        // confirmed): the service would otherwise list it as live with
        // nobody at the desk. Every request is bounded by its time-out; a
        // failure does not keep the operator signed in.
        busy_ = true;
        apply();
        try {
            co_await endEvent();
        } catch (...) {
        }
        if (!open(self)) co_return;
    }
    // Publishing stops on its own time (the host may still be telling the
    // ingest); the sign-out itself never waits for the network.
    mixer_->stopPublish();
    // The session, not the screen, decides what shows next.
    if (auth) co_await auth->logout();
}

Future<void> ConsoleScreenState::endAndQuit() {
    QPointer<ConsoleScreenState> self = this;
    quitting_ = true;
    if (stream_ && (eventOpen_ || live_)) {
        busy_ = true;
        status_ = QStringLiteral("Ending the event\u2026");
        apply();
        try {
            co_await endEvent();
        } catch (...) {
            // Quitting goes on: the publish path stops with the program.
        }
        if (!open(self)) co_return;
    }
    co_await mixer_->stopPublish();
    if (!open(self)) co_return;
    Q_EMIT quitRequested();
}

void ConsoleScreenState::dispose() {
    if (disposed_) return;
    stopClock();
    snackTimer_.reset();
    if (upload_.handle) upload_.handle->cancel();
    if (mixer_) {
        disconnect(mixer_, &MixerBridge::changed, this, &ConsoleScreenState::onMixer);
        mixer_->dispose();
    }
    disposed_ = true;
}

} // namespace studio
