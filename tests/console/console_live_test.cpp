// The whole chain on real parts: the console screen rendered offscreen, the
// host's channel plug-in with the real engine (on the test audio server, its
// FIFO microphone fed with a tone) and the real WHIP publisher, and the local
// service with its WHIP ingest. The console signs in, arms the microphone,
// uploads and queues a track, goes live; the ingest must receive the mix.
// Then pause and end. Screenshots of what the operator sees are written to
// the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "host/channel/mixer_engine_plugin.h"
#include "host/engine/native_audio_engine.h"
#include "host/publisher/native_whip_publisher.h"
#include "tests/support/test_audio.h"
#include "tests/support/test_main.h"
#include "tests/support/tone_writer.h"
#include "tests/support_service/local_service_process.h"
#include "tests/support_service/test_media.h"
#include "tests/support_service/webrtc_peers.h"
#include "toolkit/async/timer_source.h"
#include "toolkit/messenger.h"
#include "toolkit/platform/facilities.h"
#include "toolkit/platform/qt_facilities.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/ui_runtime.h"
#include "ui/halvix_studio_app.h"
#include "ui/screens/console_screen.h"
#include "ui/services/auth_state.h"
#include "ui/studio_ui.h"

#include "tests/console/console_test_support.h"

using namespace studio;
using console_test::MemoryTokenStore;
using console_test::PickerStub;
using halvix::test::pumpFor;
using halvix::test::settle;
using halvix::test::waitUntil;
namespace T = studio::console_texts;

namespace {

class ShareRecorder : public toolkit::ClipboardShare {
public:
    void copyText(const QString& text) override { copied = text; }
    void share(const QString&, const QString&) override {}
    QString copied;
};

QString shotPath(const char* name) {
    QDir().mkpath(QStringLiteral(HALVIX_CONSOLE_SHOT_DIR));
    return QStringLiteral(HALVIX_CONSOLE_SHOT_DIR "/") + QString::fromLatin1(name);
}

nlohmann::json getJson(const QString& url) {
    QNetworkAccessManager net;
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return nlohmann::json::parse(body.toStdString(), nullptr, false);
}

// The ingest session of the stream that is still receiving, if any.
nlohmann::json activeSession(const nlohmann::json& sessions) {
    if (!sessions.is_object() || !sessions.contains("sessions")) return {};
    for (const auto& s : sessions["sessions"])
        if (s.value("active", false)) return s;
    return {};
}

// The next `count` level reports of the bridge, by `read`.
std::vector<double> meterReports(MixerBridge& mixer, int count, double (MixerBridge::*read)() const) {
    std::vector<double> out;
    QEventLoop loop;
    auto c = QObject::connect(&mixer, &MixerBridge::levelsChanged, &loop, [&] {
        out.push_back((mixer.*read)());
        if (static_cast<int>(out.size()) >= count) loop.quit();
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(c);
    return out;
}

// A meter value back in dBFS (0 reads -60 dBFS, 1 reads 0 dBFS).
double meterDb(double value) { return value * 60.0 - 60.0; }

// A steady sine of peak `amplitude` reads its own RMS on the meter's dB
// scale. The loudest of a second of reports is compared, so a report that
// found no fresh block (a loaded machine) cannot fail the check, while a
// reading that is always low does.
void expectLoudestReading(MixerBridge& mixer, double (MixerBridge::*read)() const, double amplitude,
                          const char* meter) {
    std::vector<double> reports = meterReports(mixer, 30, read);
    ASSERT_FALSE(reports.empty()) << meter;
    std::sort(reports.begin(), reports.end());
    EXPECT_NEAR(meterDb(reports.back()), 20.0 * std::log10(amplitude / std::sqrt(2.0)), 0.5)
        << meter << " meter; median " << meterDb(reports[reports.size() / 2]) << " dBFS over " << reports.size()
        << " reports";
}

QImage testPhoto(int w, int h, QColor a, QColor b) {
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(img.rect(), g);
    p.setPen(QPen(QColor(255, 255, 255, 180), 6));
    p.drawEllipse(QPoint(w / 2, h / 2), w / 5, w / 5);
    return img;
}

TEST(ConsoleOnRealParts, SignsInArmsQueuesGoesLiveAndTheIngestReceivesTheMix) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    halvix::test::LocalServiceProcess service;

    // Host side: messenger link, facilities, the plug-in with engine and publisher.
    toolkit::MessengerLink link;
    toolkit::PluginRegistry registry(link.host());
    auto preferences = std::make_shared<toolkit::QtPreferences>(dir.filePath("preferences.ini"));
    auto picker = std::make_shared<PickerStub>();
    auto share = std::make_shared<ShareRecorder>();
    registry.registerFacility<toolkit::Preferences>(preferences);
    registry.registerFacility<toolkit::FilePicker>(picker);
    registry.registerFacility<toolkit::ClipboardShare>(share);
    auto engine = halvix::makeNativeAudioEngine(false);
    auto plugin = halvix::MixerEnginePlugin::registerWith(
        registry.registrarFor("MixerEnginePlugin"), engine,
        std::make_unique<halvix::NativeWhipPublisher>(halvix::PublisherSettings{}));

    toolkit::UiRuntime runtime;
    runtime.messenger = &link.ui();
    runtime.registry = &registry;
    toolkit::QtTimerSource timers;
    MemoryTokenStore tokens;
    HalvixStudioApp::Setup setup;
    setup.apiBase = service.apiBase();
    setup.webBase = service.webBase();
    setup.tokenStore = &tokens;
    setup.timers = &timers;
    setup.runtime = &runtime;
    HalvixStudioApp app(setup);
    {
        auto login = app.auth()->login(service.demoEmail(), service.demoPassword());
        ASSERT_TRUE(settle(login, 15000));
        ASSERT_NO_THROW(login.get());
    }

    halvix::testaudio::ToneWriter mic(halvix::testaudio::ToneWriter::fixtureFifo(), 440.0, 0.3);
    mic.start();

    QQuickView view;
    addStudioImportPath(*view.engine());
    view.setInitialProperties({{"app", QVariant::fromValue(static_cast<QObject*>(&app))}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1240, 800);
    view.setSource(QUrl(QStringLiteral("qrc:/Halvix/Studio/ConsoleScreen.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.show();
    auto* state = view.rootObject()->findChild<ConsoleScreenState*>(QStringLiteral("consoleState"));
    ASSERT_NE(state, nullptr);
    MixerBridge* mixer = state->mixer();

    // Start-up: engine ready, microphone armed, meters moving.
    ASSERT_TRUE(waitUntil([&] { return !state->loading() && mixer->ready() && mixer->armed(); }, 30000))
        << state->status().toStdString() << " / " << state->error().value_or("").toStdString();
    EXPECT_FALSE(state->error()) << state->error()->toStdString();
    EXPECT_TRUE(state->hasStream());
    EXPECT_TRUE(waitUntil([&] { return mixer->micLevel() > 0.05; }, 10000)) << "the tone reaches the meter";
    EXPECT_FALSE(mixer->inputs().empty());
    expectLoudestReading(*mixer, &MixerBridge::micLevel, 0.3, "mic");

    // Upload a track; it is queued and played into the mix.
    const QString track = dir.filePath("Opening Hymn.wav");
    ASSERT_TRUE(halvix::testaudio::writeSineWav(track.toStdString(), 1000.0, 30.0, 48000, 2, 0.4));
    picker->next = track;
    {
        auto up = state->upload();
        ASSERT_TRUE(settle(up, 30000));
    }
    // (The exact status texts are the controller tests' business: here the
    // engine's own status replaces them at its next report.)
    EXPECT_FALSE(state->error()) << state->error()->toStdString();
    EXPECT_FALSE(state->library().empty());
    ASSERT_TRUE(waitUntil([&] { return !mixer->tracks().empty() && mixer->tracks().front().ready; }, 20000));
    const QString trackId = mixer->tracks().front().id;
    state->trackPlayPause(trackId, false);
    ASSERT_TRUE(waitUntil([&] { return mixer->tracks().front().playing; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return mixer->playlistLevel() > 0.05 && mixer->masterLevel() > 0.05; }, 10000));
    expectLoudestReading(*mixer, &MixerBridge::playlistLevel, 0.4, "playlist");

    pumpFor(400); // the meters animate to their levels for the picture
    ASSERT_TRUE(view.grabWindow().save(shotPath("console-live-standby.png")));

    // Go live: the publisher reaches the local ingest, which hears the mix.
    {
        auto live = state->goLive();
        ASSERT_TRUE(settle(live, 40000));
    }
    ASSERT_TRUE(state->live()) << state->error().value_or("").toStdString();
    EXPECT_FALSE(state->error());
    EXPECT_EQ(mixer->publishState(), "connected");
    const QString ingestUrl = service.apiBase() + "/dev/ingest-sessions";
    nlohmann::json session;
    ASSERT_TRUE(waitUntil(
        [&] {
            session = activeSession(getJson(ingestUrl));
            return session.is_object() && session.value("packets", 0) > 100 &&
                   session.value("duration_seconds", 0.0) > 2.0;
        },
        20000))
        << getJson(ingestUrl).dump();
    EXPECT_GT(session.value("bitrate_bps", 0.0), 64000.0) << session.dump();
    const double dominant = session.value("dominant_frequency_hz", 0.0);
    EXPECT_TRUE(std::abs(dominant - 440.0) < 25 || std::abs(dominant - 1000.0) < 25) << session.dump();
    EXPECT_EQ(session.value("channels", 0), 2) << session.dump();

    // The service counts who listens, and the stream health line says it.
    EXPECT_TRUE(waitUntil([&] { return state->listeners() == 0; }, 15000)) << state->listeners();
    halvix::test::WhepListener listener((service.webBase() + "/whep/" + state->streamUuid()).toStdString());
    {
        std::string error;
        ASSERT_TRUE(listener.start(&error)) << error;
    }
    EXPECT_TRUE(waitUntil([&] { return state->listeners() == 1; }, 15000)) << state->listeners();
    auto* health = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("streamHealthText"));
    ASSERT_NE(health, nullptr);
    EXPECT_TRUE(waitUntil([&] { return health->property("text").toString().contains("1 listener"); }, 5000))
        << health->property("text").toString().toStdString();

    EXPECT_TRUE(waitUntil([&] { return state->clock() >= QStringLiteral("00:03"); }, 5000));
    EXPECT_GE(state->clock(), QStringLiteral("00:03"));
    ASSERT_TRUE(view.grabWindow().save(shotPath("console-live-on-air.png")));
    listener.stop();

    // Pause keeps the clock; the ingest stops receiving.
    const QString clockAtPause = [&] {
        auto p = state->pause();
        settle(p, 20000);
        return state->clock();
    }();
    EXPECT_FALSE(state->live());
    EXPECT_FALSE(state->error());
    EXPECT_TRUE(waitUntil([&] { return activeSession(getJson(ingestUrl)).is_null(); }, 10000));
    pumpFor(1200); // the clock would have ticked by now: paused, it must not
    EXPECT_EQ(state->clock(), clockAtPause);

    // Live again, then end: the clock carries on, then resets.
    {
        auto again = state->goLive();
        ASSERT_TRUE(settle(again, 40000));
    }
    ASSERT_TRUE(state->live()) << state->error().value_or("").toStdString();
    EXPECT_GE(state->clock(), clockAtPause) << "the event's clock carries on after a pause";
    {
        auto e = state->end();
        ASSERT_TRUE(settle(e, 20000));
    }
    EXPECT_FALSE(state->live());
    EXPECT_FALSE(state->liveSince());
    EXPECT_EQ(state->clock(), "00:00");

    // The Advance tab with a photo and a reel in the live gallery.
    const QString photo = dir.filePath("sanctuary.png");
    ASSERT_TRUE(testPhoto(640, 752, QColor(0x0F, 0x76, 0x6E), QColor(0xF5, 0x9E, 0x0B)).save(photo));
    picker->next = photo;
    {
        auto up = state->uploadPhoto();
        ASSERT_TRUE(settle(up, 20000));
    }
    EXPECT_FALSE(state->error()) << state->error()->toStdString();
    const QString reel = QString::fromStdString(halvix::test::testMediaPath("mp4")); // the service checks content
    picker->next = reel;
    {
        auto up = state->uploadReel();
        ASSERT_TRUE(settle(up, 20000));
    }
    EXPECT_FALSE(state->error()) << state->error()->toStdString();
    ASSERT_GE(state->gallery().size(), 2u);
    state->selectTab("advance");
    auto* scripture = view.rootObject()->findChild<QObject*>(QStringLiteral("scriptureSlot"));
    ASSERT_NE(scripture, nullptr);
    EXPECT_TRUE(waitUntil([&] { return scripture->property("status").toInt() == 1; }, 5000))
        << "a church account gets the scripture panel";
    pumpFor(1500); // gallery images load from the service for the picture
    ASSERT_TRUE(view.grabWindow().save(shotPath("console-advance.png")));

    mic.stop();
    state->dispose();
    pumpFor(300); // what the disposed engine still had queued runs out before the objects go
}

} // namespace

const bool kUiPrepared = halvix::test::afterApp([] { studio::prepareStudioUi(); });
