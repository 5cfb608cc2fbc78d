// The engine on a device layer that connects in the background: creating and
// starting the engine never waits for the audio server, the device lists and
// statuses follow once it answered, and a call that needs the devices before
// then waits for them.
#include <gtest/gtest.h>

#include <QElapsedTimer>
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
        ASSERT_TRUE(pumpUntil([&] { return !d.rec.deviceLists.empty() && !d.rec.outputLists.empty(); }, 3000));
        pumpFor(50);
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

// Arming the microphone needs the devices: it waits for the server and reports
// in the usual order, and the announcement queued by start() adds nothing.
TEST(DeferredDevices, ArmingBeforeTheServerAnsweredWaitsForIt) {
    Deferred d(nullptr);
    d.engine->start();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        d.server.open();
    });
    d.engine->armMic(std::nullopt);
    opener.join();
    EXPECT_TRUE(d.engine->armed());
    pumpFor(100);
    EXPECT_EQ(d.rec.statuses, (std::vector<std::string>{
                                  NativeAudioEngine::kLookingForServerStatus, "Native mixer ready — enable microphone",
                                  NativeAudioEngine::kVirtualStatus, "Mic armed — native mixer ready"}));
}

// An engine gone before the server answered hears nothing more of it.
TEST(DeferredDevices, EngineGoneBeforeTheServerAnswered) {
    Deferred d(std::make_shared<engine::VirtualDeviceLayer>());
    d.engine->start();
    d.engine.reset();
    d.server.open();
    ASSERT_TRUE(pumpUntil([&] { return d.devices->settled(); }, 3000));
    pumpFor(50);
    EXPECT_EQ(d.rec.statuses, std::vector<std::string>{NativeAudioEngine::kLookingForServerStatus});
    EXPECT_TRUE(d.rec.deviceLists.empty());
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
    server.open();
    EXPECT_TRUE(devices.isVirtual()); // waits for the connection
    ASSERT_TRUE(devices.settled());
    bool ranAtOnce = false;
    devices.whenSettled([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
    inner->announce(engine::DeviceEvent::Kind::DevicesChanged);
    inner->announce(engine::DeviceEvent::Kind::ServerLost);
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<engine::DeviceEvent::Kind>{engine::DeviceEvent::Kind::DevicesChanged,
                                                            engine::DeviceEvent::Kind::ServerLost}));
}
