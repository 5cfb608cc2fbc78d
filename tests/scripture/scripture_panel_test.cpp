// The scripture panel's state and listening loop, driven by a scripted
// recognizer and service on a manual clock (nothing sleeps).
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "tests/scripture/scripted.h"
#include "tests/support/await.h"
#include "ui/ui_texts.h"
#include "ui/views/scripture_panel.h"
#include "ui/views/scripture_panel_enrolment.h"

namespace {

using halvix::test::runQueued;
// Tests build a panel, usually with mount, then play the operator by calling the panel, the
// microphone by calling speech, and the service by filling in its answers. They read back the
// status, the pending reference and the call counters. Time moves through advance, which fires due
// timers and then drains the event queue on which the service's answers reach the panel. The
// counters belong to the fixture, so they keep adding up when a test mounts a second panel. The
// last parts let a voice enrolment take the microphone from the panel, and check the wording of
// speech errors.
const QString kListening = QStringLiteral("Listening for scripture references\u2026");

// GoogleTest builds a new fixture for each test, so counters, scripted answers and the clock start
// afresh and no timer carries over from one test to the next.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_shared<scripted::Service>();
    }
    // Puts the panel on screen (hydrate + speech initialisation).
    void mount() {
        // A second mount in the same test replaces the panel but keeps clock, speech and service,
        // so expected call counts include those made by the earlier panel.
        panel = std::make_unique<studio::ScripturePanelState>();
        // Set before start, because the panel asks for the current verse only once it has a
        // stream. What the service should answer must therefore be in place before mount is
        // called.
        panel->setStreamUuid(QStringLiteral("stream-1"));
        panel->setDependencies(service, &speech, &clock);
        panel->start();
        runQueued();
    }
    // The order matters: a timer that comes due may send a request, and its answer is queued, so
    // the queue is drained after the clock has moved. advance(0) drains the queue without letting
    // time pass.
    void advance(int ms) {
        clock.advance(ms);
        runQueued();
    }
    // This is a toggle, so it expects listening to be off. The assertion returns from this helper
    // alone; the calling test carries on after a failure.
    void listenOn() {
        panel->toggleListen();
        runQueued();
        ASSERT_TRUE(panel->listening());
    }

    // The panel holds plain pointers to clock and speech. Members are destroyed in reverse order,
    // so the panel, declared last, goes while both still exist.
    toolkit::ManualTimerSource clock;
    scripted::Recognizer speech;
    std::shared_ptr<scripted::Service> service;
    std::unique_ptr<studio::ScripturePanelState> panel;
};

// ---------------------------------------------------------------- start

TEST_F(PanelTest, HydratesTheVerseAlreadyOnTheListenPage) {
    service->current = studio::ScriptureCue{QStringLiteral("Psalms 23:1")};
    mount();
    EXPECT_EQ(panel->cueRef(), "Psalms 23:1");
    EXPECT_EQ(panel->query(), "Psalms 23:1");
    EXPECT_EQ(panel->status(), "Showing Psalms 23:1 on listen");
    EXPECT_TRUE(panel->speechReady());
}

TEST_F(PanelTest, SpeechInitialisationOutcomes) {
    // With no microphone initialisation completes but refuses; with initThrows further down it
    // fails outright. The two cases give different status texts.
    speech.available = false;
    mount();
    EXPECT_FALSE(panel->speechReady());
    EXPECT_EQ(panel->status(), studio::texts::kSpeechNoMicrophone);

    // Switching on tries again, and still refuses.
    panel->toggleListen();
    runQueued();
    // One initialisation came from mount and one from the switch: a refusal is not remembered, so
    // plugging in a microphone later can work without a new panel.
    EXPECT_EQ(speech.initCalls, 2);
    EXPECT_FALSE(panel->listening());
    EXPECT_EQ(speech.listenCalls, 0);

    speech.initThrows = true;
    mount();
    EXPECT_EQ(panel->status(), studio::texts::kSpeechUnavailableHere);

    // Becomes available later: switching on initialises and listens.
    speech.initThrows = false;
    speech.available = true;
    // Still the panel from the second mount, whose initialisation threw. No listen call has been
    // made by either panel so far, so the count below is exactly 1.
    panel->toggleListen();
    runQueued();
    EXPECT_TRUE(panel->listening());
    EXPECT_EQ(speech.listenCalls, 1);
}

TEST_F(PanelTest, SaysSoWhileTheRecognizerGetsReady) {
    const QString kGettingReady = QStringLiteral("Getting speech recognition ready\u2026");
    speech.coldModels = true;
    mount();
    EXPECT_TRUE(panel->speechReady()); // nothing loads just because the panel is on screen
    panel->toggleListen();
    runQueued();
    // listening() tells what the operator switched on, not whether audio is being heard: it is
    // already true while the models are loading, and the status alone shows the wait.
    EXPECT_TRUE(panel->listening());
    EXPECT_EQ(panel->status(), kGettingReady);

    speech.finishWarmUp();
    runQueued();
    EXPECT_EQ(panel->status(), kListening);

    // The next session starts at once, and the status stays as it is.
    speech.endSession();
    // 450 ms is the pause between the end of one session and the start of the next. The models are
    // warm by now, so the getting-ready text must not come back.
    advance(450);
    EXPECT_EQ(speech.listenCalls, 2);
    EXPECT_EQ(panel->status(), kListening);
}

TEST_F(PanelTest, FollowsTheStreamItIsGiven) {
    // The console may learn its stream after the panel exists: nothing is
    // asked about "no stream", then everything about the one given.
    panel = std::make_unique<studio::ScripturePanelState>();
    panel->setDependencies(service, &speech, &clock);
    panel->start();
    runQueued();
    // start without a stream makes no request at all; setting the stream later is what triggers
    // the lookup.
    EXPECT_EQ(service->showCalls, 0);

    service->current = studio::ScriptureCue{QStringLiteral("Psalms 23:1")};
    panel->setStreamUuid(QStringLiteral("stream-1"));
    runQueued();
    EXPECT_EQ(panel->cueRef(), "Psalms 23:1");

    // Another stream: the old verse is forgotten and the new page asked.
    service->current.reset();
    panel->setStreamUuid(QStringLiteral("stream-2"));
    runQueued();
    EXPECT_EQ(panel->cueRef(), "");
    EXPECT_EQ(panel->status(), "No scripture on listen");
    panel->showRef(QStringLiteral("John 3:16"));
    runQueued();
    // One entry for each request: the lookup for stream-1, the lookup for stream-2, then the verse
    // shown by hand, which must go to the new stream. The extra parentheses keep the macro from
    // splitting the list at its commas.
    EXPECT_EQ(service->streams, (std::vector<QString>{"stream-1", "stream-2", "stream-2"}));
}

// ---------------------------------------------------------------- typing

TEST_F(PanelTest, ShowWithBlankFieldSendsNothing) {
    mount();
    // Spaces count as blank: the field is trimmed before it is judged, so the operator gets a hint
    // instead of a request for an empty reference.
    panel->setQuery(QStringLiteral("   "));
    panel->show();
    runQueued();
    EXPECT_TRUE(service->stored.empty());
    EXPECT_EQ(panel->status(), "Enter a reference like John 3:16");
}

TEST_F(PanelTest, ShowTakesTheServersFormAndClearsPendingAndSuggestions) {
    mount();
    service->suggestions = {{QStringLiteral("John 3:16"), QStringLiteral("For God so loved")}};
    panel->setQuery(QStringLiteral("jn 3 16"));
    // The suggestion delay has to run out first, so that there is a list for the show to clear.
    advance(250);
    ASSERT_EQ(panel->suggestions().size(), 1u);
    service->onStore = [](const QString&) {
        return toolkit::Future<studio::ScriptureCue>::ready({QStringLiteral("John 3:16")});
    };
    panel->showQuery();
    // The scripted answer is ready at once, yet the panel stays busy until the queue runs. That
    // gap lets the test see the in-between status, which still carries the words as typed.
    EXPECT_TRUE(panel->busy());
    EXPECT_EQ(panel->status(), "Showing jn 3 16\u2026");
    runQueued();
    EXPECT_EQ(service->stored, std::vector<QString>{"jn 3 16"});
    // The field takes the reference from the answer, not the typed text: "jn 3 16" went out and
    // "John 3:16" came back.
    EXPECT_EQ(panel->query(), "John 3:16");
    EXPECT_EQ(panel->status(), "Showing John 3:16 on listen");
    EXPECT_TRUE(panel->suggestions().empty());
    EXPECT_FALSE(panel->busy());
}

TEST_F(PanelTest, ShowFailuresAreShownAndThePanelStaysUsable) {
    mount();
    // A service error carries a message meant for people, and the panel shows it word for word.
    // Other exceptions, such as the parsing failure below, get a fixed sentence so that internal
    // wording like "bad json" stays off the screen.
    service->onStore = [](const QString&) {
        return toolkit::Future<studio::ScriptureCue>::failed(
            std::make_exception_ptr(studio::ApiException(QStringLiteral("Verse not found"), 404)));
    };
    panel->show(QStringLiteral("Hezekiah 1:1"));
    runQueued();
    EXPECT_EQ(panel->status(), "Verse not found");
    EXPECT_FALSE(panel->busy());

    service->onStore = [](const QString&) {
        return toolkit::Future<studio::ScriptureCue>::failed(std::make_exception_ptr(std::runtime_error("bad json")));
    };
    panel->show(QStringLiteral("John 3:16"));
    runQueued();
    EXPECT_EQ(panel->status(), "Could not show that verse.");
    EXPECT_FALSE(panel->busy());
    // Neither failed show may leave a reference behind, or the panel would claim a verse that the
    // listen page never got.
    EXPECT_FALSE(panel->cueRef().size());
}

TEST_F(PanelTest, ClearOutcomes) {
    service->current = studio::ScriptureCue{QStringLiteral("John 3:16")};
    mount();
    panel->clear();
    runQueued();
    EXPECT_EQ(panel->cueRef(), "");
    EXPECT_EQ(panel->status(), "Scripture cleared from listen");
    EXPECT_EQ(panel->query(), "John 3:16"); // the field is left alone

    service->onClear = [] {
        return toolkit::Future<void>::failed(
            std::make_exception_ptr(studio::ApiException(QStringLiteral("Stream not found"), 404)));
    };
    panel->clear();
    runQueued();
    EXPECT_EQ(panel->status(), "Stream not found");

    // Not a service answer: status untouched, the failure goes on to the caller.
    service->onClear = [] {
        return toolkit::Future<void>::failed(std::make_exception_ptr(std::runtime_error("socket")));
    };
    // The returned future is kept here because the failure can be seen nowhere else: the status
    // still holds the text of the clear before it.
    auto flow = panel->clear();
    runQueued();
    EXPECT_EQ(panel->status(), "Stream not found");
    EXPECT_FALSE(panel->busy());
    // Checked first, since hasError says something about the outcome only once the flow has
    // finished.
    ASSERT_TRUE(flow.isReady());
    EXPECT_TRUE(flow.hasError());
}

TEST_F(PanelTest, SuggestionsAreDebouncedAndClearedWithoutARequest) {
    mount();
    service->suggestions = {{QStringLiteral("John 3:16"), {}}};
    panel->setQuery(QStringLiteral("j"));
    advance(100);
    panel->setQuery(QStringLiteral("jo"));
    advance(100);
    // Each edit restarts the 250 ms wait. The first letter was typed 449 ms before the check below
    // and nothing has been asked yet; one more millisecond completes the wait for this last text.
    panel->setQuery(QStringLiteral("joh "));
    advance(249);
    EXPECT_TRUE(service->suggested.empty());
    advance(1);
    // A single request for three edits, with the trailing space removed.
    EXPECT_EQ(service->suggested, std::vector<QString>{"joh"});
    EXPECT_EQ(panel->suggestions().size(), 1u);

    // A failed lookup keeps the list.
    service->suggestFails = true;
    panel->setQuery(QStringLiteral("john"));
    advance(250);
    EXPECT_EQ(panel->suggestions().size(), 1u);

    panel->setQuery(QStringLiteral(" "));
    advance(250);
    // The two requests are "joh" and "john". The blank field added none and emptied the list by
    // itself, even though lookups are still set to fail.
    EXPECT_EQ(service->suggested.size(), 2u);
    EXPECT_TRUE(panel->suggestions().empty());
}

// ---------------------------------------------------------------- heard references

TEST_F(PanelTest, HeardReferenceCountsDownOnceAndShows) {
    mount();
    listenOn();
    // The pause and session limits are in milliseconds: 8 seconds of silence, or 2 minutes in all.
    // Partial results must be on, or a reference could not be offered while the speaker is still
    // talking.
    EXPECT_EQ(speech.lastOptions->pauseForMs, 8000);
    EXPECT_EQ(speech.lastOptions->listenForMs, 120000);
    EXPECT_TRUE(speech.lastOptions->partialResults);
    EXPECT_EQ(speech.lastOptions->localeId, "en_US");

    speech.hear(QStringLiteral("john three sixteen"));
    EXPECT_EQ(panel->pendingRef(), "John 3:16");
    EXPECT_EQ(panel->status(), "Heard: John 3:16");
    EXPECT_EQ(panel->transcript(), "john three sixteen");
    EXPECT_FALSE(panel->transcriptFinal());

    // The countdown runs from the first hearing at 0 ms. The final words at 2000 ms repeat the
    // same reference and do not restart it, so it is still unsent at 3999 ms and goes out at 4000
    // ms.
    advance(2000);
    speech.hear(QStringLiteral("john chapter three verse sixteen for god so loved"), true); // same reference
    EXPECT_TRUE(panel->transcriptFinal());
    advance(1999);
    EXPECT_TRUE(service->stored.empty());
    advance(1); // 4 s after it was first heard
    EXPECT_EQ(service->stored, std::vector<QString>{"John 3:16"});
    EXPECT_EQ(panel->status(), "Showing John 3:16 on listen");
    EXPECT_FALSE(panel->hasPending());
    // Long enough for another whole countdown, which shows that the second hearing did not start
    // one of its own.
    advance(10000);
    EXPECT_EQ(service->stored.size(), 1u);
}

TEST_F(PanelTest, ShortPartialsAndNonReferencesOfferNothing) {
    mount();
    listenOn();
    speech.hear(QStringLiteral("job 1 2")); // partial of 7 chars: offered
    EXPECT_EQ(panel->pendingRef(), "Job 1:2");
    // Clears Job 1:2 away, so that the last check is about what the next two results offer and not
    // about this one.
    panel->dismissPending();
    speech.hear(QStringLiteral("job12")); // no reference
    speech.hear(QStringLiteral("the grace of god"), true);
    EXPECT_FALSE(panel->hasPending());
}

TEST_F(PanelTest, DismissStopsTheCountdown) {
    mount();
    listenOn();
    speech.hear(QStringLiteral("romans eight twenty eight"));
    advance(3000);
    panel->dismissPending();
    EXPECT_FALSE(panel->hasPending());
    advance(5000);
    EXPECT_TRUE(service->stored.empty());
}

TEST_F(PanelTest, ConfirmShowsAtOnce) {
    mount();
    listenOn();
    speech.hear(QStringLiteral("romans eight twenty eight"));
    // Confirming sends the verse without moving the clock and uses up the pending reference, so
    // the time that passes afterwards sends nothing more.
    panel->confirmPending();
    runQueued();
    EXPECT_EQ(service->stored, std::vector<QString>{"Romans 8:28"});
    advance(5000);
    EXPECT_EQ(service->stored.size(), 1u);
}

TEST_F(PanelTest, SecondReferenceWithinTheCountdownReplacesTheFirst) {
    mount();
    listenOn();
    speech.hear(QStringLiteral("john three sixteen"));
    advance(2000);
    // A different reference starts a countdown of its own. Heard at 2000 ms, it is due at 6000 ms,
    // and the first one's deadline at 4000 ms passes with nothing sent. "first" belongs to the
    // book here: 1 John 1:9, not John 1:9.
    speech.hear(QStringLiteral("first john one nine"), true);
    EXPECT_EQ(panel->status(), "Heard: 1 John 1:9");
    advance(2000);
    EXPECT_TRUE(service->stored.empty());
    advance(2000);
    EXPECT_EQ(service->stored, std::vector<QString>{"1 John 1:9"});
}

TEST_F(PanelTest, HeardWordsGiveOnlyReferencesThatExist) {
    struct Row {
        const char* words;
        // Tried in order, and used for the reference only if the best words name no existing
        // verse. 2 Timothy 3 has 17 verses, so 3:60 and 3:70 fall away and 3:16 is taken. In the
        // last row John 3:17 exists too, but the best reading already gave 3:16.
        QStringList alternatives;
        const char* pending; // "" = nothing offered
    } rows[] = {
        {"micah six thirty", {}, ""},                      // Micah 6 has 16 verses
        {"exodus forty forty", {}, ""},                    // Exodus 40 has 38
        {"mark my words this will change three lives one day", {}, ""}, // numbers not after the book
        {"james had two sons", {}, ""},
        {"psalm one hundred nineteen verse one oh five", {}, "Psalms 119:105"},
        {"psalm one nineteen one oh five", {}, "Psalms 119:105"}, // not 1:19-105
        // The recognizer's other readings, best first, when the best gives none.
        {"second timothy three sixty", {"second timothy three seventy", "second timothy three sixteen"}, "2 Timothy 3:16"},
        {"second timothy three sixty", {"mark three sixty", "james had two sons"}, ""},
        {"john three sixteen", {"john three seventeen"}, "John 3:16"},
    };
    mount();
    listenOn();
    for (const auto& row : rows) {
        // Without this a row expecting nothing could fail, or a row expecting a verse could pass,
        // on what the row before it left pending.
        panel->dismissPending();
        speech.hear(QString::fromUtf8(row.words), true, row.alternatives);
        EXPECT_EQ(panel->pendingRef(), QString::fromUtf8(row.pending)) << row.words;
    }
}

// A reading the recognizer is not sure of, one that only half announces a
// verse, or one its other readings contradict is offered and waits for the
// operator; nothing reaches the listen page without a click.
TEST_F(PanelTest, AReadingNotSureOfItselfWaitsForTheOperator) {
    const struct {
        const char* words;
        // From 0 to 1. The rows at 1.0 show that full confidence is not enough when the words or
        // the other readings leave a doubt.
        double confidence;
        QStringList alternatives;
        const char* ref;
    } rows[] = {
        {"romans eight twenty eight", 0.5, {}, "Romans 8:28"},                 // the recognizer is unsure
        {"isaiah fifty three", 1.0, {}, "Isaiah 53"},                          // a chapter, nothing said to mean it
        {"luke ten ten", 1.0, {QStringLiteral("luke two ten")}, "Luke 10:10"}, // another reading, another verse
        {"micah six eighty", 1.0, {QStringLiteral("micah six eight")}, "Micah 6:8"}, // taken from another reading
    };
    mount();
    listenOn();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words);
        speech.hear(QString::fromUtf8(row.words), true, row.alternatives, row.confidence);
        EXPECT_EQ(panel->pendingRef(), QString::fromUtf8(row.ref));
        EXPECT_TRUE(panel->pendingWaits());
        EXPECT_EQ(panel->status(), QStringLiteral("Heard: %1 \u2014 Show?").arg(QString::fromUtf8(row.ref)));
        // Many times the 4 second countdown: a waiting reference has no deadline, and just the
        // confirmation below sends it.
        advance(30000);
        EXPECT_TRUE(service->stored.empty());
        panel->confirmPending();
        advance(0);
        // An assertion, because front() on an empty vector is undefined. The list is emptied at
        // the end of the round so that each row counts from zero.
        ASSERT_EQ(service->stored.size(), 1u);
        EXPECT_EQ(service->stored.front(), row.ref);
        service->stored.clear();
    }
    // Sure of itself, a plainly said verse counts down and shows.
    speech.hear(QStringLiteral("turn with me to romans eight twenty eight"), true, {}, 0.9);
    // 0.9 is sure enough to count down where 0.5 was not. The words are final from the start, so
    // 4000 ms is the whole wait.
    EXPECT_FALSE(panel->pendingWaits());
    advance(4000);
    EXPECT_EQ(service->stored, std::vector<QString>{"Romans 8:28"});
}

TEST_F(PanelTest, AGuessFromPartialWordsWaitsForTheFinalOnes) {
    mount();
    listenOn();
    // Heard in a partial result: offered, but not shown by itself until the
    // utterance's final words bear it out.
    speech.hear(QStringLiteral("john three sixteen"));
    EXPECT_EQ(panel->pendingRef(), "John 3:16");
    advance(6000);
    EXPECT_TRUE(service->stored.empty());
    // The 4 seconds ran out during the 6 that passed, with the guess held back. Final words that
    // agree therefore release it at once, with no further move of the clock.
    speech.hear(QStringLiteral("turn to john three sixteen"), true);
    runQueued();
    EXPECT_EQ(service->stored, std::vector<QString>{"John 3:16"});

    // A guess the final words do not bear out goes away unshown.
    speech.hear(QStringLiteral("romans eight twenty"));
    EXPECT_EQ(panel->pendingRef(), "Romans 8:20");
    // "ate" for "eight" leaves no reference in the final words, so the guess is withdrawn and the
    // status returns to plain listening.
    speech.hear(QStringLiteral("romans ate twenty dollars of bread"), true);
    EXPECT_FALSE(panel->hasPending());
    EXPECT_EQ(panel->status(), kListening);
    advance(6000);
    EXPECT_EQ(service->stored.size(), 1u);
}

// ---------------------------------------------------------------- the loop

TEST_F(PanelTest, SessionsRestartAfterDoneWithOnePendingAtMost) {
    mount();
    listenOn();
    EXPECT_EQ(speech.listenCalls, 1);
    for (int round = 1; round <= 4; ++round) {
        speech.endSession(); // "notListening" then "done": two requests, one restart
        EXPECT_FALSE(panel->speechActive());
        EXPECT_TRUE(panel->restartPending());
        // An exact count: if "notListening" and "done" each set a timer, there would be three here
        // and two sessions would start for one ending.
        EXPECT_EQ(clock.pendingCount(), 2); // restart + watchdog
        advance(449);
        EXPECT_EQ(speech.listenCalls, round);
        advance(1);
        EXPECT_EQ(speech.listenCalls, round + 1);
        EXPECT_FALSE(panel->restartPending());
        speech.status(toolkit::speech_status::listening);
        EXPECT_TRUE(panel->speechActive());
        // A round takes 450 + 2500 = 2950 ms. Four of them come to 11800 ms, short of the 12000 ms
        // watchdog, which is why it is still among the timers counted in each round.
        advance(2500);
    }
}

TEST_F(PanelTest, StartFailureRetriesEvery450ms) {
    mount();
    speech.listenFails = true;
    panel->toggleListen();
    runQueued();
    EXPECT_EQ(panel->status(), "Could not start speech recognition. Retrying\u2026");
    // The retry uses the same 450 ms delay as an ordinary restart. This one fails as well, and a
    // failed retry must schedule the next; the third call succeeds and the 5 seconds after it
    // bring no more.
    advance(450);
    EXPECT_EQ(speech.listenCalls, 2);
    speech.listenFails = false;
    advance(450);
    EXPECT_EQ(speech.listenCalls, 3);
    EXPECT_TRUE(panel->speechActive());
    EXPECT_EQ(panel->status(), kListening);
    advance(5000);
    EXPECT_EQ(speech.listenCalls, 3);
}

TEST_F(PanelTest, AudioErrorIsFatal) {
    mount();
    listenOn();
    speech.endSession(); // a restart is pending when the error comes
    speech.error(QStringLiteral("error_audio_error: Connection refused"));
    EXPECT_FALSE(panel->listening());
    EXPECT_FALSE(panel->speechActive());
    // The session is cancelled, not stopped, and the switch goes off. The restart that was already
    // pending has to go with it, or the recognizer would reopen the microphone 450 ms later.
    EXPECT_EQ(speech.cancelCalls, 1);
    EXPECT_EQ(panel->status(),
              "Could not access the microphone for speech (it may be in use by the mixer). Type a reference, or "
              "stop the mic and try again.");
    advance(5000);
    EXPECT_EQ(speech.listenCalls, 1);

    // Listening again later still restarts sessions.
    listenOn();
    EXPECT_EQ(speech.listenCalls, 2);
    speech.endSession();
    advance(450);
    EXPECT_EQ(speech.listenCalls, 3);
}

TEST_F(PanelTest, NonFatalErrorKeepsListening) {
    mount();
    listenOn();
    // The error alone starts no new session. Listening stays on, and the usual restart follows
    // when the session ends.
    speech.error(QStringLiteral("error_speech_timeout"), false);
    EXPECT_TRUE(panel->listening());
    EXPECT_EQ(panel->status(), kListening);
    speech.endSession();
    advance(450);
    EXPECT_EQ(speech.listenCalls, 2);

    // A permanent flag makes any error fatal.
    speech.error(QStringLiteral("error_network"), true);
    EXPECT_FALSE(panel->listening());
    EXPECT_EQ(panel->status(), "Speech recognition failed. Type a reference instead.");
}

TEST_F(PanelTest, WatchdogWarnsOnceWhenNoWordsArrive) {
    const QString warning = studio::texts::kSpeechNoWords;
    mount();
    listenOn();
    // The watchdog is due 12000 ms after listening starts, so this stops one millisecond short of
    // it.
    advance(11999);
    EXPECT_EQ(panel->status(), kListening);
    advance(1);
    EXPECT_EQ(panel->status(), warning);
    EXPECT_EQ(panel->transcript(), "");

    // Any words will do, not just references: they prove that the microphone is heard, and the
    // warning gives way to the listening text for good, through the next session and a further
    // minute of silence.
    speech.hear(QStringLiteral("good morning"));
    speech.endSession();
    advance(450);
    speech.status(toolkit::speech_status::listening);
    EXPECT_EQ(panel->status(), kListening);
    advance(60000);
    EXPECT_EQ(panel->status(), kListening);
}

TEST_F(PanelTest, WordsBeforeTheWatchdogSilenceIt) {
    mount();
    listenOn();
    advance(5000);
    speech.hear(QStringLiteral("good morning church"));
    advance(20000);
    EXPECT_EQ(panel->status(), kListening);
}

TEST_F(PanelTest, SwitchingOffRestoresTheStatus) {
    service->current = studio::ScriptureCue{QStringLiteral("John 3:16")};
    mount();
    listenOn();
    speech.hear(QStringLiteral("amazing grace"));
    panel->toggleListen();
    runQueued();
    EXPECT_EQ(speech.stopCalls, 1);
    EXPECT_FALSE(panel->listening());
    EXPECT_FALSE(panel->speechActive());
    EXPECT_EQ(panel->transcript(), "");
    // Switching off falls back to what the listen page shows. The second half of the test has no
    // verse there, and so ends with "Speech recognition off" instead.
    EXPECT_EQ(panel->status(), "Showing John 3:16 on listen");
    // Statuses after switching off do not restart anything.
    speech.endSession();
    advance(1000);
    EXPECT_EQ(speech.listenCalls, 1);

    service->current.reset();
    mount();
    listenOn();
    panel->toggleListen();
    runQueued();
    EXPECT_EQ(panel->status(), "Speech recognition off");
}

TEST_F(PanelTest, NothingChangesAfterDispose) {
    mount();
    listenOn();
    speech.hear(QStringLiteral("john three sixteen"));
    panel->dispose();
    EXPECT_EQ(speech.stopCalls, 1);
    // Both kinds of timer must be gone, the countdown and the watchdog, because a timer firing
    // after dispose would act on a panel that is no longer in use.
    EXPECT_EQ(clock.pendingCount(), 0);
    const QString status = panel->status();
    // The recognizer may still deliver results, statuses and errors after the panel has let go.
    // Each kind is sent here, and none may change the status, store a verse or start a session.
    speech.hear(QStringLiteral("romans eight twenty eight"), true);
    speech.endSession();
    speech.error(QStringLiteral("error_audio_error"));
    advance(10000);
    EXPECT_EQ(panel->status(), status);
    EXPECT_TRUE(service->stored.empty());
    EXPECT_EQ(speech.listenCalls, 1);
}

// "Train on this voice": listening makes way, the script is read line by
// line, the voice is adapted with progress and then used for listening.
TEST_F(PanelTest, EnrolmentReadsTheScriptAdaptsAndUsesTheVoice) {
    mount();
    listenOn();
    // Declared after mount and local to the test, so it is destroyed before the panel and the
    // recognizer that it points to.
    studio::VoiceEnrolmentState enrol;
    enrol.setRecognizer(&speech);
    enrol.setPanel(panel.get());
    EXPECT_TRUE(enrol.available());

    enrol.start(QStringLiteral("   "));
    runQueued();
    EXPECT_EQ(enrol.state(), "idle");
    EXPECT_EQ(enrol.message(), "Enter the speaker's name first.");

    enrol.start(QStringLiteral("Pastor Dan"));
    runQueued();
    EXPECT_FALSE(panel->listening()); // the microphone is the recording's now
    ASSERT_EQ(enrol.state(), "reading");
    EXPECT_TRUE(speech.recording);
    EXPECT_EQ(enrol.lineCount(), 3);
    EXPECT_EQ(enrol.lineNumber(), 1);
    EXPECT_EQ(enrol.line(), "genesis one one");
    EXPECT_FALSE(enrol.canFinishEarly());
    // Moving on is what marks the current line as read, which is why the recognizer ends up with
    // all three in script order, the last one included.
    enrol.nextLine();
    enrol.nextLine();
    EXPECT_EQ(enrol.line(), "john three sixteen");
    enrol.nextLine(); // the last line: training starts
    runQueued();
    EXPECT_EQ(speech.markedLines, (QStringList{"genesis one one", "exodus twenty", "john three sixteen"}));
    ASSERT_EQ(enrol.state(), "adapting");
    speech.progressed(0.4, QStringLiteral("Aligning the recordings with the script"));
    EXPECT_DOUBLE_EQ(enrol.progress(), 0.4);
    EXPECT_EQ(enrol.message(), "Aligning the recordings with the script\u2026");
    speech.adapted();
    runQueued();
    EXPECT_EQ(enrol.state(), "ready");
    // The new voice is selected without being asked for, by an id made from the name, while the
    // panel shows the name as it was typed.
    EXPECT_EQ(speech.chosenProfile, "pastor-dan");
    EXPECT_EQ(enrol.profileName(), "Pastor Dan");
    EXPECT_EQ(enrol.profileList().size(), 1);

    // Back to the stock model, and a training that fails says why.
    enrol.choose(QString());
    EXPECT_EQ(speech.chosenProfile, "");
    enrol.close();
    enrol.start(QStringLiteral("Guest"));
    runQueued();
    enrol.nextLine();
    enrol.finishNow(); // one line only: not enough yet
    EXPECT_EQ(enrol.state(), "reading");
    enrol.nextLine();
    enrol.nextLine();
    runQueued();
    // The first two parts of the message are for the program; the operator sees what follows them,
    // "bw failed". The choice of model is left as it was, here the stock one.
    speech.adaptFails("error_enrolment: speaker adaptation: bw failed");
    runQueued();
    EXPECT_EQ(enrol.state(), "failed");
    EXPECT_EQ(enrol.message(), "Training failed: bw failed");
    EXPECT_EQ(speech.chosenProfile, "");
}

// The message is searched for known words, in any letter case, and the first match wins.
// "permission and audio" matches two rules and gets the permission text, and "no_microphone" has
// to be looked for before the general audio error that it arrives in. A message with no known word
// gets the general failure text.
TEST(HumanSpeechError, MapsMessagesInOrder) {
    struct Row {
        const char* message;
        const char* starts;
    } rows[] = {
        {"error_permission", "Microphone or Speech Recognition permission denied."},
        {"NOT_ALLOWED by policy", "Microphone or Speech Recognition permission denied."},
        {"recognizer_disabled", "Speech recognition is disabled"},
        {"error_language_not_supported", "English (US) speech recognition is not available."},
        {"error_audio_error: device busy", "Could not access the microphone"},
        {"error_audio_error: no_microphone: nothing armed", "No microphone is available"},
        {"permission and audio", "Microphone or Speech Recognition permission denied."},
        {"error_network_timeout", "Speech recognition failed."},
    };
    for (const auto& r : rows)
        EXPECT_TRUE(studio::ScripturePanelState::humanSpeechError(QString::fromUtf8(r.message)).startsWith(r.starts))
            << r.message;
}

} // namespace
