// The console controller against real service ends (the local service, or a
// scripted HTTP service on loopback for answers the local one never gives)
// and a scripted host end of the mixer engine channel. Time is a manual
// clock; the platform's file picker and share action are stand-ins that
// record what they were asked.
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include "tests/support_service/local_service_process.h"
#include "tests/support_service/test_media.h"
#include "toolkit/platform/facilities.h"
#include "toolkit/platform/qt_facilities.h"
#include "ui/screens/console_screen.h"
#include "ui/services/auth_state.h"
#include "ui/ui_texts.h"

using namespace studio;
using namespace console_test;
using toolkit::Value;
using toolkit::ValueMap;
namespace T = studio::console_texts;

namespace {

// Copying and sharing land in separate fields, so a test can tell which of the two actions ran.
// Each call overwrites the last one, and a field still empty means its action was not asked for.
class ShareRecorder : public toolkit::ClipboardShare {
public:
    void copyText(const QString& text) override { copied = text; }
    void share(const QString& text, const QString& s) override {
        shared = text;
        subject = s;
    }
    QString copied, shared, subject;
};

// One console on one service, with a scripted host.
class Console {
public:
    // Builds everything the screen state needs but does not start it. A test can therefore change
    // the host's answers, the saved preferences or the token store between construction and
    // start().
    explicit Console(const QString& apiBase)
        : host(link.host()), auth(QUrl(apiBase), tokens),
          prefs(std::make_shared<toolkit::QtPreferences>(dir.filePath("prefs.ini"))),
          picker(std::make_shared<PickerStub>()), share(std::make_shared<ShareRecorder>()) {
        // Defaults for the common case: microphone access granted, and a host that picks "mic-1"
        // when asked to arm. They are set before the state exists; a test that needs other
        // behaviour calls answer() or fail() afterwards, before the step that uses it.
        host.answer(method::micPermissionStatus, Value(ValueMap{{key::status, "authorized"}}));
        host.answer(method::armMic, Value(ValueMap{{key::ok, true}, {key::selected, "mic-1"}}));
        ConsoleServices s;
        // The auth state, the timers and the messenger are handed over as plain pointers to
        // members of this object. They have to outlive the state, and the Console has to stay
        // where it was built. The preferences, picker and share action are shared pointers, which
        // the tests also hold to inspect them.
        s.auth = &auth;
        s.timers = &timers;
        s.messenger = &link.ui();
        s.preferences = prefs;
        s.filePicker = picker;
        s.share = share;
        state = std::make_unique<ConsoleScreenState>(std::move(s));
    }
    // The state goes first, while the link, host, timers and auth it points to still exist; the
    // other members are destroyed only after this body. The last runQueued() lets work that was
    // queued during the shutdown run out before they go.
    ~Console() {
        if (state) state->dispose();
        state.reset();
        runQueued();
    }
    // Blocks until the login has finished. The tests call it before start(), so the home is loaded
    // with a session in place.
    void signIn(const QString& email, const QString& password) { await(auth.login(email, password)); }
    // startup() is awaited for up to 15 seconds because it covers real HTTP requests as well as
    // host calls. The queue is drained once more afterwards, so that host messages and
    // notifications posted during startup have arrived before a test looks at the state.
    void start() {
        state->start();
        await(state->startup(), 15000);
        runQueued();
    }
    // Valid only while the state exists, since it dereferences the state's own mixer pointer.
    const MixerBridge& mixer() const { return *state->mixer(); }

    // The order of these members matters, because C++ initialises them as declared, not as listed
    // in the constructor. host is made from link, auth from tokens, and prefs from a path inside
    // dir, so each source stands above its user. state comes last and points to several of the
    // others.
    QTemporaryDir dir;
    toolkit::MessengerLink link;
    toolkit::ManualTimerSource timers;
    ScriptedHost host;
    MemoryTokenStore tokens;
    AuthState auth;
    std::shared_ptr<toolkit::QtPreferences> prefs;
    std::shared_ptr<PickerStub> picker;
    std::shared_ptr<ShareRecorder> share;
    std::unique_ptr<ConsoleScreenState> state;
};

// The stream's uuid "s-1" is the one in the "/streams/s-1/..." routes of the tests below, so the
// two must change together.
constexpr const char* kHomeWithStream =
    R"({"can_broadcast":true,"organization":{"id":1,"slug":"grace","creator_type":"church"},)"
    R"("stream":{"uuid":"s-1","listen_url":"http://127.0.0.1/listen/s-1"},"streams":[]})";

// --- start-up ------------------------------------------------------------------

TEST(ConsoleController, NoStreamStopsAfterTheHomeAndStreamOperationsDoNothing) {
    ScriptedService service;
    // The answer has an organisation but no "stream" entry, which is what makes this the no-stream
    // case. Broadcasting is allowed, so the missing stream is the reason the operations are
    // refused.
    service.route("GET", "/creator/home", 200, R"({"can_broadcast":true,"organization":{"id":1,"slug":"grace"}})");
    Console c(QString::fromStdString(service.apiBase()));
    c.signIn("op@example.org", "pw");
    c.start();
    EXPECT_FALSE(c.state->loading());
    EXPECT_EQ(c.state->status(), T::kNoStream);
    EXPECT_FALSE(c.state->error());
    EXPECT_EQ(c.host.count(method::startEngine), 0);
    EXPECT_EQ(service.count("GET", "/streams/s-1/library"), 0);

    // A file is ready in the picker, so an upload that got as far as asking would have something
    // to send. With asked at 0 below, the uploads are known to stop before the file dialog, not
    // because of a cancelled choice.
    c.picker->next = c.dir.filePath("x.mp3");
    // The braced list is evaluated in full before the loop body runs, so all eight operations are
    // started before the first one is awaited. Each must still return a future that completes,
    // even though it has nothing to do.
    for (auto f : {c.state->upload(), c.state->uploadPhoto(), c.state->uploadReel(), c.state->uploadBackground(),
                   c.state->goLive(), c.state->pause(), c.state->end(), c.state->deleteGalleryItem(GalleryItem{})}) {
        await(f);
    }
    EXPECT_EQ(c.picker->asked, 0);
    EXPECT_FALSE(c.state->busy());
    EXPECT_FALSE(c.state->goLiveAllowed());
    EXPECT_EQ(c.host.count(method::goLive), 0);
    // Only the sign-in and the home were asked for.
    EXPECT_EQ(service.requests().size(), 2u);
    // No stream, but the organisation's channel gives a link.
    EXPECT_EQ(c.state->listenLink(), publicWebBase() + "/c/grace");
}

TEST(ConsoleController, PermissionDeniedLeavesTheMicUnarmedButLoadsLibraryAndGallery) {
    ScriptedService service;
    service.route("GET", "/creator/home", 200, kHomeWithStream);
    service.route("GET", "/streams/s-1/library", 200, R"({"assets":[{"id":5,"title":"Hymn","url":"http://x/5.mp3"}]})");
    service.route("GET", "/streams/s-1/gallery", 200, R"({"images":[{"id":9,"type":"video","caption":""}]})");
    Console c(QString::fromStdString(service.apiBase()));
    // Replaces the "authorized" answer set by the Console constructor. It has to come before
    // start(), where the permission is asked.
    c.host.answer(method::micPermissionStatus, Value(ValueMap{{key::status, "denied"}}));
    c.signIn("op@example.org", "pw");
    c.start();
    EXPECT_EQ(c.state->error(), texts::kMicDeniedHint);
    EXPECT_EQ(c.state->status(), T::kPermissionRequired);
    EXPECT_FALSE(c.mixer().armed());
    // Arming can go through either call: armMic when the host picks the device, setInputDevice
    // when one is saved. The sum being 0 rules out both.
    EXPECT_EQ(c.host.count(method::armMic) + c.host.count(method::setInputDevice), 0);
    // The complete list of host calls, in order: the engine starts before the devices are listed,
    // and the permission is asked after that. A refusal skips the arming call and the gains that
    // an armed startup sends, but the processing settings still go out.
    EXPECT_EQ(c.host.methods(), (std::vector<std::string>{method::startEngine, method::listDevices, method::listOutputs,
                                                          method::micPermissionStatus, method::setProcessing}));
    ASSERT_EQ(c.state->library().size(), 1u);
    ASSERT_EQ(c.state->gallery().size(), 1u);
    // The gallery item came with an empty caption, so the value given to the screen falls back to
    // a text chosen by its type, here "video".
    EXPECT_EQ(c.state->galleryValue()[0].toMap().value("caption").toString(), "Video reel");
    // A refused microphone does not block the broadcast.
    EXPECT_TRUE(c.state->goLiveAllowed());
}

TEST(ConsoleController, ArmingUsesTheSavedMicrophoneOrLetsTheHostPick) {
    ScriptedService service;
    service.route("GET", "/creator/home", 200, kHomeWithStream);
    service.route("GET", "/streams/s-1/library", 200, "{}");
    service.route("GET", "/streams/s-1/gallery", 200, "{}");
    {
        // Each block makes its own Console with its own temporary directory, so a microphone saved
        // in one does not leak into the next. The scripted service is shared, since its answers
        // are the same for all three.
        Console c(QString::fromStdString(service.apiBase()));
        c.signIn("op@example.org", "pw");
        c.start();
        EXPECT_EQ(c.host.count(method::armMic), 1);
        EXPECT_EQ(c.host.count(method::setInputDevice), 0);
        // After arming, startup sends the three gains together. Later fader moves send just the
        // channel that changed.
        EXPECT_EQ(c.host.last(method::setGains)->arguments,
                  Value(ValueMap{{key::mic, 1.0}, {key::playlist, 1.0}, {key::master, 1.0}}));
        EXPECT_EQ(c.state->status(), T::kStandbyArmed);
        // The device the host reported as "selected" is written back to the preferences, so the
        // next start takes the saved-device path of the second block.
        EXPECT_EQ(c.prefs->getString(MixerBridge::kMicDeviceKey), QString("mic-1"));
    }
    {
        Console c(QString::fromStdString(service.apiBase()));
        // Has to be saved before start(), which reads it to choose between setInputDevice and
        // armMic.
        c.prefs->setString(MixerBridge::kMicDeviceKey, "usb-9");
        c.signIn("op@example.org", "pw");
        c.start();
        EXPECT_EQ(c.host.count(method::armMic), 0);
        // The device id travels as a bare text argument, not inside a map.
        EXPECT_EQ(*c.host.last(method::setInputDevice)->arguments.textValue(), "usb-9");
    }
    {
        // A device the host refuses: the console still comes up, pointing at SOURCE.
        Console c(QString::fromStdString(service.apiBase()));
        c.prefs->setString(MixerBridge::kMicDeviceKey, "gone");
        c.host.fail(method::setInputDevice, "input", "No such device");
        c.signIn("op@example.org", "pw");
        c.start();
        EXPECT_EQ(c.state->status(), T::kPickMic);
        EXPECT_EQ(c.state->error(), QString("PlatformException(input, No such device, null, null)"));
        EXPECT_FALSE(c.state->loading());
    }
}

TEST(ConsoleController, AFailedHomeOrEngineShowsTheEngineUnavailableStatus) {
    ScriptedService service;
    // The body is not JSON and so holds no message to show. The error expected below is the
    // console's own fallback text.
    service.route("GET", "/creator/home", 500, "<html>oops</html>");
    Console c(QString::fromStdString(service.apiBase()));
    c.signIn("op@example.org", "pw");
    c.start();
    EXPECT_FALSE(c.state->loading());
    EXPECT_EQ(c.state->status(), T::kEngineUnavailable);
    EXPECT_EQ(c.state->error(), QString("Could not load studio"));

    ScriptedService second;
    second.route("GET", "/creator/home", 200, kHomeWithStream);
    Console d(QString::fromStdString(second.apiBase()));
    // This time the home loads and the engine fails. The status is the same as for a failed home,
    // but the error carries the channel's code and message in their wrapped form.
    d.host.fail(method::startEngine, "engine", "Audio server unreachable");
    d.signIn("op@example.org", "pw");
    d.start();
    EXPECT_EQ(d.state->status(), T::kEngineUnavailable);
    EXPECT_EQ(d.state->error(), QString("PlatformException(engine, Audio server unreachable, null, null)"));
}

// --- going live ------------------------------------------------------------------

class GoLiveOnScriptedService : public ::testing::Test {
protected:
    // The routes must be in place before start(), because the home, library and gallery are loaded
    // there. The publish, go-live, pause and end routes are left to the tests, which script them
    // for their own case. On return the console is signed in and started, and the host's default
    // answers have armed the microphone.
    void SetUp() override {
        service.route("GET", "/creator/home", 200, kHomeWithStream);
        service.route("GET", "/streams/s-1/library", 200, "{}");
        service.route("GET", "/streams/s-1/gallery", 200, "{}");
        console = std::make_unique<Console>(QString::fromStdString(service.apiBase()));
        console->signIn("op@example.org", "pw");
        console->start();
    }
    // Declared before console, so it is destroyed after it and the console's shutdown still has a
    // service to talk to.
    ScriptedService service;
    std::unique_ptr<Console> console;
};

// Where go-live publishes, and with which key: the service's endpoint with
// the key it hands out, or the operator's own destination with the key kept
// in the keyring (never in the preferences).
TEST_F(GoLiveOnScriptedService, PublishesToTheServiceOrTheOperatorsDestinationWithItsKey) {
    service.route("POST", "/streams/s-1/go-live", 200, "{}");
    // Reads the last goLive call in either of its two shapes, a bare URL text when there is no
    // key, or a map with whipUrl and whipToken, and returns both as (url, key). A missing call or
    // entry gives empty strings, so a mismatch shows up in the comparison instead of crashing the
    // test.
    auto goLiveArgs = [&]() -> std::pair<std::string, std::string> {
        const auto* call = console->host.last(method::goLive);
        if (!call) return {};
        if (const std::string* url = call->arguments.textValue()) return {*url, ""};
        const auto* m = call->arguments.mapValue();
        auto text = [&](const char* k) {
            const Value* v = m ? m->find(k) : nullptr;
            return v && v->textValue() ? *v->textValue() : std::string();
        };
        return {text(key::whipUrl), text(key::whipToken)};
    };
    // The order of the cases matters. The custom destination saved for the third stays in force
    // afterwards, so a case placed behind it would publish there too unless it switched back. In
    // that third case the service still offers its own URL and key, which shows that the
    // operator's pair replaces both.
    const struct {
        const char* name;
        std::string info;
        std::optional<std::pair<QString, QString>> custom; // url, key to save
        std::pair<std::string, std::string> sent;
    } cases[] = {
        {"the service's endpoint, no key: the URL alone",
         R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})",
         {},
         {"http://127.0.0.1:1/whip/s-1", ""}},
        {"the service's endpoint and its key",
         R"({"whip_url":"http://127.0.0.1:1/whip/s-1","whip_token":"svc-key"})",
         {},
         {"http://127.0.0.1:1/whip/s-1", "svc-key"}},
        {"the operator's destination and key",
         R"({"whip_url":"http://127.0.0.1:1/whip/s-1","whip_token":"svc-key"})",
         std::pair{QString("https://ingest.example.com/whip/abc"), QString("op-key-1")},
         {"https://ingest.example.com/whip/abc", "op-key-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.route("GET", "/streams/s-1/publish", 200, c.info);
        if (c.custom) await(console->state->destination()->saveNow(c.custom->first, c.custom->second));
        await(console->state->goLive());
        ASSERT_TRUE(console->state->live()) << console->state->error().value_or(QString()).toStdString();
        EXPECT_EQ(goLiveArgs(), c.sent);
        await(console->state->pause());
    }
    // The checks from here on rely on the destination that the last case saved.
    PublishDestination& d = *console->state->destination();
    EXPECT_TRUE(d.hasKey());
    EXPECT_EQ(console->tokens.values[PublishDestination::kKeySecret], "op-key-1");
    EXPECT_EQ(console->prefs->getString(PublishDestination::kUrlPreference),
              QString("https://ingest.example.com/whip/abc"));
    for (const QString& k : QSettings().allKeys())
        EXPECT_NE(QSettings().value(k).toString(), QString("op-key-1"))
            << "the key is in the preferences: " << k.toStdString();

    // A URL that is no WHIP URL changes nothing; the service again forgets the key.
    await(d.saveNow("ftp://x", "other"));
    // The message is searched for a fragment, so its full wording can change. The address and key
    // of the earlier save must both survive: "other" may not replace the stored key just because
    // it came with a rejected URL.
    EXPECT_NE(d.message().indexOf("not a WHIP URL"), -1);
    EXPECT_EQ(d.customUrl(), QString("https://ingest.example.com/whip/abc"));
    EXPECT_EQ(console->tokens.values[PublishDestination::kKeySecret], "op-key-1");
    await(d.useServiceNow());
    EXPECT_FALSE(d.usingCustom());
    EXPECT_FALSE(d.hasKey());
    // The entry itself is gone from the token store, not just set to an empty string.
    EXPECT_EQ(console->tokens.values.count(PublishDestination::kKeySecret), 0u);
}

// Going live runs in steps: fetch the publish details, have the host publish, then tell the
// service. The empty URL stops it after the first step, so neither the host's goLive nor the
// service's go-live is called. The clean-up still sends stopPublish once.
TEST_F(GoLiveOnScriptedService, AnEmptyWhipUrlStopsPublishingAndNeverTellsTheService) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":""})");
    await(console->state->goLive());
    EXPECT_EQ(console->state->error(), QString("Exception: No WHIP URL from server."));
    EXPECT_EQ(console->host.count(method::goLive), 0);
    EXPECT_EQ(console->host.count(method::stopPublish), 1);
    EXPECT_EQ(service.count("POST", "/streams/s-1/go-live"), 0);
    EXPECT_FALSE(console->state->live());
    EXPECT_FALSE(console->state->busy());
}

// The failure comes at the last step, when the host is already publishing. Without the closing
// stopPublish the host would go on sending audio for a stream the service has refused to put on
// air.
TEST_F(GoLiveOnScriptedService, AServiceRefusalAfterPublishingStopsPublishingAgain) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})");
    service.route("POST", "/streams/s-1/go-live", 409, R"({"message":"Stream has ended."})");
    await(console->state->goLive());
    EXPECT_EQ(console->host.count(method::goLive), 1);
    const auto methods = console->host.methods();
    // Guards the back() call below, which is undefined on an empty list, and makes sure at least
    // goLive and stopPublish are there.
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods.back(), method::stopPublish);
    EXPECT_EQ(console->state->error(), QString("Stream has ended."));
    EXPECT_FALSE(console->state->live());
    EXPECT_FALSE(console->state->busy());
    EXPECT_FALSE(console->state->clockRunning());
}

TEST_F(GoLiveOnScriptedService, AHostFailureShowsThePublishersWordsAndPauseFailuresKeepPublishing) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})");
    // The host fails before the service is told, so the go-live route is not even scripted yet and
    // its count must stay 0.
    console->host.fail(method::goLive, "goLive", "WHIP POST failed (HTTP 502)");
    await(console->state->goLive());
    // The publisher's message, without the channel error's wrapper.
    EXPECT_EQ(console->state->error(), QString("WHIP POST failed (HTTP 502)"));
    EXPECT_EQ(service.count("POST", "/streams/s-1/go-live"), 0);

    // On air, then the service refuses the pause: publishing stays.
    console->host.script.erase(method::goLive);
    service.route("POST", "/streams/s-1/go-live", 200, R"({"publish":{"whip_url":"x"}})");
    await(console->state->goLive());
    ASSERT_TRUE(console->state->live());
    // A baseline is needed because the failed attempt above may already have sent a stopPublish.
    // What counts is that the refused pause adds none.
    const int stops = console->host.count(method::stopPublish);
    // A validation answer without a top-level "message": the text shown to the operator is taken
    // from inside the "errors" map.
    service.route("POST", "/streams/s-1/pause", 422, R"({"errors":{"stream":["Cannot pause now."]}})");
    await(console->state->pause());
    EXPECT_EQ(console->state->error(), QString("Cannot pause now."));
    EXPECT_TRUE(console->state->live());
    EXPECT_EQ(console->host.count(method::stopPublish), stops);
}

TEST_F(GoLiveOnScriptedService, ADeadPublishPathWhileLiveIsShownWithoutTouchingTheService) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})");
    service.route("POST", "/streams/s-1/go-live", 200, "{}");
    await(console->state->goLive());
    ASSERT_TRUE(console->state->live());
    EXPECT_EQ(console->state->onAirLabel(), T::kOnAirBadge);

    // The number of requests before the loss. Comparing with it at the end shows that losing the
    // path causes no request at all, whatever its address.
    const auto before = service.requests().size();
    console->host.post(R"({"type":"ice","state":"disconnected"})");
    console->host.post(R"({"type":"publish","state":"failed"})");
    runQueued();
    EXPECT_TRUE(console->state->publishLost());
    EXPECT_EQ(console->state->error(), T::kPublishLost);
    EXPECT_EQ(console->state->onAirLabel(), T::kSignalLostBadge);
    // live() follows the service's view of the stream and publishLost() the host's connection. The
    // two are kept apart, so the badge can change to signal lost while the stream still counts as
    // live and can be paused or ended.
    EXPECT_TRUE(console->state->live()) << "the service still lists the stream as live";
    EXPECT_EQ(service.requests().size(), before);

    // Level reports and status texts do not hide it.
    console->host.post(R"({"type":"levels","mic":0.3})");
    runQueued();
    EXPECT_EQ(console->state->error(), T::kPublishLost);

    // The path comes back: the warning goes.
    console->host.post(R"({"type":"publish","state":"connected"})");
    runQueued();
    EXPECT_FALSE(console->state->publishLost());
    EXPECT_FALSE(console->state->error());
}

// The host re-establishes a lost session by itself: the console says so,
// attempt by attempt, and is on air again once it is back.
TEST_F(GoLiveOnScriptedService, AReconnectingPublishPathIsShownUntilItIsBack) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})");
    service.route("POST", "/streams/s-1/go-live", 200, "{}");
    await(console->state->goLive());
    ASSERT_TRUE(console->state->live());
    const auto before = service.requests().size();
    // Two attempts in a row, so the test sees the number in the status line move on and not just
    // appear once.
    for (int attempt : {1, 2}) {
        console->host.post(R"({"type":"publish","state":"reconnecting","attempt":)" + std::to_string(attempt) +
                           R"(,"delayMs":2000})");
        runQueued();
        EXPECT_EQ(console->state->broadcastStatus(), T::reconnecting(attempt));
        EXPECT_EQ(console->state->onAirLabel(), T::kSignalLostBadge);
    }
    console->host.post(R"({"type":"publish","state":"connected"})");
    runQueued();
    EXPECT_FALSE(console->state->error());
    // Compared by prefix, so a reconnecting text left over from either attempt would be caught.
    EXPECT_FALSE(console->state->broadcastStatus().startsWith(T::kReconnectingPrefix));
    EXPECT_EQ(console->state->onAirLabel(), T::kOnAirBadge);
    EXPECT_EQ(service.requests().size(), before) << "the service's stream state is left alone";
}

// --- the local service ---------------------------------------------------------------

class OnLocalService : public ::testing::Test {
protected:
    // One service process is started for the whole suite and stopped after its last test. Its data
    // therefore carries over from test to test, while each test gets a fresh Console. A test here
    // should not count on an empty library or an untouched stream.
    static void SetUpTestSuite() { service = new halvix::test::LocalServiceProcess(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override {
        console = std::make_unique<Console>(service->apiBase());
        console->signIn(service->demoEmail(), service->demoPassword());
        console->start();
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // rely on having a stream.
        ASSERT_TRUE(console->state->hasStream());
    }
    static halvix::test::LocalServiceProcess* service;
    std::unique_ptr<Console> console;
};
// The definition that a static member needs outside its class. It is null until SetUpTestSuite
// runs.
halvix::test::LocalServiceProcess* OnLocalService::service = nullptr;

// The clock counts the event's time on air: a pause holds it, going live
// again carries on, End resets it and the next event starts from zero.
TEST_F(OnLocalService, PauseKeepsTheClockAndEndResetsIt) {
    auto& s = *console->state;
    EXPECT_EQ(s.status(), T::kStandbyArmed);
    EXPECT_TRUE(s.goLiveAllowed());
    EXPECT_TRUE(s.isChurch());
    await(s.goLive());
    ASSERT_TRUE(s.live()) << s.error().value_or("").toStdString();
    EXPECT_EQ(s.status(), T::kOnAir);
    EXPECT_FALSE(s.error());
    // The service's own ingest and the stream key it hands out with it.
    const auto* call = console->host.last(method::goLive);
    // The arguments must be a map here, since this service hands out a key. A bare URL, the form
    // used without a key, would fail at this point.
    ASSERT_TRUE(call && call->arguments.mapValue());
    const Value* url = call->arguments.mapValue()->find(key::whipUrl);
    const Value* token = call->arguments.mapValue()->find(key::whipToken);
    ASSERT_TRUE(url && url->textValue() && token && token->textValue());
    EXPECT_NE(url->textValue()->find("/whip/"), std::string::npos);
    EXPECT_EQ(token->textValue()->size(), 48u);
    EXPECT_EQ(s.goLiveLabel(), "On air");

    // 65000 ms is 65 s, shown as 01:05. The timers are manual, so the clock moves by exactly the
    // amounts given here, however long the service calls take.
    console->timers.advance(65000);
    EXPECT_EQ(s.clock(), "01:05");
    await(s.pause());
    EXPECT_FALSE(s.live());
    EXPECT_EQ(s.status(), T::kPaused);
    console->timers.advance(10000);
    EXPECT_EQ(s.clock(), "01:05") << "pause keeps the elapsed time";
    // The start time stays set through the pause, which marks the event as still open. End clears
    // it below.
    EXPECT_TRUE(s.liveSince());

    await(s.goLive());
    ASSERT_TRUE(s.live());
    EXPECT_EQ(s.clock(), "01:05") << "going live again carries the event's clock on";
    console->timers.advance(3000);
    // 65 s before the pause and 3 s after it make 68 s, shown as 01:08. The 10 s spent paused are
    // left out; counting them would give 01:18.
    EXPECT_EQ(s.clock(), "01:08");
    await(s.end());
    EXPECT_FALSE(s.live());
    EXPECT_EQ(s.status(), T::kEnded);
    EXPECT_EQ(s.clock(), "00:00");
    EXPECT_FALSE(s.liveSince());
    EXPECT_FALSE(s.clockRunning());
    // One stop for the pause and one for the end.
    EXPECT_EQ(console->host.count(method::stopPublish), 2);
    await(s.goLive());
    ASSERT_TRUE(s.live());
    console->timers.advance(2000);
    EXPECT_EQ(s.clock(), "00:02") << "a new event starts from zero";
}

TEST_F(OnLocalService, UploadQueuesTheNewTrackAndCancelChangesNothing) {
    auto& s = *console->state;
    const QString status = s.status();
    // An empty choice stands for the operator closing the file dialog. The picker is asked once,
    // and the console must come back not busy and with its status unchanged.
    console->picker->next.reset();
    await(s.upload());
    EXPECT_EQ(console->picker->asked, 1);
    EXPECT_EQ(console->picker->lastExtensions, (QStringList{"mp3", "wav", "m4a", "aac", "ogg", "flac"}));
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(s.status(), status);

    const QString path = console->dir.filePath("Morning Hymn.wav");
    // Real audio: the service checks what an upload is.
    ASSERT_TRUE(QFile::copy(QString::fromStdString(halvix::test::testMediaPath("wav")), path));
    console->picker->next = path;
    await(s.upload(), 15000);
    EXPECT_FALSE(s.busy());
    EXPECT_FALSE(s.uploading());
    // -1 is the value for no upload running, which keeps it apart from a real upload at 0.
    EXPECT_DOUBLE_EQ(s.uploadProgress(), -1);
    ASSERT_FALSE(s.library().empty());
    // The new track is expected at the end of the library. The title and id are read from the
    // asset, so the checks do not depend on how the service names or numbers it.
    const auto& asset = s.library().back();
    EXPECT_EQ(s.libraryUploadResult(), QString("Uploaded & queued \u201c%1\u201d.").arg(asset.title));
    EXPECT_FALSE(s.libraryUploadFailed());
    EXPECT_EQ(s.status(), status) << "an upload never takes the broadcast's status line";
    const auto* queued = console->host.last(method::queueTrack);
    ASSERT_TRUE(queued);
    // The track is queued under a text id built from the asset's number, for example "asset-7" for
    // asset 7, and the plain number goes along as assetId.
    EXPECT_EQ(*queued->arguments.get(key::id)->textValue(), "asset-" + std::to_string(asset.id));
    EXPECT_EQ(*queued->arguments.get(key::assetId)->intValue(), asset.id);

    // Queueing from the list, and a host that refuses it (text form unstripped).
    await(s.queueAsset(asset));
    EXPECT_EQ(s.status(), QString("Queued \u201c%1\u201d.").arg(asset.title));
    // Replaces the host's good answer for the rest of this test, so the second queueing of the
    // same asset fails.
    console->host.fail(method::queueTrack, "queue", "Download failed");
    await(s.queueAsset(asset));
    EXPECT_EQ(s.error(), QString("PlatformException(queue, Download failed, null, null)"));
}

TEST_F(OnLocalService, CopyOnlyCopiesTheListenLinkAndEmailIsItsOwnAction) {
    auto& s = *console->state;
    const auto link = s.listenLink();
    ASSERT_TRUE(link && !link->isEmpty());
    await(s.share());
    EXPECT_EQ(console->share->copied, *link);
    EXPECT_EQ(console->share->shared, "") << "copying opens no e-mail draft";
    EXPECT_EQ(s.snackMessage(), "Listen link copied");
    // The message lasts 4000 ms: still there after 3999, gone one millisecond later. The manual
    // timers make it possible to test the edge itself.
    console->timers.advance(3999);
    EXPECT_EQ(s.snackMessage(), "Listen link copied");
    console->timers.advance(1);
    EXPECT_EQ(s.snackMessage(), "");

    s.shareByEmail();
    EXPECT_EQ(console->share->shared, *link);
    EXPECT_EQ(console->share->subject, "Listen live on Halvix Live");
}

TEST_F(OnLocalService, SignOutStopsPublishingAndEndsTheSession) {
    // The console was not live in this test, yet signing out still sends one stopPublish, so the
    // host is told to stop whatever the console's own state is.
    await(console->state->signOut());
    EXPECT_EQ(console->host.count(method::stopPublish), 1);
    EXPECT_FALSE(console->auth.signedIn());
}

TEST_F(GoLiveOnScriptedService, SigningOutWhileLiveAsksThenEndsTheEventBeforeSigningOut) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})");
    service.route("POST", "/streams/s-1/go-live", 200, "{}");
    service.route("POST", "/streams/s-1/end", 200, R"({"stream":{"uuid":"s-1","status":"ended"}})");
    await(console->state->goLive());
    ASSERT_TRUE(console->state->live());
    // While live, the request only opens a confirmation. Dismissing it must leave the session
    // alone, and a second request must be able to open it again.
    console->state->requestSignOut();
    EXPECT_EQ(console->state->confirmKind(), "signOut");
    EXPECT_TRUE(console->auth.signedIn()) << "nothing happens before the operator confirms";
    console->state->dismissConfirm();
    EXPECT_TRUE(console->auth.signedIn());

    console->state->requestSignOut();
    console->state->acceptConfirm();
    // acceptConfirm() gives no future to wait on, so the result is polled for up to 5 seconds.
    ASSERT_TRUE(waitUntil([&] { return !console->auth.signedIn(); }, 5000));
    // The service hears of the sign-out after the fact.
    ASSERT_TRUE(waitUntil([&] { return service.count("POST", "/auth/logout") == 1; }, 5000));
    // One copy of the list is taken and both searches run on it, because the iterators are
    // compared below and that is valid only within a single container. The entries carry the full
    // path with "/api/v1", which route() and count() leave out.
    const auto requests = service.requests();
    const auto end = std::find(requests.begin(), requests.end(), "POST /api/v1/streams/s-1/end");
    const auto out = std::find(requests.begin(), requests.end(), "POST /api/v1/auth/logout");
    ASSERT_NE(end, requests.end()) << "the event is ended, not left live";
    ASSERT_NE(out, requests.end());
    // Position in the list is order of arrival, so this shows the end request came before the
    // logout.
    EXPECT_LT(end, out);
}

TEST(ConsoleController, ASignInTheStoreRefusedIsReportedOnce) {
    ScriptedService service;
    service.route("GET", "/creator/home", 200, kHomeWithStream);
    service.route("GET", "/streams/s-1/library", 200, "{}");
    service.route("GET", "/streams/s-1/gallery", 200, "{}");
    Console c(QString::fromStdString(service.apiBase()));
    // Set before the sign-in, because that is when the token is written. The sign-in itself still
    // works, and start() can load the home with it.
    c.tokens.refuseWrites = true;
    c.signIn("op@example.org", "pw");
    c.start();
    EXPECT_EQ(c.state->snackMessage(), kTokenNotSaved);
    c.timers.advance(8000);
    EXPECT_EQ(c.state->snackMessage(), "");
    EXPECT_EQ(c.auth.tokenWarning(), "") << "taken: later session changes do not bring it back";
}

TEST_F(GoLiveOnScriptedService, EngineReportsNeverHideTheBroadcastStateAndTheVirtualNoticeStays) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})");
    service.route("POST", "/streams/s-1/go-live", 200, "{}");
    auto& s = *console->state;
    console->host.post(R"({"type":"status","message":"No audio server \u2014 using the virtual microphone and output"})");
    runQueued();
    await(s.goLive());
    ASSERT_TRUE(s.live());
    console->host.post(R"({"type":"status","message":"Mic armed \u2014 native mixer ready"})");
    runQueued();
    // Three lines are kept apart: the broadcast status, the engine's latest report, and the device
    // notice. The mic report that arrives after going live replaces the second and must leave the
    // other two alone.
    EXPECT_EQ(s.broadcastStatus(), T::kOnAir);
    EXPECT_EQ(s.engineStatus(), QString("Mic armed \u2014 native mixer ready"));
    EXPECT_EQ(s.deviceNotice(), QString("No audio server \u2014 using the virtual microphone and output"));

    // The publish path's own note takes the line while live, and goes with it.
    s.setPublishNote("Reconnecting\u2026 (attempt 2)");
    EXPECT_EQ(s.broadcastStatus(), QString("Reconnecting\u2026 (attempt 2)"));
    service.route("POST", "/streams/s-1/pause", 200, R"({"stream":{"uuid":"s-1","status":"paused"}})");
    await(s.pause());
    EXPECT_EQ(s.broadcastStatus(), T::kPaused);
}

TEST(ConsoleRules, WhatTheControlsMayDo) {
    // canBroadcast, hasStream, engineReady, busy, live, eventOpen, uploading, picking
    struct Case {
        // The situation is only a label for failure messages. The five flags after the input are
        // the expected rules, in the order in which the loop below checks them.
        const char* situation;
        ControlSituation in;
        bool goLive, pause, end, upload, arm;
    };
    // The input flags are given by position, so adding or moving a field in ControlSituation
    // changes the meaning of every row. Across the rows, busy blocks going live, pausing, ending
    // and arming but not uploading; a running upload or an open file dialog blocks just a further
    // upload. A paused event has eventOpen set and live clear, so it can be ended or resumed but
    // not paused again.
    const Case cases[] = {
        {"standby, ready", {true, true, true, false, false, false, false, false}, true, false, false, true, true},
        {"no stream", {true, false, true, false, false, false, false, false}, false, false, false, false, true},
        {"may not broadcast", {false, true, true, false, false, false, false, false}, false, false, false, true, true},
        {"engine not ready", {true, true, false, false, false, false, false, false}, false, false, false, true, true},
        {"going live", {true, true, true, true, false, false, false, false}, false, false, false, true, false},
        {"on air", {true, true, true, false, true, true, false, false}, false, true, true, true, true},
        {"on air while uploading", {true, true, true, false, true, true, true, false}, false, true, true, false, true},
        {"standby while uploading", {true, true, true, false, false, false, true, false}, true, false, false, false, true},
        {"file dialog open", {true, true, true, false, false, false, false, true}, true, false, false, false, true},
        {"paused: an event to end", {true, true, true, false, false, true, false, false}, true, false, true, true, true},
        {"ending", {true, true, true, true, true, true, false, false}, false, false, false, true, false},
    };
    for (const auto& c : cases) {
        const ControlRules r = controlRules(c.in);
        EXPECT_EQ(r.canGoLive, c.goLive) << c.situation;
        EXPECT_EQ(r.canPause, c.pause) << c.situation;
        EXPECT_EQ(r.canEnd, c.end) << c.situation;
        EXPECT_EQ(r.canUpload, c.upload) << c.situation;
        EXPECT_EQ(r.canArm, c.arm) << c.situation;
    }
}

TEST(ConsoleRules, WhichEngineReportsStayAsADeviceNotice) {
    const QString kept = "No audio server \u2014 using the virtual microphone and output";
    // The rows cover setting the notice, keeping it through an unrelated report, clearing it when
    // the server is back, and not raising one for an ordinary report. Each row is independent,
    // because the function gets the current notice as an argument.
    struct Case {
        const char* current;
        const char* report;
        QString expected;
    } cases[] = {
        {"", "No audio server \u2014 using the virtual microphone and output", kept},
        {"No audio server \u2014 using the virtual microphone and output", "Mic armed \u2014 native mixer ready", kept},
        {"No audio server \u2014 using the virtual microphone and output", "Audio server is back \u2014 devices reloaded", ""},
        {"", "Native mixer ready", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deviceNoticeAfter(QString::fromUtf8(c.current), QString::fromUtf8(c.report)), c.expected) << c.report;
}

// --- microphone selection ------------------------------------------------------------

TEST_F(GoLiveOnScriptedService, SelectMicErrorParsing) {
    // For the code "input" the message alone is shown, and brackets within it survive, as in
    // "Device vanished (USB)". Another code keeps the front of the wrapper and loses just the ",
    // null, null)" at its end, which is why the third expected text has no closing bracket.
    struct Case {
        const char* code;
        const char* message;
        QString shown;
    } cases[] = {
        {"input", "Device is busy", "Device is busy"},
        {"input", "Device vanished (USB)", "Device vanished (USB)"},
        {"engine", "Graph failed", "PlatformException(engine, Graph failed"},
    };
    for (const auto& c : cases) {
        console->host.fail(method::setInputDevice, c.code, c.message);
        await(console->state->selectMic(QString("usb-2")));
        EXPECT_EQ(console->state->error(), c.shown) << c.message;
    }
    // Here the text does not end in ", null, null)", so after the "PlatformException(input, "
    // prefix just the closing bracket goes and the remaining fields stay as they are.
    EXPECT_EQ(selectMicErrorText("PlatformException(input, null, 7, null)"), "null, 7, null");
    EXPECT_EQ(selectMicErrorText("Exception: Microphone access is denied."), "Microphone access is denied.");

    // Success clears the error.
    console->host.script.erase(method::setInputDevice);
    await(console->state->selectMic(QString("usb-2")));
    EXPECT_FALSE(console->state->error());
    // An absent id does nothing.
    const int sent = console->host.count(method::setInputDevice);
    // Compared with a count taken just before, since the selections above have already sent this
    // method several times.
    await(console->state->selectMic(std::nullopt));
    EXPECT_EQ(console->host.count(method::setInputDevice), sent);
}

TEST_F(GoLiveOnScriptedService, SelectingNoneNeverAsksAndDeniedShowsTheHint) {
    // SetUp has already started the console with access granted. The new answer applies to the
    // permission questions asked from here on.
    console->host.answer(method::micPermissionStatus, Value(ValueMap{{key::status, "denied"}}));
    const int asks = console->host.count(method::micPermissionStatus);
    await(console->state->selectMic(QString("none")));
    EXPECT_EQ(console->host.count(method::micPermissionStatus), asks);
    // "none" is sent to the host like a device id, so the host does drop its microphone. No
    // permission is needed for that, and the denied answer above has no effect.
    EXPECT_EQ(*console->host.last(method::setInputDevice)->arguments.textValue(), "none");
    EXPECT_FALSE(console->state->error());

    await(console->state->selectMic(QString("usb-2")));
    EXPECT_EQ(console->state->error(), texts::kMicDeniedHint);
    // Still "none", so the refused device did not reach the host and the earlier choice stands.
    EXPECT_EQ(*console->host.last(method::setInputDevice)->arguments.textValue(), "none");

    // Enabling the mic when access stays denied: the hint, busy cleared, and
    // the status left at "Arming microphone…" (engine reports have their
    // own line).
    await(console->state->enableMic());
    EXPECT_EQ(console->state->error(), texts::kMicDeniedHint);
    EXPECT_EQ(console->state->status(), T::kArming);
    EXPECT_FALSE(console->state->busy());
}

TEST_F(GoLiveOnScriptedService, UnsupportedTypeErrorsAreNeverCopied) {
    console->host.fail(method::goLive, "goLive", "unsupported type: Float32List");
    // Calls the mixer directly, past the console's own go-live, so an error can reach the console
    // only by being copied from the mixer. For an unsupported type the mixer keeps its error and
    // the console shows none; the second failure below shows that other messages are copied.
    EXPECT_TRUE(failureOf(console->state->mixer()->goLive("http://x")));
    runQueued();
    ASSERT_TRUE(console->mixer().error());
    EXPECT_FALSE(console->state->error());

    console->host.fail(method::goLive, "goLive", "ICE failed");
    EXPECT_TRUE(failureOf(console->state->mixer()->goLive("http://x")));
    runQueued();
    EXPECT_EQ(console->state->error(), QString("ICE failed"));
}

TEST_F(GoLiveOnScriptedService, FadersPadsAndMonitorMode) {
    auto& s = *console->state;
    s.setMasterGain(0.5);
    s.toggleMicMute();
    s.togglePlaylistCue();
    s.setMonitorMode(false);
    runQueued();
    EXPECT_DOUBLE_EQ(s.masterGain(), 0.5);
    // Only the changed channel is in the map, unlike the three gains sent at startup. The same
    // goes for the mute and cue maps below.
    EXPECT_EQ(console->host.last(method::setGains)->arguments, Value(ValueMap{{key::master, 0.5}}));
    EXPECT_EQ(console->host.last(method::setMutes)->arguments, Value(ValueMap{{key::mic, true}}));
    EXPECT_EQ(console->host.last(method::setCues)->arguments, Value(ValueMap{{key::playlist, true}}));
    EXPECT_FALSE(s.mono());
    s.toggleMicMute();
    runQueued();
    // Unmuting sends an explicit false. An empty map would leave the host with no word that the
    // channel is open again.
    EXPECT_EQ(console->host.last(method::setMutes)->arguments, Value(ValueMap{{key::mic, false}}));
}

TEST_F(GoLiveOnScriptedService, ClosingTheScreenDropsPendingContinuations) {
    service.route("GET", "/streams/s-1/publish", 200, R"({"whip_url":"http://127.0.0.1:1/whip/s-1"})");
    // The host takes the goLive call but does not answer it, which keeps the console between
    // publishing and telling the service. The wait below is needed because the publish details are
    // fetched over HTTP before the host is called.
    console->host.hold(method::goLive);
    auto f = console->state->goLive();
    ASSERT_TRUE(waitUntil([&] { return console->host.held().size() == 1; }, 5000));
    EXPECT_TRUE(console->state->busy());
    // Closes the screen while the host's answer is outstanding. The Console destructor calls
    // dispose() again at the end of the test, so a second call must be harmless.
    console->state->dispose();
    runQueued();
    EXPECT_EQ(console->host.count(method::dispose), 1);
    // The late answer is a success. The future still has to settle, so that nobody waits on it
    // forever, but the steps that would follow, telling the service and going live, must not run.
    console->host.held()[0]->success();
    ASSERT_TRUE(settle(f));
    runQueued();
    EXPECT_FALSE(console->state->live());
    EXPECT_EQ(service.count("POST", "/streams/s-1/go-live"), 0);
}

TEST(ConsoleClock, Texts) {
    struct Case {
        qint64 seconds;
        const char* text;
    } cases[] = {{0, "00:00"}, {425, "07:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"}};
    // The extra 999 ms show that part seconds are cut off, not rounded: 3599 s becomes 3599999 ms
    // and still reads "59:59". From 3600 s on an hour field appears, without a leading zero, as in
    // "1:00:00".
    for (const auto& c : cases) EXPECT_EQ(clockText(c.seconds * 1000 + 999), c.text) << c.seconds;
}

// Dead air rises once its cause has lasted (silence 5 s, a dead open
// microphone 2 s, a lost server at once) and clears as soon as it is gone.
// Each case is a timeline of reports: (time in ms, facts) and the state
// expected right after each.
TEST(DeadAirWatch, RisesAfterItsTimeAndClearsWhenSoundReturns) {
    struct Step {
        qint64 atMs;
        DeadAirFacts facts;
        DeadAir expect;
    };
    // The facts that the timelines are built from. "sound" sets nothing but live, so it is the
    // state in which nothing is wrong. "lost" also has sentQuiet set, since nothing is heard while
    // the server is away.
    const DeadAirFacts quiet{.live = true, .sentQuiet = true};
    const DeadAirFacts sound{.live = true};
    const DeadAirFacts deadMic{.live = true, .micStarved = true};
    const DeadAirFacts lost{.live = true, .sentQuiet = true, .serverLost = true};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The limits are inclusive: silence shows at exactly 5000 ms, not at 4900. After a sound the
    // count starts at the next quiet report, so quiet from 3100 is 4900 ms old at 8000 and rises
    // at 8100. In the lost-server case the quiet has counted from 0, so it rises at 5000 although
    // the server was back at 100. Quiet reported off air does not count: the last case starts at
    // 9100 and rises at 14100.
    const Case cases[] = {
        {"silence for 5 s",
         {{0, quiet, DeadAir::None},
          {4900, quiet, DeadAir::None},
          {5000, quiet, DeadAir::Silence},
          {5100, sound, DeadAir::None}}},
        {"a sound in between starts the count again",
         {{0, quiet, DeadAir::None},
          {3000, sound, DeadAir::None},
          {3100, quiet, DeadAir::None},
          {8000, quiet, DeadAir::None},
          {8100, quiet, DeadAir::Silence}}},
        {"an open microphone delivering nothing for 2 s, playlist playing",
         {{0, deadMic, DeadAir::None},
          {1900, deadMic, DeadAir::None},
          {2000, deadMic, DeadAir::MicSilent},
          {2100, sound, DeadAir::None}}},
        {"a muted mic with the playlist playing is not dead air",
         {{0, sound, DeadAir::None}, {60000, sound, DeadAir::None}}},
        {"the server lost: at once, until it is back",
         {{0, lost, DeadAir::ServerLost}, {100, quiet, DeadAir::None}, {5000, quiet, DeadAir::Silence}}},
        {"off air nothing counts",
         {{0, DeadAirFacts{.sentQuiet = true, .serverLost = true}, DeadAir::None},
          {9000, DeadAirFacts{.sentQuiet = true}, DeadAir::None},
          {9100, quiet, DeadAir::None},
          {14000, quiet, DeadAir::None},
          {14100, quiet, DeadAir::Silence}}},
    };
    for (const auto& c : cases) {
        // A fresh watch for each case, because it remembers when the current cause began. The
        // steps must run in order of time.
        DeadAirWatch watch;
        for (const auto& step : c.steps)
            EXPECT_EQ(watch.update(step.atMs, step.facts), step.expect) << c.name << " at " << step.atMs << " ms";
    }
    DeadAirWatch shorter;
    shorter.quietMs = 2000; // the setting
    // The first report starts the count, so its result is of no interest. At 2000 ms the shortened
    // limit is reached exactly.
    shorter.update(0, quiet);
    EXPECT_EQ(shorter.update(2000, quiet), DeadAir::Silence);
    // The limit is passed in milliseconds and shown in seconds, so the text follows the setting
    // and not the default of 5 s.
    EXPECT_TRUE(deadAirText(DeadAir::Silence, 2000).contains(QStringLiteral("2 s")));
    EXPECT_TRUE(deadAirText(DeadAir::None, 2000).isEmpty());
}

} // namespace
