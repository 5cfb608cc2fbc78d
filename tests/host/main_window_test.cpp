// The main window in-process, with the UI entry replaced by a probe: the
// entry runs from the event loop after every facility and the mixer engine
// channel are registered, the channel answers, and the window has the size,
// limits and title it should.
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <future>

#include "host/app/main_window.h"
#include "host/engine/devices/deferred_device_layer.h"
#include "host/engine/native_audio_engine.h"
#include "protocol/mixer_channel.h"
#include "tests/support/await.h"
#include "toolkit/method_channel.h"

using halvix::test::waitUntil;

using namespace halvix;

// The first two tests play the UI through the entry function: it opens a method channel on the
// runtime's messenger, sends startEngine and collects the events the host sends back. The test
// body then waits on those captured locals while the event loop runs. The last test needs only the
// window.
class MainWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // Set before any window exists, so that configuration goes to the temporary folder and not
        // to the user's own.
        qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
        qputenv("HALVIX_TOKEN_STORE", "file");
    }

    void uiEntryRunsAfterEverythingIsRegistered() {
        bool entryRan = false;
        std::vector<std::string> keysAtEntry;
        bool facilitiesAtEntry = false;
        std::optional<toolkit::MethodResponse> startAnswer;
        std::vector<std::string> events;
        std::unique_ptr<toolkit::MethodChannel> uiChannel;

        // QVERIFY returns from this lambda only, not from the test. A failed check here leaves
        // uiChannel unset, so startAnswer stays empty and the wait below times out.
        auto entry = [&](toolkit::UiRuntime* rt) {
            entryRan = true;
            keysAtEntry = rt->registry->pluginKeys();
            facilitiesAtEntry = rt->registry->facility<toolkit::Preferences>() &&
                                rt->registry->facility<toolkit::FilePicker>() &&
                                rt->registry->facility<toolkit::ClipboardShare>() &&
                                rt->registry->facility<toolkit::StandardDirectories>();
            QVERIFY(rt->window && rt->engine == rt->window->engine());
            QVERIFY(rt->settings && rt->settings->apiBase == "http://127.0.0.1:8787/api/v1");
            uiChannel = std::make_unique<toolkit::MethodChannel>(protocol::kChannelName, *rt->messenger);
            // The handler is in place before startEngine goes out, so no event caused by the start
            // is missed.
            uiChannel->setMethodCallHandler([&](const toolkit::MethodCall& c, toolkit::MethodResultPtr r) {
                events.push_back(*c.arguments.textValue());
                r->success();
            });
            uiChannel->invokeMethod("startEngine", {}, [&](const toolkit::MethodResponse& r) { startAnswer = r; });
        };

        toolkit::DeploymentSettings settings{toolkit::kDefaultApiBase, toolkit::kDefaultWebBase, "", true};
        MainWindow window(settings, {"halvix-live-studio"}, {}, entry); // inert engine and publisher
        QVERIFY(!entryRan); // not during set-up
        QCOMPARE(window.title(), QString("Halvix Live Studio"));
        QCOMPARE(window.size(), QSize(1240, 800));
        QCOMPARE(window.minimumSize(), QSize(980, 640));

        window.show();
        QVERIFY(waitUntil([&] { return startAnswer.has_value(); }, 5000));
        QVERIFY(entryRan);
        QVERIFY(facilitiesAtEntry);
        // Must come before front() and back(), which are undefined on an empty vector. Only the
        // first and last keys are pinned; those between may change.
        QVERIFY(!keysAtEntry.empty());
        QCOMPARE(keysAtEntry.front(), std::string("FilePickerPlugin"));
        QCOMPARE(keysAtEntry.back(), std::string("MixerEnginePlugin"));
        QVERIFY(startAnswer->isSuccess());
        // The count is awaited first because the next checks index events[2] and events[3]; an
        // extra event sent earlier would shift both.
        QVERIFY(waitUntil([&] { return events.size() >= 4; }, 5000));
        // Without a native engine the program says so instead of pretending.
        QVERIFY(events[2].find("Audio engine not available in this build") != std::string::npos);
        QCOMPARE(events[3], std::string(R"({"type":"ready"})"));

        std::optional<toolkit::MethodResponse> live;
        uiChannel->invokeMethod("goLive", "https://ingest/whip/1", [&](const toolkit::MethodResponse& r) { live = r; });
        QVERIFY(waitUntil([&] { return live.has_value(); }, 5000));
        // Going live with the inert publisher must be answered with an error carrying the method's
        // name, not left unanswered.
        QVERIFY(live->isError());
        QCOMPARE(live->errorCode, std::string("goLive"));
    }

    // The window shows, and the UI's start of the engine is answered, while
    // the audio server has not answered yet; the devices follow once it did.
    void windowShowsBeforeTheAudioServerAnswers() {
        // Plays a slow audio server. The opener has to block some other thread, since this one
        // opens the gate further down. A shared_future can be copied into the lambda, which a
        // std::future cannot.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::shared_ptr<engine::DeferredDeviceLayer> devices;
        auto backends = [&](const toolkit::DeploymentSettings&) {
            devices = std::make_shared<engine::DeferredDeviceLayer>([opened] {
                opened.wait();
                return std::shared_ptr<engine::DeviceLayer>(); // no server: the virtual devices
            });
            EngineOptions options;
            options.devices = devices;
            MainWindow::Backends b;
            b.engine = makeNativeAudioEngine(options);
            return b;
        };
        std::optional<toolkit::MethodResponse> startAnswer;
        std::vector<std::string> events;
        std::unique_ptr<toolkit::MethodChannel> uiChannel;
        auto entry = [&](toolkit::UiRuntime* rt) {
            uiChannel = std::make_unique<toolkit::MethodChannel>(protocol::kChannelName, *rt->messenger);
            uiChannel->setMethodCallHandler([&](const toolkit::MethodCall& c, toolkit::MethodResultPtr r) {
                events.push_back(*c.arguments.textValue());
                r->success();
            });
            uiChannel->invokeMethod("startEngine", {}, [&](const toolkit::MethodResponse& r) { startAnswer = r; });
        };
        // Searches all events so far, so their order does not matter here, unlike in the first
        // test.
        auto saw = [&](const std::string& part) {
            return std::any_of(events.begin(), events.end(),
                               [&](const std::string& e) { return e.find(part) != std::string::npos; });
        };

        MainWindow window({}, {"halvix-live-studio"}, backends, entry);
        bool framed = false;
        // Connected before show() so the first frame counts. With the window as context the lambda
        // runs on the window's thread even if a render thread emits the signal, so framed is
        // written where it is read.
        QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { framed = true; });
        window.show();
        QVERIFY(waitUntil([&] { return framed && startAnswer.has_value(); }, 5000));
        QVERIFY(startAnswer->isSuccess());
        QVERIFY(waitUntil([&] { return saw(R"("type":"ready")"); }, 5000));
        // Ready came with the gate still closed: the status tells of the search, and no devices
        // event may have gone out.
        QVERIFY(!devices->settled());
        QVERIFY(saw(NativeAudioEngine::kLookingForServerStatus));
        QVERIFY(!saw(R"("type":"devices")"));

        gate.set_value();
        QVERIFY(waitUntil([&] { return saw(R"("type":"devices")") && saw(R"("type":"outputs")"); }, 5000));
        // The opener returned no layer, so the engine settles on the virtual devices.
        QVERIFY(waitUntil([&] { return saw(NativeAudioEngine::kVirtualStatus); }, 5000));
    }

    void closingTheWindowQuitsTheApplication() {
        MainWindow window({}, {"halvix-live-studio"}, {}, [](toolkit::UiRuntime*) {});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Closes from inside exec(), since a quit requested before the loop starts would not end
        // it.
        QTimer::singleShot(50, &window, [&window] { window.close(); });
        QTimer guard;
        guard.setSingleShot(true);
        bool timedOut = false;
        // Without this guard, a window that fails to quit the application would hang the test;
        // exit code 7 differs from the normal 0.
        QObject::connect(&guard, &QTimer::timeout, [&] { timedOut = true; QCoreApplication::exit(7); });
        guard.start(5000);
        const int rc = QCoreApplication::exec(); // returns only when the application quits
        QVERIFY(!timedOut);
        QCOMPARE(rc, 0);
        QVERIFY(!window.isVisible());
    }

private:
    // Shared by all the tests; the folder is removed when the test object is destroyed.
    QTemporaryDir dir_;
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
