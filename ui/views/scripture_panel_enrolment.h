#pragma once
// "Train on this voice": the scripture panel's speaker enrolment. The speaker
// reads the recognizer's script line by line while it records; the
// recognizer then adapts its acoustic model to the voice in the background
// (with progress) and keeps one profile per speaker; the profile chosen here
// is the one listening uses. ScripturePanel.qml draws it (the voice row and
// EnrolmentSheet.qml); everything runs on the main thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "toolkit/async/future.h"
#include "toolkit/speech/speech_recognizer.h"

namespace studio {

class ScripturePanelState;

class VoiceEnrolmentState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The panel whose listening makes way for a recording.
    Q_PROPERTY(QObject* panel READ panel WRITE setPanel NOTIFY changed)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QVariantList profiles READ profileList NOTIFY changed)
    Q_PROPERTY(QString profile READ profile NOTIFY changed)
    Q_PROPERTY(QString profileName READ profileName NOTIFY changed)
    // "idle", "starting", "reading", "adapting", "ready", "failed".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString speaker READ speaker NOTIFY changed)
    Q_PROPERTY(QString line READ line NOTIFY changed)
    Q_PROPERTY(int lineNumber READ lineNumber NOTIFY changed) // 1-based
    Q_PROPERTY(int lineCount READ lineCount NOTIFY changed)
    Q_PROPERTY(bool canFinishEarly READ canFinishEarly NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    // Lines read before "Finish now" may adapt with what there is.
    static constexpr int kMinLines = 8;

    explicit VoiceEnrolmentState(QObject* parent = nullptr);
    ~VoiceEnrolmentState() override;
    // For tests; QML uses the panel's shared recognizer.
    void setRecognizer(toolkit::SpeechRecognizer* speech);

    QObject* panel() const;
    void setPanel(QObject* panel);
    bool available() const { return speech() && speech()->canEnrol(); }
    QVariantList profileList() const;
    QString profile() const { return speech() ? speech()->voiceProfile() : QString(); }
    QString profileName() const;
    QString state() const { return state_; }
    QString speaker() const { return speaker_; }
    QString line() const { return lineIndex_ < script_.size() ? script_[lineIndex_] : QString(); }
    int lineNumber() const { return static_cast<int>(lineIndex_) + 1; }
    int lineCount() const { return static_cast<int>(script_.size()); }
    bool canFinishEarly() const {
        return state_ == QLatin1String("reading") && static_cast<int>(lineIndex_) >= kMinLines;
    }
    double progress() const { return progress_; }
    QString message() const { return message_; }

    Q_INVOKABLE void startClicked(const QString& speaker) { start(speaker); }
    Q_INVOKABLE void nextLine();
    Q_INVOKABLE void finishNow() {
        if (canFinishEarly()) finish();
    }
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void choose(const QString& id);
    Q_INVOKABLE void close(); // after "ready" or "failed": back to idle

    toolkit::Future<void> start(const QString& speaker);
    toolkit::Future<void> finish();

Q_SIGNALS:
    void changed();

private:
    toolkit::SpeechRecognizer* speech() const;
    void fail(const QString& why);

    toolkit::SpeechRecognizer* speech_ = nullptr;
    QPointer<ScripturePanelState> panel_;
    QString state_ = QStringLiteral("idle");
    QString speaker_;
    QStringList script_;
    qsizetype lineIndex_ = 0;
    double progress_ = 0;
    QString message_;
};

void registerVoiceEnrolmentType();

} // namespace studio
