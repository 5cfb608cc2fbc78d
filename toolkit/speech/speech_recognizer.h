#pragma once
// The speech recognizer facility: one instance per process, used by the
// scripture panel to hear spoken Bible references. Every callback and every
// Future completes on the Qt main thread.
//
// Life of a session:
//   initialize(onError, onStatus)  -> available?   (once; may fail outright)
//   listen(options, onResult)      -> started      (fails when it cannot start)
//     onStatus("listening")
//     onResult({"john three", false}) ... onResult({"john three sixteen", true})
//     ... the session ends by itself after `pauseForMs` without speech or
//     after `listenForMs` in all, or on stop()/cancel():
//     onStatus("notListening"), then onStatus("done")
//   errors arrive through onError with a message and a permanent flag; a
//   permanent error (or one naming the microphone, "audio_error") ends the
//   session.
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>

#include "toolkit/async/future.h"

namespace toolkit {

struct SpeechResult {
    QString text;       // recognised words, lower case, no punctuation
    bool final = false; // false while the utterance is still being heard
    qint64 audioMs = 0; // audio time into the session when the words were known (0: unknown)
    // Other readings of the same words, best first (final results only; may
    // be empty). A reader looking for something specific may prefer one.
    QStringList alternatives;
    // Final results: how far the words can be trusted, 0..1. A recognizer
    // that cannot tell says 0, and its readings wait for the operator.
    double confidence = 0;
    // How long after `audioMs` of audio the result was ready: the time
    // spent deciding on the words (a second reading of the utterance).
    qint64 decodeMs = 0;
};

struct SpeechError {
    QString message;    // e.g. "error_audio_error: <detail>", "error_no_match"
    bool permanent = false;
};

struct SpeechListenOptions {
    int pauseForMs = 8000;       // end the session after this long without speech
    int listenForMs = 120000;    // end the session after this long in all
    bool partialResults = true;  // deliver results while an utterance goes on
    bool onDevice = false;       // our recognizer is always on this computer
    QString listenMode = QStringLiteral("dictation");
    QString localeId = QStringLiteral("en_US");
    bool autoPunctuation = false;
    bool haptics = false;
    bool cancelOnError = false;
};

// A voice the recognizer was adapted to (speaker enrolment).
struct VoiceProfile {
    QString id;
    QString name; // the speaker's name as the operator typed it
};

namespace speech_status {
inline const QString listening = QStringLiteral("listening");
inline const QString notListening = QStringLiteral("notListening");
inline const QString done = QStringLiteral("done");
} // namespace speech_status

class SpeechRecognizer {
public:
    using ErrorCallback = std::function<void(const SpeechError&)>;
    using StatusCallback = std::function<void(const QString&)>;
    using ResultCallback = std::function<void(const SpeechResult&)>;

    virtual ~SpeechRecognizer() = default;

    // Checks that the models are there and that audio can be captured. The
    // callbacks replace earlier ones. The Future holds whether recognition is
    // available; it fails (exception) when the recognizer cannot be set up.
    virtual Future<bool> initialize(ErrorCallback onError, StatusCallback onStatus) = 0;

    // Starts a session. Fails when not initialised/available, when a session
    // is already running, or when the audio source cannot be opened.
    virtual Future<void> listen(const SpeechListenOptions& options, ResultCallback onResult) = 0;

    // Ends the session, delivering what was heard as a final result.
    virtual Future<void> stop() = 0;
    // Ends the session and drops what was heard.
    virtual Future<void> cancel() = 0;

    virtual bool isListening() const = 0;
    virtual bool isAvailable() const = 0;
    // Whether the next session must first load what recognition needs, so
    // that listen() takes a moment before it starts. Recognizers that keep
    // nothing to load say no.
    virtual bool needsWarmUp() const { return false; }

    // Speaker enrolment, where the recognizer can adapt to one voice: the
    // speaker reads the script while beginEnrolment() records (no session
    // may run meanwhile); markEnrolmentLine() says that what was recorded
    // since the last mark was that line; finishEnrolment() adapts in the
    // background, reporting progress 0..1 with a step text, and yields the
    // new profile's id (a speaker enrolled again replaces their profile).
    // Recognizers that cannot adapt say no and fail every call.
    using EnrolmentProgress = std::function<void(double fraction, const QString& step)>;
    virtual bool canEnrol() const { return false; }
    virtual QStringList enrolmentScript() const { return {}; }
    virtual Future<void> beginEnrolment() { return unsupported<void>(); }
    virtual void markEnrolmentLine(const QString& words) { (void)words; }
    virtual Future<QString> finishEnrolment(const QString& speaker, EnrolmentProgress progress) {
        (void)speaker;
        (void)progress;
        return unsupported<QString>();
    }
    virtual void cancelEnrolment() {}
    // The voices enrolled so far, and the one listening uses ("" = none: the
    // stock model). The choice is kept for the next start of the program.
    virtual QList<VoiceProfile> voiceProfiles() const { return {}; }
    virtual QString voiceProfile() const { return {}; }
    virtual void useVoiceProfile(const QString& id) { (void)id; }

protected:
    template <class T>
    static Future<T> unsupported() {
        return Future<T>::failed(std::make_exception_ptr(std::runtime_error("error_enrolment_unsupported")));
    }
};

} // namespace toolkit
