/*
 * Exercises messaging between the two ends of an in-process link: raw byte messages with replies,
 * method calls layered on top of them, and the registry that hands out plugin registrars and
 * facilities. A message sent on one end is queued and reaches the handler of the other end once
 * the main event loop runs. The tests therefore send first, then pump the loop with waitUntil
 * until the expected result is there. To show that something does not arrive, they run the loop a
 * little longer and count again. Handlers and reply callbacks run on the main thread, so the
 * vectors and counters they capture need no lock.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "tests/support/await.h"
#include "toolkit/messenger.h"
#include "toolkit/method_channel.h"
#include "toolkit/plugin_registry.h"

using halvix::test::pumpFor;
using halvix::test::waitUntil;

using namespace toolkit;

namespace {

// Payloads go through the value codec, so a test can tell messages apart by number.
Bytes bytesOf(int i) { return encodeValue(Value(i)); }
// Expects a payload that holds an integer, such as one from bytesOf: the result is dereferenced
// without a check.
int intOf(const Bytes& b) { return static_cast<int>(*decodeValue(b).intValue()); }
// Compares with the thread the application object lives in, so a QCoreApplication has to exist
// before the tests run.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// How long the event loop runs on before a check that something did not
// arrive: it would have by then.
constexpr int kQuietMs = 25;

TEST(Messenger, DeliveryIsQueuedOnTheMainThreadInPostingOrder) {
    MessengerLink link;
    BinaryMessenger& m = link.ui();
    std::vector<int> got;
    bool allOnMain = true;
    link.host().setMessageHandler("c", [&](const Bytes& msg, BinaryMessenger::Reply) {
        allOnMain = allOnMain && onMainThread();
        got.push_back(intOf(msg));
    });

    m.send("c", bytesOf(1));
    // Nothing has run the event loop since the send, so a queued message is still waiting here.
    EXPECT_TRUE(got.empty()) << "a send must never run the handler synchronously";

    // A burst from another thread, then more from the main thread after it:
    // everything the thread posted comes before what main posted afterwards.
    std::thread worker([&] {
        for (int i = 2; i <= 500; ++i) m.send("c", bytesOf(i));
    });
    // Joining first settles the order: messages 2 to 500 are all posted before 501. The main
    // thread is blocked meanwhile, so the burst piles up in the queue until waitUntil runs the
    // loop.
    worker.join();
    m.send("c", bytesOf(501));
    // An ASSERT, because the loop below indexes 501 elements.
    ASSERT_TRUE(waitUntil([&] { return got.size() == 501; }, 5000));
    // Index 0 holds 1 and index 500 holds 501, so a lost, doubled or swapped message shows up as a
    // mismatch.
    for (int i = 0; i < 501; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i + 1);
    EXPECT_TRUE(allOnMain);
}

TEST(Messenger, TwoThreadsInterleavedKeepEachThreadsOrder) {
    MessengerLink link;
    BinaryMessenger& m = link.ui();
    std::vector<int> got;
    link.host().setMessageHandler("c", [&](const Bytes& msg, BinaryMessenger::Reply) { got.push_back(intOf(msg)); });
    // The two threads use separate number ranges, 0 to 299 and 1000 to 1299, so a received value
    // tells which thread sent it.
    std::thread a([&] { for (int i = 0; i < 300; ++i) m.send("c", bytesOf(i)); });
    std::thread b([&] { for (int i = 1000; i < 1300; ++i) m.send("c", bytesOf(i)); });
    a.join();
    b.join();
    ASSERT_TRUE(waitUntil([&] { return got.size() == 600; }, 5000));
    // Each marker starts one below its range, so the first values, 0 and 1000, already pass the
    // strict comparison. Strictly rising values and a total of 600 together mean that nothing was
    // lost or doubled. How the two threads mix is left open.
    int lastA = -1, lastB = 999;
    for (int v : got) {
        if (v < 1000) { EXPECT_GT(v, lastA); lastA = v; }
        else { EXPECT_GT(v, lastB); lastB = v; }
    }
}

TEST(Messenger, RepliesHopToTheMainThreadAndCountOnce) {
    MessengerLink link;
    BinaryMessenger& m = link.ui();
    link.host().setMessageHandler("echo", [](const Bytes& msg, BinaryMessenger::Reply reply) {
        // The message and the reply are captured by copy because the detached thread can outlive
        // this handler call. Both replies are made away from the main thread, and only the first
        // may reach the sender.
        std::thread([msg, reply] {
            reply(msg);
            reply(bytesOf(-1)); // ignored
        }).detach();
    });
    std::vector<int> replies;
    bool replyOnMain = false;
    m.send("echo", bytesOf(7), [&](Bytes r) {
        replyOnMain = onMainThread();
        replies.push_back(intOf(r));
    });
    ASSERT_TRUE(waitUntil([&] { return !replies.empty(); }, 5000));
    // The wait above ends with the first reply; this gives a second one time to show up.
    pumpFor(kQuietMs);
    EXPECT_EQ(replies, std::vector<int>{7});
    EXPECT_TRUE(replyOnMain);
}

TEST(Messenger, NoHandlerAnswersEmptyAndDestroyedMessengerDeliversNothing) {
    std::optional<Bytes> reply;
    {
        MessengerLink link;
        // This handler is on the host end, and so is the sender below. A message goes to the
        // opposite end, where nobody listens, so this handler must not answer it.
        link.host().setMessageHandler("own-side", [](const Bytes&, BinaryMessenger::Reply r) { r(bytesOf(1)); });
        BinaryMessenger& m = link.host();
        m.send("own-side", bytesOf(1), [&](Bytes r) { reply = r; });
        ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }, 5000));
        // The sender still gets a reply, with no bytes in it. No encoded value looks like that,
        // since even null takes one tag byte.
        EXPECT_TRUE(reply->empty());
    }
    int delivered = 0;
    auto link = std::make_unique<MessengerLink>();
    link->ui().setMessageHandler("c", [&](const Bytes&, BinaryMessenger::Reply) { ++delivered; });
    link->host().send("c", bytesOf(1));
    // Destroys the link while the message is still queued: the loop has not run since the send.
    // Pumping afterwards must neither call the handler nor touch the dead link.
    link.reset();
    pumpFor(kQuietMs);
    EXPECT_EQ(delivered, 0);
}

struct Received {
    std::vector<MethodResponse> responses;
};

TEST(MethodChannel, AnswersReachTheCallerInEachForm) {
    MessengerLink link;
    MethodChannel host("halvix/test", link.host());
    MethodChannel ui("halvix/test", link.ui());
    host.setMethodCallHandler([](const MethodCall& call, MethodResultPtr result) {
        if (call.method == "ok") result->success(Value(ValueMap{{"echo", call.arguments}}));
        else if (call.method == "fail") result->error("engine", std::string("Audio engine failed"));
        else if (call.method == "later") {
            // The copied pointer keeps the result usable after the handler has returned.
            std::thread([result] { result->success(Value("late")); }).detach();
        } else result->notImplemented();
    });
    Received r;
    auto collect = [&](const MethodResponse& resp) { r.responses.push_back(resp); };
    // The argument comes back wrapped: {"x": 1} is answered as {"echo": {"x": 1}}, which the check
    // below unpacks.
    ui.invokeMethod("ok", Value(ValueMap{{"x", 1}}), collect);
    ui.invokeMethod("fail", Value(), collect);
    ui.invokeMethod("later", Value(), collect);
    ui.invokeMethod("other", Value(), collect);
    ASSERT_TRUE(waitUntil([&] { return r.responses.size() == 4; }, 5000));
    // "later" answers from a thread, so it may overtake; find each by kind.
    int success = 0, errors = 0, notImpl = 0;
    for (const auto& resp : r.responses) {
        if (resp.isSuccess()) {
            ++success;
            // Two calls succeed. The map is the answer to "ok", the text the answer to "later".
            if (resp.result.isMap()) {
                EXPECT_EQ(*resp.result.get("echo")->get("x")->intValue(), 1);
            } else {
                EXPECT_EQ(*resp.result.textValue(), "late");
            }
        } else if (resp.isError()) {
            ++errors;
            EXPECT_EQ(resp.errorCode, "engine");
            EXPECT_EQ(resp.errorMessage, "Audio engine failed");
        } else {
            ++notImpl;
        }
    }
    EXPECT_EQ(success, 2);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(notImpl, 1);
}

TEST(MethodChannel, ExactlyOnceDroppedAndThrowingHandlers) {
    MessengerLink link;
    MethodChannel host("c", link.host());
    MethodChannel ui("c", link.ui());
    host.setMethodCallHandler([](const MethodCall& call, MethodResultPtr result) {
        if (call.method == "twice") {
            // The first answer wins, so the caller must see 1 and none of the three that follow.
            result->success(Value(1));
            result->success(Value(2));
            result->error("late", std::nullopt);
            result->notImplemented();
            EXPECT_TRUE(result->answered());
        } else if (call.method == "drop") {
            // never answered; the result dies with this scope
        } else if (call.method == "throw") {
            // The exception must not escape into the event loop. The channel turns it into an
            // error response carrying the text of what().
            throw std::runtime_error("boom");
        }
    });
    std::map<std::string, std::vector<MethodResponse>> got;
    // The name is captured by copy because the replies arrive after this loop has ended. The map
    // gains a key with a method's first response, so a size of 3 means each call was answered at
    // least once.
    for (const char* name : {"twice", "drop", "throw"})
        ui.invokeMethod(name, Value(), [&, name](const MethodResponse& r) { got[name].push_back(r); });
    ASSERT_TRUE(waitUntil([&] { return got.size() == 3; }, 5000));
    pumpFor(kQuietMs);
    ASSERT_EQ(got["twice"].size(), 1u);
    EXPECT_EQ(*got["twice"][0].result.intValue(), 1);
    ASSERT_EQ(got["drop"].size(), 1u);
    // Letting go of an unanswered result answers for it, so the caller is not left waiting.
    EXPECT_EQ(got["drop"][0].errorCode, "no_answer");
    ASSERT_EQ(got["throw"].size(), 1u);
    EXPECT_EQ(got["throw"][0].errorCode, "handler_error");
    EXPECT_EQ(got["throw"][0].errorMessage, "boom");
}

TEST(MethodChannel, CorruptCallIsAnsweredWithDecodeErrorAndRemovedHandlerMeansNotImplemented) {
    MessengerLink link;
    MethodChannel host("c", link.host());
    MethodChannel ui("c", link.ui());
    int calls = 0;
    host.setMethodCallHandler([&](const MethodCall&, MethodResultPtr r) { ++calls; r->success(); });
    std::optional<MethodResponse> resp;
    // Sent through the raw messenger to get past the channel's own encoding. Tag 7 announces text
    // of 50 bytes, but only one follows. The channel must answer by itself, without calling the
    // handler.
    link.ui().send("c", Bytes{7, 50, 'x'}, [&](Bytes b) { resp = decodeResponse(b); });
    ASSERT_TRUE(waitUntil([&] { return resp.has_value(); }, 5000));
    EXPECT_EQ(resp->errorCode, "decode_error");
    EXPECT_EQ(calls, 0);

    host.setMethodCallHandler({});
    // Without the reset the next wait would end at once on the previous response.
    resp.reset();
    ui.invokeMethod("any", Value(), [&](const MethodResponse& r) { resp = r; });
    ASSERT_TRUE(waitUntil([&] { return resp.has_value(); }, 5000));
    EXPECT_TRUE(resp->isNotImplemented());
}

TEST(MethodChannel, BothEndsCallEachOtherOnOneChannelName) {
    MessengerLink link;
    MethodChannel host("halvix/mixer_engine", link.host());
    MethodChannel ui("halvix/mixer_engine", link.ui());
    std::vector<std::string> hostGot, uiGot;
    host.setMethodCallHandler([&](const MethodCall& c, MethodResultPtr r) { hostGot.push_back(c.method); r->success(Value("h")); });
    ui.setMethodCallHandler([&](const MethodCall& c, MethodResultPtr r) { uiGot.push_back(*c.arguments.textValue()); r->success(); });
    std::optional<MethodResponse> answer;
    ui.invokeMethod("startEngine", Value(), [&](const MethodResponse& r) { answer = r; });
    // Passes no callback, so the answer is not looked at here.
    host.invokeMethod("hostMessage", Value("{\"type\":\"ready\"}"));
    // Waits for both directions, because their order is not part of the check.
    ASSERT_TRUE(waitUntil([&] { return answer && !uiGot.empty(); }, 5000));
    EXPECT_EQ(hostGot, std::vector<std::string>{"startEngine"});
    EXPECT_EQ(uiGot, std::vector<std::string>{"{\"type\":\"ready\"}"});
    EXPECT_EQ(*answer->result.textValue(), "h");
}

// Only the temporary directory has a value; it shows below that a lookup by interface reaches this
// object.
struct FakeDirs : StandardDirectories {
    QString temporaryDirectory() const override { return "/tmp/x"; }
    QString applicationSupportDirectory() const override { return {}; }
    QString cacheDirectory() const override { return {}; }
    QString documentsDirectory() const override { return {}; }
};
// Has no interface behind it: the type brings its own facility name.
struct Recognizer {
    static constexpr const char* kFacilityName = "speech_recognizer";
    int id = 3;
};

TEST(PluginRegistry, RegistrarsAndFacilities) {
    MessengerLink link;
    BinaryMessenger& m = link.host();
    PluginRegistry reg(m);
    PluginRegistrar& a = reg.registrarFor("FilePickerPlugin");
    reg.registrarFor("MixerEnginePlugin");
    // Asking again for a known key returns the same registrar, at the same address even after
    // another plugin was added. References handed out earlier stay valid.
    EXPECT_EQ(&reg.registrarFor("FilePickerPlugin"), &a);
    EXPECT_EQ(&a.messenger(), &m);
    EXPECT_EQ(reg.pluginKeys(), (std::vector<std::string>{"FilePickerPlugin", "MixerEnginePlugin"}));
    EXPECT_TRUE(reg.hasPlugin("MixerEnginePlugin"));
    EXPECT_FALSE(reg.hasPlugin("Nope"));

    EXPECT_EQ(reg.facility<StandardDirectories>(), nullptr);
    // The explicit template argument files the object under the interface; lookups ask for
    // StandardDirectories, not for FakeDirs.
    reg.registerFacility<StandardDirectories>(std::make_shared<FakeDirs>());
    ASSERT_NE(reg.facility<StandardDirectories>(), nullptr);
    EXPECT_EQ(reg.facility<StandardDirectories>()->temporaryDirectory(), "/tmp/x");
    // The same facility can also be found by its name as text.
    EXPECT_NE(reg.facility("standard_directories"), nullptr);
    EXPECT_EQ(reg.facility<Preferences>(), nullptr);

    reg.registerFacility(std::make_shared<Recognizer>());
    EXPECT_EQ(reg.facility<Recognizer>()->id, 3);
}

} // namespace
