// The console screen rendered offscreen: what is shown and enabled in each
// state, and that controls reach the console state. The service is a
// scripted HTTP server on loopback, the host a scripted channel end, the
// clock a manual one.
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/ui/accessibility_check.h"

#include <QColor>
#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include <functional>
#include <memory>

#include "toolkit/platform/facilities.h"
#include "toolkit/platform/qt_facilities.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/ui_runtime.h"
#include "ui/halvix_studio_app.h"
#include "ui/screens/console_screen.h"
#include "ui/services/auth_state.h"
#include "ui/studio_ui.h"
#include "ui/ui_texts.h"

using namespace studio;
using namespace console_test;
using toolkit::Value;
using toolkit::ValueMap;
namespace T = studio::console_texts;

namespace {

// Walks the item tree depth first, an item before its children, and appends matches to out without
// clearing it, so a caller passes an empty vector. It follows childItems, the visual tree, which
// is why popups, not being items themselves, are looked up with findChild instead. The null check
// lets inSheet pass on a content item that isn't there.
void collect(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& out) {
    if (!item) return;
    if (item->objectName() == name) out.push_back(item);
    for (auto* child : item->childItems()) collect(child, name, out);
}

// The home most tests start from: a church account with a stream, the two things the scripture
// panel needs together. The tests for a missing stream, link or church type write their own JSON.
constexpr const char* kChurchHome =
    R"({"can_broadcast":true,"organization":{"id":1,"slug":"grace","creator_type":"church"},)"
    R"("stream":{"uuid":"s-1","listen_url":"http://127.0.0.1/listen/s-1"}})";

class ScreenTest : public ::testing::Test {
protected:
    // Both calls come before a test body creates its view, so the view is built with accessibility
    // on and the studio UI prepared.
    void SetUp() override {
        a11ycheck::enableAccessibility();
        studio::prepareStudioUi();
    }
    // The view goes first because its QML holds the app and owns the tree that state points into.
    // The queue is then run while the fixture's other members still exist, so work left over from
    // the view finds them alive.
    void TearDown() override {
        view.reset();
        runQueued();
    }

    // Builds the app and shows the console for a home answered with `home`.
    void show(const std::string& home, bool waitLoaded = true) {
        // These answers are scripted before the sign-in and the view, since startup asks for them
        // on its own. A test that needs a slow reply or a held engine call sets that up before
        // calling show.
        service.route("GET", "/creator/home", 200, home);
        service.route("GET", "/streams/s-1/library", 200, R"({"assets":[{"id":5,"title":"Hymn"}]})");
        service.route("GET", "/streams/s-1/gallery", 200,
                      R"({"images":[{"id":8,"type":"video","caption":""},{"id":9,"url":"http://127.0.0.1:1/x.png"}]})");
        // A default only: a test that scripted the permission before show, such as the "denied"
        // one, keeps its own answer. The armMic answer below has no such check and replaces an
        // earlier one.
        if (!host.script.count(method::micPermissionStatus))
            host.answer(method::micPermissionStatus, Value(ValueMap{{key::status, "authorized"}}));
        host.answer(method::armMic, Value(ValueMap{{key::ok, true}, {key::selected, "mic-1"}}));
        registry.registerFacility<toolkit::FilePicker>(picker);
        registry.registerFacility<toolkit::Preferences>(
            std::make_shared<toolkit::QtPreferences>(dir.filePath("prefs.ini")));
        // The app gets plain pointers to runtime, tokens and timers, which are fixture members and
        // so outlive it.
        runtime.messenger = &link.ui();
        runtime.registry = &registry;
        HalvixStudioApp::Setup setup;
        setup.apiBase = QString::fromStdString(service.apiBase());
        setup.webBase = "http://127.0.0.1:1";
        setup.tokenStore = &tokens;
        setup.timers = &timers;
        setup.runtime = &runtime;
        app = std::make_unique<HalvixStudioApp>(setup);
        // The operator is signed in before the QML loads, so the console starts with a session.
        await(app->auth()->login("op@example.org", "pw"));

        view = std::make_unique<QQuickView>();
        addStudioImportPath(*view->engine());
        // Initial properties are applied while the root object is being created, so they must be
        // set before setSource, as must the import path. The cast makes the variant hold a plain
        // QObject pointer.
        view->setInitialProperties({{"app", QVariant::fromValue(static_cast<QObject*>(app.get()))}});
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        // The size matters to click, which compares an item's centre with these bounds to choose
        // between a mouse press and a direct signal.
        view->resize(1240, 800);
        view->setSource(QUrl("qrc:/Halvix/Studio/ConsoleScreen.qml"));
        ASSERT_EQ(view->status(), QQuickView::Ready);
        view->show();
        // The state object is found by its object name below the QML root, so it lives and dies
        // with the view.
        state = view->rootObject()->findChild<ConsoleScreenState*>("consoleState");
        ASSERT_NE(state, nullptr);
        // With waitLoaded false the caller gets the console while startup is still running, and
        // awaits state->startup() itself once it has looked at the half-loaded screen.
        if (waitLoaded) {
            await(state->startup(), 10000);
            runQueued();
        }
    }

    // Returns the matches in tree order, hidden ones included. Tests that pair lists by index,
    // such as the track states with their buttons, rely on that order.
    std::vector<QQuickItem*> all(const char* name) {
        std::vector<QQuickItem*> out;
        collect(view->contentItem(), QString::fromLatin1(name), out);
        return out;
    }
    // The first match in tree order, visible or not. Where two tabs hold an item of the same name,
    // OperatorTest::shown picks the one on screen.
    QQuickItem* item(const char* name) {
        auto found = all(name);
        return found.empty() ? nullptr : found.front();
    }
    // A missing item or an unknown property gives an invalid QVariant, which reads as false, zero
    // or empty text. A misspelt name therefore fails a check for true or for a text, but not a
    // check for false.
    QVariant prop(const char* name, const char* property) {
        auto* i = item(name);
        return i ? i->property(property) : QVariant();
    }
    // Presses an item at its centre with a real mouse event, so hit testing, covering items and
    // the enabled flag all count. It returns void because the ASSERT macros need that, and a
    // failed one leaves only this function, not the test that called it.
    void click(QQuickItem* i) {
        ASSERT_NE(i, nullptr);
        // The item's own coordinates are turned into scene coordinates, the same ones the window
        // uses. In the 1240 by 800 view a card whose centre lies at x = 1300 fails the test below.
        const QPointF centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
        if (!QRectF(0, 0, view->width(), view->height()).contains(centre)) {
            // Scrolled out of sight (a card further along the queue): press it
            // the way the button would.
            ASSERT_TRUE(QMetaObject::invokeMethod(i, "clicked"));
            runQueued();
            return;
        }
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre.toPoint());
        runQueued();
    }
    // True once nothing in the view waits to be laid out: a popup lays its
    // entries out on the first frame after it opened.
    bool laidOut() {
        // Polish is Qt Quick's layout pass before a frame. Until it has run, new entries may have
        // no final position, and a click aimed at their centre would land elsewhere.
        return waitUntil([&] { return !QQuickTest::qIsPolishScheduled(view.get()); }, 5000, "the view laid out");
    }

    // Members are destroyed in reverse order, so the declaration order is part of the fixture: app
    // goes before the tokens, timers, runtime and registry it was given, and host and registry go
    // before the link they were built on.
    QTemporaryDir dir;
    ScriptedService service;
    toolkit::MessengerLink link;
    ScriptedHost host{link.host()};
    toolkit::PluginRegistry registry{link.host()};
    toolkit::UiRuntime runtime;
    toolkit::ManualTimerSource timers;
    MemoryTokenStore tokens;
    std::shared_ptr<PickerStub> picker = std::make_shared<PickerStub>();
    std::unique_ptr<HalvixStudioApp> app;
    std::unique_ptr<QQuickView> view;
    // Not owned: it belongs to the view's object tree and is of no use after view.reset().
    ConsoleScreenState* state = nullptr;
};

TEST_F(ScreenTest, OnlyAProgressIndicatorUntilTheHomeIsIn) {
    // The 300 ms keep the home reply outstanding while the first two checks run. The delay must be
    // set before show, which triggers the request.
    service.delay("GET", "/creator/home", 300);
    show(kChurchHome, false);
    EXPECT_TRUE(prop("consoleSpinner", "visible").toBool());
    EXPECT_FALSE(prop("consoleBody", "visible").toBool());
    await(state->startup(), 10000);
    runQueued();
    EXPECT_FALSE(prop("consoleSpinner", "visible").toBool());
    EXPECT_TRUE(prop("consoleBody", "visible").toBool());
    // The name does not occur in the home JSON, so this also shows that the header takes it from
    // somewhere other than the home reply.
    EXPECT_EQ(prop("userName", "text").toString(), "Pastor Ann");
}

TEST_F(ScreenTest, StatusErrorAndEngineReportsEachKeepTheirOwnLine) {
    // Scripted before show, so the "authorized" default there is skipped.
    host.answer(method::micPermissionStatus, Value(ValueMap{{key::status, "denied"}}));
    show(kChurchHome);
    EXPECT_EQ(prop("statusLine", "text").toString(), T::kPermissionRequired);
    EXPECT_EQ(prop("errorLine", "text").toString(), texts::kMicDeniedHint);
    EXPECT_EQ(prop("errorLine", "color").value<QColor>(), QColor(0xFF, 0x4D, 0x4D));
    // An engine status message arrives after the console has set its own status and error. It may
    // change engineLine only, so the other two lines are read again afterwards.
    host.post(R"({"type":"status","message":"Engine restarted"})");
    runQueued();
    EXPECT_EQ(state->status(), T::kPermissionRequired) << "an engine report never replaces the console's status";
    EXPECT_EQ(prop("statusLine", "text").toString(), T::kPermissionRequired);
    EXPECT_EQ(prop("engineLine", "text").toString(), "Engine: Engine restarted");
    EXPECT_EQ(prop("errorLine", "text").toString(), texts::kMicDeniedHint);
    // Access denied and not armed: the header offers "Allow mic".
    EXPECT_TRUE(prop("allowMicButton", "visible").toBool());
}

// The account is a church but has no stream. The broadcast buttons need a stream, and being a
// church is not enough for the scripture panel.
TEST_F(ScreenTest, WithoutAStreamNothingBroadcastsAndNoScripturePanel) {
    show(R"({"can_broadcast":true,"organization":{"id":1,"slug":"grace","creator_type":"church"}})");
    EXPECT_FALSE(prop("goLiveButton", "enabled").toBool());
    EXPECT_FALSE(prop("endButton", "enabled").toBool()) << "no event to end";
    EXPECT_FALSE(prop("pauseButton", "enabled").toBool());
    state->selectTab("advance");
    runQueued();
    EXPECT_TRUE(prop("advanceTabBody", "visible").toBool());
    EXPECT_FALSE(prop("scriptureSlot", "active").toBool());
    // The service would answer the gallery of s-1 with two images, but this home names no stream,
    // so the list stays empty.
    EXPECT_EQ(prop("galleryEmpty", "visible").toBool(), true);
}

TEST_F(ScreenTest, NoLinkAtAllReadsNoListenLinkAndDisablesCopy) {
    // The home has no listen_url and no organization, so there is neither a ready link nor a slug,
    // and no creator type that says church.
    show(R"({"can_broadcast":true,"stream":{"uuid":"s-1"}})");
    EXPECT_EQ(prop("listenLinkText", "text").toString(), "No listen link");
    EXPECT_FALSE(prop("copyLinkButton", "enabled").toBool());
    state->selectTab("advance");
    runQueued();
    EXPECT_FALSE(prop("scriptureSlot", "active").toBool()) << "not a church";
}

// Two separate conditions on Go live: it stays off until the engine has started, and an upload in
// progress does not turn it off.
TEST_F(ScreenTest, GoLiveWaitsForTheEngineAndStaysUsableDuringAnUpload) {
    // The engine's start call stays unanswered until success() is called on it. Startup can't
    // finish before that, hence show with waitLoaded false; awaiting it there would run into the
    // timeout.
    host.hold(method::startEngine);
    show(kChurchHome, false);
    ASSERT_TRUE(waitUntil([&] { return host.held().size() == 1; }, 5000));
    runQueued();
    // The home is in, so loading is over although startup itself still waits for the engine. That
    // is why the button needs the engine's readiness as a condition of its own.
    EXPECT_FALSE(state->loading());
    EXPECT_FALSE(prop("goLiveButton", "enabled").toBool()) << "engine not ready";
    host.held()[0]->success();
    await(state->startup(), 10000);
    runQueued();
    EXPECT_TRUE(prop("goLiveButton", "enabled").toBool());

    const QString file = dir.filePath("song.mp3");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("ID3");
    // Closing flushes QFile's buffer, so the upload reads three bytes and not an empty file.
    f.close();
    picker->next = file;
    service.route("POST", "/streams/s-1/library", 201, R"({"asset":{"id":6,"title":"song.mp3"}})");
    // Keeps the request open for 400 ms, long enough to look at the buttons and the progress bar
    // while the upload runs.
    service.delay("POST", "/streams/s-1/library", 400);
    auto up = state->upload();
    runQueued();
    // An upload is tracked apart from busy, which covers broadcast actions. If it set busy, Go
    // live would be held up by it.
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(prop("goLiveButton", "text").toString(), "Go live");
    EXPECT_TRUE(prop("goLiveButton", "enabled").toBool()) << "an upload never holds the broadcast back";
    EXPECT_FALSE(prop("uploadButton", "enabled").toBool()) << "one upload at a time";
    EXPECT_TRUE(prop("uploadProgress", "visible").toBool());
    await(up, 10000);
    runQueued();
    EXPECT_FALSE(prop("uploadProgress", "visible").toBool());
    EXPECT_EQ(prop("uploadResult", "text").toString(), "Uploaded & queued “song.mp3”.");
}

TEST_F(ScreenTest, OnAirShowsTheBadgeClockAndALostPublishPath) {
    show(kChurchHome);
    // These routes can be added after show because they are asked for only when Go live is
    // pressed.
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip"})");
    service.route("POST", "/streams/s-1/go-live", 200, "{}");
    click(item("goLiveButton"));
    // Waits for both: live tells that the broadcast is up, busy that the action has finished. The
    // buttons checked next depend on the two together.
    ASSERT_TRUE(waitUntil([&] { return state->live() && !state->busy(); }, 5000));
    runQueued();
    EXPECT_EQ(prop("goLiveButton", "text").toString(), "On air");
    EXPECT_FALSE(prop("goLiveButton", "enabled").toBool());
    EXPECT_TRUE(prop("pauseButton", "enabled").toBool());
    EXPECT_TRUE(prop("endButton", "enabled").toBool());
    EXPECT_TRUE(prop("onAirBadge", "visible").toBool());
    // The on-air clock runs on the manual timer source, so 5000 ms of pretended time give exactly
    // 00:05 however long the test really takes.
    timers.advance(5000);
    runQueued();
    EXPECT_EQ(prop("onAirClock", "text").toString(), "00:05");
    EXPECT_EQ(prop("onAirText", "text").toString(), "ON AIR");

    // A failed publish path changes the badge and the error line but doesn't take the console off
    // air: the status line still reads as on air.
    host.post(R"({"type":"publish","state":"failed"})");
    runQueued();
    EXPECT_EQ(prop("onAirText", "text").toString(), "SIGNAL LOST");
    EXPECT_EQ(prop("errorLine", "text").toString(), T::kPublishLost);
    EXPECT_EQ(prop("statusLine", "text").toString(), T::kOnAir);
    // QImage's save does not create directories, so the folder is made first. The macro must
    // expand to a string literal, as it is joined to the file name by literal concatenation.
    QDir().mkpath(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR));
    EXPECT_TRUE(view->grabWindow().save(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR "/console-live-signal-lost.png")));
}

// Dead air while on air: the broadcast line turns into a red warning and
// the badge says DEAD AIR once the engine's reports of silence have lasted
// five seconds (the clock here is a manual one); both clear at the first
// report of sound. A lost audio server warns at once.
TEST_F(ScreenTest, DeadAirWarnsOnTheBroadcastLineAndTheBadgeAndClears) {
    show(kChurchHome);
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip"})");
    service.route("POST", "/streams/s-1/go-live", 200, "{}");
    click(item("goLiveButton"));
    ASSERT_TRUE(waitUntil([&] { return state->live() && !state->busy(); }, 5000));
    const char* quiet = R"({"type":"signal","sentQuiet":true,"micStarved":false,"serverLost":false})";
    const char* sound = R"({"type":"signal","sentQuiet":false,"micStarved":false,"serverLost":false})";
    host.post(quiet);
    runQueued();
    // Silence starts with the first report at 0 s. At 4 s a second one arrives, still short of
    // five seconds; it must not restart the count, or the next step would stand at 1 s instead of
    // 5 s.
    timers.advance(4000);
    host.post(quiet);
    runQueued();
    EXPECT_EQ(prop("onAirText", "text").toString(), "ON AIR");
    EXPECT_EQ(prop("statusLine", "text").toString(), T::kOnAir);
    // 4000 + 1000 ms reach the limit exactly, and no third report is posted, so the warning can't
    // depend on the engine speaking again.
    timers.advance(1000); // the clock's own tick sees the five seconds
    runQueued();
    EXPECT_TRUE(state->deadAir());
    EXPECT_EQ(prop("onAirText", "text").toString(), "DEAD AIR");
    EXPECT_EQ(prop("statusLine", "text").toString(), deadAirText(DeadAir::Silence, 5000));
    EXPECT_EQ(prop("statusLine", "color").value<QColor>(), prop("errorLine", "color").value<QColor>())
        << "the warning is in the error colour";
    QDir().mkpath(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR));
    EXPECT_TRUE(view->grabWindow().save(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR "/console-dead-air.png")));

    host.post(sound);
    runQueued();
    EXPECT_FALSE(state->deadAir());
    EXPECT_EQ(prop("onAirText", "text").toString(), "ON AIR");
    EXPECT_EQ(prop("statusLine", "text").toString(), T::kOnAir);

    // The report carries silence as well as a lost server. The clock is not moved before the
    // check, so the warning can't come from the five-second rule, and the text names the server
    // and not the silence.
    host.post(R"({"type":"signal","sentQuiet":true,"micStarved":false,"serverLost":true})");
    runQueued();
    EXPECT_EQ(prop("statusLine", "text").toString(), deadAirText(DeadAir::ServerLost, 5000));
    host.post(sound);
    runQueued();
    EXPECT_FALSE(state->deadAir());
}

// The Master strip reads the programme's loudness against the target, and
// the limiter and the voice chain are switched from the desk: each switch
// reaches the engine as one setProcessing call and is kept for next time.
TEST_F(ScreenTest, LoudnessReadoutLimiterAndVoiceChain) {
    show(kChurchHome);
    EXPECT_GE(host.count(method::setProcessing), 1) << "the engine is told the kept settings at start";
    // Values on both sides of the limits: integrated -16.3 lies 0.3 from the target of -16 and
    // counts as on target, while a true peak of -0.6 is above -1 and turns red.
    host.post(R"({"type":"signal","sentQuiet":false,"micStarved":false,"serverLost":false,)"
              R"("momentary":-15.2,"shortTerm":-16.4,"integrated":-16.3,"truePeak":-0.6})");
    runQueued();
    EXPECT_EQ(prop("integratedLufs", "text").toString(), "-16.3");
    EXPECT_EQ(prop("loudnessDetail", "text").toString(), "S -16.4   M -15.2");
    EXPECT_EQ(prop("truePeak", "text").toString(), "TP -0.6 dBTP");
    EXPECT_EQ(prop("truePeak", "color").value<QColor>(), prop("errorLine", "color").value<QColor>())
        << "a true peak over -1 dBTP is red";
    EXPECT_EQ(prop("loudnessTarget", "text").toString(), "target -16");
    EXPECT_EQ(prop("integratedLufs", "color").value<QColor>(), QColor(0x14, 0xB8, 0xA6)) << "on target: teal";

    EXPECT_TRUE(prop("limiterPad", "active").toBool()) << "the limiter is on by default";
    click(item("limiterPad"));
    const auto* call = host.last(method::setProcessing);
    ASSERT_TRUE(call && call->arguments.mapValue());
    // Comparing with an optional tells a limiter sent as false from a value that is not a boolean,
    // which would give an empty optional.
    EXPECT_EQ(call->arguments.mapValue()->find(key::limiter)->boolValue(), std::optional<bool>(false));
    EXPECT_FALSE(prop("limiterPad", "active").toBool());

    click(item("voicePad"));
    // The sheet is a popup: its items hang on the window's overlay.
    QObject* sheet = view->rootObject()->findChild<QObject*>("voiceChainSheet");
    ASSERT_NE(sheet, nullptr);
    // A popup's opened property turns true only when its enter transition is over, so clicks and
    // the picture find the sheet in its final place.
    ASSERT_TRUE(waitUntil([&] { return sheet->property("opened").toBool(); }, 2000));
    // Searches from the sheet's own content item, so an item of the same name elsewhere on the
    // desk can't be picked up.
    auto inSheet = [&](const char* name) {
        std::vector<QQuickItem*> found;
        collect(sheet->property("contentItem").value<QQuickItem*>(), QString::fromLatin1(name), found);
        return found.empty() ? nullptr : found.front();
    };
    ASSERT_NE(inSheet("highPassPad"), nullptr);
    EXPECT_TRUE(inSheet("highPassPad")->property("active").toBool()) << "the high-pass is on by default";
    EXPECT_FALSE(inSheet("gatePad")->property("active").toBool());
    EXPECT_FALSE(inSheet("compressorPad")->property("active").toBool());
    QDir().mkpath(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR));
    EXPECT_TRUE(view->grabWindow().save(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR "/console-voice-chain.png")));
    click(inSheet("gatePad"));
    // Fetched again, since the earlier pointer stands for the limiter's call and not for the one
    // this click made.
    call = host.last(method::setProcessing);
    ASSERT_TRUE(call && call->arguments.mapValue());
    EXPECT_EQ(call->arguments.mapValue()->find(key::gate)->boolValue(), std::optional<bool>(true));
    EXPECT_TRUE(inSheet("gatePad")->property("active").toBool());
    // The pad, the call to the engine and the kept settings must agree: the call was checked
    // above, the pad on the line before, the settings here.
    EXPECT_EQ(state->processing().value("gate").toBool(), true);
}

TEST_F(ScreenTest, TrackCardsAndGalleryTiles) {
    show(kChurchHome);
    // One track that is still loading and one that plays, so a single report covers both card
    // states. The first may be removed but not played or restarted.
    host.post(R"({"type":"tracks","tracks":[{"id":"asset-5","title":"Hymn","ready":false},{"id":"asset-6","title":"Walk-in","ready":true,"playing":true}]})");
    runQueued();
    EXPECT_EQ(prop("queuedCount", "text").toString(), "2 queued");
    // Cards are laid out on the next frame.
    EXPECT_TRUE(waitUntil([&] { return all("trackState").size() == 2; }, 3000));
    const auto states = all("trackState");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]->property("text").toString(), "Loading…");
    EXPECT_EQ(states[1]->property("text").toString(), "Playing");
    const auto plays = all("trackPlayPause");
    const auto restarts = all("trackRestart");
    const auto removes = all("trackRemove");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_FALSE(plays[0]->property("enabled").toBool());
    EXPECT_FALSE(restarts[0]->property("enabled").toBool());
    EXPECT_TRUE(removes[0]->property("enabled").toBool());
    // The second track is playing, so its button sends pause and not play. The two clicks hit
    // different cards, and the ids checked below show that each card acts on its own track.
    click(plays[1]);
    click(removes[0]);
    EXPECT_EQ(*host.last(method::pause)->arguments.textValue(), "asset-6");
    EXPECT_EQ(*host.last(method::remove)->arguments.textValue(), "asset-5");

    click(item("queueButton"));
    // The library lists the song with the number 5 and the engine is given "asset-5", the same
    // form of id that the track reports use.
    EXPECT_EQ(*host.last(method::queueTrack)->arguments.get(key::id)->textValue(), "asset-5");

    state->selectTab("advance");
    runQueued();
    EXPECT_TRUE(prop("scriptureSlot", "active").toBool()) << "church account with a stream";
    // Neither image has a caption to show: the one with an empty caption and type video falls back
    // to "Video reel", the one without type or caption to "Photo".
    const auto captions = all("galleryCaption");
    ASSERT_EQ(captions.size(), 2u);
    EXPECT_EQ(captions[0]->property("text").toString(), "Video reel");
    EXPECT_EQ(captions[1]->property("text").toString(), "Photo");
    EXPECT_TRUE(all("reelBadge")[0]->property("visible").toBool());
    // The second image's address leads to port 1 on loopback, where nothing is expected to listen.
    // The failure arrives later than the layout, hence the wait. Index 1 is the second tile,
    // matching the gallery JSON.
    EXPECT_TRUE(waitUntil([&] { return all("brokenImage")[1]->property("visible").toBool(); }, 5000))
        << "an image that cannot load shows the broken-image symbol";
    // Four columns, each tile 0.85 times as wide as tall.
    auto* grid = item("galleryGrid");
    ASSERT_NE(grid, nullptr);
    const double cw = grid->property("cellWidth").toDouble();
    // A grid 1000 wide would give cells of 250 and, at 0.85, a height of about 294. The tolerance
    // of 1 leaves room for rounding.
    EXPECT_NEAR(cw, std::floor(grid->width() / 4), 1.0);
    EXPECT_NEAR(cw / grid->property("cellHeight").toDouble(), 0.85, 0.01);
}

TEST_F(ScreenTest, TheMicMenuChoosesADevice) {
    show(kChurchHome);
    // Three inputs are reported, but "default" gets no entry in the menu; only 11 and 12 do, which
    // the entry count below relies on.
    host.post(R"({"type":"devices","inputs":[{"deviceId":"default","label":"Default"},{"deviceId":"11","label":"Built-in Microphone"},{"deviceId":"12","label":"Line In"}],"selected":"11"})");
    runQueued();
    EXPECT_EQ(prop("micSourceText", "text").toString(), "Built-in Microphone");
    auto* menu = view->rootObject()->findChild<QObject*>("micMenu");
    ASSERT_NE(menu, nullptr);
    // The menu is laid out on its first frame: wait for it before aiming.
    auto openMenu = [&] {
        click(item("micSourceButton"));
        ASSERT_TRUE(waitUntil([&] { return menu->property("opened").toBool(); }, 3000));
        ASSERT_TRUE(laidOut());
    };
    openMenu();
    const auto entries = all("micMenuEntry");
    // Quick start (heading, 11, divider), All devices (heading, 11, 12), divider, No Input, divider, Reload.
    ASSERT_EQ(entries.size(), 10u);
    // Counted from 0, device 11 stands at 1 and again at 4, and 12 at 5. Another device or heading
    // in the menu shifts this index and the total of 10.
    click(entries[5]); // "Line In"
    ASSERT_TRUE(waitUntil([&] { return host.count(method::setInputDevice) > 0; }, 3000));
    EXPECT_EQ(*host.last(method::setInputDevice)->arguments.textValue(), "12");
    runQueued();
    // No new devices report has been posted, so the label follows the choice itself.
    EXPECT_EQ(prop("micSourceText", "text").toString(), "Line In");

    // The HEADPHONES list waits for an armed mic.
    host.post(R"({"type":"outputs","outputs":[{"deviceId":"o1","label":"Speakers"}],"selected":"zz"})");
    runQueued();
    EXPECT_TRUE(prop("headphonesList", "enabled").toBool());
    EXPECT_EQ(prop("headphonesList", "displayText").toString(), "Output");
    // Waits on visible and not on opened, because opened drops as soon as the closing transition
    // begins while the popup is still on screen and could take the next click.
    ASSERT_TRUE(waitUntil([&] { return !menu->property("visible").toBool(); }, 3000));
    openMenu();
    QQuickItem* noInput = nullptr;
    // Entries are looked up by value here, not by index. The visibility test leaves out entries
    // that are in the tree but not on screen.
    for (auto* e : all("micMenuEntry"))
        if (e->property("modelData").toMap().value("value").toString() == "none" && e->isVisible()) noInput = e;
    ASSERT_NE(noInput, nullptr);
    click(noInput);
    ASSERT_TRUE(waitUntil([&] { return !state->mixer()->armed(); }, 3000));
    runQueued();
    EXPECT_FALSE(prop("headphonesList", "enabled").toBool());
    EXPECT_EQ(prop("headphonesList", "displayText").toString(), "Arm mic first");
}

TEST_F(ScreenTest, PadsAndMutedMeters) {
    show(kChurchHome);
    // Three different levels, so a meter wired to the wrong source shows a wrong figure: the
    // header meter must read the master's 0.7, not the microphone's 0.8.
    host.post(R"({"type":"levels","mic":0.8,"playlist":0.5,"master":0.7})");
    runQueued();
    EXPECT_GT(prop("MicVu", "level").toDouble(), 0.7);
    EXPECT_NEAR(prop("headerMeter", "level").toDouble(), 0.7, 1e-6) << "the programme, not the microphone";
    click(item("MicMutePad"));
    EXPECT_TRUE(state->micMuted());
    // The whole argument is compared, so the call must carry the microphone's mute alone; an extra
    // key for another strip would fail here. The cue check at the end works the same way.
    EXPECT_EQ(host.last(method::setMutes)->arguments, Value(ValueMap{{key::mic, true}}));
    EXPECT_DOUBLE_EQ(prop("MicVu", "level").toDouble(), 0.0);
    EXPECT_NEAR(prop("MasterVu", "level").toDouble(), 0.7, 1e-6) << "muting never zeroes the master bar";
    EXPECT_NEAR(prop("headerMeter", "level").toDouble(), 0.7, 1e-6)
        << "the header meter shows the programme, which a muted mic does not silence";
    click(item("stereoPad"));
    EXPECT_FALSE(state->mono());
    click(item("PlaylistCuePad"));
    EXPECT_EQ(host.last(method::setCues)->arguments, Value(ValueMap{{key::playlist, true}}));
}

// --- an operator at the desk: confirmations, uploads beside the broadcast,
// a hanging service, the keyboard, screen readers -----------------------------------

class OperatorTest : public ScreenTest {
protected:
    // Kept apart from showLive so that a test can script the routes and still look at the console
    // in standby before going live.
    void goLiveRoutes() {
        service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip"})");
        service.route("POST", "/streams/s-1/go-live", 200, "{}");
        service.route("POST", "/streams/s-1/pause", 200, R"({"stream":{"uuid":"s-1","status":"paused"}})");
        service.route("POST", "/streams/s-1/end", 200, R"({"stream":{"uuid":"s-1","status":"ended"}})");
    }
    // Brings the console on air through the button, as an operator would, and returns when the
    // action has finished, so the next click meets enabled controls.
    void showLive() {
        goLiveRoutes();
        show(kChurchHome);
        click(item("goLiveButton"));
        ASSERT_TRUE(waitUntil([&] { return state->live() && !state->busy(); }, 5000));
        runQueued();
    }
    // Key events reach a focused item, and shortcuts fire, only in an active window. Tests that
    // use the keyboard call this after show; those that use the mouse alone don't need it.
    void activate() {
        view->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    // The one item of that name on screen (both tabs hold upload parts).
    QQuickItem* shown(const char* name) {
        for (auto* i : all(name))
            if (i->isVisible()) return i;
        return nullptr;
    }
    // A dialog that can't be found counts as closed, and so does one still in transition, because
    // opened is true only when the popup is fully open.
    bool dialogOpen() {
        auto* dialog = view->rootObject()->findChild<QObject*>("confirmDialog"); // a Popup, not an item
        return dialog && dialog->property("opened").toBool();
    }
    // Call it after each step that opens or closes the confirmation. The layout wait gives the
    // dialog's buttons their final places before a click.
    void waitDialog(bool open) {
        ASSERT_TRUE(waitUntil([&] { return dialogOpen() == open; }, 3000));
        ASSERT_TRUE(laidOut());
    }
    // Only the name and size matter, the content is filler. The QFile is destroyed on return,
    // which closes it, so the bytes are on disk before the picker hands out the path.
    QString writeFile(const char* name, int bytes) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'x'));
        return path;
    }
    void shoot(const char* file) {
        QDir().mkpath(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR));
        EXPECT_TRUE(view->grabWindow().save(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR "/") + QString::fromLatin1(file)));
    }
};

TEST_F(OperatorTest, EndAsksFirstAndSaysWhatListenersGet) {
    goLiveRoutes();
    show(kChurchHome);
    EXPECT_FALSE(prop("endButton", "enabled").toBool()) << "no event to end in standby";
    click(item("goLiveButton"));
    ASSERT_TRUE(waitUntil([&] { return state->live() && !state->busy(); }, 5000));
    runQueued();
    ASSERT_TRUE(prop("endButton", "enabled").toBool());

    click(item("endButton"));
    waitDialog(true);
    EXPECT_EQ(prop("confirmTitle", "text").toString(), T::kConfirmEndTitle);
    EXPECT_EQ(prop("confirmText", "text").toString(), T::kConfirmEndLive);
    EXPECT_EQ(prop("confirmAccept", "text").toString(), T::kConfirmEndAction);
    shoot("console-end-confirmation.png");
    click(item("confirmCancel"));
    waitDialog(false);
    EXPECT_TRUE(state->live());
    // Checked after Cancel: neither the click on End nor the refusal may have reached the service.
    EXPECT_EQ(service.count("POST", "/streams/s-1/end"), 0) << "one click never ends the event";

    // Paused: the event is still open, End still asks (with the paused text).
    click(item("pauseButton"));
    // Pausing takes live away but leaves the event open, so End must not be tied to live alone.
    ASSERT_TRUE(waitUntil([&] { return !state->live() && !state->busy(); }, 5000));
    runQueued();
    EXPECT_TRUE(prop("endButton", "enabled").toBool());
    click(item("endButton"));
    waitDialog(true);
    EXPECT_EQ(prop("confirmText", "text").toString(), T::kConfirmEndPaused);
    click(item("confirmAccept"));
    // The service counts the request before the console has handled the reply, so the count alone
    // would let the checks below run too early.
    ASSERT_TRUE(waitUntil([&] { return service.count("POST", "/streams/s-1/end") == 1 && !state->busy(); }, 5000));
    runQueued();
    EXPECT_FALSE(dialogOpen());
    EXPECT_EQ(prop("statusLine", "text").toString(), T::kEnded);
    EXPECT_FALSE(prop("endButton", "enabled").toBool()) << "nothing left to end";
}

// Two ways out of a live event, both behind a confirmation. Cancelling the sign-out leaves the
// console live, which is the starting point the window part needs.
TEST_F(OperatorTest, SignOutAndClosingTheWindowWhileLiveAskFirst) {
    showLive();
    // Sign out: asks, Cancel keeps everything.
    click(item("signOutButton"));
    waitDialog(true);
    EXPECT_EQ(prop("confirmTitle", "text").toString(), T::kConfirmSignOutTitle);
    EXPECT_EQ(prop("confirmText", "text").toString(), T::kConfirmSignOutText);
    click(item("confirmCancel"));
    waitDialog(false);
    EXPECT_TRUE(app->auth()->signedIn());
    EXPECT_TRUE(state->live());

    // Closing the window: refused until confirmed.
    QSignalSpy quit(state, &ConsoleScreenState::quitRequested);
    view->close();
    runQueued();
    EXPECT_TRUE(view->isVisible()) << "the close waits for the operator";
    waitDialog(true);
    EXPECT_EQ(prop("confirmTitle", "text").toString(), T::kConfirmCloseTitle);
    EXPECT_EQ(prop("confirmText", "text").toString(), T::kConfirmCloseText);
    click(item("confirmAccept"));
    // Accepting starts a chain: the event is ended at the service, then the window closes. The
    // single quit signal and single end request show that the second close doesn't ask or end
    // again.
    ASSERT_TRUE(waitUntil([&] { return !view->isVisible(); }, 5000)) << "closes once the event ended";
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(service.count("POST", "/streams/s-1/end"), 1);
    EXPECT_GE(host.count(method::stopPublish), 1);
}

TEST_F(OperatorTest, SignOutWhileLiveEndsTheEventOnConfirmAndSignsOut) {
    showLive();
    click(item("signOutButton"));
    waitDialog(true);
    click(item("confirmAccept"));
    // The local sign-out is awaited first and the logout request after it, since the session ends
    // here without waiting for the service.
    ASSERT_TRUE(waitUntil([&] { return !app->auth()->signedIn(); }, 5000));
    EXPECT_EQ(service.count("POST", "/streams/s-1/end"), 1);
    EXPECT_TRUE(waitUntil([&] { return service.count("POST", "/auth/logout") == 1; }, 3000))
        << "the service hears of the sign-out after the fact";
}

TEST_F(OperatorTest, AnUploadWhileLiveLeavesPauseAndEndUsableAndCanBeCancelled) {
    showLive();
    // A reel the service takes its time over.
    picker->next = writeFile("walk-in.mp4", 256 * 1024);
    service.route("POST", "/streams/s-1/gallery", 201, R"({"image":{"id":11,"type":"video"}})");
    // The reply must stay out until the pause below is done: the tab changes, the picture and the
    // pause all have to fit into these 2.5 seconds for the upload to be still running at that
    // check.
    service.delay("POST", "/streams/s-1/gallery", 2500);
    click(item("advanceTab"));
    ASSERT_TRUE(prop("advanceTabBody", "visible").toBool());
    click(item("reelButton"));
    ASSERT_TRUE(waitUntil([&] { return state->uploading(); }, 3000));
    runQueued();
    // The upload shows on the tab where it started, with its cancel.
    auto* advance = item("advanceUpload");
    ASSERT_NE(advance, nullptr);
    EXPECT_TRUE(advance->isVisible());
    ASSERT_NE(shown("uploadCancel"), nullptr);
    ASSERT_NE(shown("uploadProgress"), nullptr);
    EXPECT_TRUE(shown("uploadLabel")->property("text").toString().startsWith("Uploading walk-in.mp4"));
    // Both tabs have an upload part but there is one upload at a time, so the part on the other
    // tab must stay idle.
    EXPECT_FALSE(item("libraryUpload")->property("running").toBool());
    EXPECT_FALSE(prop("photoButton", "enabled").toBool()) << "one file at a time";
    pumpFor(100); // the progress bar animates a little for the picture
    shoot("console-advance-upload-in-progress.png");

    // Back on the Live tab, the broadcast controls are there for the operator.
    click(item("liveTab"));
    EXPECT_TRUE(prop("pauseButton", "enabled").toBool());
    EXPECT_TRUE(prop("endButton", "enabled").toBool());
    click(item("pauseButton"));
    ASSERT_TRUE(waitUntil([&] { return !state->live() && !state->busy(); }, 5000));
    EXPECT_TRUE(state->uploading()) << "pausing leaves the upload running";
    EXPECT_TRUE(prop("goLiveButton", "enabled").toBool());

    click(item("advanceTab"));
    // shown and not item, because the other tab's cancel has the same name and may come first in
    // the tree.
    click(shown("uploadCancel"));
    ASSERT_TRUE(waitUntil([&] { return !state->uploading(); }, 3000));
    runQueued();
    EXPECT_EQ(state->advanceUploadResult(), T::kUploadCancelled);
    // A cancel by the operator is reported as a result and not as a failure.
    EXPECT_FALSE(state->advanceUploadFailed());
    ASSERT_NE(shown("uploadResult"), nullptr);
    EXPECT_EQ(shown("uploadResult")->property("text").toString(), T::kUploadCancelled);
    EXPECT_TRUE(prop("photoButton", "enabled").toBool());
}

TEST_F(OperatorTest, AHangingServiceEndsInTheTimeoutMessageWithTheWindowResponsive) {
    goLiveRoutes();
    show(kChurchHome);
    // Set after show, so sign-in and startup keep the normal limit and only the go-live request is
    // cut short.
    app->auth()->api().setRequestTimeout(600);
    // The service takes the go-live request and says nothing for far longer.
    service.delay("POST", "/streams/s-1/go-live", 2000);
    click(item("goLiveButton"));
    // Once the host has had its goLive call there is a publish path to take down, which the
    // stopPublish check below relies on.
    ASSERT_TRUE(waitUntil([&] { return host.count(method::goLive) == 1; }, 3000));
    // Meanwhile the desk answers: a pad, a tab.
    click(item("MicMutePad"));
    EXPECT_TRUE(state->micMuted());
    click(item("advanceTab"));
    EXPECT_TRUE(prop("advanceTabBody", "visible").toBool());
    click(item("liveTab"));
    ASSERT_TRUE(waitUntil([&] { return !state->busy(); }, 5000));
    runQueued();
    // The limit of 600 ms is worded as 1 and not as 0.
    EXPECT_EQ(prop("errorLine", "text").toString(), studio::requestTimeoutText(1));
    EXPECT_FALSE(state->live());
    EXPECT_GE(host.count(method::stopPublish), 1) << "the publish path is taken down again";
    EXPECT_TRUE(prop("goLiveButton", "enabled").toBool()) << "the operator can try again";
}

TEST_F(OperatorTest, GoingLiveAndEndingWithTheKeyboardAlone) {
    goLiveRoutes();
    show(kChurchHome);
    activate();
    // Tab through the screen to Go live, then Space.
    auto* goLive = item("goLiveButton");
    ASSERT_NE(goLive, nullptr);
    // The limit of 60 presses makes a broken focus chain fail the next check instead of looping
    // for ever.
    for (int i = 0; i < 60 && !goLive->hasActiveFocus(); ++i) QTest::keyClick(view.get(), Qt::Key_Tab);
    ASSERT_TRUE(goLive->hasActiveFocus()) << "Go live is reachable with Tab";
    QTest::keyClick(view.get(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return state->live() && !state->busy(); }, 5000));

    // Mute and cue the microphone by shortcut.
    QTest::keyClick(view.get(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(view.get(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    runQueued();
    EXPECT_TRUE(state->micMuted());
    EXPECT_TRUE(state->micCue());

    // Pause by shortcut asks first; Escape says no.
    QTest::keyClick(view.get(), Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    waitDialog(true);
    EXPECT_EQ(prop("confirmTitle", "text").toString(), T::kConfirmPauseTitle);
    // With the focus on Cancel, an Enter pressed by habit can't take the broadcast off air. It
    // also fixes the start for the End part below, where a single Tab must reach the action.
    EXPECT_TRUE(item("confirmCancel")->hasActiveFocus()) << "the safe answer has the focus";
    QTest::keyClick(view.get(), Qt::Key_Escape);
    waitDialog(false);
    EXPECT_TRUE(state->live());

    // End by shortcut: Tab to the action, Enter.
    QTest::keyClick(view.get(), Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    waitDialog(true);
    QTest::keyClick(view.get(), Qt::Key_Tab);
    ASSERT_TRUE(item("confirmAccept")->hasActiveFocus());
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return service.count("POST", "/streams/s-1/end") == 1 && !state->busy(); }, 5000));
    EXPECT_FALSE(state->live());

    // And live again with the go-live shortcut.
    QTest::keyClick(view.get(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    // Going live asks nothing first, unlike pause and end, and it works again after an event has
    // ended.
    ASSERT_TRUE(waitUntil([&] { return state->live() && !state->busy(); }, 5000));
}

// Needs a filled desk: the posted track and output create the card buttons and the headphones
// list, which would otherwise not be there to check.
TEST_F(OperatorTest, EveryControlOfTheConsoleHasANameAndTakesTheKeyboardFocus) {
    // A non-church account: the Advance tab holds only the gallery here.
    show(R"({"can_broadcast":true,"organization":{"id":1,"slug":"grace"},)"
         R"("stream":{"uuid":"s-1","listen_url":"http://127.0.0.1/listen/s-1"}})");
    host.post(R"({"type":"tracks","tracks":[{"id":"asset-5","title":"Hymn","ready":true}]})");
    host.post(R"({"type":"outputs","outputs":[{"deviceId":"o1","label":"Speakers"}],"selected":"o1"})");
    runQueued();
    EXPECT_TRUE(waitUntil([&] { return !all("trackState").empty(); }, 3000));
    for (const char* tab : {"live", "advance"}) {
        // Adds the tab's name to a failure message, since both rounds of the loop share the same
        // checks.
        SCOPED_TRACE(tab);
        state->selectTab(tab);
        runQueued();
        ASSERT_TRUE(laidOut());
        int controls = 0;
        const QStringList found = a11ycheck::problems(view->contentItem(), &controls);
        // An empty problem list would also come from a walk that found nothing, so a least number
        // of controls is required as well. The tab is compared as std::string because comparing
        // two char pointers would compare addresses.
        EXPECT_GE(controls, std::string(tab) == "live" ? 15 : 6);
        EXPECT_TRUE(found.isEmpty()) << found.join("\n").toStdString();
    }
}

TEST_F(OperatorTest, StatusLinesWhileReconnectingOnVirtualDevices) {
    showLive();
    host.post(R"({"type":"status","message":"No audio server \u2014 using the virtual microphone and output"})");
    host.post(R"({"type":"status","message":"Mic armed \u2014 native mixer ready"})");
    runQueued();
    // Three messages for three lines: the publish note takes the status line, the later engine
    // message the engine line, and the notice about virtual devices stays although another engine
    // message followed it.
    state->setPublishNote(QString::fromUtf8("Reconnecting\u2026 (attempt 2)"));
    runQueued();
    EXPECT_EQ(prop("statusLine", "text").toString(), QString::fromUtf8("Reconnecting\u2026 (attempt 2)"));
    EXPECT_EQ(prop("engineLine", "text").toString(), QString::fromUtf8("Engine: Mic armed \u2014 native mixer ready"));
    EXPECT_TRUE(prop("deviceNoticeLine", "visible").toBool());
    EXPECT_EQ(prop("deviceNoticeLine", "text").toString(),
              QString::fromUtf8("No audio server \u2014 using the virtual microphone and output"));
    shoot("console-status-reconnecting-virtual.png");

    // The on-air clock keeps its width as the figures change.
    auto* clock = item("onAirClock");
    ASSERT_NE(clock, nullptr);
    timers.advance(1000);
    runQueued();
    // Measured at 00:01 and again at 00:08. In many fonts a 1 is narrower than an 8, so equal
    // widths show that the figures don't make the badge jump.
    const double narrow = clock->implicitWidth();
    timers.advance(7000); // 00:08
    runQueued();
    EXPECT_DOUBLE_EQ(clock->implicitWidth(), narrow);
}

} // namespace
