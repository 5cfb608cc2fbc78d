/*
 * Leads a speaker through reading a script aloud, has the recognizer adapt to that voice, and lets
 * the operator choose among the voice profiles. state_ steers the run: start() moves through
 * starting to reading, nextLine() marks lines until the script ends, and finish() moves through
 * adapting to ready, while errors lead to failed. Recording needs the microphone, so a linked
 * panel's listening is stopped first. After waits the flows check that the object still exists,
 * and finish() also checks that cancel() has not changed the state.
 */
#include "ui/views/scripture_panel_enrolment.h"

#include <QVariantMap>
#include <QtQml/qqml.h>
#include <cstring>

#include "ui/views/scripture_panel.h"

namespace studio {
namespace {

// "error_enrolment: speaker adaptation: bw failed ..." -> "bw failed ...".
QString reasonOf(const std::exception& e) {
    QString why = QString::fromUtf8(e.what());
    // One pass in list order is enough, because "speaker adaptation: " is tried last, after an
    // error prefix in front of it has gone. Text without a known prefix comes back whole.
    for (const char* prefix : {"error_enrolment: ", "error_audio_error: ", "error_busy: ", "speaker adaptation: "})
        if (why.startsWith(QLatin1String(prefix))) why = why.mid(static_cast<qsizetype>(std::strlen(prefix)));
    return why;
}

} // namespace

VoiceEnrolmentState::VoiceEnrolmentState(QObject* parent) : QObject(parent) {}

VoiceEnrolmentState::~VoiceEnrolmentState() {
    // Only a recording in progress is cancelled here. Callbacks of an adaptation under way find
    // their QPointer null and do nothing.
    if (state_ == QLatin1String("reading") && speech()) speech()->cancelEnrolment();
}

void VoiceEnrolmentState::setRecognizer(toolkit::SpeechRecognizer* speech) {
    speech_ = speech;
    Q_EMIT changed();
}

// Looked up on each call rather than stored, so a shared recognizer registered later is picked up.
toolkit::SpeechRecognizer* VoiceEnrolmentState::speech() const {
    return speech_ ? speech_ : ScripturePanelState::sharedRecognizer();
}

QObject* VoiceEnrolmentState::panel() const { return panel_.data(); }

void VoiceEnrolmentState::setPanel(QObject* panel) {
    // Null or an object of another type leaves panel_ null, and start() then has no listening to
    // stop.
    panel_ = qobject_cast<ScripturePanelState*>(panel);
    Q_EMIT changed();
}

QVariantList VoiceEnrolmentState::profileList() const {
    QVariantList out;
    if (!speech()) return out;
    for (const auto& p : speech()->voiceProfiles())
        out.push_back(QVariantMap{{QStringLiteral("id"), p.id}, {QStringLiteral("name"), p.name}});
    return out;
}

QString VoiceEnrolmentState::profileName() const {
    const QString id = profile();
    if (speech())
        for (const auto& p : speech()->voiceProfiles())
            if (p.id == id) return p.name;
    return {};
}

void VoiceEnrolmentState::fail(const QString& why) {
    // start() accepts this state, so the operator can try again.
    state_ = QStringLiteral("failed");
    message_ = QStringLiteral("Training failed: %1").arg(why);
    Q_EMIT changed();
}

toolkit::Future<void> VoiceEnrolmentState::start(const QString& speaker) {
    QPointer<VoiceEnrolmentState> self(this);
    // Trims the ends and joins inner blanks: "  Guest   speaker " becomes "Guest speaker".
    const QString name = speaker.simplified();
    if (name.isEmpty()) {
        message_ = QStringLiteral("Enter the speaker's name first.");
        Q_EMIT changed();
        co_return;
    }
    if (!available()) {
        fail(QStringLiteral("speaker training is not installed on this computer (sphinxtrain)."));
        co_return;
    }
    // A run that is starting, reading or adapting is not reset by a second call.
    if (state_ != QLatin1String("idle") && state_ != QLatin1String("ready") && state_ != QLatin1String("failed"))
        co_return;
    speaker_ = name;
    script_ = speech()->enrolmentScript();
    lineIndex_ = 0;
    progress_ = 0;
    state_ = QStringLiteral("starting");
    message_ = QStringLiteral("Getting the microphone ready\u2026");
    Q_EMIT changed();
    // The recording needs the microphone the listening loop reads.
    if (panel_ && (panel_->listening() || panel_->speechActive())) {
        // This acts as a stop, because toggleListen() tests the same two flags first.
        auto stopping = panel_->toggleListen();
        co_await stopping;
        if (!self) co_return;
    }
    try {
        auto begun = speech()->beginEnrolment();
        co_await begun;
    } catch (const std::exception& e) {
        if (self) fail(reasonOf(e));
        co_return;
    }
    if (!self) co_return;
    state_ = QStringLiteral("reading");
    message_ = QStringLiteral("Read the line aloud, then press Next line.");
    Q_EMIT changed();
}

void VoiceEnrolmentState::nextLine() {
    if (state_ != QLatin1String("reading")) return;
    // Marked before the index moves, so the mark belongs to the line just read. With three lines,
    // the third call raises the index to 3 and goes on to finish().
    speech()->markEnrolmentLine(line());
    ++lineIndex_;
    if (lineIndex_ >= script_.size()) {
        finish();
        return;
    }
    Q_EMIT changed();
}

toolkit::Future<void> VoiceEnrolmentState::finish() {
    QPointer<VoiceEnrolmentState> self(this);
    if (state_ != QLatin1String("reading")) co_return;
    // Leaving "reading" before the wait makes a repeated finish() or nextLine() do nothing.
    state_ = QStringLiteral("adapting");
    progress_ = 0;
    message_ = QStringLiteral("Training on %1's voice\u2026").arg(speaker_);
    Q_EMIT changed();
    QString id;
    try {
        auto adapting = speech()->finishEnrolment(speaker_, [self](double f, const QString& step) {
            // Progress can still arrive after the object is gone or after cancel() has set the
            // state to idle.
            if (!self || self->state_ != QLatin1String("adapting")) return;
            self->progress_ = f;
            self->message_ = step + QStringLiteral("\u2026");
            Q_EMIT self->changed();
        });
        id = co_await adapting;
    } catch (const std::exception& e) {
        // A failure that follows cancel() is dropped, so the state stays idle instead of turning
        // to failed.
        if (self && self->state_ == QLatin1String("adapting")) fail(reasonOf(e));
        co_return;
    }
    if (!self || state_ != QLatin1String("adapting")) co_return;
    speech()->useVoiceProfile(id);
    state_ = QStringLiteral("ready");
    progress_ = 1;
    message_ = QStringLiteral("%1's voice is ready: listening uses it from now on.").arg(speaker_);
    Q_EMIT changed();
}

void VoiceEnrolmentState::cancel() {
    if (speech()) speech()->cancelEnrolment();
    state_ = QStringLiteral("idle");
    message_.clear();
    progress_ = 0;
    Q_EMIT changed();
}

void VoiceEnrolmentState::close() {
    // A run under way is left alone, and cancel() is the way to end it. From ready or failed,
    // closing clears the message for the next opening.
    if (state_ == QLatin1String("reading") || state_ == QLatin1String("adapting") ||
        state_ == QLatin1String("starting"))
        return;
    state_ = QStringLiteral("idle");
    message_.clear();
    Q_EMIT changed();
}

void VoiceEnrolmentState::choose(const QString& id) {
    if (!speech()) return;
    speech()->useVoiceProfile(id);
    Q_EMIT changed();
}

void registerVoiceEnrolmentType() {
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterType<VoiceEnrolmentState>("Halvix.Scripture", 1, 0, "VoiceEnrolmentState");
}

} // namespace studio
