// Process entry: one application, one main window; closing the window ends
// the program.
//
// Besides the deployment flags (see toolkit/config/deployment_settings.h) the
// program takes one flag for start-up checks:
//   --self-test-close-after-ms N   print the window's geometry as one JSON
//                                  line after N ms, then close the window.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QEventLoop>
#include <QLibrary>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <cstdio>

#include "host/app/main_window.h"
#include "toolkit/product.h"

namespace {

int selfTestDelayMs(const QStringList& args) {
    int i = args.indexOf(QStringLiteral("--self-test-close-after-ms"));
    if (i < 0 || i + 1 >= args.size()) return -1;
    bool ok = false;
    int ms = args[i + 1].toInt(&ok);
    return ok && ms >= 0 ? ms : -1;
}

void printWindowReport(halvix::MainWindow& w) {
    QJsonArray keys;
    for (const auto& k : w.registry().pluginKeys()) keys.append(QString::fromStdString(k));
    QRect area = w.screen() ? w.screen()->availableGeometry() : QRect();
    QJsonObject o{
        {"title", w.title()},
        {"width", w.width()},
        {"height", w.height()},
        {"minWidth", w.minimumWidth()},
        {"minHeight", w.minimumHeight()},
        {"x", w.x()},
        {"y", w.y()},
        {"screen", QJsonArray{area.x(), area.y(), area.width(), area.height()}},
        {"visible", w.isVisible()},
        {"plugins", keys},
        {"platform", QGuiApplication::platformName()},
    };
    std::printf("window-report %s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// Quitting while on air: the WHIP endpoint is told the session ended (the
// DELETE is sent and its answer awaited, at most 2 s) before the process
// goes, so the listeners' side closes at once instead of timing out.
void endPublishing(halvix::MainWindow& window) {
    halvix::MixerEnginePlugin* plugin = window.mixerEnginePlugin();
    if (!plugin) return;
    QEventLoop loop;
    auto finished = std::make_shared<bool>(false);
    QPointer<QEventLoop> waiting = &loop;
    plugin->stopPublishing([finished, waiting] {
        *finished = true;
        if (waiting) waiting->quit();
    });
    if (*finished) return;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
}

// Tests and benchmarks drive the built program through a remote-control
// module that sits next to it; it is loaded only when they ask for it.
std::unique_ptr<QObject> startAutomation(QQuickWindow* window) {
    if (qEnvironmentVariableIsEmpty("HALVIX_AUTOMATION_SOCKET")) return nullptr;
    QLibrary module(QCoreApplication::applicationDirPath() + QStringLiteral("/libhalvix-automation"));
    using Start = QObject* (*)(QQuickWindow*);
    auto start = reinterpret_cast<Start>(module.resolve("halvix_automation_start"));
    if (!start) {
        qWarning("automation: %s", qPrintable(module.errorString()));
        return nullptr;
    }
    return std::unique_ptr<QObject>(start(window));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv); // widgets: the file picker is a QFileDialog
    QApplication::setApplicationName(QString::fromUtf8(toolkit::product::kApplicationId));
    QApplication::setApplicationDisplayName(QString::fromUtf8(toolkit::product::kName));
    QApplication::setOrganizationName(QString::fromUtf8(toolkit::product::kOrganization));
    QApplication::setDesktopFileName(QString::fromUtf8(toolkit::product::kApplicationId));
    QApplication::setQuitOnLastWindowClosed(true);

    const QStringList args = QApplication::arguments();
    halvix::MainWindow window(toolkit::loadDeploymentSettings(args), args, &halvix::makeProductionBackends);
    window.show();
    // Closing the main window ends the program, also while a file dialog of
    // its own is still open.
    QObject::connect(&window, &QWindow::visibleChanged, &app, [](bool visible) {
        if (!visible) QCoreApplication::quit();
    });

    const std::unique_ptr<QObject> automation = startAutomation(&window);

    if (int ms = selfTestDelayMs(args); ms >= 0) {
        QTimer::singleShot(ms, &window, [&window] {
            printWindowReport(window);
            window.close();
        });
    }
    const int code = app.exec();
    endPublishing(window);
    return code;
}
