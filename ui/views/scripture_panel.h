#pragma once
// State of the scripture panel: puts a Bible verse on the stream's listen
// page, typed (with suggestions from the service) or heard through a
// continuous speech-recognition loop with a short confirmation countdown.
// ScripturePanel.qml draws it and calls its slots; everything runs on the
// main thread, and nothing changes once the panel has been disposed.
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

#include "toolkit/async/future.h"
#include "toolkit/async/timer_source.h"
#include "toolkit/speech/speech_recognizer.h"
#include "ui/models/records.h"
#include "ui/views/scripture_panel_service.h"

namespace studio {

class ScripturePanelState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Bound by QML: the session's ApiClient and the `uuid` of the account's
    // stream. Either may arrive after the panel started, or change; a new
    // stream makes the panel ask again what its listen page shows.
    Q_PROPERTY(QObject* api READ api WRITE setApi NOTIFY changed)
    Q_PROPERTY(QString streamUuid READ streamUuid WRITE setStreamUuid NOTIFY changed)

    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(QVariantList suggestions READ suggestionList NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString pendingRef READ pendingRef NOTIFY changed)
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY changed)
    // The pending reference waits for the operator: the recognizer's final
    // words gave it, but not surely enough to show it by itself.
    Q_PROPERTY(bool pendingWaits READ pendingWaits NOTIFY changed)
    Q_PROPERTY(QString cueRef READ cueRef NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool speechActive READ speechActive NOTIFY changed)
    Q_PROPERTY(bool listening READ listening NOTIFY changed)
    Q_PROPERTY(bool speechReady READ speechReady NOTIFY changed)
    Q_PROPERTY(QString transcript READ transcript NOTIFY changed)
    Q_PROPERTY(bool transcriptFinal READ transcriptFinal NOTIFY changed)

public:
    explicit ScripturePanelState(QObject* parent = nullptr);
    ~ScripturePanelState() override;

    // For C++ owners and tests: everything the panel talks to. Call before
    // start(). `speech` and `timers` must outlive the panel.
    void setDependencies(std::shared_ptr<ScriptureService> service, toolkit::SpeechRecognizer* speech,
                         toolkit::TimerSource* timers);
    // The process-wide recognizer used when none was given. The host
    // registers it at start-up; without one, the microphone recognizer is
    // made on first use.
    static void setSharedRecognizer(std::shared_ptr<toolkit::SpeechRecognizer> recognizer);
    static toolkit::SpeechRecognizer* sharedRecognizer();

    // The panel goes on screen (initState) and off screen (dispose). QML
    // calls them itself; C++ owners call them by hand.
    void start();
    void dispose();

    QObject* api() const { return api_; }
    void setApi(QObject* api);
    QString streamUuid() const { return streamUuid_; }
    void setStreamUuid(const QString& uuid);

    QString query() const { return query_; }
    void setQuery(const QString& text); // an edit of the field: also _onQueryChanged
    const std::vector<ScriptureSuggestion>& suggestions() const { return suggestions_; }
    QVariantList suggestionList() const;
    QString status() const { return status_; }
    QString pendingRef() const { return pendingRef_.value_or(QString()); }
    bool hasPending() const { return pendingRef_.has_value(); }
    bool pendingWaits() const { return pendingRef_ && pendingFinal_ && !pendingSure_; }
    QString cueRef() const { return cue_ ? cue_->ref : QString(); }
    bool busy() const { return busy_; }
    bool speechActive() const { return speechActive_; }
    bool listening() const { return listening_; }
    bool speechReady() const { return speechReady_; }
    QString transcript() const { return transcript_; }
    bool transcriptFinal() const { return transcriptFinal_; }
    bool restartPending() const { return restartPending_; }

    // The operator's actions. Each returns the flow it starts so that a
    // caller may wait for it; QML ignores the result.
    Q_INVOKABLE void showQuery() { show(); }
    Q_INVOKABLE void showRef(const QString& ref) { show(ref); }
    Q_INVOKABLE void clearVerse() { clear(); }
    Q_INVOKABLE void toggleListenClicked() { toggleListen(); }
    Q_INVOKABLE void confirmPending();
    Q_INVOKABLE void dismissPending();

    toolkit::Future<void> show(std::optional<QString> ref = std::nullopt);
    toolkit::Future<void> clear();
    toolkit::Future<void> toggleListen();

    // Speech recognizer hooks (public so a scripted recognizer can be
    // exercised directly; normally the recognizer calls them).
    void onSpeechStatus(const QString& status);
    void onSpeechResult(const toolkit::SpeechResult& result);
    void onSpeechError(const toolkit::SpeechError& error);

    static QString humanSpeechError(const QString& text);

    // QQmlParserStatus
    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    toolkit::Future<void> hydrate();
    toolkit::Future<void> initSpeech();
    void onQueryChanged(const QString& text);
    toolkit::Future<void> runSuggest(QString query);
    void armWatchdog();
    toolkit::Future<void> beginListenSession();
    void scheduleListenRestart();
    void offerConfirm(const QString& ref, bool final, bool sure);
    void dropGuess();
    void apply() { Q_EMIT changed(); }
    void useApiClient(); // the service over api_, unless one was given
    bool onScreen() const { return mounted_; }

    // Collaborators.
    QPointer<QObject> api_;
    std::shared_ptr<ScriptureService> service_;
    bool serviceGiven_ = false;
    toolkit::SpeechRecognizer* speech_ = nullptr;
    toolkit::TimerSource* timers_ = nullptr;
    std::unique_ptr<toolkit::TimerSource> ownTimers_;
    QString streamUuid_;
    bool mounted_ = false;
    bool started_ = false;

    // Panel state.
    QString query_;
    std::unique_ptr<toolkit::TimerHandle> suggestTimer_;
    std::unique_ptr<toolkit::TimerHandle> confirmTimer_;
    std::unique_ptr<toolkit::TimerHandle> restartTimer_;
    std::unique_ptr<toolkit::TimerHandle> watchdogTimer_;
    std::vector<ScriptureSuggestion> suggestions_;
    std::optional<ScriptureCue> cue_;
    QString status_;
    std::optional<QString> pendingRef_;
    bool pendingFinal_ = false; // pendingRef_ was heard in a final result
    bool pendingSure_ = false;  // ... and may go on the listen page by itself
    bool confirmDue_ = false;   // its countdown ran out before that
    bool busy_ = false;
    bool speechActive_ = false;
    bool listening_ = false;
    bool speechReady_ = false;
    bool restartPending_ = false;
    QString transcript_;
    bool transcriptFinal_ = false;
    bool heardWords_ = false;
};

} // namespace studio

namespace studio {
// Registers ScripturePanelState with QML as Halvix.Scripture 1.0 (the type lives
// in a static library outside the QML module, so its registration is
// explicit). Safe to call more than once.
void registerScripturePanelType();
} // namespace studio
