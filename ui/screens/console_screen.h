#pragma once
// The console screen's state: everything the console shows and every
// operation behind its controls. This is the one place where the service
// client and the mixer bridge are driven together.
//
// The QML screen creates one ConsoleScreenState, gives it the application
// object, calls start() once it is shown and dispose() when it goes away.
// Tests build it with ConsoleServices directly.
//
// Every operation runs on the main thread; the asynchronous ones are
// coroutines that check, after every wait, that the screen is still open and
// drop the rest of their work when it is not. Their failures are worded for
// the operator in one place (console_failure.h).
//
// The class is implemented in one file per concern:
//   console_screen.cpp     construction, derived values, engine reports, snack
//   console_startup.cpp    from sign-in to the creator home and an armed mixer
//   console_desk.cpp       the mixer desk: microphone, outputs, gains, mutes, cues
//   console_playlist.cpp   the library and the tracks queued from it
//   console_uploads.cpp    file uploads and the live gallery they feed
//   console_broadcast.cpp  go live, pause, end, confirmations, clock, sharing
#include "toolkit/async/future.h"
#include "toolkit/async/timer_source.h"
#include "ui/models/records.h"
#include "ui/screens/console_failure.h"
#include "ui/screens/dead_air.h"
#include "ui/screens/publish_destination.h"
#include "ui/services/api_client.h"
#include "ui/services/mixer_bridge.h"
#include "ui/ui_texts.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace toolkit {
class BinaryMessenger;
class ClipboardShare;
class FilePicker;
class Preferences;
} // namespace toolkit

namespace studio {

class AuthState;

// What the console needs from around it. Everything but `auth` and `timers`
// may be missing (no host: engine calls fail; no picker: uploads do nothing).
struct ConsoleServices {
    AuthState* auth = nullptr;
    toolkit::TimerSource* timers = nullptr;
    toolkit::BinaryMessenger* messenger = nullptr;
    std::shared_ptr<toolkit::Preferences> preferences;
    std::shared_ptr<toolkit::FilePicker> filePicker;
    std::shared_ptr<toolkit::ClipboardShare> share;
};

namespace console_texts {
inline const QString kLoading = QStringLiteral("Loading mixer\u2026");
inline const QString kNoStream = QStringLiteral("No stream configured for this account.");
inline const QString kStartingEngine = QStringLiteral("Starting mixer engine\u2026");
inline const QString kStartingNative = texts::kStartingNativeMixer;
inline const QString kStandbyArmed = QStringLiteral("Standby \u2014 mixer armed. Queue tracks, then go live.");
inline const QString kPickMic = texts::kNativeMixerReady + QStringLiteral(" \u2014 pick a microphone in SOURCE.");
inline const QString kPermissionRequired =
    texts::kNativeMixerReady + QStringLiteral(" \u2014 microphone permission required.");
inline const QString kChooseMic = texts::kNativeMixerReady + QStringLiteral(" \u2014 choose a microphone to continue.");
inline const QString kEngineUnavailable = QStringLiteral("Console ready \u2014 mixer engine unavailable.");
inline const QString kArming = QStringLiteral("Arming microphone\u2026");
inline const QString kConnecting = QStringLiteral("Connecting publish path\u2026");
inline const QString kNoWhipUrl = QStringLiteral("No WHIP URL from server.");
inline const QString kOnAir = QStringLiteral("On air \u2014 mic + playlist mix publishing.");
inline const QString kPaused = QStringLiteral("Paused \u2014 event kept. Go live again when ready.");
inline const QString kEnded = QStringLiteral("Standby \u2014 last live ended.");
inline const QString kUploadCancelled = QStringLiteral("Upload cancelled.");
inline const QString kPhotoPosted = QStringLiteral("Photo posted to the live gallery.");
inline const QString kReelPosted = QStringLiteral("Reel posted to the live gallery.");
inline const QString kBackgroundUpdated = QStringLiteral("Listen background updated.");
inline const QString kLinkCopied = QStringLiteral("Listen link copied");
inline const QString kEmailOpened = QStringLiteral("E-mail draft opened with the listen link");
inline const QString kShareSubject = QStringLiteral("Listen live on Halvix Live");
// Shown when the publish path dies while the console is on air: the service
// still lists the stream as live, but nothing reaches the listeners.
inline const QString kPublishLost = QStringLiteral(
    "Publish connection lost \u2014 listeners are not receiving audio. Pause or End, then Go live to reconnect.");
inline const QString kReconnectingPrefix = QStringLiteral("Reconnecting");
inline QString reconnecting(int attempt) {
    return kReconnectingPrefix + QStringLiteral("\u2026 (attempt %1)").arg(attempt);
}
inline const QString kOnAirBadge = QStringLiteral("ON AIR");
// Confirmations: each says what listeners will get.
inline const QString kConfirmEndTitle = QStringLiteral("End the event?");
inline const QString kConfirmEndLive = QStringLiteral(
    "Listeners hear the stream stop now and the event is closed. Going live again starts a new event.");
inline const QString kConfirmEndPaused = QStringLiteral(
    "The paused event is closed; listeners waiting on the listen page see that it has ended.");
inline const QString kConfirmEndAction = QStringLiteral("End event");
inline const QString kConfirmPauseTitle = QStringLiteral("Pause the broadcast?");
inline const QString kConfirmPauseText = QStringLiteral(
    "Listeners stop hearing you until you go live again. The event is kept.");
inline const QString kConfirmPauseAction = QStringLiteral("Pause");
inline const QString kConfirmSignOutTitle = QStringLiteral("Sign out while on air?");
inline const QString kConfirmSignOutText = QStringLiteral(
    "Signing out ends the event: listeners hear the stream stop now.");
inline const QString kConfirmSignOutAction = QStringLiteral("End and sign out");
inline const QString kConfirmCloseTitle = QStringLiteral("Quit while on air?");
inline const QString kConfirmCloseText = QStringLiteral(
    "Quitting ends the event: listeners hear the stream stop now.");
inline const QString kConfirmCloseAction = QStringLiteral("End and quit");
inline const QString kStandby = QStringLiteral("Standby");
inline const QString kNoListenLink = QStringLiteral("No listen link");
inline const QString kAllowMic = QStringLiteral("Allow mic");
inline const QString kArmingShort = QStringLiteral("Arming\u2026");
inline const QString kSignalLostBadge = QStringLiteral("SIGNAL LOST");
inline const QString kDeadAirBadge = QStringLiteral("DEAD AIR");
// Preferences key: seconds of silence sent before the dead-air warning.
inline const QString kDeadAirSecondsKey = QStringLiteral("studio_desktop.dead_air_seconds");
} // namespace console_texts

// Which controls may act, from where the console stands. The screen binds
// to the result; nothing in QML decides enabling on its own.
struct ControlSituation {
    bool canBroadcast = false; // the account may broadcast
    bool hasStream = false;
    bool engineReady = false;
    bool busy = false;      // arming, going live, pausing or ending
    bool live = false;
    bool eventOpen = false; // an event is live or paused on the service
    bool uploading = false;
    bool picking = false;   // a file dialog is open
};
struct ControlRules {
    bool canGoLive = false;
    bool canPause = false;
    bool canEnd = false;
    bool canUpload = false;
    bool canArm = false;
};
ControlRules controlRules(const ControlSituation& s);

// The engine reports that should stay on screen after later reports: the
// virtual devices in use. Returns the notice to keep after `report`
// (`current` is the one kept so far).
QString deviceNoticeAfter(const QString& current, const QString& report);

// "07:05" below an hour, "1:02:03" from an hour on.
QString clockText(qint64 elapsedMs);

class ConsoleScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(studio::MixerBridge* mixer READ mixer NOTIFY appChanged)
    // Where go-live publishes (the service's endpoint or the operator's own).
    Q_PROPERTY(studio::PublishDestination* destination READ destination NOTIFY appChanged)
    Q_PROPERTY(QObject* api READ apiObject NOTIFY appChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool live READ live NOTIFY changed)
    Q_PROPERTY(QString tab READ tab NOTIFY changed)
    Q_PROPERTY(bool micMuted READ micMuted NOTIFY changed)
    Q_PROPERTY(bool playlistMuted READ playlistMuted NOTIFY changed)
    Q_PROPERTY(bool micCue READ micCue NOTIFY changed)
    Q_PROPERTY(bool playlistCue READ playlistCue NOTIFY changed)
    Q_PROPERTY(double micGain READ micGain NOTIFY changed)
    Q_PROPERTY(double playlistGain READ playlistGain NOTIFY changed)
    Q_PROPERTY(double masterGain READ masterGain NOTIFY changed)
    Q_PROPERTY(bool mono READ mono NOTIFY changed)
    Q_PROPERTY(QVariant error READ errorValue NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString broadcastStatus READ broadcastStatus NOTIFY changed)
    Q_PROPERTY(QString engineStatus READ engineStatus NOTIFY changed)
    Q_PROPERTY(QString deviceNotice READ deviceNotice NOTIFY changed)
    Q_PROPERTY(bool canGoLive READ canGoLive NOTIFY changed)
    Q_PROPERTY(bool canPause READ canPause NOTIFY changed)
    Q_PROPERTY(bool canEnd READ canEnd NOTIFY changed)
    Q_PROPERTY(bool canUpload READ canUpload NOTIFY changed)
    Q_PROPERTY(bool canArm READ canArm NOTIFY changed)
    Q_PROPERTY(QString allowMicLabel READ allowMicLabel NOTIFY changed)
    Q_PROPERTY(QString listenLinkText READ listenLinkText NOTIFY changed)
    Q_PROPERTY(bool canDeleteGalleryItem READ canDeleteGalleryItem NOTIFY changed)
    Q_PROPERTY(bool eventOpen READ eventOpen NOTIFY changed)
    Q_PROPERTY(bool uploading READ uploading NOTIFY changed)
    Q_PROPERTY(QString uploadTab READ uploadTab NOTIFY changed)
    Q_PROPERTY(QString uploadLabel READ uploadLabel NOTIFY changed)
    Q_PROPERTY(QString libraryUploadResult READ libraryUploadResult NOTIFY changed)
    Q_PROPERTY(bool libraryUploadFailed READ libraryUploadFailed NOTIFY changed)
    Q_PROPERTY(QString advanceUploadResult READ advanceUploadResult NOTIFY changed)
    Q_PROPERTY(bool advanceUploadFailed READ advanceUploadFailed NOTIFY changed)
    Q_PROPERTY(QString confirmKind READ confirmKind NOTIFY changed)
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY changed)
    Q_PROPERTY(QString confirmText READ confirmText NOTIFY changed)
    Q_PROPERTY(QString confirmAction READ confirmAction NOTIFY changed)
    Q_PROPERTY(QString clock READ clock NOTIFY clockChanged)
    Q_PROPERTY(bool publishLost READ publishLost NOTIFY changed)
    Q_PROPERTY(QString onAirLabel READ onAirLabel NOTIFY changed)
    Q_PROPERTY(bool deadAir READ deadAir NOTIFY changed)
    Q_PROPERTY(int listeners READ listeners NOTIFY listenersChanged)
    // The engine's processing (console_processing.cpp): "limiter", "highPass",
    // "gate", "gateThreshold", "compressor", "compressorThreshold",
    // "compressorRatio"; and the loudness the operator aims at (LUFS).
    Q_PROPERTY(QVariantMap processing READ processing NOTIFY processingChanged)
    Q_PROPERTY(double loudnessTarget READ loudnessTarget NOTIFY processingChanged)
    Q_PROPERTY(QVariantList library READ libraryValue NOTIFY libraryChanged)
    Q_PROPERTY(QVariantList gallery READ galleryValue NOTIFY galleryChanged)
    Q_PROPERTY(bool hasStream READ hasStream NOTIFY changed)
    Q_PROPERTY(QString streamUuid READ streamUuid NOTIFY changed)
    Q_PROPERTY(bool isChurch READ isChurch NOTIFY changed)
    Q_PROPERTY(QVariant listenLink READ listenLinkValue NOTIFY changed)
    Q_PROPERTY(bool goLiveAllowed READ goLiveAllowed NOTIFY changed)
    Q_PROPERTY(QString goLiveLabel READ goLiveLabel NOTIFY changed)
    Q_PROPERTY(double uploadProgress READ uploadProgress NOTIFY changed)
    Q_PROPERTY(QString snackMessage READ snackMessage NOTIFY changed)

public:
    explicit ConsoleScreenState(QObject* parent = nullptr);
    ConsoleScreenState(ConsoleServices services, QObject* parent = nullptr);
    ~ConsoleScreenState() override;

    // The application object (HalvixStudioApp); setting it wires the
    // services and creates the bridge. Only the first value counts.
    QObject* app() const { return app_; }
    void setApp(QObject* app);
    void configure(ConsoleServices services);

    MixerBridge* mixer() const { return mixer_; }
    PublishDestination* destination() const { return destination_; }

    // --- fields ---
    const std::optional<CreatorHome>& home() const { return home_; }
    const std::optional<StreamSummary>& stream() const { return stream_; }
    const std::vector<LibraryAsset>& library() const { return library_; }
    const std::vector<GalleryItem>& gallery() const { return gallery_; }
    bool loading() const { return loading_; }
    // A broadcast operation runs (arming, go live, pause, end); uploads and
    // gallery deletions have their own state and never set it.
    bool busy() const { return busy_; }
    bool live() const { return live_; }
    QString tab() const { return tab_; }
    bool micMuted() const { return micMuted_; }
    bool playlistMuted() const { return playlistMuted_; }
    bool micCue() const { return micCue_; }
    bool playlistCue() const { return playlistCue_; }
    double micGain() const { return micGain_; }
    double playlistGain() const { return playlistGain_; }
    double masterGain() const { return masterGain_; }
    bool mono() const { return mono_; }
    const std::optional<QString>& error() const { return error_; }
    QString status() const { return status_; }
    std::optional<qint64> liveSince() const { return liveSince_; }
    qint64 elapsedMs() const { return elapsedMs_; }
    bool clockRunning() const { return clockTimer_ && clockTimer_->isActive(); }
    QString clock() const { return clockText(elapsedMs_); }
    bool publishLost() const { return publishLost_; }
    // On air, and listeners hear nothing (console_broadcast.cpp): the
    // broadcast line and the badge say so until sound returns.
    bool deadAir() const { return deadAir_.state() != DeadAir::None; }
    // How many listen, as the service counts them while on air; -1 while
    // unknown (off air, not asked yet, or a service that does not count).
    int listeners() const { return listeners_; }
    DeadAir deadAirState() const { return deadAir_.state(); }
    QVariantMap processing() const { return processing_; }
    double loudnessTarget() const { return loudnessTarget_; }
    // Changes one processing setting, keeps it for the next start and sends
    // it to the engine (a fast action: not waited for, failures unseen).
    Q_INVOKABLE void setProcessing(const QString& key, const QVariant& value);
    // Sends every processing setting (the engine starts with its own defaults).
    void sendProcessing();
    QString onAirLabel() const;
    bool isOpen() const { return !disposed_; }

    bool hasStream() const { return stream_.has_value(); }
    QString streamUuid() const { return stream_ ? stream_->uuid : QString(); }
    bool isChurch() const { return home_ && home_->organization && home_->organization->isChurch(); }
    std::optional<QString> listenLink() const;
    bool goLiveAllowed() const;
    ControlRules rules() const;
    bool canGoLive() const { return rules().canGoLive; }
    bool canPause() const { return rules().canPause; }
    bool canEnd() const { return rules().canEnd; }
    bool canUpload() const { return rules().canUpload; }
    bool canArm() const { return rules().canArm; }
    // "Allow mic", or "Arming…" while a broadcast operation runs.
    QString allowMicLabel() const;
    // The listen link as the broadcast bar shows it ("No listen link").
    QString listenLinkText() const;
    bool canDeleteGalleryItem() const { return !deleting_; }
    bool eventOpen() const { return eventOpen_; }
    // The broadcast's own state, never replaced by engine reports or errors:
    // a publish note (reconnecting) while live, else the console's status.
    QString broadcastStatus() const;
    // Sets or clears (empty) the publish path's own note shown while live,
    // e.g. "Reconnecting… (attempt 2)".
    void setPublishNote(const QString& note);
    // The engine's latest report, on a line of its own.
    QString engineStatus() const { return engineStatus_; }
    QString deviceNotice() const { return deviceNotice_; }
    bool uploading() const { return upload_.running; }
    // "live" for library uploads, "advance" for the gallery's; "" when none.
    QString uploadTab() const { return upload_.running ? upload_.tab : QString(); }
    QString uploadLabel() const;
    QString libraryUploadResult() const { return libraryResult_.text; }
    bool libraryUploadFailed() const { return libraryResult_.failed; }
    QString advanceUploadResult() const { return advanceResult_.text; }
    bool advanceUploadFailed() const { return advanceResult_.failed; }
    QString confirmKind() const { return confirm_; }
    QString confirmTitle() const;
    QString confirmText() const;
    QString confirmAction() const;
    QString goLiveLabel() const;
    double uploadProgress() const { return upload_.running ? upload_.progress : -1; }
    QString snackMessage() const { return snack_; }

    QVariant errorValue() const { return error_ ? QVariant(*error_) : QVariant::fromValue(nullptr); }
    QVariant listenLinkValue() const;
    QVariantList libraryValue() const;
    QVariantList galleryValue() const;

    // --- operations (the Futures let tests wait; the screen ignores them) ---
    Q_INVOKABLE void start();
    // The start-up sequence begun by start() (ready at once before it).
    toolkit::Future<void> startup() const { return startup_; }
    toolkit::Future<void> bootstrap();
    toolkit::Future<void> enableMic();
    toolkit::Future<void> selectMic(std::optional<QString> id);
    toolkit::Future<void> reloadDevices();
    toolkit::Future<void> selectOutput(std::optional<QString> id);
    toolkit::Future<void> refreshLibrary();
    toolkit::Future<void> refreshGallery();
    toolkit::Future<void> queueAsset(LibraryAsset asset);
    toolkit::Future<void> upload();
    toolkit::Future<void> uploadPhoto();
    toolkit::Future<void> uploadReel();
    toolkit::Future<void> uploadBackground();
    toolkit::Future<void> deleteGalleryItem(GalleryItem item);
    toolkit::Future<void> goLive();
    toolkit::Future<void> pause();
    toolkit::Future<void> end();
    // Copies the listen link and says so.
    toolkit::Future<void> share();
    // Opens an e-mail draft with the listen link.
    void shareByEmail();
    toolkit::Future<void> signOut();
    // Ends the event (when one is open), stops publishing, then emits
    // quitRequested: the path the window's close takes once confirmed.
    toolkit::Future<void> endAndQuit();
    Q_INVOKABLE void dispose();

    // Fast actions: applied at once, sent without waiting; failures unseen.
    Q_INVOKABLE void setMicGain(double gain);
    Q_INVOKABLE void setPlaylistGain(double gain);
    Q_INVOKABLE void setMasterGain(double gain);
    Q_INVOKABLE void toggleMicMute();
    Q_INVOKABLE void togglePlaylistMute();
    Q_INVOKABLE void toggleMicCue();
    Q_INVOKABLE void togglePlaylistCue();
    Q_INVOKABLE void setMonitorMode(bool mono);
    Q_INVOKABLE void selectTab(const QString& tab);

    // QML entry points of the operations above.
    Q_INVOKABLE void requestEnableMic() { enableMic(); }
    Q_INVOKABLE void requestSelectMic(const QString& id) { selectMic(id); }
    Q_INVOKABLE void requestReloadDevices() { reloadDevices(); }
    Q_INVOKABLE void requestSelectOutput(const QVariant& id);
    Q_INVOKABLE void requestRefreshLibrary() { refreshLibrary(); }
    Q_INVOKABLE void requestRefreshGallery() { refreshGallery(); }
    Q_INVOKABLE void requestQueueAsset(int index);
    Q_INVOKABLE void requestUpload() { upload(); }
    Q_INVOKABLE void requestUploadPhoto() { uploadPhoto(); }
    Q_INVOKABLE void requestUploadReel() { uploadReel(); }
    Q_INVOKABLE void requestUploadBackground() { uploadBackground(); }
    Q_INVOKABLE void requestDeleteGalleryItem(int index);
    Q_INVOKABLE void requestGoLive();
    Q_INVOKABLE void requestPause();
    // The same, after a confirmation (keyboard shortcut).
    Q_INVOKABLE void requestPauseConfirmed();
    // End always asks first; sign-out asks while an event is open.
    Q_INVOKABLE void requestEnd();
    Q_INVOKABLE void requestShare() { share(); }
    Q_INVOKABLE void requestShareByEmail() { shareByEmail(); }
    Q_INVOKABLE void requestSignOut();
    Q_INVOKABLE void cancelUpload();
    // The window is about to close: true when the close must wait for the
    // operator's confirmation (an event is open), which this then asks.
    Q_INVOKABLE bool interceptClose();
    Q_INVOKABLE void acceptConfirm();
    Q_INVOKABLE void dismissConfirm();
    // Track cards talk to the bridge directly.
    Q_INVOKABLE void trackPlayPause(const QString& id, bool playing);
    Q_INVOKABLE void trackRestart(const QString& id);
    Q_INVOKABLE void trackRemove(const QString& id);
    // Whether a file of the QML module exists (optional panels).
    Q_INVOKABLE bool resourceExists(const QUrl& url) const;
    // The session's service client, for panels that talk to the service.
    QObject* apiObject() const;
    // The signed-in user's name ("" when signed out).
    Q_INVOKABLE QString userName() const;

Q_SIGNALS:
    void appChanged();
    void changed();
    void clockChanged();
    void listenersChanged();
    void libraryChanged();
    void galleryChanged();
    void processingChanged();
    // The operator confirmed quitting; the window may close now.
    void quitRequested();

private:
    enum class UploadKind { Library, Photo, Reel, Background };

    void apply();
    void onMixer();
    void checkPublishHealth();
    // Re-reads the engine's dead-air facts; true when the warning changed.
    bool watchDeadAir();
    void startClock();
    void stopClock();
    toolkit::Future<void> countListeners();
    void setListeners(int count);
    void showSnack(const QString& text, int ms);
    void askConfirm(const QString& kind);
    void takeTokenWarning();
    toolkit::Future<void> endEvent();
    toolkit::Future<void> runUpload(UploadKind kind);
    toolkit::Future<std::optional<QString>> pickFile(const QString& title, const QStringList& extensions);
    toolkit::Future<void> armSavedDevice();
    static bool open(const QPointer<ConsoleScreenState>& self) { return self && !self->disposed_; }

    ConsoleServices services_;
    QPointer<QObject> app_;
    MixerBridge* mixer_ = nullptr; // child
    PublishDestination* destination_ = nullptr; // child
    bool started_ = false;
    toolkit::Future<void> startup_ = toolkit::Future<void>::ready({});
    bool disposed_ = false;

    std::optional<CreatorHome> home_;
    std::optional<StreamSummary> stream_;
    std::vector<LibraryAsset> library_;
    std::vector<GalleryItem> gallery_;
    QString tab_ = QStringLiteral("live");
    bool loading_ = true;
    bool busy_ = false;
    bool live_ = false;
    bool micMuted_ = false;
    bool playlistMuted_ = false;
    bool micCue_ = false;
    bool playlistCue_ = false;
    double micGain_ = 1.0;
    double playlistGain_ = 1.0;
    double masterGain_ = 1.0;
    bool mono_ = true;
    std::optional<QString> error_;
    QString status_ = console_texts::kLoading;
    std::optional<qint64> liveSince_;
    std::unique_ptr<toolkit::TimerHandle> clockTimer_;
    qint64 elapsedMs_ = 0;
    bool publishLost_ = false;
    int listeners_ = -1;
    int clockTicks_ = 0;
    static constexpr int kListenerCountEverySeconds = 5;
    bool countingListeners_ = false;
    bool serviceCountsListeners_ = true; // until it answers 404 to this event
    DeadAirWatch deadAir_;
    QVariantMap processing_;
    double loudnessTarget_ = -16.0;
    void loadProcessing();
    bool shownReady_ = false;
    struct UploadSlot {
        bool running = false;
        QString tab;
        QString fileName;
        double progress = -1;
        std::shared_ptr<UploadHandle> handle;
    };
    struct UploadResult {
        QString text;
        bool failed = false;
    };
    UploadSlot upload_;
    UploadResult libraryResult_;
    UploadResult advanceResult_;
    bool picking_ = false;
    bool deleting_ = false;
    bool eventOpen_ = false;
    bool goingLive_ = false;
    bool quitting_ = false;
    QString confirm_;
    QString publishNote_;
    QString engineStatus_;
    QString deviceNotice_;
    QString snack_;
    std::unique_ptr<toolkit::TimerHandle> snackTimer_;
};

} // namespace studio
