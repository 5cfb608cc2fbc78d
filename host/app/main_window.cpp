#include "host/app/main_window.h"

#include <QCoreApplication>

#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlEngine>
#include <QScreen>

#include "host/app/inert_backends.h"
#include "protocol/mixer_channel.h"
#include "toolkit/async/main_thread.h"
#include "toolkit/platform/qt_facilities.h"

#include "host/engine/native_audio_engine.h"
#include "host/publisher/native_whip_publisher.h"
#include "host/publisher/reconnecting_publisher.h"
#include "toolkit/secrets/secure_token_store.h"
#include "toolkit/speech/mic_feed.h"
#include "toolkit/speech/pocketsphinx_recognizer.h"
#include "ui/studio_ui_entry.h"

namespace halvix {

namespace {
// Hands the engine's dry microphone blocks to the recognizer's feed.
class SpeechMicFeed final : public DryMicListener {
public:
    explicit SpeechMicFeed(std::shared_ptr<toolkit::speech::MicFeed> feed) : feed_(std::move(feed)) {}
    void onDryMic(const float* left, const float* right, std::int64_t frames, double sampleRate) noexcept override {
        feed_->push(left, right, frames, sampleRate);
    }

private:
    std::shared_ptr<toolkit::speech::MicFeed> feed_;
};
} // namespace

MainWindow::MainWindow(toolkit::DeploymentSettings settings, QStringList arguments, BackendFactory backends,
                       UiEntry uiEntry) {
    HostCore::settings = std::move(settings);
    // The set-up order matters: the UI library is started (from the event
    // loop) before the facilities and the mixer engine plug-in exist, exactly
    // as the toolkit's view starts it; by the time its entry runs, everything
    // below is registered.
    createUiRuntime(std::move(arguments), std::move(uiEntry));
    resize(kContentWidth, kContentHeight);
    setMinimumSize(QSize(kMinimumWidth, kMinimumHeight));
    setTitle(QString::fromUtf8(kTitle));
    centreOnScreen();
    registerGeneratedPlugins();
    restoreGeometry();
    registerMixerEnginePlugin(std::move(backends));
}

MainWindow::~MainWindow() {
    saveGeometry();
    // The UI's objects go with the view (its base class); the plug-in, the
    // registry and the messenger after them.
    setSource(QUrl());
}

// The window opens where the operator left it, when that place is still on
// a screen; else centred at its default size.
void MainWindow::restoreGeometry() {
    auto prefs = HostCore::registry.facility<toolkit::Preferences>();
    if (!prefs) return;
    const auto saved = prefs->getString(QString::fromLatin1(kGeometryKey));
    if (!saved) return;
    QList<QRect> areas;
    for (QScreen* s : QGuiApplication::screens()) areas.append(s->availableGeometry());
    const QRect g = toolkit::restoredWindowGeometry(*saved, areas, geometry(), minimumSize());
    setGeometry(g);
}

void MainWindow::saveGeometry() {
    auto prefs = HostCore::registry.facility<toolkit::Preferences>();
    if (!prefs || width() <= 0 || height() <= 0) return;
    prefs->setString(QString::fromLatin1(kGeometryKey), toolkit::windowGeometryText(geometry()));
}

void MainWindow::createUiRuntime(QStringList arguments, UiEntry uiEntry) {
    runtime.engine = engine();
    runtime.window = this;
    runtime.messenger = &link.ui();
    runtime.registry = &this->HostCore::registry;
    runtime.settings = &this->HostCore::settings;
    runtime.arguments = std::move(arguments);
    setResizeMode(QQuickView::SizeRootObjectToView);

    if (!uiEntry) {
        uiEntry = [](toolkit::UiRuntime* rt) { halvix_studio_ui_main(rt); };
    }
    toolkit::postToMainThread(this, [this, entry = std::move(uiEntry)] { entry(&runtime); });
}

void MainWindow::centreOnScreen() {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect area = s->availableGeometry();
    QPoint topLeft = area.center() - QPoint(width() / 2, height() / 2);
    // A screen smaller than the window keeps the title bar reachable.
    topLeft.setX(std::max(topLeft.x(), area.left()));
    topLeft.setY(std::max(topLeft.y(), area.top()));
    setPosition(topLeft);
}

// The ready-made facilities, each under its own registrar key, in this order:
// file picker, WebRTC (registered only; nothing uses it), standard
// directories, share, preferences, speech recognizer. The token store follows
// the preferences it stands beside.
void MainWindow::registerGeneratedPlugins() {
    auto& reg = HostCore::registry;
    reg.registrarFor("FilePickerPlugin");
    // The dialog belongs to this window: transient for it, modal to it.
    reg.registerFacility<toolkit::FilePicker>(std::make_shared<toolkit::QtFilePicker>(this));

    reg.registrarFor("WebRtcPlugin");

    reg.registrarFor("StandardDirectoriesPlugin");
    reg.registerFacility<toolkit::StandardDirectories>(std::make_shared<toolkit::QtStandardDirectories>());

    reg.registrarFor("SharePlugin");
    reg.registerFacility<toolkit::ClipboardShare>(std::make_shared<toolkit::QtClipboardShare>());

    reg.registrarFor("PreferencesPlugin");
    reg.registerFacility<toolkit::Preferences>(std::make_shared<toolkit::QtPreferences>());
    reg.registrarFor("SecureTokenStorePlugin");
    reg.registerFacility<toolkit::SecureTokenStore>(std::make_shared<toolkit::secrets::DeferredTokenStore>());

    reg.registrarFor("SpeechRecognizerPlugin");
    // It hears the microphone selected on the desk, through the engine (see
    // registerMixerEnginePlugin), never a capture stream of its own.
    auto feed = std::make_shared<toolkit::speech::MicFeed>();
    speechMic_ = std::make_shared<SpeechMicFeed>(feed);
    reg.registerFacility<toolkit::SpeechRecognizer>(
        std::shared_ptr<toolkit::SpeechRecognizer>(toolkit::PocketSphinxRecognizer::forMicFeed(feed)));
}

void MainWindow::registerMixerEnginePlugin(BackendFactory backends) {
    Backends b = backends ? backends(HostCore::settings) : Backends{};
    if (!b.engine) b.engine = std::make_shared<InertAudioEngine>();
    if (!b.publisher) b.publisher = std::make_unique<InertWhipPublisher>();
    if (auto* dry = dynamic_cast<DryMicSource*>(b.engine.get()); dry && speechMic_) dry->setDryMicListener(speechMic_);
    mixerEngine = MixerEnginePlugin::registerWith(HostCore::registry.registrarFor(protocol::kPluginKey),
                                                  std::move(b.engine), std::move(b.publisher));
}

MainWindow::Backends makeProductionBackends(const toolkit::DeploymentSettings& settings) {
    MainWindow::Backends b;
    EngineOptions engine;
    engine.forceVirtual = settings.forceVirtualAudio;
    engine.connectInBackground = true; // the window shows while the audio server answers
    b.engine = makeNativeAudioEngine(engine);
    PublisherSettings publish;
    publish.stunUrl = settings.stunUrl.toStdString();
    const toolkit::TurnSettings turn = toolkit::loadTurnSettings(QCoreApplication::arguments());
    for (const QString& url : turn.turnUrls)
        publish.iceServers.push_back(
            {url.toStdString(), turn.turnUsername.toStdString(), turn.turnCredential.toStdString()});
    publish.relayOnly = turn.iceRelayOnly;
    // The safety recording is on unless the operator turned it off. It is
    // the broadcast's (one file per event, across reconnections), so the
    // sessions themselves record nothing.
    const auto record = toolkit::QtPreferences().getString(QStringLiteral("studio_desktop.safety_recording"));
    std::string recordings;
    if (!record || (*record != QStringLiteral("false") && *record != QStringLiteral("0")))
        recordings = defaultSafetyRecordingDirectory();
    b.publisher = std::make_unique<ReconnectingPublisher>(
        [publish] { return std::make_unique<NativeWhipPublisher>(publish); }, ReconnectPolicy{}, recordings);
    return b;
}

} // namespace halvix
