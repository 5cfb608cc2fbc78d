// The console's typed client (EngineChannel) against the host's plug-in over
// the real messenger and channels: every method of the channel's table
// reaches its host handler with the arguments the client built from the
// table's keys, every failure arrives with the table's code, and a call no
// handler answers (the plug-in gone, no host) fails with the table's
// missing-plugin code. Names outside the table: plugin_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/channel/mixer_engine_plugin.h"
#include "protocol/mixer_channel.h"
#include "tests/channel/doubles.h"
#include "tests/support/await.h"
#include "toolkit/messenger.h"
#include "toolkit/plugin_registry.h"
#include "ui/services/engine_channel.h"

using namespace halvix;
using namespace halvix::testing;
using halvix::protocol::Method;
using studio::EngineChannel;
using toolkit::Value;
using toolkit::ValueMap;
namespace protocol = halvix::protocol;

namespace {

// Member order matters. The registry and the client are built from the link, so it comes first
// and, as members are destroyed in reverse, goes last. The engine likewise precedes the plug-in
// that is registered with it.
struct Seam {
    toolkit::MessengerLink link;
    toolkit::PluginRegistry registry{link.host()};
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    // Not owned: the object belongs to the unique_ptr handed over at registration, so this pointer
    // must not be used once the plug-in has been released.
    RecordingPublisher* publisher = nullptr;
    std::shared_ptr<MixerEnginePlugin> plugin;
    EngineChannel client{&link.ui()};

    // The raw pointer is taken before the move empties the unique_ptr. Pointing the publisher's
    // log at the engine's call list puts both doubles' calls into one sequence, which is how the
    // Dispose row can require "stop" before "tearDown".
    Seam() {
        auto pub = std::make_unique<RecordingPublisher>();
        publisher = pub.get();
        pub->log = &engine->calls;
        plugin = MixerEnginePlugin::registerWith(registry.registrarFor(protocol::kPluginKey), engine, std::move(pub));
    }
};

// The code of the PlatformException the answer failed with ("" when it did not).
std::string failureCode(EngineChannel::Answer answer) {
    try {
        std::rethrow_exception(halvix::test::failureOf(std::move(answer)));
    } catch (const studio::PlatformException& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        // A failure of another kind becomes a text that matches no expected code, so the
        // comparison fails and prints what was thrown.
        return std::string("not a PlatformException: ") + e.what();
    } catch (...) {}
    return "";
}

using Call = std::function<EngineChannel::Answer(EngineChannel&)>;

// The call takes the client as a parameter instead of capturing one, so the same row can be run
// against a fresh Seam in more than one test.
struct Row {
    Method method;
    Call call;
    std::vector<std::string> reached; // what the engine and publisher were asked, in order
    Value answer = Value();           // null: any success
};

// The table is built on first use and then shared: one test checks each row's effect, another
// borrows its call to provoke failures. A new method needs exactly one row here.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {Method::MicPermissionStatus,
         [](auto& c) { return c.micPermissionStatus(); },
         {},
         ValueMap{{protocol::key::status, protocol::micPermission::authorized}}},
        {Method::RequestMicAccess,
         [](auto& c) { return c.requestMicAccess(); },
         {},
         ValueMap{{protocol::key::granted, true}, {protocol::key::status, protocol::micPermission::authorized}}},
        {Method::StartEngine, [](auto& c) { return c.startEngine(); }, {"start"}},
        {Method::Load, [](auto& c) { return c.load(); }, {"start"}},
        {Method::ArmMic,
         [](auto& c) { return c.armMic("3"); },
         {"armMic('3')"},
         ValueMap{{protocol::key::ok, true}, {protocol::key::selected, "3"}}},
        {Method::ListDevices, [](auto& c) { return c.listDevices(); }, {"listInputDevices"}},
        {Method::ListOutputs, [](auto& c) { return c.listOutputs(); }, {"listOutputDevices"}},
        {Method::ReloadDevices, [](auto& c) { return c.reloadDevices(); }, {"reloadDevices"}},
        {Method::SetInputDevice, [](auto& c) { return c.setInputDevice("5"); }, {"setInputDevice('5')"}},
        {Method::SetOutputDevice, [](auto& c) { return c.setOutputDevice("3"); }, {"setOutputDevice('3')"}},
        {Method::SetGains,
         [](auto& c) { return c.setGains(0.25, std::nullopt, 0.5); },
         {"setGains(0.250000,-,0.500000)"}},
        {Method::SetMutes, [](auto& c) { return c.setMutes(true, std::nullopt); }, {"setMutes(true,-)"}},
        {Method::SetCues, [](auto& c) { return c.setCues(std::nullopt, false); }, {"setCues(-,false)"}},
        {Method::QueueTrack,
         [](auto& c) { return c.queueTrack("asset-7", "Hymn", "https://x/7.mp3", 7); },
         {"queueTrack('asset-7','Hymn','https://x/7.mp3',7)"}},
        {Method::Play, [](auto& c) { return c.play("asset-7"); }, {"play('asset-7')"}},
        {Method::Pause, [](auto& c) { return c.pause("asset-7"); }, {"pause('asset-7')"}},
        {Method::Restart, [](auto& c) { return c.restart("asset-7"); }, {"play('asset-7')"}},
        {Method::Remove, [](auto& c) { return c.remove("asset-7"); }, {"removeTrack('asset-7')"}},
        {Method::GoLive,
         [](auto& c) { return c.goLive("https://ingest/whip/1", "sk-1"); },
         {"goLive('https://ingest/whip/1',key)"}},
        {Method::StopPublish, [](auto& c) { return c.stopPublish(); }, {"stop"}},
        {Method::EndEvent, [](auto& c) { return c.endEvent(); }, {"endEvent"}},
        // Every key set to a value other than its default, each to a
        // different one, so a key sent under another name shows.
        {Method::SetProcessing,
         [](auto& c) {
             // This single call becomes two engine calls: the limiter and ceiling go to the
             // master, the other six values to the voice chain, in that order. The doubles print
             // with six decimals, so -2.0 is expected as -2.000000.
             return c.setProcessing({.limiter = false,
                                     .ceiling = -2.0,
                                     .highPass = false,
                                     .gate = true,
                                     .gateThreshold = -40.0,
                                     .compressor = true,
                                     .compressorThreshold = -20.0,
                                     .compressorRatio = 4.0});
         },
         {"setMasterProcessing(false,-2.000000)", "setVoiceChain(false,true,-40.000000,true,-20.000000,4.000000)"}},
        {Method::Dispose, [](auto& c) { return c.dispose(); }, {"stop", "tearDown"}},
        {Method::Eval, [](auto& c) { return c.eval("1 + 1"); }, {}},
    };
    return table;
}

TEST(ChannelSeam, EveryTableMethodReachesItsHandlerWithTheClientsArguments) {
    // The set rejects a second row for a method at insertion, so its final size can be compared
    // with the table's method count to reveal one without a row.
    std::set<Method> covered;
    for (const Row& row : rows()) {
        SCOPED_TRACE(protocol::name(row.method));
        EXPECT_TRUE(covered.insert(row.method).second) << "two rows";
        // A new Seam for each row keeps calls recorded by earlier rows out of the comparison.
        Seam seam;
        const Value answer = halvix::test::await(row.call(seam.client));
        // The lists must match in length and order too, so an extra call fails the row, and an
        // empty list, as for Eval, demands that neither double records anything.
        EXPECT_EQ(seam.engine->calls, row.reached);
        if (!row.answer.isNull()) {
            EXPECT_EQ(answer, row.answer) << answer.debugString();
        }
    }
    EXPECT_EQ(covered.size(), protocol::kMethodCount) << "a method of the table has no row here";

    // The stream key reaches the publisher as given.
    Seam seam;
    halvix::test::await(seam.client.goLive("https://ingest/whip/1", "sk-1"));
    // The shared call log shows just the word key in place of the stream key, so its value has to
    // be checked through the publisher's own list.
    EXPECT_EQ(seam.publisher->keys, std::vector<std::string>{"sk-1"});
}

TEST(ChannelSeam, FailuresArriveWithTheCodeTheTableGivesTheirMethod) {
    const HostError refused{"NativeAudio", 12, "refused"};
    struct Failing {
        Method method;
        std::function<void(Seam&)> makeFail;
    };
    // Failures are filed under the engine operation, not the channel method: Load fails through
    // "start" just as StartEngine does, and Restart through "play". The returned function copies
    // both the name and the error because it runs after this helper has returned.
    auto engineFails = [&](const char* op) {
        return [op, refused](Seam& s) { s.engine->failures.emplace(op, refused); };
    };
    // QueueTrack and GoLive have their outcome set directly on the double instead of through the
    // failures map.
    const std::vector<Failing> cases = {
        {Method::StartEngine, engineFails("start")},
        {Method::Load, engineFails("start")},
        {Method::ArmMic, engineFails("armMic")},
        {Method::SetInputDevice, engineFails("setInputDevice")},
        {Method::SetOutputDevice, engineFails("setOutputDevice")},
        {Method::QueueTrack, [&](Seam& s) { s.engine->queueOutcome = refused; }},
        {Method::Play, engineFails("play")},
        {Method::Restart, engineFails("play")},
        {Method::GoLive, [&](Seam& s) { s.publisher->outcome = refused; }},
    };
    std::set<Method> covered;
    for (const Failing& f : cases) {
        SCOPED_TRACE(protocol::name(f.method));
        covered.insert(f.method);
        // The expected code is read from the table below, so a method listed here must have one.
        ASSERT_NE(protocol::spec(f.method).failure, nullptr);
        Seam seam;
        // The failure has to be in place before the call is made.
        f.makeFail(seam);
        // Borrowing the row's call gives the failing case the same arguments that succeed in the
        // test above, so the refusal is the one difference.
        for (const Row& row : rows()) {
            if (row.method == f.method) {
                EXPECT_EQ(failureCode(row.call(seam.client)), protocol::spec(f.method).failure);
            }
        }
    }
    // The check in the other direction: a method given a failure code in the table must also get a
    // case above.
    for (const auto& m : protocol::kMethods) {
        if (m.failure) {
            EXPECT_TRUE(covered.count(m.id)) << m.name << " fails with a code no case here shows";
        }
    }

    // Arguments the host cannot use: the table's bad_args code.
    Seam seam;
    // An empty URL is enough to be refused, and no failure was set on the publisher, so the code
    // comes from the argument alone.
    EXPECT_EQ(failureCode(seam.client.goLive("")), protocol::error::badArgs);
}

TEST(ChannelSeam, ACallNoHandlerAnswersFailsWithTheMissingPluginCode) {
    Seam gone;
    // Cleared first, because releasing the plug-in can destroy the publisher this points to.
    gone.publisher = nullptr;
    gone.plugin.reset();
    EXPECT_EQ(failureCode(gone.client.startEngine()), protocol::error::missingPlugin);

    // Without a messenger the client still returns an answer, which fails with the same code as a
    // missing handler, so callers need one error path for both.
    EngineChannel noHost(nullptr);
    EXPECT_EQ(failureCode(noHost.goLive("https://ingest/whip/1")), protocol::error::missingPlugin);
}

} // namespace
