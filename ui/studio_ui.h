#pragma once
// Start-up pieces shared by the UI entry and the tests that render screens.
#include <QUrl>

class QQmlEngine;
class QQuickView;

namespace studio {

class HalvixStudioApp;

// Once per process, before the first QML component is created: the bundled
// fonts and the application font, the controls style, English (US).
void prepareStudioUi();

// Makes `engine` find the Halvix.Studio module inside the library.
void addStudioImportPath(QQmlEngine& engine);

// qrc URL of the root component (the gate).
QUrl rootQmlUrl();

// Loads the root component into `view`, handing it `app`; false (with the
// QML errors on stderr) when it fails to load.
bool loadStudioRoot(QQuickView& view, HalvixStudioApp& app);

} // namespace studio
