// The UI library's entry: the host calls halvix_studio_ui_main() once, from
// its event loop, after it set up the window, the messenger and the plug-in
// registry.
#include "ui/halvix_studio_app.h"
#include "ui/studio_ui.h"
#include "ui/studio_ui_entry.h"
#include "ui/theme.h"
#include "ui/ui_texts.h"
#include "ui/views/scripture_panel.h"

#include "toolkit/config/deployment_settings.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/secrets/secure_token_store.h"
#include "toolkit/speech/speech_recognizer.h"
#include "toolkit/ui_runtime.h"

#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>

#include <memory>

namespace studio {

namespace {

// What the entry creates and keeps for the life of the window. Members are
// destroyed in reverse order: the app goes before the token store and the
// timers it uses.
class UiSession final : public QObject {
public:
    explicit UiSession(toolkit::UiRuntime& runtime) : QObject(runtime.window) {
        toolkit::DeploymentSettings settings = runtime.settings
                                                   ? *runtime.settings
                                                   : toolkit::loadDeploymentSettings(runtime.arguments);
        if (runtime.registry) sharedStore_ = runtime.registry->facility<toolkit::SecureTokenStore>();
        if (!sharedStore_) ownStore_ = std::make_unique<toolkit::secrets::DeferredTokenStore>();
        // The scripture panel listens through the recognizer the host
        // registered (one per process, on the operator's microphone).
        if (runtime.registry) {
            if (auto recognizer = runtime.registry->facility<toolkit::SpeechRecognizer>())
                ScripturePanelState::setSharedRecognizer(std::move(recognizer));
        }
        timers_ = std::make_unique<toolkit::QtTimerSource>();

        HalvixStudioApp::Setup setup;
        setup.apiBase = settings.apiBase;
        setup.webBase = settings.webBase;
        setup.stunUrl = settings.stunUrl;
        setup.tokenStore = sharedStore_ ? sharedStore_.get() : ownStore_.get();
        setup.timers = timers_.get();
        setup.runtime = &runtime;
        app_ = std::make_unique<HalvixStudioApp>(std::move(setup));
    }
    ~UiSession() override {
        // The QML tree refers to the app; drop it first.
        if (auto* view = qobject_cast<QQuickView*>(parent())) view->setSource(QUrl());
        app_.reset();
    }

    HalvixStudioApp& app() { return *app_; }

private:
    std::shared_ptr<toolkit::SecureTokenStore> sharedStore_;
    std::unique_ptr<toolkit::SecureTokenStore> ownStore_;
    std::unique_ptr<toolkit::QtTimerSource> timers_;
    std::unique_ptr<HalvixStudioApp> app_;
};

} // namespace

void prepareStudioUi() {
    static bool done = false;
    if (done) return;
    done = true;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Our controls are styled from the theme; the Basic style leaves every
    // look to us and is the same on every desktop.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    registerScripturePanelType();
    const StudioFonts fonts = loadStudioFonts();
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QFont f(fonts.family);
        f.setPixelSize(14);
        QGuiApplication::setFont(f);
    }
}

void addStudioImportPath(QQmlEngine& engine) { engine.addImportPath(QStringLiteral("qrc:/")); }

QUrl rootQmlUrl() { return QUrl(QStringLiteral("qrc:/Halvix/Studio/Main.qml")); }

bool loadStudioRoot(QQuickView& view, HalvixStudioApp& app) {
    addStudioImportPath(*view.engine());
    view.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&app)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(rootQmlUrl());
    return view.status() == QQuickView::Ready && view.rootObject();
}

} // namespace studio

extern "C" Q_DECL_EXPORT void halvix_studio_ui_main(toolkit::UiRuntime* runtime) {
    if (!runtime || !runtime->window) return;
    studio::prepareStudioUi();
    auto* session = new studio::UiSession(*runtime); // child of the window
    runtime->window->setTitle(studio::texts::kAppTitle);
    studio::loadStudioRoot(*runtime->window, session->app());
    // Restoring the session starts while the first frame is built; the gate
    // shows the spinner until it ends.
    session->app().start();
}
