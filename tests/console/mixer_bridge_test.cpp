// MixerBridge against a scripted host end on the real channel (both ends of
// one messenger link), with a manual clock for the go-live time limit and a
// real preferences file for the remembered microphone.
#include "tests/console/console_test_support.h"

#include <QTemporaryDir>

#include <memory>

#include "toolkit/platform/qt_facilities.h"
#include "ui/services/api_client.h"
#include "ui/services/mixer_bridge.h"

using namespace studio;
using namespace console_test;
using toolkit::Value;
using toolkit::ValueMap;

namespace {

// Joins a real MixerBridge to a ScriptedHost through one in-process link, so calls pass through
// the actual channel in both directions. Delivery is queued: a test must run the queue, or wait on
// a future, before it looks at the result. Time for the bridge moves only when a test advances the
// timers.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so no test runs without a working
        // preferences directory.
        ASSERT_TRUE(dir.isValid());
        prefs = std::make_shared<toolkit::QtPreferences>(prefsPath());
        host = std::make_unique<ScriptedHost>(link.host());
        bridge = std::make_unique<MixerBridge>(&link.ui(), prefs, timers);
        // Counts each changed signal. Many tests rely on this number to tell an event that was
        // applied from one that was given up halfway.
        QObject::connect(bridge.get(), &MixerBridge::changed, [this] { ++notifications; });
    }
    void TearDown() override {
        // The bridge goes first, while the host end still exists. The last run of the queue then
        // delivers what is left before the link and the fixture disappear.
        bridge.reset();
        host.reset();
        runQueued();
    }
    QString prefsPath() const { return dir.filePath("preferences.ini"); }

    // Installs the event handler the way the console does at start.
    void listen(const char* permission = "notDetermined") {
        host->answer(method::micPermissionStatus, Value(ValueMap{{key::status, permission}}));
        // Reading the permission status is what installs the handler, so events posted afterwards
        // reach the bridge. The counter is then reset, because this read may itself have signalled
        // a change.
        await(bridge->refreshMicPermissionStatus());
        notifications = 0;
    }
    // Posts an event and lets it arrive.
    void post(const std::string& json) {
        host->post(json);
        runQueued();
    }

    QTemporaryDir dir;
    // Declared before the host and the bridge, which are attached to its two ends. Members are
    // destroyed in reverse order, so the link outlives both.
    toolkit::MessengerLink link;
    toolkit::ManualTimerSource timers;
    std::shared_ptr<toolkit::QtPreferences> prefs;
    std::unique_ptr<ScriptedHost> host;
    std::unique_ptr<MixerBridge> bridge;
    int notifications = 0;
};

// --- events ---------------------------------------------------------------

TEST_F(BridgeTest, ReadyAndStatusEvents) {
    listen();
    post(R"({"type":"ready"})");
    EXPECT_TRUE(bridge->ready());
    EXPECT_EQ(bridge->statusMessage(), QString("Native mixer ready"));
    EXPECT_EQ(notifications, 1);

    // A failed go-live leaves an error; a status event clears it.
    host->fail(method::goLive, "goLive", "refused");
    EXPECT_TRUE(failureOf(bridge->goLive("http://x/whip")));
    // Stops the test if no error was recorded; otherwise the later check that a status event
    // clears it would prove nothing.
    ASSERT_TRUE(bridge->error());
    post(R"({"type":"status","message":"Input moved"})");
    EXPECT_EQ(bridge->statusMessage(), QString("Input moved"));
    EXPECT_FALSE(bridge->error());

    // Leaving the message out is valid and clears the text, unlike a message of the wrong type,
    // which leaves the old text alone.
    post(R"({"type":"status"})");
    EXPECT_FALSE(bridge->statusMessage());

    // A non-text message stops the reading: nothing changes, nobody is told.
    post(R"({"type":"status","message":"kept"})");
    const int before = notifications;
    post(R"({"type":"status","message":5})");
    EXPECT_EQ(bridge->statusMessage(), QString("kept"));
    EXPECT_EQ(notifications, before);
}

TEST_F(BridgeTest, LevelsAreClampedAndStopAtTheFirstBadValue) {
    listen();
    // Levels are limited to the range 0 to 1: 1.7 becomes 1 and -0.2 becomes 0.
    post(R"({"type":"levels","mic":1.7,"master":-0.2})");
    EXPECT_DOUBLE_EQ(bridge->micLevel(), 1.0);
    EXPECT_DOUBLE_EQ(bridge->masterLevel(), 0.0);
    EXPECT_DOUBLE_EQ(bridge->playlistLevel(), 0.0);
    EXPECT_EQ(notifications, 1);

    post(R"({"type":"levels","mic":0.25,"playlist":0.5,"master":0.75})");
    EXPECT_EQ(notifications, 2);

    // Reading order is master, mic, playlist: master is taken, mic stops it.
    post(R"({"type":"levels","playlist":0.9,"mic":"loud","master":0.1})");
    EXPECT_DOUBLE_EQ(bridge->masterLevel(), 0.1);
    EXPECT_DOUBLE_EQ(bridge->micLevel(), 0.25);
    EXPECT_DOUBLE_EQ(bridge->playlistLevel(), 0.5);
    // Nothing is rolled back when the reading stops. The new master value stays in place without a
    // signal, so observers learn of it only with the next notification.
    EXPECT_EQ(notifications, 2);

    // A boolean does not count as a number here, so it is not read as 1.
    post(R"({"type":"levels","master":true})");
    EXPECT_DOUBLE_EQ(bridge->masterLevel(), 0.1);
    EXPECT_EQ(notifications, 2);
}

TEST_F(BridgeTest, TrackEvents) {
    listen();
    post(R"({"type":"tracks","tracks":[{"id":"asset-1","title":"Intro","ready":true,"playing":true,"assetId":1,"currentTime":1.5,"duration":30},{"id":"asset-2","title":null,"assetId":null}]})");
    ASSERT_EQ(bridge->tracks().size(), 2u);
    EXPECT_EQ(bridge->tracks()[0].title, "Intro");
    EXPECT_TRUE(bridge->tracks()[0].playing);
    // Optional fields have defaults: a null title becomes "Audio", and missing ready and playing
    // flags read as false. The id has no default, as the table below shows.
    EXPECT_EQ(bridge->tracks()[1].title, "Audio");
    EXPECT_FALSE(bridge->tracks()[1].ready);
    EXPECT_FALSE(bridge->tracks()[1].playing);
    EXPECT_EQ(notifications, 1);

    struct Bad {
        const char* why;
        const char* json;
    } bad[] = {
        {"element without id", R"({"type":"tracks","tracks":[{"title":"x"}]})"},
        {"id not text", R"({"type":"tracks","tracks":[{"id":3}]})"},
        {"asset id given as text", R"({"type":"tracks","tracks":[{"id":"a","assetId":"7"}]})"},
        {"time not a number", R"({"type":"tracks","tracks":[{"id":"a","currentTime":"soon"}]})"},
        {"element not an object", R"({"type":"tracks","tracks":["a"]})"},
        {"list not a list", R"({"type":"tracks","tracks":{"id":"a"}})"},
    };
    // The track list is replaced only when every element can be read. After each of these events
    // the two earlier tracks are still there and no signal has been sent.
    for (const auto& b : bad) {
        post(b.json);
        EXPECT_EQ(bridge->tracks().size(), 2u) << b.why;
        EXPECT_EQ(notifications, 1) << b.why;
    }

    // A null list is a valid way of saying there are no tracks, so it empties the list and
    // notifies, in contrast to a value of the wrong type.
    post(R"({"type":"tracks","tracks":null})");
    EXPECT_TRUE(bridge->tracks().empty());
    EXPECT_EQ(notifications, 2);
}

TEST_F(BridgeTest, DeviceAndOutputEvents) {
    listen();
    post(R"({"type":"devices","inputs":[{"deviceId":"mic-1","label":"USB Microphone"}],"selected":"mic-1"})");
    ASSERT_EQ(bridge->inputs().size(), 1u);
    EXPECT_EQ(bridge->selectedInputId(), QString("mic-1"));

    // An input without a label is shown as "Microphone". Leaving out "selected" clears the earlier
    // selection instead of keeping it.
    post(R"({"type":"devices","inputs":[{"deviceId":"x"}]})");
    ASSERT_EQ(bridge->inputs().size(), 1u);
    EXPECT_EQ(bridge->inputs()[0].label, "Microphone");
    EXPECT_EQ(bridge->inputs()[0].deviceId, "x");
    EXPECT_FALSE(bridge->selectedInputId());
    EXPECT_EQ(notifications, 2);

    // Null fields count as absent: the id becomes an empty string, and the element is still
    // accepted.
    post(R"({"type":"devices","inputs":[{"label":null,"deviceId":null}],"selected":"y"})");
    EXPECT_EQ(bridge->inputs()[0].deviceId, "");
    EXPECT_EQ(bridge->selectedInputId(), QString("y"));
    EXPECT_EQ(notifications, 3);

    // The list is taken before "selected" stops the reading.
    post(R"({"type":"devices","inputs":[{"deviceId":"a"},{"deviceId":"b"}],"selected":5})");
    // Two inputs replace the single earlier one although no signal follows, since the notification
    // comes only after the whole event has been read.
    EXPECT_EQ(bridge->inputs().size(), 2u);
    EXPECT_EQ(bridge->selectedInputId(), QString("y"));
    EXPECT_EQ(notifications, 3);

    // A bad element stops before anything is taken.
    post(R"({"type":"devices","inputs":[{"deviceId":"c"},{"deviceId":7}],"selected":"c"})");
    EXPECT_EQ(bridge->inputs().size(), 2u);
    EXPECT_EQ(bridge->selectedInputId(), QString("y"));
    EXPECT_EQ(notifications, 3);

    post(R"({"type":"outputs","outputs":[{"deviceId":"out-1"}],"selected":"out-1"})");
    ASSERT_EQ(bridge->outputs().size(), 1u);
    // Outputs are read like inputs, down to the same default label.
    EXPECT_EQ(bridge->outputs()[0].label, "Microphone");
    EXPECT_EQ(bridge->selectedOutputId(), QString("out-1"));
    post(R"({"type":"outputs"})");
    EXPECT_TRUE(bridge->outputs().empty());
    EXPECT_FALSE(bridge->selectedOutputId());
    // Both output events notify, including the one without a list, which takes the count from 3 to
    // 5.
    EXPECT_EQ(notifications, 5);
}

TEST_F(BridgeTest, EventsThatChangeNothing) {
    listen();
    struct Case {
        const char* json;
        // The expected result follows from how far the reading gets. Any JSON object whose fields
        // can be read notifies once, even with an unknown, null or missing type. A type or state
        // that is not text, or input that is not a JSON object, ends without a signal.
        bool notifies;
    } cases[] = {
        {R"({"type":"publish","state":"connected"})", true},
        {R"({"type":"ice","state":"checking"})", true},
        {R"({"type":"publish","state":null})", true},
        {R"({"type":"ice","state":3})", false},
        {R"({"type":"mystery","mic":1})", true},
        {R"({"mic":1})", true},
        {R"({"type":null})", true},
        {R"({"type":5})", false},
        {R"(not json)", false},
        {R"([1,2])", false},
        {R"("ready")", false},
    };
    for (const auto& c : cases) {
        // Compares against the count just before the event, because the rows share one bridge and
        // its counter keeps growing.
        const int before = notifications;
        post(c.json);
        EXPECT_EQ(notifications - before, c.notifies ? 1 : 0) << c.json;
        EXPECT_FALSE(bridge->ready()) << c.json;
        EXPECT_DOUBLE_EQ(bridge->micLevel(), 0.0) << c.json;
        EXPECT_TRUE(bridge->tracks().empty()) << c.json;
    }
    // The publisher's states are kept for the console's health check.
    EXPECT_EQ(bridge->publishState(), "connected");
    // The rows above also sent a null publish state and a numeric ice state. Neither replaced the
    // earlier value, so "connected" and "checking" are still the last states kept.
    EXPECT_EQ(bridge->iceState(), "checking");
    post(R"({"type":"publish","state":"failed"})");
    EXPECT_EQ(bridge->publishState(), "failed");
}

// --- operations -------------------------------------------------------------

TEST_F(BridgeTest, StartEngineReportsProgressAndInstallsTheHandler) {
    // Holding the answer back opens a window in which the progress text can be seen. The handler
    // is already installed at that point, so events sent by the engine while it starts are not
    // lost.
    host->hold(method::startEngine);
    auto f = bridge->startEngine();
    EXPECT_TRUE(bridge->listening());
    EXPECT_FALSE(bridge->ready());
    EXPECT_EQ(bridge->statusMessage(), QString("Starting native mixer…"));
    // The call crosses the link through the queue, so the held answer is not there immediately.
    // Waiting for it also makes the index below valid.
    ASSERT_TRUE(waitUntil([&] { return host->held().size() == 1; }, 2000));
    EXPECT_TRUE(host->last(method::startEngine)->arguments.isNull());
    host->held()[0]->success();
    await(f);
    EXPECT_TRUE(bridge->ready());
    EXPECT_EQ(bridge->statusMessage(), QString("Native mixer ready"));

    // A failed start reaches the caller and is not recorded as the error.
    host->fail(method::startEngine, "engine", "No audio device");
    auto failure = failureOf(bridge->startEngine());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failureText(failure), "PlatformException(engine, No audio device, null, null)");
    // The bridge was ready from the first start. A new attempt that fails must take that back, or
    // the console would go on treating the engine as running.
    EXPECT_FALSE(bridge->ready());
    EXPECT_FALSE(bridge->error());
}

TEST_F(BridgeTest, ArmMicSelectsAndRemembersTheHostsChoice) {
    host->answer(method::armMic, Value(ValueMap{{key::ok, true}, {key::selected, "mic-7"}}));
    await(bridge->armMic());
    const auto* call = host->last(method::armMic);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->arguments.isMap());
    // The call carries an empty map rather than null, unlike startEngine, which sends no
    // arguments.
    EXPECT_TRUE(call->arguments.mapValue()->empty());
    EXPECT_TRUE(bridge->armed());
    EXPECT_EQ(bridge->selectedInputId(), QString("mic-7"));
    // The host decides which microphone is used. Its choice becomes both the current selection and
    // the stored one.
    EXPECT_EQ(bridge->savedMicDeviceId(), QString("mic-7"));

    // Another run (a new bridge on the same preferences file) sees it.
    auto again = std::make_shared<toolkit::QtPreferences>(prefsPath());
    // This bridge has its own preferences object and shares only the file path and the link with
    // the first. The id can therefore come only from what was stored, not from the first bridge's
    // fields.
    MixerBridge next(&link.ui(), again, timers);
    EXPECT_EQ(next.savedMicDeviceId(), QString("mic-7"));

    // A null selection arms without touching the selection.
    host->answer(method::armMic, Value(ValueMap{{key::ok, true}, {key::selected, nullptr}}));
    await(bridge->armMic());
    EXPECT_EQ(bridge->selectedInputId(), QString("mic-7"));
}

TEST_F(BridgeTest, SetInputDeviceUpdatesAtOnceAndStoresOnSuccess) {
    listen();
    // Gives the microphone a level above zero, so that the later check for 0 shows that disarming
    // resets it.
    post(R"({"type":"levels","mic":0.8})");
    host->hold(method::setInputDevice);
    auto f = bridge->setInputDevice("usb-2");
    // Checked before the host has answered: the console shows the new choice at once and does not
    // wait for the round trip.
    EXPECT_TRUE(bridge->armed());
    EXPECT_EQ(bridge->selectedInputId(), QString("usb-2"));
    ASSERT_TRUE(waitUntil([&] { return host->held().size() == 1; }, 2000));
    EXPECT_FALSE(bridge->savedMicDeviceId()) << "stored only once the host accepted it";
    host->held()[0]->success();
    await(f);
    EXPECT_EQ(bridge->savedMicDeviceId(), QString("usb-2"));

    // "none" disarms at once, is sent as it is, and forgets the stored id.
    host->script.erase(method::setInputDevice);
    auto none = bridge->setInputDevice("none");
    // Read before the future is awaited, which shows that disarming and clearing the level do not
    // depend on the host's answer.
    EXPECT_FALSE(bridge->armed());
    EXPECT_DOUBLE_EQ(bridge->micLevel(), 0.0);
    await(none);
    EXPECT_EQ(*host->last(method::setInputDevice)->arguments.textValue(), "none");
    EXPECT_FALSE(bridge->savedMicDeviceId());
    EXPECT_FALSE(prefs->getString(MixerBridge::kMicDeviceKey));

    // A refused device keeps the fields and stores nothing.
    host->fail(method::setInputDevice, "input", "Device vanished (USB)");
    auto failure = failureOf(bridge->setInputDevice("gone"));
    ASSERT_TRUE(failure);
    // A refusal does not roll the selection back: the fields go on showing the requested device.
    // Only the stored id is protected, so the next run will not start with a device the host
    // rejected.
    EXPECT_EQ(bridge->selectedInputId(), QString("gone"));
    EXPECT_TRUE(bridge->armed());
    EXPECT_FALSE(bridge->savedMicDeviceId());
}

TEST_F(BridgeTest, ArgumentsOfTheSimpleOperations) {
    LibraryAsset asset;
    asset.id = 42;
    asset.title = "Hymn";
    asset.url = "http://127.0.0.1/a.mp3";
    // The three gains are given as mic, playlist and master. An empty optional leaves its key out
    // of the message, so the host changes only what was named and keeps the rest.
    await(bridge->setGains(std::nullopt, std::nullopt, 0.5));
    await(bridge->setMutes(true, std::nullopt));
    await(bridge->setCues(std::nullopt, false));
    await(bridge->queueTrack(asset));
    await(bridge->play("asset-42"));
    await(bridge->pause("asset-42"));
    await(bridge->restart("asset-42"));
    await(bridge->remove("asset-42"));
    await(bridge->setOutputDevice("out-3"));
    EXPECT_EQ(bridge->selectedOutputId(), QString("out-3"));

    EXPECT_EQ(host->last(method::setGains)->arguments, Value(ValueMap{{key::master, 0.5}}));
    EXPECT_EQ(host->last(method::setMutes)->arguments, Value(ValueMap{{key::mic, true}}));
    // A value of false is still sent. Only an empty optional is left out, otherwise a cue could
    // never be switched off.
    EXPECT_EQ(host->last(method::setCues)->arguments, Value(ValueMap{{key::playlist, false}}));
    // The track id is built from the asset's number, 42 becoming "asset-42", and the plain number
    // travels beside it. The later calls for the same track use the text form.
    EXPECT_EQ(host->last(method::queueTrack)->arguments,
              Value(ValueMap{
                  {key::id, "asset-42"}, {key::title, "Hymn"}, {key::url, "http://127.0.0.1/a.mp3"}, {"assetId", 42}}));
    for (const char* m : {"play", "pause", "restart", "remove"}) {
        EXPECT_EQ(*host->last(m)->arguments.textValue(), "asset-42") << m;
    }
    EXPECT_EQ(*host->last(method::setOutputDevice)->arguments.textValue(), "out-3");

    // Host failures reach the caller unrecorded.
    host->fail(method::queueTrack, "queue", "Could not download");
    auto failure = failureOf(bridge->queueTrack(asset));
    EXPECT_EQ(failureText(failure), "PlatformException(queue, Could not download, null, null)");
    // A failed operation of this kind is reported only through its future. The bridge's own error
    // field is left for going live.
    EXPECT_FALSE(bridge->error());
}

TEST_F(BridgeTest, GoLiveTimesOutAfterTwentyFiveSecondsAndDropsTheLateAnswer) {
    listen();
    host->hold(method::goLive);
    auto f = bridge->goLive("http://127.0.0.1:8787/whip/abc");
    ASSERT_TRUE(waitUntil([&] { return host->held().size() == 1; }, 2000));
    EXPECT_EQ(*host->last(method::goLive)->arguments.textValue(), "http://127.0.0.1:8787/whip/abc");

    // One millisecond before the limit of 25000. The queue is run so that an early timeout would
    // have had the chance to complete the future.
    timers.advance(24999);
    runQueued();
    EXPECT_FALSE(f.isReady());
    timers.advance(1);
    auto failure = failureOf(f);
    ASSERT_TRUE(failure);
    const QString expected =
        "Exception: Go live timed out \u2014 WHIP publish did not finish. Try again.";
    EXPECT_EQ(failureText(failure), expected);
    // For a timeout the recorded error is the full failure text including its prefix, whereas a
    // failure reported by the host is recorded by its message alone.
    EXPECT_EQ(bridge->error(), expected);

    // The host's answer after 26 s changes nothing.
    const int before = notifications;
    timers.advance(1000);
    // The request has already been settled by the timeout, so this success must neither clear the
    // error nor signal a change. Otherwise the console would drop a failure the operator has just
    // been shown.
    host->held()[0]->success();
    runQueued();
    EXPECT_EQ(bridge->error(), expected);
    EXPECT_EQ(notifications, before);
}

TEST_F(BridgeTest, GoLiveRecordsHostErrorsAndClearsOnSuccess) {
    host->fail(method::goLive, "goLive", "WHIP answer rejected (HTTP 403)");
    auto failure = failureOf(bridge->goLive("http://x/whip"));
    ASSERT_TRUE(failure);
    // The publisher's words, without the channel error's wrapper.
    EXPECT_EQ(bridge->error(), QString("WHIP answer rejected (HTTP 403)"));

    // Back to the default null answer, so the next attempt succeeds and has the earlier error to
    // clear.
    host->script.erase(method::goLive);
    await(bridge->goLive("http://x/whip"));
    EXPECT_FALSE(bridge->error());
    // A timer left behind would fire later for a request that is long finished. The count also
    // covers the failed attempt before it.
    EXPECT_EQ(timers.pendingCount(), 0) << "the time limit is cancelled once answered";

    // stopPublish swallows failures.
    host->fail(method::stopPublish, "x", "y");
    // Stopping must not fail for the caller even when the host refuses.
    EXPECT_NO_THROW(await(bridge->stopPublish()));
}

TEST_F(BridgeTest, PermissionOperations) {
    // No host end at all: the status stays what it was.
    host.reset();
    EXPECT_EQ(await(bridge->refreshMicPermissionStatus()), "notDetermined");
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(await(bridge->requestMicAccess()));
    // A new host starts with an empty list of calls, so the request counts below begin at zero.
    host = std::make_unique<ScriptedHost>(link.host());

    struct Case {
        const char* status;
        bool result;
        int requests;
    } cases[] = {{"denied", false, 0}, {"authorized", true, 0}};
    for (const auto& c : cases) {
        host->answer(method::micPermissionStatus, Value(ValueMap{{key::status, c.status}}));
        // The request reads the status first and asks the host only while it is undecided. A
        // denial or an existing grant settles the result without a requestMicAccess call.
        EXPECT_EQ(await(bridge->requestMicAccess()), c.result) << c.status;
        EXPECT_EQ(host->count(method::requestMicAccess), c.requests) << c.status;
        EXPECT_EQ(bridge->micPermission(), c.status);
    }

    host->answer(method::micPermissionStatus, Value(ValueMap{{key::status, "notDetermined"}}));
    // With false, the bridge only reports the present state and does not prompt, so the request
    // count stays at 0.
    EXPECT_FALSE(await(bridge->ensureMicAccess(false)));
    EXPECT_EQ(host->count(method::requestMicAccess), 0);
    host->answer(method::requestMicAccess, Value(ValueMap{{key::granted, true}, {key::status, "authorized"}}));
    EXPECT_TRUE(await(bridge->ensureMicAccess(true)));
    EXPECT_EQ(host->count(method::requestMicAccess), 1);
    // The status script still answers "notDetermined" here, so the authorized state comes from the
    // answer to the request itself.
    EXPECT_TRUE(bridge->micAuthorized());

    // A malformed answer falls back to reading the status again.
    host->answer(method::micPermissionStatus, Value(ValueMap{{key::status, "notDetermined"}}));
    // Text where a map is expected carries neither a grant nor a status. The bridge reads the
    // status again, finds it undecided and reports no access, although it was authorized a moment
    // ago.
    host->answer(method::requestMicAccess, Value("yes"));
    EXPECT_FALSE(await(bridge->requestMicAccess()));
    EXPECT_TRUE(bridge->needsMicPermissionPrompt());
}

TEST_F(BridgeTest, DisposeStopsPublishingTearsDownAndStopsListening) {
    listen();
    bridge->dispose();
    // dispose is not awaited, so the two calls it sends reach the host only once the queue has
    // run.
    runQueued();
    EXPECT_FALSE(bridge->listening());
    EXPECT_EQ(host->count(method::stopPublish), 1);
    EXPECT_EQ(host->count(method::dispose), 1);
    // The bridge object still exists, but its handler is gone. These events must leave its fields
    // alone, and the count of 0 shows that disposing did not signal either.
    post(R"({"type":"ready"})");
    post(R"({"type":"levels","mic":0.5})");
    EXPECT_FALSE(bridge->ready());
    EXPECT_DOUBLE_EQ(bridge->micLevel(), 0.0);
    EXPECT_EQ(notifications, 0);
}

TEST(FailureText, FormsAndStripping) {
    // The closing bracket inside the message is deliberate: the text is put together as it stands,
    // without trimming or escaping.
    const auto platform = std::make_exception_ptr(PlatformException("input", QString("Bad device)")));
    EXPECT_EQ(failureText(platform), "PlatformException(input, Bad device), null, null)");
    // A missing message is written as null, and the third place carries the details, here the
    // number 3.
    const auto noMessage = std::make_exception_ptr(PlatformException("x", std::nullopt, Value(3)));
    EXPECT_EQ(failureText(noMessage), "PlatformException(x, null, 3, null)");
    const auto own = std::make_exception_ptr(StudioException("No WHIP URL from server."));
    EXPECT_EQ(failureText(own), "Exception: No WHIP URL from server.");
    // Only a leading "Exception: " is removed, so the bare sentence can be shown to the operator.
    // Text without that prefix comes back unchanged.
    EXPECT_EQ(strippedFailureText(own), "No WHIP URL from server.");
    EXPECT_EQ(strippedFailureText(platform), failureText(platform)) << "\"Exception(\" is not \"Exception: \"";
    // A service failure gives its message alone, with neither a prefix nor the status number 404.
    const auto service = std::make_exception_ptr(ApiException("Stream not found", 404));
    EXPECT_EQ(failureText(service), "Stream not found");
}

} // namespace
