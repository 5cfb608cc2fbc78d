/*
 * Both fakes answer from public fields and hooks a test sets beforehand, and the futures they
 * build themselves are already settled, save two. A cold listen() stays open until finishWarmUp(),
 * and finishEnrolment() until adapted() or adaptFails(). The recognizer keeps the callbacks handed
 * to initialize() and listen(), and hear(), status() and error() call them directly on the test's
 * own stack, or do nothing while none is stored. The service keeps the cue on show in one field
 * that show reads, store replaces and clear empties, unless a hook answers instead.
 */
#pragma once
// Scripted stand-ins for the panel's collaborators: a recognizer whose
// results, statuses and errors a test sends by hand, and a service whose
// answers a test chooses. Both record what the panel asked of them.
#include <QCoreApplication>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "toolkit/speech/speech_recognizer.h"
#include "ui/services/api_client.h"
#include "ui/views/scripture_panel_service.h"

namespace scripted {

class Recognizer final : public toolkit::SpeechRecognizer {
public:
    bool available = true;
    // The failure arrives through the returned future; initialize() itself does not throw, and it
    // has stored both callbacks by then.
    bool initThrows = false;
    bool listenFails = false;
    // Models to load before the next session: listen() then waits for
    // finishWarmUp().
    bool coldModels = false;
    // Each count goes up before any failure is decided, so refused attempts are counted too.
    int initCalls = 0, listenCalls = 0, stopCalls = 0, cancelCalls = 0;
    std::optional<toolkit::SpeechListenOptions> lastOptions;

    toolkit::Future<bool> initialize(ErrorCallback onError, StatusCallback onStatus) override {
        ++initCalls;
        onError_ = std::move(onError);
        onStatus_ = std::move(onStatus);
        if (initThrows)
            return toolkit::Future<bool>::failed(std::make_exception_ptr(std::runtime_error("no models")));
        return toolkit::Future<bool>::ready(available);
    }
    toolkit::Future<void> listen(const toolkit::SpeechListenOptions& options, ResultCallback onResult) override {
        ++listenCalls;
        lastOptions = options;
        // A refused session leaves onResult_ and listening_ as they were, though the call and its
        // options are already recorded.
        if (listenFails)
            return toolkit::Future<void>::failed(std::make_exception_ptr(std::runtime_error("error_busy")));
        onResult_ = std::move(onResult);
        // Set before the warm-up check, so isListening() is true even while a cold session still
        // waits for its models.
        listening_ = true;
        if (coldModels) {
            // A promise can be settled only once, so each cold session gets a fresh one.
            warmUp_ = toolkit::Promise<void>();
            return warmUp_->future();
        }
        return toolkit::Future<void>::ready({});
    }
    void finishWarmUp() {
        // Later sessions start warm. With no session waiting, clearing this flag is all the call
        // does.
        coldModels = false;
        if (warmUp_) warmUp_->setValue();
        warmUp_.reset();
    }
    toolkit::Future<void> stop() override {
        // Stopping sends no status by itself; a test that wants the panel told calls status() or
        // endSession().
        ++stopCalls;
        listening_ = false;
        return toolkit::Future<void>::ready({});
    }
    toolkit::Future<void> cancel() override {
        ++cancelCalls;
        listening_ = false;
        return toolkit::Future<void>::ready({});
    }
    bool isListening() const override { return listening_; }
    bool isAvailable() const override { return available; }
    bool needsWarmUp() const override { return coldModels; }

    // What the recognizer "hears" and reports.
    // Final results are sure of themselves unless told otherwise.
    void hear(const QString& text, bool final = false, QStringList alternatives = {}, double confidence = 1.0) {
        // A partial result carries confidence 0.0 whatever was passed: hear("john three") reports
        // 0.0, hear("john three", true) reports 1.0. Nothing here checks listening_, so a test can
        // also deliver a result after stop().
        if (onResult_) onResult_({text, final, 0, std::move(alternatives), final ? confidence : 0.0});
    }
    void status(const QString& s) {
        // Cleared before the callback runs, so a handler that asks isListening() already gets the
        // new answer. The listening status does not set the flag; only listen() does.
        if (s != toolkit::speech_status::listening) listening_ = false;
        if (onStatus_) onStatus_(s);
    }
    // A session ends by itself, as after the pause limit.
    void endSession() {
        // The order matters to a handler: notListening comes first, then done, with listening_
        // already false at the first.
        status(toolkit::speech_status::notListening);
        status(toolkit::speech_status::done);
    }
    void error(const QString& message, bool permanent = false) {
        // An error leaves listening_ alone; a session that ends with it needs a status as well.
        if (onError_) onError_({message, permanent});
    }

    // Enrolment: records the lines it is told of; finishEnrolment() waits
    // until the test calls adapted() or adaptFails().
    QStringList script = {QStringLiteral("genesis one one"), QStringLiteral("exodus twenty"),
                          QStringLiteral("john three sixteen")};
    QStringList markedLines;
    std::vector<toolkit::VoiceProfile> profiles;
    QString chosenProfile;
    bool recording = false;
    bool canEnrol() const override { return true; }
    QStringList enrolmentScript() const override { return script; }
    toolkit::Future<void> beginEnrolment() override {
        // Enrolment and listening exclude each other here; a refusal keeps the lines marked
        // earlier.
        if (listening_)
            return toolkit::Future<void>::failed(std::make_exception_ptr(std::runtime_error("error_busy: listening")));
        recording = true;
        markedLines.clear();
        return toolkit::Future<void>::ready({});
    }
    void markEnrolmentLine(const QString& words) override { markedLines.push_back(words); }
    toolkit::Future<QString> finishEnrolment(const QString& speaker, EnrolmentProgress progress) override {
        // Recording is over at once, while the future stays open so that a test can report
        // progress in between.
        recording = false;
        speaker_ = speaker;
        progress_ = std::move(progress);
        adapting_ = toolkit::Promise<QString>();
        return adapting_->future();
    }
    void progressed(double f, const QString& step) {
        if (progress_) progress_(f, step);
    }
    void adapted() {
        // The id is the name in lower case with dashes for spaces: "Guest Speaker" becomes
        // "guest-speaker". The profile is listed before the promise settles, so whoever waits on
        // it finds it in voiceProfiles(). It is not chosen by this.
        profiles.push_back({speaker_.toLower().replace(QLatin1Char(' '), QLatin1Char('-')), speaker_});
        adapting_->setValue(profiles.back().id);
    }
    // Like adapted(), this needs finishEnrolment() to have run first, and only one of the two may
    // settle each enrolment.
    void adaptFails(const char* why) { adapting_->setException(std::make_exception_ptr(std::runtime_error(why))); }
    void cancelEnrolment() override { recording = false; }
    QList<toolkit::VoiceProfile> voiceProfiles() const override { return {profiles.begin(), profiles.end()}; }
    QString voiceProfile() const override { return chosenProfile; }
    void useVoiceProfile(const QString& id) override { chosenProfile = id; }

private:
    ErrorCallback onError_;
    StatusCallback onStatus_;
    ResultCallback onResult_;
    bool listening_ = false;
    // Holds a value only from a cold listen() until finishWarmUp().
    std::optional<toolkit::Promise<void>> warmUp_;
    std::optional<toolkit::Promise<QString>> adapting_;
    QString speaker_;
    EnrolmentProgress progress_;
};

class Service final : public studio::ScriptureService {
public:
    std::vector<QString> stored, suggested;
    // Filled by scriptureShow() and scriptureStore().
    std::vector<QString> streams; // the stream uuid of every call, in order
    int showCalls = 0, clearCalls = 0;
    std::optional<studio::ScriptureCue> current;
    // How the service answers a store; default: it shows what it was given.
    std::function<toolkit::Future<studio::ScriptureCue>(const QString&)> onStore;
    std::function<toolkit::Future<void>()> onClear;
    std::vector<studio::ScriptureSuggestion> suggestions;
    bool suggestFails = false;

    toolkit::Future<std::optional<studio::ScriptureCue>> scriptureShow(const QString& uuid) override {
        streams.push_back(uuid);
        ++showCalls;
        return toolkit::Future<std::optional<studio::ScriptureCue>>::ready(current);
    }
    toolkit::Future<studio::ScriptureCue> scriptureStore(const QString& uuid, const QString& ref) override {
        streams.push_back(uuid);
        stored.push_back(ref);
        // The reference is logged before the hook runs, so failed stores count too. With a hook,
        // current stays unchanged unless the hook sets it.
        if (onStore) return onStore(ref);
        // The cue takes the text exactly as given: storing "ps 23 1" shows "ps 23 1".
        current = studio::ScriptureCue{ref};
        return toolkit::Future<studio::ScriptureCue>::ready(*current);
    }
    toolkit::Future<void> scriptureClear(const QString&) override {
        ++clearCalls;
        // A hook replaces the default here too, so current survives unless the hook resets it.
        if (onClear) return onClear();
        current.reset();
        return toolkit::Future<void>::ready({});
    }
    toolkit::Future<std::vector<studio::ScriptureSuggestion>> scriptureSuggest(const QString&,
                                                                             const QString& query) override {
        // Logged before the failure check, so a test can see what was asked even when the answer
        // is an error.
        suggested.push_back(query);
        if (suggestFails)
            return toolkit::Future<std::vector<studio::ScriptureSuggestion>>::failed(
                std::make_exception_ptr(studio::ApiException(QStringLiteral("down"), 503)));
        return toolkit::Future<std::vector<studio::ScriptureSuggestion>>::ready(suggestions);
    }
};

} // namespace scripted
