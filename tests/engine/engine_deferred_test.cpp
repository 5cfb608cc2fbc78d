// The engine on a device layer that connects in the background: creating,
// starting, using and destroying the engine never wait for the audio server;
// the device lists, statuses and choices made meanwhile follow once it
// answered.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host/engine/devices/deferred_device_layer.h"
#include "host/engine/devices/virtual_device_layer.h"
#include "tests/engine/engine_test_support.h"

using namespace halvix;
using namespace halvix::enginetest;

namespace {

// A connection that completes when the test opens the gate, with the layer
// the test chose (null: no server answered).
struct GatedConnect {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::shared_ptr<engine::DeviceLayer> answer;
    std::once_flag once;

    void open() {
        std::call_once(once, [this] { gate.set_value(); });
    }
    engine::DeferredDeviceLayer::Connect connect() {
        return [opened = opened, answer = answer] {
            opened.wait();
            return answer;
        };
    }
};

struct Deferred {
    GatedConnect server;
    std::shared_ptr<engine::DeferredDeviceLayer> devices;
    std::shared_ptr<NativeAudioEngine> engine;
    Recorder rec;

    explicit Deferred(std::shared_ptr<engine::DeviceLayer> answer) {
        server.answer = std::move(answer);
        devices = std::make_shared<engine::DeferredDeviceLayer>(server.connect());
        EngineOptions options;
        options.devices = devices;
        engine = makeNativeAudioEngine(options);
        rec.bind(*engine);
    }
    ~Deferred() {
        server.open();
        engine.reset();
        devices.reset();
        pumpFor(20);
    }
};

} // namespace

// Whether a server answered (a layer) or none did (null: the virtual
// devices), the lists and the ready status arrive after the server did, never
// during start().
TEST(DeferredDevices, StartReportsTheDevicesOnceTheConnectionSettles) {
    struct Case {
        const char* name;
        std::shared_ptr<engine::DeviceLayer> answer;
    };
    for (const Case& c : {Case{"layer", std::make_shared<engine::VirtualDeviceLayer>()}, Case{"no server", nullptr}}) {
        SCOPED_TRACE(c.name);
        Deferred d(c.answer);
        QElapsedTimer t;
        t.start();
        d.engine->start();
        EXPECT_LT(t.elapsed(), 500) << "start() waited for the server";
        EXPECT_FALSE(d.devices->settled());
        EXPECT_EQ(d.rec.statuses, std::vector<std::string>{NativeAudioEngine::kLookingForServerStatus});
        EXPECT_TRUE(d.rec.deviceLists.empty());
        EXPECT_TRUE(d.rec.outputLists.empty());

        d.server.open();
        ASSERT_TRUE(waitUntil([&] { return !d.rec.deviceLists.empty() && !d.rec.outputLists.empty(); }, 3000));
        waitUntil([&] { return d.rec.statuses.size() >= 3; }, 3000, "the three statuses");
        pumpFor(50); // and no more after them
        EXPECT_EQ(d.rec.statuses, (std::vector<std::string>{NativeAudioEngine::kLookingForServerStatus,
                                                            "Native mixer ready — enable microphone",
                                                            NativeAudioEngine::kVirtualStatus}));
        EXPECT_EQ(d.rec.deviceLists.size(), 1u);
        EXPECT_EQ(d.rec.deviceLists.back().size(), 2u);
        EXPECT_EQ(d.rec.outputLists.back().back().label, "Virtual Output");
        EXPECT_TRUE(d.engine->usesVirtualDevices());

        // A later start knows the devices at once.
        d.rec = Recorder();
        d.rec.bind(*d.engine);
        d.engine->tearDown();
        d.engine->start();
        EXPECT_EQ(d.rec.statuses, std::vector<std::string>{"Native mixer ready — enable microphone"});
        EXPECT_EQ(d.rec.deviceLists.size(), 1u);
    }
}

// Microphone choices made before the server answered return at once and
// are carried out, the last one winning, once it has; "No Input" cancels a
// pending arm. Meanwhile the lists are empty and authorization unknown.
TEST(DeferredDevices, ChoicesBeforeTheServerAnsweredAreCarriedOutOnceItHas) {
    using Call = std::function<void(NativeAudioEngine&)>;
    const Call arm = [](NativeAudioEngine& e) { e.armMic(std::nullopt); };
    const Call pickVirtualMic = [](NativeAudioEngine& e) { e.setInputDevice("1"); };
    const Call noInput = [](NativeAudioEngine& e) { e.setInputDevice("none"); };
    const Call pickOutput = [](NativeAudioEngine& e) { e.setOutputDevice("2"); };
    struct Case {
        const char* name;
        std::vector<Call> calls;
        bool armed;
        std::optional<std::string> selected;
        const char* lastStatus;
    };
    const Case cases[] = {
        {"arm", {arm}, true, "default", "Mic armed — native mixer ready"},
        {"pick a mic", {pickVirtualMic}, true, "1", "Input: Virtual Microphone"},
        {"arm, then pick an output", {arm, pickOutput}, true, "default", "Mic armed — native mixer ready"},
        {"arm, then no input", {arm, noInput}, false, "none", NativeAudioEngine::kVirtualStatus},
        {"no input, then pick a mic", {noInput, pickVirtualMic}, true, "1", "Input: Virtual Microphone"},
        {"pick a mic, then arm", {pickVirtualMic, arm}, true, "1", "Mic armed — native mixer ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deferred d(nullptr);
        d.engine->start();
        QElapsedTimer t;
        t.start();
        for (const Call& call : c.calls) call(*d.engine);
        EXPECT_TRUE(d.engine->listInputDevices().empty());
        EXPECT_TRUE(d.engine->listOutputDevices().empty());
        EXPECT_EQ(d.engine->micAuthorization(), MicAuthorization::NotDetermined);
        d.engine->reloadDevices();
        EXPECT_LT(t.elapsed(), 200) << "a call waited for the server";
        EXPECT_FALSE(d.engine->armed());
        EXPECT_TRUE(d.rec.deviceLists.empty()) << "lists went out before the server answered";
        EXPECT_EQ(d.rec.statuses.back(), NativeAudioEngine::kLookingForServerStatus);

        d.server.open();
        ASSERT_TRUE(waitUntil([&] { return !d.rec.deviceLists.empty(); }, 3000));
        pumpFor(100);
        EXPECT_EQ(d.engine->armed(), c.armed);
        EXPECT_EQ(d.engine->micWired(), c.armed);
        EXPECT_EQ(d.engine->selectedDeviceId(), c.selected);
        EXPECT_EQ(d.rec.statuses.back(), c.lastStatus);
        EXPECT_EQ(d.engine->micAuthorization(), MicAuthorization::Authorized);
        EXPECT_EQ(d.engine->listInputDevices().size(), 2u);
    }
}

// Asking for the microphone before the server answered is answered once it
// has, on the main thread.
TEST(DeferredDevices, MicAccessIsAnsweredOnceTheServerHas) {
    Deferred d(std::make_shared<engine::VirtualDeviceLayer>());
    std::optional<bool> granted;
    d.engine->requestMicAccess([&](bool g) { granted = g; });
    pumpFor(100);
    EXPECT_FALSE(granted.has_value());
    d.server.open();
    ASSERT_TRUE(waitUntil([&] { return granted.has_value(); }, 3000));
    EXPECT_TRUE(*granted);
}

// An engine gone before the server answered hears nothing more of it.
TEST(DeferredDevices, EngineGoneBeforeTheServerAnswered) {
    Deferred d(std::make_shared<engine::VirtualDeviceLayer>());
    d.engine->start();
    d.engine.reset();
    d.server.open();
    ASSERT_TRUE(waitUntil([&] { return d.devices->settled(); }, 3000));
    pumpFor(50);
    EXPECT_EQ(d.rec.statuses, std::vector<std::string>{NativeAudioEngine::kLookingForServerStatus});
    EXPECT_TRUE(d.rec.deviceLists.empty());
}

// Destroying the layer (quitting) while the connection is being made does not
// wait for it; the connection, once made, is dropped on its own thread and
// nothing of it reaches the destroyed layer or its engine.
TEST(DeferredDevices, QuittingWhileConnectingDoesNotWait) {
    class Announcing : public engine::VirtualDeviceLayer {
    public:
        void announce(engine::DeviceEvent::Kind kind) { reportEvent(kind); }
    };
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto made = std::make_shared<Announcing>();
    auto devices = std::make_shared<engine::DeferredDeviceLayer>([opened, made] {
        opened.wait();
        return std::shared_ptr<engine::DeviceLayer>(made);
    });
    EngineOptions options;
    options.devices = std::move(devices);
    auto engine = makeNativeAudioEngine(options);
    options.devices.reset();
    Recorder rec;
    rec.bind(*engine);
    engine->start();
    engine->armMic(std::nullopt);
    bool ranAfterSettling = false;
    engine->devices().whenSettled([&ranAfterSettling] { ranAfterSettling = true; });

    QElapsedTimer t;
    t.start();
    engine.reset();
    EXPECT_LT(t.elapsed(), 200) << "destroying the engine waited for the connection";

    gate.set_value();
    // The connecting thread hands the layer over, finds nobody, lets go of it.
    ASSERT_TRUE(waitUntil([&] { return made.use_count() == 1; }, 3000));
    made->announce(engine::DeviceEvent::Kind::DevicesChanged); // no handler of the old owner left
    pumpFor(50);
    EXPECT_FALSE(ranAfterSettling);
    EXPECT_EQ(rec.statuses.back(), NativeAudioEngine::kLookingForServerStatus);
    EXPECT_TRUE(rec.deviceLists.empty());
}

// Events of the layer the connection settled on are passed on as the
// deferred layer's own.
TEST(DeferredDevices, PassesOnTheSettledLayersEvents) {
    class Announcing : public engine::VirtualDeviceLayer {
    public:
        void announce(engine::DeviceEvent::Kind kind) { reportEvent(kind); }
    };
    auto inner = std::make_shared<Announcing>();
    GatedConnect server;
    server.answer = inner;
    engine::DeferredDeviceLayer devices(server.connect());
    std::vector<engine::DeviceEvent::Kind> seen;
    std::mutex lock;
    devices.setEventHandler([&](const engine::DeviceEvent& e) {
        std::lock_guard guard(lock);
        seen.push_back(e.kind);
    });
    EXPECT_FALSE(devices.isVirtual()); // not known yet
    server.open();
    ASSERT_TRUE(waitUntil([&] { return devices.settled(); }, 3000));
    EXPECT_TRUE(devices.isVirtual());
    bool ranAtOnce = false;
    devices.whenSettled([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
    inner->announce(engine::DeviceEvent::Kind::DevicesChanged);
    inner->announce(engine::DeviceEvent::Kind::ServerLost);
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<engine::DeviceEvent::Kind>{engine::DeviceEvent::Kind::DevicesChanged,
                                                            engine::DeviceEvent::Kind::ServerLost}));
}
