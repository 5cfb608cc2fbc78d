/*
 * Builds the console's state object, derives what the screen shows from it and keeps it in step
 * with the engine. Services arrive through setApp() or directly through configure(), which creates
 * the bridge and the publish destination once. Labels and control rules are computed on reading
 * from flags such as busy_ and live_, so a change to these needs apply() to reach QML. onMixer()
 * folds the bridge's reports into the same state, and dispose() ends the work and silences
 * apply().
 */
#include "ui/screens/console_screen.h"

#include "toolkit/platform/facilities.h"
#include "toolkit/plugin_registry.h"
#include "ui/halvix_studio_app.h"
#include "ui/services/auth_state.h"
#include "ui/views/scripture_panel.h"

#include <QFileInfo>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <utility>

namespace studio {

namespace T = console_texts;

// A paused event has eventOpen set and live unset: with a ready engine and nothing busy, go live
// and end are both allowed while pause is not. Busy blocks everything here except uploads.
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
    // Tested first, so a report naming both virtual devices and the audio server sets the notice
    // instead of clearing it.
    if (report.contains(QStringLiteral("virtual"), Qt::CaseInsensitive)) return report;
    // A report about the audio server that no longer speaks of virtual
    // devices means the real ones are back.
    if (report.contains(QStringLiteral("audio server"), Qt::CaseInsensitive)) return QString();
    return current;
}

// 3723000 ms gives 3723 s: 1 hour, 62 % 60 = 2 minutes and 3 seconds, so "1:02:03". Negative times
// are held at "00:00".
QString clockText(qint64 elapsedMs) {
    const qint64 total = std::max<qint64>(0, elapsedMs / 1000);
    const qint64 hours = total / 3600;
    const qint64 minutes = (total / 60) % 60;
    const qint64 seconds = total % 60;
    const QString mmss =
        QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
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
    // Stored only after the cast succeeds, so an object of the wrong type does not use up the
    // single assignment.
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
    // The bridge doubles as the mark that configuration is done; a second call must not swap
    // services_ under objects already built from them.
    if (mixer_) return;
    services_ = std::move(services);
    // `timers` is dereferenced here and must be set, while a missing `auth` is handled below. The
    // bridge is a child of this object, which deletes it.
    mixer_ = new MixerBridge(services_.messenger, services_.preferences, *services_.timers, this);
    destination_ =
        new PublishDestination(services_.preferences, services_.auth ? &services_.auth->keeper() : nullptr, this);
    destination_->load();
    loadProcessing();
    if (services_.auth) connect(services_.auth, &AuthState::changed, this, &ConsoleScreenState::takeTokenWarning);
    // Emitted last because QML re-reads mixer, destination and api on this signal, and they must
    // exist by then.
    Q_EMIT appChanged();
}

void ConsoleScreenState::takeTokenWarning() {
    // Runs on each AuthState change; without the emptiness check, an unrelated change would
    // replace a visible snack with a blank one.
    if (disposed_ || !services_.auth || services_.auth->tokenWarning().isEmpty()) return;
    showSnack(services_.auth->takeTokenWarning(), 8000);
}

// --- derived values -----------------------------------------------------------

std::optional<QString> ConsoleScreenState::listenLink() const {
    // The stream's own link wins; the organization's public channel is the fallback when the
    // stream is missing or has none.
    if (stream_ && stream_->listenUrl) return *stream_->listenUrl;
    if (home_ && home_->organization) return home_->organization->publicChannelUrl();
    return std::nullopt;
}

QVariant ConsoleScreenState::listenLinkValue() const {
    auto link = listenLink();
    // A nullptr variant reaches QML as null, whereas an invalid QVariant would arrive as
    // undefined.
    return link ? QVariant(*link) : QVariant::fromValue(nullptr);
}

bool ConsoleScreenState::goLiveAllowed() const {
    // Unlike rules().canGoLive, this ignores busy_ and live_: it tells whether the account, stream
    // and engine would permit a broadcast at all.
    return home_ && home_->canBroadcast && stream_ && mixer_ && mixer_->ready();
}

QString ConsoleScreenState::goLiveLabel() const {
    // live_ is tested first, so the label reads "On air" even if goingLive_ is still set.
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
    // Silence outranks the publish note, and both outrank status_. Off air neither is shown, even
    // if a note is still stored.
    if (live_ && deadAir()) return deadAirText(deadAir_.state(), deadAir_.quietMs);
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
    // Progress starts at -1 before anything is reported, which shows as 0%; 0.426 rounds to 43%.
    const int percent = static_cast<int>(std::lround(std::max(0.0, upload_.progress) * 100));
    return QStringLiteral("Uploading %1\u2026 %2%").arg(upload_.fileName).arg(percent);
}

QString ConsoleScreenState::onAirLabel() const {
    // A lost connection outranks dead air, so the badge names the lost signal when both hold.
    if (publishLost_) return T::kSignalLostBadge;
    return deadAir() ? T::kDeadAirBadge : T::kOnAirBadge;
}

bool ConsoleScreenState::resourceExists(const QUrl& url) const {
    // QFileInfo knows resources by a ":" prefix, so "qrc:/a/b.qml" is looked up as ":/a/b.qml".
    // Schemes other than qrc and local files count as absent.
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
        out.append(QVariantMap{
            {QStringLiteral("id"), a.id}, {QStringLiteral("title"), a.title}, {QStringLiteral("url"), a.url}});
    }
    return out;
}

QVariantList ConsoleScreenState::galleryValue() const {
    QVariantList out;
    for (const auto& g : gallery_) {
        QString caption = g.caption.value_or(QString());
        // An empty caption is treated like a missing one, so each item has text to show.
        if (caption.isEmpty()) caption = g.isVideo() ? QStringLiteral("Video reel") : QStringLiteral("Photo");
        out.append(QVariantMap{{QStringLiteral("id"), g.id},
                               {QStringLiteral("url"), g.url},
                               {QStringLiteral("type"), g.type},
                               {QStringLiteral("isVideo"), g.isVideo()},
                               {QStringLiteral("caption"), caption}});
    }
    return out;
}

// --- redraw, engine reports, snack, tab, disposal ------------------------------------

void ConsoleScreenState::apply() {
    if (!disposed_) Q_EMIT changed();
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
    // A bridge without an error leaves error_ as it is, so an operation's own failure stays
    // visible through later reports.
    if (const auto& e = mixer_->error(); e && !e->contains(QStringLiteral("unsupported type")) && error_ != *e) {
        error_ = *e;
        differs = true;
    }
    // checkPublishHealth() returns nothing, so the three values are copied first and compared
    // afterwards to see whether a redraw is due.
    const bool wasLost = publishLost_;
    const std::optional<QString> shownError = error_;
    const QString shownNote = publishNote_;
    checkPublishHealth();
    differs = differs || wasLost != publishLost_ || shownError != error_ || shownNote != publishNote_;
    // The call stands left of || so that it runs each time; the other way round, an earlier
    // difference would skip the dead-air update.
    differs = watchDeadAir() || differs;
    // The bridge speaks 30 times a second while levels flow; redraw only
    // what changed here (the meters follow the bridge on their own).
    if (shownReady_ != mixer_->ready()) {
        shownReady_ = mixer_->ready(); // go-live allowed depends on it
        differs = true;
    }
    if (differs) apply();
}

void ConsoleScreenState::showSnack(const QString& text, int ms) {
    snack_ = text;
    QPointer<ConsoleScreenState> self = this;
    // The callback holds a QPointer instead of `this`, and open() also turns away a screen that is
    // disposed but not yet deleted.
    snackTimer_ = services_.timers->singleShot(ms, [self] {
        if (!open(self)) return;
        self->snack_.clear();
        self->apply();
    });
    apply();
}

void ConsoleScreenState::selectTab(const QString& tab) {
    // An unknown name is ignored and the current tab stays.
    if (tab != QStringLiteral("live") && tab != QStringLiteral("advance")) return;
    tab_ = tab;
    apply();
}

void ConsoleScreenState::dispose() {
    // Makes repeated calls harmless: the destructor calls this again after the screen has already
    // disposed.
    if (disposed_) return;
    stopClock();
    snackTimer_.reset();
    if (upload_.handle) upload_.handle->cancel();
    if (mixer_) {
        // Disconnected before the bridge is disposed, because disposed_ is still false here and a
        // change signalled during its shutdown would otherwise run onMixer().
        disconnect(mixer_, &MixerBridge::changed, this, &ConsoleScreenState::onMixer);
        mixer_->dispose();
    }
    disposed_ = true;
}

} // namespace studio
