#pragma once
// The one main window: a QQuickView that hosts the UI library, with the
// plug-in registry, the messenger and the mixer engine plug-in behind it.
#include <QQuickView>
#include <functional>
#include <memory>

#include "host/channel/mixer_engine_plugin.h"
#include "host/common/dry_mic.h"
#include "toolkit/config/deployment_settings.h"
#include "toolkit/messenger.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/product.h"
#include "toolkit/ui_runtime.h"

namespace halvix {

// What the UI library talks to. Held in a base class so that it is built
// before the view and outlives it: the UI's objects are children of the view
// and may still use the channel while the view takes them down.
struct HostCore {
    toolkit::MessengerLink link;
    toolkit::PluginRegistry registry{link.host()};
    toolkit::DeploymentSettings settings;
    toolkit::UiRuntime runtime;
    std::shared_ptr<MixerEnginePlugin> mixerEngine;
};

class MainWindow final : private HostCore, public QQuickView {
public:
    struct Backends {
        std::shared_ptr<AudioEngineApi> engine;
        std::unique_ptr<WhipPublisherApi> publisher;
    };
    using BackendFactory = std::function<Backends(const toolkit::DeploymentSettings&)>;
    // Called instead of the UI library's entry (tests); empty = the library.
    using UiEntry = std::function<void(toolkit::UiRuntime*)>;

    MainWindow(toolkit::DeploymentSettings settings, QStringList arguments, BackendFactory backends,
               UiEntry uiEntry = {});
    ~MainWindow() override;

    toolkit::PluginRegistry& registry() { return HostCore::registry; }
    toolkit::UiRuntime& uiRuntime() { return HostCore::runtime; }
    MixerEnginePlugin* mixerEnginePlugin() const { return mixerEngine.get(); }

    static constexpr int kContentWidth = 1240;
    static constexpr int kContentHeight = 800;
    static constexpr int kMinimumWidth = 980;
    static constexpr int kMinimumHeight = 640;
    static constexpr const char* kTitle = toolkit::product::kName;
    // Preferences key of the window's last geometry ("x,y,width,height").
    static constexpr const char* kGeometryKey = "studio_desktop.window_geometry";

private:
    void createUiRuntime(QStringList arguments, UiEntry uiEntry);
    void centreOnScreen();
    void restoreGeometry();
    void saveGeometry();
    void registerGeneratedPlugins();
    void registerMixerEnginePlugin(BackendFactory backends);

    // The speech recognizer's ear on the engine's dry microphone.
    std::shared_ptr<DryMicListener> speechMic_;
};

// The program's own backends: the native engine and publisher when they are
// built in, honest stand-ins otherwise.
MainWindow::Backends makeProductionBackends(const toolkit::DeploymentSettings& settings);

} // namespace halvix
