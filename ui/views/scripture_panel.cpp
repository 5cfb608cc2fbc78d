/*
 * Holds the state behind the scripture panel and carries a verse from typed text or recognized
 * speech to the stream's listen page. Typed text asks for suggestions after a short pause, heard
 * words pass a strict reader and a countdown, and both ways end in show(), which stores the
 * reference with the service. Listening is a loop: a session runs, the recognizer's status reports
 * its end, and a timer starts the next one while listening_ holds. Flows that wait on the service
 * or recognizer check that the panel still exists and is mounted before they touch it again. QML
 * learns of changes through one signal, sent by apply().
 */
#include "ui/views/scripture_panel.h"

#include <QVariantMap>

#include "toolkit/speech/pocketsphinx_recognizer.h"
#include "ui/scripture/heard_reference.h"
#include "ui/services/api_client.h"
#include "ui/ui_texts.h"
#include "ui/views/scripture_panel_enrolment.h"

namespace studio {
namespace {

namespace t {
const QString kNoScripture = QStringLiteral("No scripture on listen");
const QString kEnterReference = QStringLiteral("Enter a reference like John 3:16");
const QString kCouldNotShow = QStringLiteral("Could not show that verse.");
const QString kCleared = QStringLiteral("Scripture cleared from listen");
const QString kListening = QStringLiteral("Listening for scripture references\u2026");
const QString kGettingReady = QStringLiteral("Getting speech recognition ready\u2026");
const QString kSpeechOff = QStringLiteral("Speech recognition off");
const QString kRetrying = QStringLiteral("Could not start speech recognition. Retrying\u2026");
const QString kCouldNotStart = QStringLiteral("Could not start speech recognition. Type a reference instead.");
QString showing(const QString& ref) { return QStringLiteral("Showing %1 on listen").arg(ref); }
QString showingNow(const QString& ref) { return QStringLiteral("Showing %1\u2026").arg(ref); }
QString heard(const QString& ref) { return QStringLiteral("Heard: %1").arg(ref); }
// A reading not sure enough to go on the listen page by itself.
QString heardAsk(const QString& ref) { return QStringLiteral("Heard: %1 \u2014 Show?").arg(ref); }

// Texts of recognition failures, worded for this desktop.
const QString kPermissionDenied = QStringLiteral(
    "Microphone or Speech Recognition permission denied. Enable both in your system's sound and privacy settings, "
    "then try again.");
const QString kRecognizerDisabled =
    QStringLiteral("Speech recognition is disabled on this computer. Type a reference instead.");
const QString kLanguageMissing =
    QStringLiteral("English (US) speech recognition is not available. Type a reference instead.");
const QString kMicInUse = QStringLiteral(
    "Could not access the microphone for speech (it may be in use by the mixer). Type a reference, or stop the mic "
    "and try again.");
const QString kRecognitionFailed = QStringLiteral("Speech recognition failed. Type a reference instead.");
} // namespace t

// Counted from the last edit, since each edit replaces the timer.
constexpr int kSuggestDebounceMs = 250;
// The time the operator has to dismiss a sure reading before it is shown.
constexpr int kConfirmMs = 4000;
// The pause before the next listening session, after one has ended or failed to start.
constexpr int kRestartMs = 450;
// How long listening may go without a word before the status says so.
constexpr int kWatchdogMs = 12000;

// The match is case sensitive, so callers lower the text first and pass lower-case words. A word
// may sit anywhere: "error_audio_error" matches "audio_error".
bool containsAny(const QString& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.contains(QLatin1String(w))) return true;
    return false;
}

// A function-local static is built on first use, so the slot is ready whichever code asks first.
// The reference lets callers replace the pointer as well as read it.
std::shared_ptr<toolkit::SpeechRecognizer>& sharedRecognizerSlot() {
    static std::shared_ptr<toolkit::SpeechRecognizer> slot;
    return slot;
}

} // namespace

ScripturePanelState::ScripturePanelState(QObject* parent) : QObject(parent), status_(t::kNoScripture) {}

// dispose() returns at once when the panel never started or was already disposed, so an owner may
// call it by hand before destruction.
ScripturePanelState::~ScripturePanelState() { dispose(); }

void ScripturePanelState::setDependencies(std::shared_ptr<ScriptureService> service,
                                          toolkit::SpeechRecognizer* speech, toolkit::TimerSource* timers) {
    service_ = std::move(service);
    // Once a service is given here, useApiClient() leaves it in place whatever api is bound. A
    // null service keeps the panel building its own from api_.
    serviceGiven_ = service_ != nullptr;
    speech_ = speech;
    timers_ = timers;
}

// Has to run before a panel without its own recognizer completes, because componentComplete()
// takes the raw pointer once and does not look again.
void ScripturePanelState::setSharedRecognizer(std::shared_ptr<toolkit::SpeechRecognizer> recognizer) {
    sharedRecognizerSlot() = std::move(recognizer);
}

toolkit::SpeechRecognizer* ScripturePanelState::sharedRecognizer() {
    auto& slot = sharedRecognizerSlot();
    // Without one from the host there is no engine to hear through: a
    // recognizer with no microphone, which says so.
    if (!slot) slot = toolkit::PocketSphinxRecognizer::forMicFeed(nullptr);
    // The slot keeps ownership; callers only borrow the pointer.
    return slot.get();
}

void ScripturePanelState::setApi(QObject* api) {
    if (api_ == api) return;
    api_ = api;
    useApiClient();
    apply();
}

void ScripturePanelState::useApiClient() {
    if (serviceGiven_) return;
    // The cast gives null for a null api and for an object of another type. service_ is then
    // empty, and the flows that need it return early.
    auto* client = qobject_cast<ApiClient*>(api_.data());
    service_ = client ? std::make_shared<ApiScriptureService>(*client) : nullptr;
}

void ScripturePanelState::setStreamUuid(const QString& uuid) {
    if (streamUuid_ == uuid) return;
    streamUuid_ = uuid;
    // Another stream: what the panel knew about the old one's listen page no
    // longer holds, so it asks again.
    cue_.reset();
    suggestions_.clear();
    // While a heard reference is pending, the status line belongs to it and survives the change of
    // stream.
    if (!pendingRef_) status_ = t::kNoScripture;
    apply();
    // Before start() no lookup is needed here, because start() makes it with the uuid set by then.
    if (started_ && onScreen()) hydrate();
}

// QML calls this after the initial property values are set, so a bound api and stream are in place
// before the first lookup. Collaborators already given from C++ are kept, and only the missing
// ones are filled in.
void ScripturePanelState::componentComplete() {
    useApiClient();
    if (!speech_) speech_ = sharedRecognizer();
    if (!timers_) {
        ownTimers_ = std::make_unique<toolkit::QtTimerSource>();
        timers_ = ownTimers_.get();
    }
    start();
}

// Does not fall back to the shared recognizer as componentComplete() does: a C++ owner that gives
// none gets a panel without speech, and initSpeech() puts that in the status.
void ScripturePanelState::start() {
    if (started_) return;
    // Stays set after dispose(), so a panel goes on screen once and a later start() does nothing.
    started_ = true;
    mounted_ = true;
    if (!timers_) {
        ownTimers_ = std::make_unique<toolkit::QtTimerSource>();
        timers_ = ownTimers_.get();
    }
    hydrate();
    initSpeech();
}

void ScripturePanelState::dispose() {
    if (!mounted_) return;
    // Cleared first, so that a status callback or a resumed flow set off by the steps below finds
    // the panel off screen and changes nothing.
    mounted_ = false;
    listening_ = false;
    suggestTimer_.reset();
    confirmTimer_.reset();
    restartTimer_.reset();
    watchdogTimer_.reset();
    if (speech_ && speech_->isListening()) speech_->stop();
}

// ------------------------------------------------------------ loading

toolkit::Future<void> ScripturePanelState::hydrate() {
    // The QPointer turns null when the panel is destroyed, so it can be tested after a wait, when
    // `this` may no longer be valid.
    QPointer<ScripturePanelState> self(this);
    if (!service_ || streamUuid_.isEmpty()) co_return;
    // Kept for comparison after the wait. If the stream goes from A to B meanwhile, the answer for
    // A is dropped, and the lookup that setStreamUuid() started for B fills cue_.
    const QString uuid = streamUuid_;
    std::optional<ScriptureCue> cue;
    try {
        auto pending = service_->scriptureShow(uuid);
        cue = co_await pending;
    } catch (...) {
        co_return; // the panel simply starts without a verse
    }
    if (!self || !onScreen() || uuid != streamUuid_) co_return;
    cue_ = cue;
    // With no verse on the page, the query and the status stay as they are.
    if (cue) {
        query_ = cue->ref;
        status_ = t::showing(cue->ref);
    }
    apply();
}

toolkit::Future<void> ScripturePanelState::initSpeech() {
    QPointer<ScripturePanelState> self(this);
    bool available = false;
    // No recognizer at all counts as a failure, which gets a different text from a recognizer that
    // reports itself unavailable.
    bool failed = !speech_;
    if (speech_) {
        try {
            // The callbacks hold the QPointer rather than `this`, because a shared recognizer can
            // outlive the panel and still call them.
            toolkit::SpeechRecognizer::ErrorCallback onError = [self](const toolkit::SpeechError& e) {
                if (self) self->onSpeechError(e);
            };
            toolkit::SpeechRecognizer::StatusCallback onStatus = [self](const QString& status) {
                if (self) self->onSpeechStatus(status);
            };
            auto pending = speech_->initialize(std::move(onError), std::move(onStatus));
            available = co_await pending;
        } catch (...) {
            failed = true;
        }
    }
    if (!self || !onScreen()) co_return;
    if (failed) {
        speechReady_ = false;
        status_ = texts::kSpeechUnavailableHere;
    } else if (available) {
        // The status is left alone here, so a verse that hydrate() has already announced stays
        // readable.
        speechReady_ = true;
    } else {
        speechReady_ = false;
        status_ = texts::kSpeechNoMicrophone;
    }
    apply();
}

// ------------------------------------------------------------ typing

void ScripturePanelState::setQuery(const QString& text) {
    // A field that writes back the value it was just given stops here and asks for no suggestions.
    // show() and hydrate() assign query_ directly for the same effect.
    if (query_ == text) return;
    query_ = text;
    apply();
    onQueryChanged(text);
}

QVariantList ScripturePanelState::suggestionList() const {
    QVariantList out;
    for (const auto& s : suggestions_)
        out.push_back(QVariantMap{{QStringLiteral("ref"), s.ref}, {QStringLiteral("preview"), s.preview}});
    return out;
}

void ScripturePanelState::onQueryChanged(const QString& text) {
    if (!onScreen() || !timers_) return;
    // Typing "Jo", "Joh" and "John" with less than 250 ms between edits sends one request, for
    // "John". The timer handle is a member and goes with the panel, which is why the lambda may
    // hold `this`.
    suggestTimer_.reset();
    suggestTimer_ = timers_->singleShot(kSuggestDebounceMs, [this, text] { runSuggest(text); });
}

// Takes the text by value, since the coroutine can outlive the timer callback that passed it.
toolkit::Future<void> ScripturePanelState::runSuggest(QString text) {
    QPointer<ScripturePanelState> self(this);
    const QString query = text.trimmed();
    if (query.isEmpty()) {
        // An emptied field, or one with only blanks, clears the list at once without asking the
        // service.
        suggestions_.clear();
        apply();
        co_return;
    }
    if (!service_) co_return;
    std::vector<ScriptureSuggestion> list;
    try {
        auto pending = service_->scriptureSuggest(streamUuid_, query);
        list = co_await pending;
    } catch (...) {
        co_return; // keep what is shown
    }
    if (!self || !onScreen()) co_return;
    suggestions_ = std::move(list);
    apply();
}

// ------------------------------------------------------------ show / clear

toolkit::Future<void> ScripturePanelState::show(std::optional<QString> given) {
    QPointer<ScripturePanelState> self(this);
    // Without an argument the typed query is used; an argument takes its place even when empty.
    // Blanks alone count as nothing entered and do not reach the service.
    const QString ref = (given ? *given : query_).trimmed();
    if (ref.isEmpty()) {
        status_ = t::kEnterReference;
        apply();
        co_return;
    }
    if (!service_) co_return;
    busy_ = true;
    status_ = t::showingNow(ref);
    apply();
    QString failure;
    bool ok = false;
    ScriptureCue cue;
    try {
        auto pending = service_->scriptureStore(streamUuid_, ref);
        cue = co_await pending;
        ok = true;
    } catch (const ApiException& e) {
        // A failure the service describes is shown in its own words; other exceptions get the
        // general text.
        failure = e.message();
    } catch (...) {
        failure = t::kCouldNotShow;
    }
    if (!self || !onScreen()) co_return;
    if (ok) {
        // The query and status take the reference from the service's answer, which may be written
        // differently from what was typed.
        cue_ = cue;
        query_ = cue.ref;
        suggestions_.clear();
        // Storing any verse settles the pending reference, even a different one. Its timer may
        // still fire, but then finds nothing pending.
        pendingRef_.reset();
        status_ = t::showing(cue.ref);
    } else {
        status_ = failure;
    }
    busy_ = false;
    apply();
}

toolkit::Future<void> ScripturePanelState::clear() {
    QPointer<ScripturePanelState> self(this);
    if (!service_) co_return;
    busy_ = true;
    apply();
    // The exception is saved rather than rethrown inside the handler, so that busy_ is released
    // and QML is told before it leaves the coroutine.
    std::exception_ptr unexpected;
    try {
        auto pending = service_->scriptureClear(streamUuid_);
        co_await pending;
        if (self && onScreen()) {
            cue_.reset();
            status_ = t::kCleared;
        }
    } catch (const ApiException& e) {
        if (self && onScreen()) status_ = e.message();
    } catch (...) {
        unexpected = std::current_exception();
    }
    if (self && onScreen()) {
        busy_ = false;
        apply();
    }
    // Not the service's answer: hand it on to whoever reports unhandled errors.
    if (unexpected) std::rethrow_exception(unexpected);
}

void ScripturePanelState::confirmPending() {
    if (!pendingRef_) return;
    // Copied before the reset below destroys the stored string. The countdown is dropped as well,
    // so it cannot show the same verse a second time.
    const QString ref = *pendingRef_;
    confirmTimer_.reset();
    pendingRef_.reset();
    apply();
    show(ref);
}

void ScripturePanelState::dismissPending() {
    confirmTimer_.reset();
    pendingRef_.reset();
    apply();
}

// ------------------------------------------------------------ listening loop

toolkit::Future<void> ScripturePanelState::toggleListen() {
    QPointer<ScripturePanelState> self(this);
    // Either flag makes the click a stop, since a listening status from the recognizer can set
    // speechActive_ while the loop is off.
    if (listening_ || speechActive_) {
        // Goes false before stop() is called, so the end status that stopping may bring does not
        // schedule a restart.
        listening_ = false;
        restartTimer_.reset();
        restartPending_ = false;
        watchdogTimer_.reset();
        heardWords_ = false;
        apply();
        if (speech_) {
            // An error from stop() is swallowed, and the panel still settles into its off state
            // below.
            try {
                auto pending = speech_->stop();
                co_await pending;
            } catch (...) {
            }
        }
        if (!self || !onScreen()) co_return;
        speechActive_ = false;
        transcript_.clear();
        transcriptFinal_ = false;
        status_ = cue_ ? t::showing(cue_->ref) : t::kSpeechOff;
        apply();
        co_return;
    }
    // A recognizer that was not ready at start-up is initialized again on a click, so speech is
    // not lost for good after one failed try.
    if (!speechReady_) {
        auto pending = initSpeech();
        co_await pending;
        if (!self || !onScreen()) co_return;
    }
    if (!speechReady_) {
        status_ = texts::kSpeechNoMicrophone;
        apply();
        co_return;
    }
    listening_ = true;
    heardWords_ = false;
    speechActive_ = true;
    transcript_.clear();
    transcriptFinal_ = false;
    status_ = t::kListening;
    apply();
    // Armed once for the whole run, not per session: restarts go straight to beginListenSession(),
    // so the silence is measured across them.
    armWatchdog();
    auto session = beginListenSession();
    co_await session;
}

void ScripturePanelState::armWatchdog() {
    watchdogTimer_.reset();
    watchdogTimer_ = timers_->singleShot(kWatchdogMs, [this] {
        // Only the status text changes; listening goes on. The first result with words drops the
        // timer and sets heardWords_.
        if (onScreen() && listening_ && !heardWords_) {
            status_ = texts::kSpeechNoWords;
            apply();
        }
    });
}

toolkit::Future<void> ScripturePanelState::beginListenSession() {
    if (!speechReady_ || !listening_ || !speech_) co_return;
    QPointer<ScripturePanelState> self(this);
    // The recognizer loads its models now: the session starts in a moment.
    if (speech_->needsWarmUp() && !pendingRef_) {
        status_ = t::kGettingReady;
        apply();
    }
    bool started = true;
    try {
        toolkit::SpeechRecognizer::ResultCallback onResult = [self](const toolkit::SpeechResult& r) {
            if (self) self->onSpeechResult(r);
        };
        auto pending = speech_->listen(toolkit::SpeechListenOptions{}, std::move(onResult));
        co_await pending;
    } catch (...) {
        started = false;
    }
    if (!self || !onScreen()) co_return;
    if (started) {
        // Listening may have been switched off during the wait. The status then belongs to
        // toggleListen(), and this start leaves it alone.
        if (listening_) {
            speechActive_ = true;
            if (!pendingRef_) status_ = t::kListening;
            apply();
        }
    } else if (listening_) {
        // A failed start is tried again after the restart pause for as long as listening_ holds.
        status_ = t::kRetrying;
        apply();
        scheduleListenRestart();
    } else {
        speechActive_ = false;
        status_ = t::kCouldNotStart;
        apply();
    }
}

void ScripturePanelState::scheduleListenRestart() {
    // One session's end can bring several requests, such as a notListening status followed by
    // done; the flag folds them into one restart.
    if (!listening_ || restartPending_) return;
    restartPending_ = true;
    restartTimer_.reset();
    restartTimer_ = timers_->singleShot(kRestartMs, [this] {
        // Cleared before the session begins, so that a start that fails can schedule the next try.
        restartPending_ = false;
        // Checked again because during the pause listening may have been switched off, or the
        // recognizer may have started by itself.
        if (onScreen() && listening_ && speech_ && !speech_->isListening()) beginListenSession();
    });
}

void ScripturePanelState::onSpeechStatus(const QString& status) {
    if (!onScreen()) return;
    if (status == toolkit::speech_status::listening) {
        speechActive_ = true;
        if (!pendingRef_ && listening_) status_ = t::kListening;
        apply();
        return;
    }
    // While the loop is on, only the two end statuses matter and both lead to a restart; others
    // are ignored. With it off, any status but listening marks speech as inactive.
    if (listening_) {
        if (status == toolkit::speech_status::notListening || status == toolkit::speech_status::done) {
            speechActive_ = false;
            apply();
            scheduleListenRestart();
        }
        return;
    }
    speechActive_ = false;
    apply();
}

void ScripturePanelState::onSpeechResult(const toolkit::SpeechResult& result) {
    const QString words = result.text.trimmed();
    // An empty result does not count as hearing something, so the watchdog keeps running.
    if (words.isEmpty()) return;
    heardWords_ = true;
    watchdogTimer_.reset();
    if (onScreen() && listening_) {
        transcript_ = words;
        transcriptFinal_ = result.final;
        apply();
    }
    // Heard words get the strict reading (numbers right after the book, a
    // verse that exists, nothing around them saying they are a time or a
    // count); when the best guess gives none, the recognizer's other
    // readings may supply one (the first that exists).
    std::vector<std::string> others;
    for (const auto& other : result.alternatives) others.push_back(other.toStdString());
    const auto reading = readHeardReference(words.toStdString(), others);
    // Final words settle a guess: a reading is offered along with whether it may show by itself,
    // and no reading withdraws a reference that came only from partial results. One already borne
    // out by a final result stays pending.
    if (result.final) {
        if (reading)
            offerConfirm(QString::fromStdString(reading->ref), true, showsByItself(*reading, result.confidence));
        else if (pendingRef_ && !pendingFinal_) dropGuess();
        return;
    }
    // Partial text needs more than five characters before it is offered: "Job 3" has five and
    // waits, "John 3" has six and may be offered if the reader accepts it. Such an offer is
    // neither final nor sure.
    if (reading && words.size() > 5) offerConfirm(QString::fromStdString(reading->ref), false, false);
}

// A reference offered from a partial result that the utterance's final words
// do not bear out: it was a guess, and goes without being shown.
void ScripturePanelState::dropGuess() {
    confirmTimer_.reset();
    pendingRef_.reset();
    if (listening_) status_ = t::kListening;
    apply();
}

void ScripturePanelState::offerConfirm(const QString& ref, bool final, bool sure) {
    if (!onScreen()) return;
    if (pendingRef_ && *pendingRef_ == ref) { // heard again: the countdown goes on
        // The first final result for a reference decides whether it is sure; later repeats change
        // nothing.
        if (final && !pendingFinal_) {
            pendingFinal_ = true;
            pendingSure_ = sure;
            if (!sure) status_ = t::heardAsk(ref);
            apply();
            // The countdown may have run out on the partial guess. Heard in part at 0 s and surely
            // at 5 s, the verse shows at 5 s; surely at 2 s, it waits for the timer at 4 s.
            if (sure && confirmDue_) confirmPending();
        }
        return;
    }
    // A different reference replaces the pending one and gets a full countdown of its own.
    confirmTimer_.reset();
    pendingRef_ = ref;
    pendingFinal_ = final;
    pendingSure_ = final && sure;
    confirmDue_ = false;
    status_ = final && !sure ? t::heardAsk(ref) : t::heard(ref);
    apply();
    // Only words the recognizer has finished with, and is sure of, go on the
    // listen page by themselves: a reference from a partial result waits for
    // the final one; a reading it is not sure of waits for the operator.
    confirmTimer_ = timers_->singleShot(kConfirmMs, [this, ref] {
        // A typed verse may have been shown meanwhile, which clears pendingRef_ but leaves this
        // timer running.
        if (!pendingRef_ || *pendingRef_ != ref) return;
        if (pendingSure_) show(ref);
        else confirmDue_ = true;
    });
}

void ScripturePanelState::onSpeechError(const toolkit::SpeechError& error) {
    if (!onScreen() || !listening_) return;
    const QString message = error.message.toLower();
    // Fatal errors are those the recognizer marks as permanent and those whose text names a cause
    // that another session would meet again. They end the loop; others leave it running.
    const bool fatal = error.permanent ||
                       containsAny(message, {"permission", "not_allowed", "disabled", "recognizer_disabled",
                                             "language_not_supported", "language_unavailable", "audio_error"});
    if (!fatal) {
        if (!pendingRef_) {
            status_ = t::kListening;
            apply();
        }
        return; // the recognizer's next status drives the restart
    }
    // Goes false before cancel(), so a status sent while cancelling does not schedule a restart.
    listening_ = false;
    restartTimer_.reset();
    // A restart that was pending dies with its timer; forgetting the flag
    // would block every restart of the next listening session.
    restartPending_ = false;
    watchdogTimer_.reset();
    if (speech_) speech_->cancel();
    speechActive_ = false;
    transcript_.clear();
    transcriptFinal_ = false;
    heardWords_ = false;
    status_ = humanSpeechError(error.message);
    apply();
}

// The first match wins, so the order decides for texts with several keywords: one naming both
// "permission" and "audio" is reported as a permission problem.
QString ScripturePanelState::humanSpeechError(const QString& text) {
    const QString s = text.toLower();
    if (s.contains(QLatin1String("no_microphone"))) return texts::kSpeechNoMicrophone;
    if (containsAny(s, {"permission", "not_allowed"})) return t::kPermissionDenied;
    if (containsAny(s, {"disabled", "recognizer"})) return t::kRecognizerDisabled;
    if (s.contains(QLatin1String("language"))) return t::kLanguageMissing;
    if (s.contains(QLatin1String("audio"))) return t::kMicInUse;
    return t::kRecognitionFailed;
}

} // namespace studio

#include <QtQml/qqml.h>

namespace studio {
void registerScripturePanelType() {
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterType<ScripturePanelState>("Halvix.Scripture", 1, 0, "ScripturePanelState");
    // One call by the host thus gives QML both the panel and the voice enrolment type.
    registerVoiceEnrolmentType();
}
} // namespace studio
