// Entry point of the remote-control module: the program resolves this symbol
// when it loads the module, and owns the object it returns.
#include "host/automation/automation_server.h"

#include <QQuickWindow>

extern "C" Q_DECL_EXPORT QObject* halvix_automation_start(QQuickWindow* window) {
    return halvix::AutomationServer::startIfRequested(window).release();
}
