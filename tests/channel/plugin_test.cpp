/*
 * Drives the mixer plug-in from the UI end of a real message link and checks what it does to the
 * engine and publisher behind it and what comes back. A request goes through the method channel to
 * the plug-in, which calls the recording doubles and answers; engine and publisher callbacks
 * travel the other way as JSON text in hostMessage calls. Both directions need the event loop, so
 * tests wait with waitUntil() or call drain() before looking. Harness joins these parts and
 * collects the answers and events.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/channel/mixer_engine_plugin.h"
#include "protocol/mixer_channel.h"
#include "tests/channel/doubles.h"
#include "tests/support/await.h"

using halvix::test::pumpFor;
using halvix::test::waitUntil;

using namespace halvix;
using namespace halvix::testing;
using namespace toolkit;
using nlohmann::json;
namespace method = halvix::protocol::method;
namespace key = halvix::protocol::key;
namespace code = halvix::protocol::error;
namespace badArgs = halvix::protocol::badArgs;

namespace {

// Runs the event loop a little longer: what the checks after it say must
// not arrive would have arrived by then.
void drain() { pumpFor(20); }

// The main thread is the one the application object lives on, which is where answers and events
// must arrive.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// The real messenger and channels between a UI end and the plug-in, with a
// recording engine and publisher behind it.
struct Harness {
    // Declared first because the registry and the UI channel are built from its two ends; members
    // are destroyed in reverse order, so the link goes last.
    MessengerLink link;
    PluginRegistry registry{link.host()};
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    // Not owned: the plug-in takes the publisher over, so this pointer dangles once the plug-in is
    // gone. Tests that reset the plug-in set it to null first.
    RecordingPublisher* publisher = nullptr;
    std::shared_ptr<MixerEnginePlugin> plugin;
    MethodChannel ui{protocol::kChannelName, link.ui()};
    std::vector<std::string> eventTexts;
    // Stays false once a single event has arrived on another thread, so one check at the end
    // covers them all.
    bool eventsOnMain = true;

    Harness() {
        auto pub = std::make_unique<RecordingPublisher>();
        publisher = pub.get();
        // The publisher writes into the engine's list, which makes the order between the two
        // checkable, as in "stop" before "tearDown" for dispose.
        pub->log = &engine->calls;
        plugin = MixerEnginePlugin::registerWith(registry.registrarFor(protocol::kPluginKey), engine, std::move(pub));
        // Plays the UI's part for messages from the host. The handler captures `this`, so a
        // Harness must stay where it was built.
        ui.setMethodCallHandler([this](const MethodCall& call, MethodResultPtr result) {
            EXPECT_EQ(call.method, method::hostMessage);
            eventsOnMain = eventsOnMain && onMainThread();
            // Relies on the argument being text; a hostMessage with another type would have
            // nothing to dereference here.
            eventTexts.push_back(*call.arguments.textValue());
            result->success();
        });
    }

    // Parses anew on each call, and parsing throws on invalid JSON, so a malformed event fails the
    // test that asks for it.
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& t : eventTexts) out.push_back(json::parse(t));
        return out;
    }
    std::vector<std::string> eventTypes() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e["type"].get<std::string>());
        return out;
    }

    // Sends one call; `answers` collects every answer it gets.
    std::shared_ptr<std::vector<MethodResponse>> send(const std::string& method, const Value& args = Value()) {
        // Shared with the callback, so an answer that comes after the caller has dropped its copy
        // still has somewhere to go. An empty list means no answer yet, and two entries mean a
        // double answer.
        auto answers = std::make_shared<std::vector<MethodResponse>>();
        ui.invokeMethod(method, args, [answers](const MethodResponse& r) {
            EXPECT_TRUE(onMainThread());
            answers->push_back(r);
        });
        return answers;
    }

    // Waits up to five seconds for the answer, then drains so that a wrong second answer would
    // have time to show. The drain also lets events posted by the call arrive.
    MethodResponse call(const std::string& method, const Value& args = Value()) {
        auto answers = send(method, args);
        EXPECT_TRUE(waitUntil([&] { return !answers->empty(); }, 5000)) << method;
        drain();
        EXPECT_EQ(answers->size(), 1u) << method << " answered more than once";
        // The placeholder error lets a timed-out call fail the caller's checks instead of reading
        // the front of an empty list.
        return answers->empty() ? MethodResponse::error("<no answer>") : answers->front();
    }
};

// Builds the form in which devices travel: id and label only, without the number that InputDevice
// also holds.
Value devicesValue(const std::vector<InputDevice>& ds) {
    ValueList l;
    for (const auto& d : ds) l.emplace_back(ValueMap{{key::deviceId, d.deviceId}, {key::label, d.label}});
    return Value(l);
}

// One call and everything it must lead to. A row that leaves out `calls` demands that neither the
// engine nor the publisher was asked to do anything that gets logged.
struct Row {
    const char* name;
    const char* method;
    Value args;
    // Runs on the fresh engine and publisher before the call, to plant a failure or change the
    // microphone permission.
    std::function<void(RecordingEngine&, RecordingPublisher&)> setup;
    // Expected answer: kind "ok" with `result`, "error" with code/message, "notImpl".
    const char* kind;
    Value result;
    const char* code = "";
    const char* message = "";
    std::vector<std::string> calls = {};
};

const HostError kEngineFailure{"NativeAudio", 12, "Could not start audio engine (busy). Check mic permission and try again."};

// Makes a row's setup that plants the shared failure under the given operation. "restart fails"
// plants it under "play", because restarting goes through the engine's play().
auto failing(const char* op) {
    return [op](RecordingEngine& e, RecordingPublisher&) { e.failures.emplace(op, kEngineFailure); };
}

// Fixes the answer and the engine calls for each method with good, missing and wrongly typed
// arguments. Conversions differ by method: setGains takes true as 1.000000 and 2 as 2.000000,
// while setMutes turns the integer 1 into an absent value, printed as "-". A text gain is likewise
// dropped, but a number where a device id is required is answered with bad_args.
TEST(MixerEnginePlugin, MethodTable) {
    // Used only for its default device lists, which are the same as those of the engine each row
    // gets.
    RecordingEngine defaults;
    const Value inputs = devicesValue(defaults.inputs);
    const Value outputs = devicesValue(defaults.outputs);
    const std::string desc = kEngineFailure.localizedDescription();
    // Points into a constant that lives for the whole program, so the rows may keep the bare
    // pointer.
    const char* d = kEngineFailure.what();
    const ValueMap track{{key::id, "asset-7"}, {key::title, "Hymn"}, {key::url, "https://x/7.mp3"}, {key::assetId, 7}};
    // Works on a copy, so leaving out one key does not change the track used by the other rows.
    auto without = [&](const char* k) { ValueMap m = track; m.erase(k); return Value(m); };
    auto with = [&](const char* k, Value v) { ValueMap m = track; m.set(k, v); return Value(m); };
    auto noSetup = [](RecordingEngine&, RecordingPublisher&) {};

    // The rows spell method names, keys and answers as they travel on the
    // wire, so a name changed in protocol.h shows up here.
    const std::vector<Row> rows = {
        {"permission status", "micPermissionStatus", {}, noSetup, "ok", ValueMap{{"status", "authorized"}}},
        {"permission denied", "micPermissionStatus", {}, [](auto& e, auto&) { e.auth = MicAuthorization::Denied; },
         "ok", ValueMap{{"status", "denied"}}},
        {"access already granted", "requestMicAccess", {}, noSetup, "ok",
         ValueMap{{"granted", true}, {"status", "authorized"}}},
        {"access already denied", "requestMicAccess", {}, [](auto& e, auto&) { e.auth = MicAuthorization::Denied; },
         "ok", ValueMap{{"granted", false}, {"status", "denied"}}},
        {"start", "startEngine", {}, noSetup, "ok", {}, "", "", {"start"}},
        {"load is start", "load", {}, noSetup, "ok", {}, "", "", {"start"}},
        {"start fails", "startEngine", {}, failing("start"), "error", {}, "engine", d, {"start"}},
        {"arm default", "armMic", {}, noSetup, "ok", ValueMap{{"ok", true}, {"selected", "7"}}, "", "", {"armMic(-)"}},
        {"arm with id", "armMic", ValueMap{{"deviceId", "3"}}, noSetup, "ok", ValueMap{{"ok", true}, {"selected", "3"}},
         "", "", {"armMic('3')"}},
        {"arm numeric id ignored", "armMic", ValueMap{{"deviceId", 3}}, noSetup, "ok",
         ValueMap{{"ok", true}, {"selected", "7"}}, "", "", {"armMic(-)"}},
        {"arm text arg is empty map", "armMic", "3", noSetup, "ok", ValueMap{{"ok", true}, {"selected", "7"}}, "", "",
         {"armMic(-)"}},
        {"arm fails", "armMic", {}, failing("armMic"), "error", {}, "armMic", d, {"armMic(-)"}},
        {"list inputs", "listDevices", {}, noSetup, "ok", ValueMap{{"inputs", inputs}, {"selected", Value()}}, "", "",
         {"listInputDevices"}},
        {"list outputs", "listOutputs", {}, noSetup, "ok", ValueMap{{"outputs", outputs}, {"selected", "default"}}, "",
         "", {"listOutputDevices"}},
        {"reload", "reloadDevices", {}, noSetup, "ok", {}, "", "", {"reloadDevices"}},
        {"input by text", "setInputDevice", "5", noSetup, "ok", {}, "", "", {"setInputDevice('5')"}},
        {"input by map", "setInputDevice", ValueMap{{"deviceId", "5"}}, noSetup, "ok", {}, "", "",
         {"setInputDevice('5')"}},
        {"input empty passed on", "setInputDevice", "", noSetup, "ok", {}, "", "", {"setInputDevice('')"}},
        {"input number", "setInputDevice", 17, noSetup, "error", {}, "bad_args", "deviceId required"},
        {"input map number", "setInputDevice", ValueMap{{"deviceId", 17}}, noSetup, "error", {}, "bad_args",
         "deviceId required"},
        {"input none", "setInputDevice", {}, noSetup, "error", {}, "bad_args", "deviceId required"},
        {"input fails", "setInputDevice", "5", failing("setInputDevice"), "error", {}, "input", d,
         {"setInputDevice('5')"}},
        {"output", "setOutputDevice", ValueMap{{"deviceId", "3"}}, noSetup, "ok",
         ValueMap{{"ok", true}, {"selected", "3"}}, "", "", {"setOutputDevice('3')"}},
        {"output missing", "setOutputDevice", ValueMap{}, noSetup, "error", {}, "bad_args", "deviceId required"},
        {"output fails", "setOutputDevice", "3", failing("setOutputDevice"), "error", {}, "output", d,
         {"setOutputDevice('3')"}},
        {"gains master only", "setGains", ValueMap{{"master", 0.5}}, noSetup, "ok", {}, "", "",
         {"setGains(-,-,0.500000)"}},
        {"gains text ignored", "setGains", ValueMap{{"mic", "loud"}}, noSetup, "ok", {}, "", "", {"setGains(-,-,-)"}},
        {"gains bools and ints", "setGains", ValueMap{{"mic", true}, {"playlist", 2}, {"master", false}}, noSetup, "ok",
         {}, "", "", {"setGains(1.000000,2.000000,0.000000)"}},
        {"gains not a map", "setGains", "x", noSetup, "ok", {}, "", "", {"setGains(-,-,-)"}},
        {"mutes", "setMutes", ValueMap{{"mic", true}, {"playlist", 1}}, noSetup, "ok", {}, "", "",
         {"setMutes(true,-)"}},
        {"cues", "setCues", ValueMap{{"playlist", false}}, noSetup, "ok", {}, "", "", {"setCues(-,false)"}},
        {"queue", "queueTrack", Value(track), noSetup, "ok", {}, "", "",
         {"queueTrack('asset-7','Hymn','https://x/7.mp3',7)"}},
        {"queue text asset id", "queueTrack", with("assetId", "7"), noSetup, "ok", {}, "", "",
         {"queueTrack('asset-7','Hymn','https://x/7.mp3',-)"}},
        {"queue without url", "queueTrack", without("url"), noSetup, "error", {}, "bad_args", "id/title/url required"},
        {"queue without title", "queueTrack", without("title"), noSetup, "error", {}, "bad_args",
         "id/title/url required"},
        {"queue numeric id", "queueTrack", with("id", 7), noSetup, "error", {}, "bad_args", "id/title/url required"},
        {"queue throws", "queueTrack", Value(track), failing("queueTrack"), "error", {}, "queue", d,
         {"queueTrack('asset-7','Hymn','https://x/7.mp3',7)"}},
        {"queue done with error", "queueTrack", Value(track),
         [](auto& e, auto&) { e.queueOutcome = HostError("NativeAudio", 4, "Download failed"); }, "error", {}, "queue",
         "Download failed", {"queueTrack('asset-7','Hymn','https://x/7.mp3',7)"}},
        {"play", "play", "asset-7", noSetup, "ok", {}, "", "", {"play('asset-7')"}},
        {"play no id", "play", ValueMap{{"id", "asset-7"}}, noSetup, "error", {}, "bad_args", "track id required"},
        {"play fails", "play", "asset-7", failing("play"), "error", {}, "play", d, {"play('asset-7')"}},
        {"restart plays", "restart", "asset-7", noSetup, "ok", {}, "", "", {"play('asset-7')"}},
        {"restart fails", "restart", "asset-7", failing("play"), "error", {}, "restart", d, {"play('asset-7')"}},
        {"restart no id", "restart", 7, noSetup, "error", {}, "bad_args", "track id required"},
        {"pause", "pause", "asset-7", noSetup, "ok", {}, "", "", {"pause('asset-7')"}},
        {"pause no id", "pause", {}, noSetup, "error", {}, "bad_args", "track id required"},
        {"remove", "remove", "asset-7", noSetup, "ok", {}, "", "", {"removeTrack('asset-7')"}},
        {"remove no id", "remove", ValueList{"asset-7"}, noSetup, "error", {}, "bad_args", "track id required"},
        {"go live", "goLive", "https://ingest/whip/1", noSetup, "ok", {}, "", "", {"goLive('https://ingest/whip/1')"}},
        {"go live by map", "goLive", ValueMap{{"whipUrl", "https://ingest/whip/2"}}, noSetup, "ok", {}, "", "",
         {"goLive('https://ingest/whip/2')"}},
        {"go live empty", "goLive", "", noSetup, "error", {}, "bad_args", "whipUrl required"},
        {"go live empty in map", "goLive", ValueMap{{"whipUrl", ""}}, noSetup, "error", {}, "bad_args",
         "whipUrl required"},
        {"go live number", "goLive", 5, noSetup, "error", {}, "bad_args", "whipUrl required"},
        {"go live fails", "goLive", "https://ingest/whip/1",
         [](auto&, auto& p) { p.outcome = HostError("WHIP", 3, "WHIP endpoint answered 500"); }, "error", {}, "goLive",
         "WHIP endpoint answered 500", {"goLive('https://ingest/whip/1')"}},
        {"stop publish", "stopPublish", {}, noSetup, "ok", {}, "", "", {"stop"}},
        {"dispose", "dispose", {}, noSetup, "ok", {}, "", "", {"stop", "tearDown"}},
        {"eval", "eval", "1 + 1", noSetup, "ok", {}, "", "", {}},
        {"unknown", "frobnicate", {}, noSetup, "notImpl", {}},
        {"names are case-sensitive", "StartEngine", {}, noSetup, "notImpl", {}},
        {"hostMessage is not a host method", "hostMessage", "{}", noSetup, "notImpl", {}},
    };
    (void)desc;

    // Each row gets a new Harness, so recorded calls, planted failures and permissions do not leak
    // from one row to the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        row.setup(*h.engine, *h.publisher);
        MethodResponse r = h.call(row.method, row.args);
        const std::string kind = row.kind;
        if (kind == "ok") {
            // An ASSERT leaves the whole test, so the rows after a wrong kind of answer are not
            // run; the trace names the row that stopped it.
            ASSERT_TRUE(r.isSuccess()) << r.errorCode << ": " << r.errorMessage.value_or("");
            EXPECT_EQ(r.result, row.result) << r.result.debugString();
        } else if (kind == "error") {
            ASSERT_TRUE(r.isError());
            EXPECT_EQ(r.errorCode, row.code);
            EXPECT_EQ(r.errorMessage, std::string(row.message));
            EXPECT_TRUE(r.errorDetails.isNull());
        } else {
            EXPECT_TRUE(r.isNotImplemented());
        }
        // Compares the full list in order. For the bad_args rows it is empty, which shows that
        // arguments are checked before the engine or publisher is called.
        EXPECT_EQ(h.engine->calls, row.calls);
    }
}

TEST(MixerEnginePlugin, RegistrationWiresThePublisherToTheEnginesPublishMix) {
    Harness h;
    // The cast selects the MasterFeedSource base of the engine, which has two bases; the address
    // to compare is that of this part.
    EXPECT_EQ(h.publisher->engine.lock().get(), static_cast<MasterFeedSource*>(h.engine.get()));
    EXPECT_TRUE(h.registry.hasPlugin(protocol::kPluginKey));
    EXPECT_TRUE(h.link.host().hasHandler(protocol::kChannelName));
}

TEST(MixerEnginePlugin, StartPostsOneReadyAfterItsOwnEvents) {
    Harness h;
    // Both method names start the engine, so the same four events must come twice, each run closed
    // by its own "ready".
    ASSERT_TRUE(h.call(method::startEngine).isSuccess());
    ASSERT_TRUE(h.call(method::load).isSuccess());
    drain();
    EXPECT_EQ(h.eventTypes(), (std::vector<std::string>{"devices", "outputs", "status", "ready", "devices", "outputs",
                                                        "status", "ready"}));
    auto ev = h.events();
    // Nothing has been armed yet, so `selected` is sent as null rather than left out.
    EXPECT_EQ(ev[0], json::parse(R"({"type":"devices","inputs":[{"deviceId":"default","label":"System Default Microphone"},{"deviceId":"7","label":"USB Mic"}],"selected":null})"));
    EXPECT_EQ(ev[1]["selected"], "default");
    EXPECT_EQ(ev[2]["message"], "Native mixer ready — enable microphone");
    // Compared as raw text, which also fixes the compact form without spaces.
    EXPECT_EQ(h.eventTexts[3], R"({"type":"ready"})");
    EXPECT_TRUE(h.eventsOnMain);

    Harness failing;
    // The planted failure is thrown before the engine reports anything, so neither its own events
    // nor "ready" may follow.
    failing.engine->failures.emplace("start", kEngineFailure);
    ASSERT_TRUE(failing.call(method::startEngine).isError());
    drain();
    EXPECT_TRUE(failing.eventTexts.empty());
}

// Calls each callback by hand, once or in its variants, and checks the JSON that arrives, in the
// order of the calls. Comparing parsed JSON leaves key order and spacing out of it, so the compact
// form is checked separately on the raw text.
TEST(MixerEnginePlugin, EveryCallbackBecomesOneCompactEvent) {
    Harness h;
    TrackState a{"asset-1", "Hymn", 1, true, false, 1.5, 200.25};
    // Has no asset id, which must travel as null and not as a missing key.
    TrackState b{"local", "Intro", std::nullopt, false, true, 0.0, 0.0};
    h.engine->onMeters(0.25f, 0.5f, 1.0f);
    h.engine->onTracks({a, b});
    h.engine->onDevices({{"9", "Headset", 9}}, std::nullopt);
    h.engine->onOutputs({}, std::string("default"));
    h.engine->onStatus("Mic armed — native mixer ready");
    h.publisher->onState(PublishState::Connecting);
    h.publisher->onIce("checking");
    h.publisher->onReconnecting(3, 4500);
    h.publisher->onRecording("/home/op/Music/Halvix Live Studio/Broadcast.ogg");
    ASSERT_TRUE(waitUntil([&] { return h.eventTexts.size() == 9; }, 5000));
    for (const auto& t : h.eventTexts) {
        // A space may appear only inside the two message texts that contain one; anywhere else it
        // would mean the JSON was written with padding.
        EXPECT_EQ(t.find(' ') == std::string::npos || t.find("Mic armed") != std::string::npos ||
                      t.find("Safety recording") != std::string::npos,
                  true)
            << t;
        EXPECT_EQ(t.find('\n'), std::string::npos);
    }
    auto ev = h.events();
    EXPECT_EQ(ev[0], json::parse(R"({"type":"levels","mic":0.25,"playlist":0.5,"master":1.0})"));
    EXPECT_EQ(ev[1], json::parse(R"({"type":"tracks","tracks":[
        {"id":"asset-1","title":"Hymn","assetId":1,"ready":true,"playing":false,"currentTime":1.5,"duration":200.25},
        {"id":"local","title":"Intro","assetId":null,"ready":false,"playing":true,"currentTime":0.0,"duration":0.0}]})"));
    EXPECT_EQ(ev[2], json::parse(R"({"type":"devices","inputs":[{"deviceId":"9","label":"Headset"}],"selected":null})"));
    EXPECT_EQ(ev[3], json::parse(R"({"type":"outputs","outputs":[],"selected":"default"})"));
    EXPECT_EQ(ev[4], json::parse(R"({"type":"status","message":"Mic armed — native mixer ready"})"));
    EXPECT_EQ(ev[5], json::parse(R"({"type":"publish","state":"connecting"})"));
    EXPECT_EQ(ev[6], json::parse(R"({"type":"ice","state":"checking"})"));
    // Reconnecting shares the "publish" type with the other states but adds the attempt and the
    // delay, here 3 and 4500 ms.
    EXPECT_EQ(ev[7], json::parse(R"({"type":"publish","state":"reconnecting","attempt":3,"delayMs":4500})"));
    EXPECT_EQ(ev[8], json::parse(
        R"({"type":"status","message":"Safety recording: /home/op/Music/Halvix Live Studio/Broadcast.ogg"})"));
}

TEST(MixerEnginePlugin, EventsThatAreNotJsonAreDropped) {
    Harness h;
    // JSON has no way to write NaN or infinity, so an event holding one is dropped whole, even
    // though its other values are fine.
    h.engine->onMeters(std::nanf(""), 0.1f, 0.1f);
    h.engine->onMeters(0.1f, INFINITY, 0.1f);
    h.engine->onTracks({TrackState{"a", "t", std::nullopt, true, true, std::nan(""), 3.0}});
    // The bytes ff and fe cannot occur in UTF-8, so this text cannot become valid JSON.
    h.engine->onStatus(std::string("bad \xff\xfe utf8"));
    // A good event after the bad ones shows that dropping them does not stop later events.
    h.engine->onStatus("after");
    drain();
    ASSERT_EQ(h.eventTexts.size(), 1u);
    EXPECT_EQ(h.events()[0]["message"], "after");
}

// Posts from two threads at once and checks that each thread's events keep their own order. How
// the two streams mix is left open.
TEST(MixerEnginePlugin, EventsArriveOnMainInPostingOrderFromAnyThread) {
    Harness h;
    std::thread meterThread([&] {
        for (int i = 0; i < 300; ++i) h.engine->onMeters(float(i) / 1000.f, 0, 0);
    });
    std::thread iceThread([&] {
        for (int i = 0; i < 300; ++i) h.publisher->onIce("s" + std::to_string(i));
    });
    // Both threads have finished posting before the status goes out, so that status must be the
    // last event.
    meterThread.join();
    iceThread.join();
    h.engine->onStatus("main after threads");
    // 300 meter events, 300 ICE events and the final status make 601.
    ASSERT_TRUE(waitUntil([&] { return h.eventTexts.size() == 601; }, 10000));
    auto ev = h.events();
    int meters = 0, ice = 0;
    // Stops one short of the end, as the last event is the status. Each counter gives the value
    // expected next from its thread: the third levels event, with meters at 2, must carry 0.002.
    for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
        if (ev[i]["type"] == "levels") {
            EXPECT_FLOAT_EQ(ev[i]["mic"].get<float>(), float(meters) / 1000.f);
            ++meters;
        } else {
            EXPECT_EQ(ev[i]["state"], "s" + std::to_string(ice));
            ++ice;
        }
    }
    EXPECT_EQ(meters, 300);
    EXPECT_EQ(ice, 300);
    EXPECT_EQ(ev.back()["message"], "main after threads");
    EXPECT_TRUE(h.eventsOnMain);
}

// Covers events on both sides of the plug-in's end: one posted before it and still waiting in the
// queue, and two sent afterwards through a kept copy of the callback.
TEST(MixerEnginePlugin, NothingIsPostedOnceThePluginIsGone) {
    Harness h;
    // The event loop does not run between this call and the reset, so the event is still
    // undelivered when the plug-in goes.
    h.engine->onStatus("queued before the plug-in went away");
    // A copy, as an engine thread in the middle of a report might hold; calling it later must do
    // nothing, on the main thread or another.
    auto onStatus = h.engine->onStatus;
    auto onIce = h.publisher->onIce;
    h.publisher = nullptr; // destroyed with the plug-in
    h.plugin.reset();
    onStatus("after");
    std::thread([&] { onStatus("from a thread after"); }).join();
    drain();
    EXPECT_TRUE(h.eventTexts.empty());
    // Calls now get the not-implemented answer instead of reaching a dead plug-in.
    EXPECT_TRUE(h.call(method::startEngine).isNotImplemented());
    (void)onIce;
}

TEST(MixerEnginePlugin, DisposeKeepsCallbacksSoTearDownReportsArePosted) {
    Harness h;
    ASSERT_TRUE(h.call(method::startEngine).isSuccess());
    drain();
    // Drops the events of the start, so that only those caused by dispose are compared.
    h.eventTexts.clear();
    ASSERT_TRUE(h.call(method::dispose).isSuccess());
    drain();
    // These two come from the engine's tearDown(), so its callbacks must still be connected while
    // dispose runs.
    EXPECT_EQ(h.eventTypes(), (std::vector<std::string>{"tracks", "status"}));
    // Dispose also stops the publisher, once, even though nothing was live.
    EXPECT_EQ(h.publisher->stops, 1);
    ASSERT_TRUE(h.call(method::startEngine).isSuccess()); // the same engine starts again
    drain();
    EXPECT_EQ(h.eventTypes().back(), "ready");
}

TEST(MixerEnginePlugin, ListDevicesAnswersAndPostsTheSameList) {
    Harness h;
    // Selected beforehand, so that the event has an id to carry; on a new engine it would be null.
    h.engine->selectedInput = "7";
    MethodResponse r = h.call(method::listDevices);
    drain();
    // Exactly one event: the list goes to the caller as the answer and to the UI as a "devices"
    // event.
    ASSERT_EQ(h.eventTexts.size(), 1u);
    json ev = h.events()[0];
    EXPECT_EQ(ev["type"], "devices");
    EXPECT_EQ(ev["selected"], "7");
    ASSERT_EQ(ev["inputs"].size(), r.result.get(key::inputs)->listValue()->size());
    EXPECT_EQ(ev["inputs"][1]["label"], *r.result.get(key::inputs)->listValue()->at(1).get(key::label)->textValue());

    // Without an installed onDevices the list is still answered, nothing posted.
    h.engine->onDevices = nullptr;
    h.eventTexts.clear();
    EXPECT_TRUE(h.call(method::listDevices).isSuccess());
    // No extra drain is needed, because call() has already run the event loop a little longer
    // after the answer.
    EXPECT_TRUE(h.eventTexts.empty());
}

TEST(MixerEnginePlugin, GoLiveAnswersOnlyFromTheCompletion) {
    Harness h;
    // Keeps both completions, so neither call can be answered until the test runs them.
    h.publisher->completeAtOnce = false;
    auto first = h.send(method::goLive, "https://ingest/whip/a");
    auto second = h.send(method::goLive, ValueMap{{key::whipUrl, "https://ingest/whip/b"}});
    ASSERT_TRUE(waitUntil([&] { return h.publisher->completions.size() == 2; }, 5000));
    drain();
    // Reaching the publisher is not enough for an answer, even after the loop has run on.
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE(second->empty());
    // The publisher completes from its own thread; answers still come on main.
    std::thread([&] {
        // Completed in reverse order and with different outcomes, so a mix-up between the two
        // calls would show: the second must get the error and the first the success.
        h.publisher->completions[1](HostError("WHIP", 2, "ICE failed"));
        h.publisher->completions[0](std::nullopt);
    }).join();
    ASSERT_TRUE(waitUntil([&] { return !first->empty() && !second->empty(); }, 5000));
    drain();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_TRUE(first->front().isSuccess());
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->front().errorCode, code::goLive);
    EXPECT_EQ(second->front().errorMessage, "ICE failed");
}

// Runs the pending request twice, with the plug-in alive and with it destroyed while the prompt is
// open. In both cases the UI must get its one answer, since a call left open would keep the
// console waiting.
TEST(MixerEnginePlugin, RequestMicAccessWaitsForTheUsersAnswer) {
    for (bool pluginSurvives : {true, false}) {
        SCOPED_TRACE(pluginSurvives ? "plug-in alive" : "plug-in gone");
        Harness h;
        h.engine->auth = MicAuthorization::NotDetermined;
        auto answers = h.send(method::requestMicAccess);
        // The engine holding the callback shows that the request got through; the answers must
        // still be empty after the drain.
        ASSERT_TRUE(waitUntil([&] { return bool(h.engine->pendingAccess); }, 5000));
        drain();
        EXPECT_TRUE(answers->empty());
        auto engine = h.engine; // the system's prompt outlives the plug-in
        if (!pluginSurvives) {
            h.publisher = nullptr;
            h.plugin.reset();
        }
        // Set before the callback runs, because the expected status is the one valid at the time
        // of the answer, not the NotDetermined of the request.
        engine->auth = MicAuthorization::Denied; // what the system says afterwards
        // The answer comes from another thread, while send() checks that it reaches the UI on the
        // main thread.
        std::thread([&] { engine->pendingAccess(false); }).join();
        ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }, 5000));
        EXPECT_EQ(answers->front().result, Value(ValueMap{{key::granted, false}, {key::status, "denied"}}));
    }
    // The opposite outcome, with the callback run on the main thread this time.
    Harness granted;
    granted.engine->auth = MicAuthorization::NotDetermined;
    auto answers = granted.send(method::requestMicAccess);
    ASSERT_TRUE(waitUntil([&] { return bool(granted.engine->pendingAccess); }, 5000));
    granted.engine->auth = MicAuthorization::Authorized;
    granted.engine->pendingAccess(true);
    ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }, 5000));
    EXPECT_EQ(answers->front().result, Value(ValueMap{{key::granted, true}, {key::status, "authorized"}}));
}

// Until the audio server has answered, the engine cannot say whether the
// microphone may be used; the console asks at start and must get the real
// answer, or it would not arm its saved microphone.
TEST(MixerEnginePlugin, PermissionStatusNotYetKnownIsAnsweredOnceTheEngineKnows) {
    Harness h;
    h.engine->auth = MicAuthorization::NotDetermined;
    auto answers = h.send(method::micPermissionStatus);
    // An undetermined status makes the plug-in ask the engine for access and hold the call back,
    // rather than answer at once.
    ASSERT_TRUE(waitUntil([&] { return bool(h.engine->pendingAccess); }, 5000));
    drain();
    EXPECT_TRUE(answers->empty());
    h.engine->auth = MicAuthorization::Authorized;
    std::thread([&] { h.engine->pendingAccess(true); }).join();
    ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }, 5000));
    // Holds only the status, without the `granted` key that requestMicAccess adds, although both
    // waited on the same engine callback.
    EXPECT_EQ(answers->front().result, Value(ValueMap{{key::status, "authorized"}}));
}

TEST(MixerEnginePlugin, QueueTrackAnswersWhenTheEngineIsDone) {
    Harness h;
    // Makes the engine keep the completion, as a track that takes time to load would.
    h.engine->answerQueueAtOnce = false;
    auto answers =
        h.send(method::queueTrack, ValueMap{{key::id, "asset-1"}, {key::title, "T"}, {key::url, "https://x/1.mp3"}});
    ASSERT_TRUE(waitUntil([&] { return bool(h.engine->pendingQueue); }, 5000));
    drain();
    EXPECT_TRUE(answers->empty());
    // No error means success; "queue done with error" in the method table covers a completion that
    // carries one.
    h.engine->pendingQueue(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }, 5000));
    EXPECT_TRUE(answers->front().isSuccess());
}

// Sends each method a set of arguments of wrong or extreme kinds and asks only for exactly one
// answer, success or error alike. The bytes at the end test the step before that, where the call
// itself cannot be read.
TEST(MixerEnginePlugin, OddArgumentsAndGarbageBytesAreAnsweredNeverCrash) {
    Harness h;
    // Every method of the table, and a name outside it.
    std::vector<std::string> methods = {""};
    // Taken from the protocol's own table, so a method added there is tested here without a
    // change.
    for (const auto& m : protocol::kMethods) methods.emplace_back(m.name);
    ValueList deep;
    Value nested = Value(ValueList{});
    // Wraps an empty list forty times, to put depth through the encoding and decoding on both
    // ends.
    for (int i = 0; i < 40; ++i) nested = Value(ValueList{nested});
    // Ranges from no argument through scalars, text that is not UTF-8 and lists to a map in which
    // known keys hold values of the wrong type or, for the gains, NaN and infinity.
    const std::vector<Value> odd = {
        Value(),
        Value(true),
        Value(-1),
        Value(std::nan("")),
        Value(""),
        Value(std::string("\xff\xfe")),
        Value(ValueList{1, "a"}),
        nested,
        Value(ValueMap{{key::deviceId, ValueMap{}},
                       {key::mic, std::nan("")},
                       {key::playlist, INFINITY},
                       {key::id, ValueList{}},
                       {key::title, 1},
                       {key::url, Value()},
                       {key::assetId, 1.5},
                       {key::whipUrl, false}}),
    };
    std::vector<std::shared_ptr<std::vector<MethodResponse>>> all;
    // All calls go out before any answer is awaited, on one plug-in, so each must also cope with
    // what the earlier ones left behind.
    for (const auto& m : methods)
        for (const auto& a : odd) all.push_back(h.send(m, a));
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto& a : all)
                if (a->empty()) return false;
            return true;
        },
        10000));
    drain();
    // The drain before this gives a second answer time to arrive, so the count catches both a lost
    // and a doubled one.
    for (auto& a : all) EXPECT_EQ(a->size(), 1u);

    std::optional<MethodResponse> garbage;
    // Goes to the messenger directly, since the method channel would encode a proper call. The
    // reply is decoded by hand for the same reason.
    h.link.ui().send(protocol::kChannelName, Bytes{13, 250, 7}, [&](Bytes b) { garbage = decodeResponse(b); });
    ASSERT_TRUE(waitUntil([&] { return garbage.has_value(); }, 5000));
    // The call must still be answered, with an error in the usual response form, so that the
    // sender is not left waiting.
    EXPECT_EQ(garbage->errorCode, "decode_error");
}

TEST(MixerEnginePlugin, FloatArg) {
    // Pairs an argument with the gain read from it, where nullopt means the gain is left alone.
    // Booleans and numbers convert, so true gives 1 and 3 gives 3, but the text "1" does not. Two
    // to the power of 40 needs the 64-bit integer and is still exact as a float.
    struct Case { Value v; std::optional<float> f; };
    const std::vector<Case> cases = {
        {Value(true), 1.0f}, {Value(false), 0.0f}, {Value(3), 3.0f}, {Value(0.1), 0.1f},
        {Value(std::int64_t(1) << 40), float(std::int64_t(1) << 40)}, {Value("1"), std::nullopt},
        {Value(), std::nullopt}, {Value(ValueList{1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MixerEnginePlugin::floatArg(&c.v), c.f) << c.v.debugString();
    // A null pointer stands for a missing argument and must read as absent, just like a null
    // value.
    EXPECT_EQ(MixerEnginePlugin::floatArg(nullptr), std::nullopt);
}

} // namespace
