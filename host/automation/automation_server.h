#pragma once
// A small remote-control port for end-to-end tests and benchmarks of the
// built program. It exists only when HALVIX_AUTOMATION_SOCKET names a local
// socket path at start; without it nothing listens.
//
// Protocol: one JSON object per line in, one JSON object per line out.
//   {"cmd":"find","name":N}                   -> {"ok":true,"visible":b,"enabled":b}
//   {"cmd":"wait","name":N,"timeoutMs":T}     -> waits until N exists and is visible
//   {"cmd":"waitProperty","name":N,"property":P,"value":V,"timeoutMs":T}
//   {"cmd":"get","name":N,"property":P}       -> {"ok":true,"value":...}
//   {"cmd":"set","name":N,"property":P,"value":V}
//   {"cmd":"click","name":N}                  -> a real mouse press/release at its centre
//   {"cmd":"type","name":N,"text":S}          -> focuses N and sends one key event per character
//   {"cmd":"key","key":"Return"}             -> a key press/release to the focused item
//   {"cmd":"invoke","name":N,"method":M,"args":[...]}
//   {"cmd":"fileDialog","path":F}            -> picks F in the open file dialog ("" cancels)
//   {"cmd":"grab","path":F}                   -> writes a PNG of the window
//   {"cmd":"stats"}                           -> {"firstFrameMs":n,"rssKb":n}
//   {"cmd":"close"}                           -> closes the main window (the program quits)
// N is an objectName anywhere under the window's content item.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickWindow;

namespace halvix {

class AutomationServer : public QObject {
    Q_OBJECT
public:
    // Starts listening when the environment asks for it; returns null otherwise.
    static std::unique_ptr<AutomationServer> startIfRequested(QQuickWindow* window);

    AutomationServer(QQuickWindow* window, const QString& socketPath);
    ~AutomationServer() override;

    static QQuickItem* findItem(QQuickWindow* window, const QString& name);

private:
    void onConnection();
    void onReadyRead(QLocalSocket* socket);
    void handle(QLocalSocket* socket, const QByteArray& line);
    void reply(QLocalSocket* socket, const QByteArray& json);

    QPointer<QQuickWindow> window_;
    QLocalServer* server_ = nullptr;
    QElapsedTimer sinceStart_;
    qint64 firstFrameMs_ = -1;
};

} // namespace halvix
