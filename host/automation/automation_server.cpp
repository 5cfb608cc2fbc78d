/*
 * Serves a line-based JSON remote control on a local socket, running in the window's own event
 * loop. A connection's bytes are cut into lines, each non-empty line is parsed and dispatched by
 * its "cmd", and the answer goes back to the same socket as one line. Commands find their targets
 * by objectName below the window's content item, then read or write properties, call methods, or
 * send synthetic mouse and key events. Requests are answered before the handler returns, except
 * the two waits, which poll from a timer and answer later. The window is watched through a guarded
 * pointer, so a request that arrives after it is gone gets an error.
 */
#include "host/automation/automation_server.h"

#include <QCoreApplication>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QTest>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

using nlohmann::json;

namespace halvix {
namespace {

// Depth-first search in which the first hit wins, so with duplicate names the one met earliest in
// the visual tree is returned.
QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    // Delegates of views and repeaters are visual children, not QObject
    // children, so walk the item tree first, then QObject children (popups).
    for (QQuickItem* child : item->childItems()) {
        if (auto* hit = findIn(child, name)) return hit;
    }
    for (QObject* child : item->children()) {
        if (auto* ci = qobject_cast<QQuickItem*>(child)) {
            if (ci->parentItem() == item) continue; // already walked
            if (auto* hit = findIn(ci, name)) return hit;
        }
    }
    return nullptr;
}

// Any object with that name: items first, then non-visual objects (state
// objects declared in QML) hanging off an item.
QObject* findObjectIn(QQuickItem* item, const QString& name) {
    // The order at each level is the item itself, then its direct non-item children, then the
    // items below. A state object on a parent is therefore found before an item of the same name
    // deeper down.
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QObject* child : item->children()) {
        if (qobject_cast<QQuickItem*>(child)) continue;
        if (child->objectName() == name) return child;
    }
    for (QQuickItem* child : item->childItems()) {
        if (auto* hit = findObjectIn(child, name)) return hit;
    }
    for (QObject* child : item->children()) {
        auto* ci = qobject_cast<QQuickItem*>(child);
        if (!ci || ci->parentItem() == item) continue;
        if (auto* hit = findObjectIn(ci, name)) return hit;
    }
    return nullptr;
}

// Accepts null, so the result of a lookup can be passed straight in. isVisible() is already false
// when a parent is hidden.
bool effectivelyVisible(QQuickItem* item) {
    return item && item->isVisible() && item->opacity() > 0.0;
}

json toJson(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: return v.toDouble();
    // Reading a property the object does not have yields an invalid variant, which is reported as
    // JSON null.
    case QMetaType::UnknownType: return nullptr;
    default: break;
    }
    // Lists and maps go through compact JSON text because Qt's and nlohmann's value types do not
    // convert into each other. Plain strings match neither branch and are handled by the
    // conversion after them.
    const QJsonValue jv = QJsonValue::fromVariant(v);
    if (jv.isArray()) return json::parse(QJsonDocument(jv.toArray()).toJson(QJsonDocument::Compact).toStdString());
    if (jv.isObject()) return json::parse(QJsonDocument(jv.toObject()).toJson(QJsonDocument::Compact).toStdString());
    if (v.canConvert<QString>()) return v.toString().toStdString();
    return nullptr;
}

QVariant fromJson(const json& j) {
    if (j.is_boolean()) return j.get<bool>();
    // Tested before is_number(), which is also true for integers; the other way round 3 would
    // arrive as 3.0.
    if (j.is_number_integer()) return QVariant::fromValue<qlonglong>(j.get<long long>());
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return QString::fromStdString(j.get<std::string>());
    return {};
}

long rssKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // Files under /proc report a size of zero, so the whole content is read at once and then
    // split. From "VmRSS:   5120 kB" the code drops six characters, trims, and takes 5120.
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

int keyFor(QChar c) {
    // Qt's key codes for ASCII letters and digits equal the upper-case character codes: 'a'
    // becomes 0x41, which is Qt::Key_A.
    if (c.isLetterOrNumber() && c.unicode() < 128) return c.toUpper().unicode();
    switch (c.unicode()) {
    case ' ': return Qt::Key_Space;
    case '@': return Qt::Key_At;
    case '.': return Qt::Key_Period;
    case '-': return Qt::Key_Minus;
    case '_': return Qt::Key_Underscore;
    default: return Qt::Key_unknown;
    }
}

} // namespace

std::unique_ptr<AutomationServer> AutomationServer::startIfRequested(QQuickWindow* window) {
    const QString path = qEnvironmentVariable("HALVIX_AUTOMATION_SOCKET");
    if (path.isEmpty() || !window) return nullptr;
    return std::make_unique<AutomationServer>(window, path);
}

AutomationServer::AutomationServer(QQuickWindow* window, const QString& socketPath) : window_(window) {
    sinceStart_.start();
    connect(window, &QQuickWindow::frameSwapped, this, [this]() {
        // Kept from the first swapped frame only. It is wall-clock time since the epoch, so
        // another process can subtract the moment it launched the program.
        if (firstFrameMs_ < 0) firstFrameMs_ = QDateTime::currentMSecsSinceEpoch();
    });
    server_ = new QLocalServer(this);
    // Has to be set before listen(), which creates the socket with these permissions.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a run that crashed would make listen() fail with the address in use.
    QLocalServer::removeServer(socketPath);
    if (!server_->listen(socketPath)) {
        qWarning("automation: cannot listen on %s", qPrintable(socketPath));
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &AutomationServer::onConnection);
}

AutomationServer::~AutomationServer() = default;

QQuickItem* AutomationServer::findItem(QQuickWindow* window, const QString& name) {
    return window ? findIn(window->contentItem(), name) : nullptr;
}

void AutomationServer::onConnection() {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
        connect(s, &QLocalSocket::readyRead, this, [this, s]() { onReadyRead(s); });
        // The socket belongs to the server object, so without this closed connections would pile
        // up until the server is destroyed.
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
}

void AutomationServer::onReadyRead(QLocalSocket* socket) {
    // One readyRead may bring several requests or only part of one. An incomplete line stays in
    // the socket's buffer until its newline arrives.
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine().trimmed();
        if (!line.isEmpty()) handle(socket, line);
    }
}

void AutomationServer::reply(QLocalSocket* socket, const QByteArray& text) {
    if (!socket || socket->state() != QLocalSocket::ConnectedState) return;
    socket->write(text + '\n');
    // Sends the bytes now rather than on a later turn of the event loop, which matters for
    // "close", where the program is about to end.
    socket->flush();
}

// Commands are tried in order of what they need: first those that need only the window, then the
// waits, whose target may not exist yet, then those for a named object, and last those that need a
// visual item.
void AutomationServer::handle(QLocalSocket* socket, const QByteArray& line) {
    // A wait answers long after this call, when the client may have hung up and its socket been
    // deleted.
    QPointer<QLocalSocket> guard(socket);
    auto answer = [this, guard](const json& j) {
        if (guard) reply(guard, QByteArray::fromStdString(j.dump()));
    };
    auto fail = [&](const std::string& why) { answer(json{{"ok", false}, {"error", why}}); };

    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends as "bad request".
    json req = json::parse(line.toStdString(), nullptr, false);
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) return fail("bad request");
    const std::string cmd = req["cmd"];
    const QString name = QString::fromStdString(req.value("name", std::string{}));
    if (!window_) return fail("no window");

    if (cmd == "stats") {
        return answer({{"ok", true}, {"firstFrameEpochMs", firstFrameMs_}, {"rssKb", rssKb()},
                       {"uptimeMs", sinceStart_.elapsed()}});
    }
    if (cmd == "close") {
        answer({{"ok", true}});
        // Deferred to the next turn of the event loop, so the window does not start closing inside
        // the socket's own read handler.
        QTimer::singleShot(0, window_, [w = window_]() { if (w) w->close(); });
        return;
    }
    if (cmd == "grab") {
        const QImage img = window_->grabWindow();
        const bool saved = img.save(QString::fromStdString(req.value("path", std::string{})), "PNG");
        return saved ? answer({{"ok", true}}) : fail("could not save");
    }
    if (cmd == "fileDialog") {
        // Answers the open file dialog the way an operator would: pick the
        // file, then accept.
        const QString path = QString::fromStdString(req.value("path", std::string{}));
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            if (path.isEmpty()) {
                dialog->reject();
                return answer({{"ok", true}});
            }
            // Type the path into the dialog's file name field, as a person
            // would; fall back to selectFile() on a dialog without one.
            if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                edit->setText(path);
            else
                dialog->selectFile(path);
            const QStringList chosen = dialog->selectedFiles();
            // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
            // the file dialog's own checks still run and may refuse the file, which the result
            // read next shows.
            static_cast<QDialog*>(dialog)->accept();
            const bool accepted = dialog->result() == QDialog::Accepted;
            return answer({{"ok", accepted},
                           {"selected", chosen.value(0).toStdString()},
                           {"error", accepted ? "" : "the dialog refused the file"}});
        }
        return fail("no file dialog is open");
    }
    if (cmd == "key") {
        const std::string k = req.value("key", std::string{});
        const std::map<std::string, int> keys = {{"Return", Qt::Key_Return},
                                                 {"Tab", Qt::Key_Tab},
                                                 {"Escape", Qt::Key_Escape},
                                                 {"Up", Qt::Key_Up},
                                                 {"Down", Qt::Key_Down}};
        const auto found = keys.find(k);
        const int key = found == keys.end() ? 0 : found->second;
        if (!key) return fail("unknown key");
        QTest::keyClick(window_, Qt::Key(key), Qt::NoModifier);
        return answer({{"ok", true}});
    }

    if (cmd == "wait" || cmd == "waitProperty") {
        const int timeoutMs = req.value("timeoutMs", 10000);
        const QString prop = QString::fromStdString(req.value("property", std::string{}));
        // Without "value" the wait is for the property to read as null.
        const json want = req.contains("value") ? req["value"] : json();
        // Polling keeps the event loop free, so the interface goes on working and further requests
        // are served meanwhile. A later request can thus be answered before an earlier wait.
        auto* timer = new QTimer(this);
        auto elapsed = std::make_shared<QElapsedTimer>();
        elapsed->start();
        auto check = [this, timer, elapsed, timeoutMs, name, prop, want, cmd, answer]() {
            bool done = false;
            json got;
            if (cmd == "wait") done = effectivelyVisible(findItem(window_, name));
            // Looked up afresh on each tick, since the target may be created or destroyed while
            // waiting.
            QObject* obj = cmd == "waitProperty" && window_ ? findObjectIn(window_->contentItem(), name) : nullptr;
            if (obj) {
                got = toJson(obj->property(prop.toUtf8().constData()));
                done = (got == want);
            }
            // The condition is tested before the time limit counts: with timeoutMs 0 the first
            // tick, after about 25 ms, still succeeds if the target is ready.
            if (done || elapsed->elapsed() > timeoutMs) {
                timer->stop();
                // Not a plain delete, because this code is running inside the timer's own signal.
                timer->deleteLater();
                if (done) answer({{"ok", true}});
                else answer({{"ok", false}, {"error", "timeout"}, {"last", got}});
            }
        };
        connect(timer, &QTimer::timeout, this, check);
        timer->start(25);
        return;
    }

    QObject* object = findObjectIn(window_->contentItem(), name);
    if (!object) return fail("nothing named " + name.toStdString());
    if (cmd == "get") {
        const QString prop = QString::fromStdString(req.value("property", std::string{}));
        return answer({{"ok", true}, {"value", toJson(object->property(prop.toUtf8().constData()))}});
    }
    if (cmd == "set") {
        const QString prop = QString::fromStdString(req.value("property", std::string{}));
        // setProperty() also returns false for a name the object does not declare, so a misspelt
        // property is answered with an error.
        const bool okSet = object->setProperty(prop.toUtf8().constData(), fromJson(req.value("value", json())));
        return okSet ? answer({{"ok", true}}) : fail("cannot set " + prop.toStdString());
    }
    if (cmd == "invoke") {
        const QByteArray method = QByteArray::fromStdString(req.value("method", std::string{}));
        // A direct call, so the method has finished before the answer is sent.
        const bool invoked = QMetaObject::invokeMethod(object, method.constData(), Qt::DirectConnection);
        return invoked ? answer({{"ok", true}}) : fail("cannot invoke " + method.toStdString());
    }
    // The name may have matched a non-visual object; the commands below need something with
    // geometry and focus.
    QQuickItem* item = findItem(window_, name);
    if (!item) return fail("no item named " + name.toStdString());

    if (cmd == "find") {
        return answer({{"ok", true}, {"visible", effectivelyVisible(item)}, {"enabled", item->isEnabled()}});
    }
    if (cmd == "click") {
        // The event is delivered to whatever lies at that point in the window, so a hidden or
        // disabled target is refused first. A 100 by 40 item with dx 10 is hit at its local point
        // (60, 20).
        if (!effectivelyVisible(item) || !item->isEnabled()) return fail("not clickable");
        // Through the window system's own input path, like a real pointer;
        // "dx"/"dy" move the point off the item's centre, "double" clicks twice.
        const QPointF local = item->mapToScene(
            QPointF(item->width() / 2 + req.value("dx", 0.0), item->height() / 2 + req.value("dy", 0.0)));
        if (req.value("double", false)) QTest::mouseDClick(window_, Qt::LeftButton, Qt::NoModifier, local.toPoint());
        else QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, local.toPoint());
        return answer({{"ok", true}});
    }
    if (cmd == "type") {
        // Key events are sent to the window, which passes them to the item with active focus.
        item->forceActiveFocus(Qt::OtherFocusReason);
        const QString text = QString::fromStdString(req.value("text", std::string{}));
        for (QChar c : text) {
            // The character travels as the event's text, so one for which keyFor() has no code
            // still carries its text.
            QTest::sendKeyEvent(QTest::KeyAction::Click, window_, Qt::Key(keyFor(c)), QString(c), Qt::NoModifier);
        }
        return answer({{"ok", true}});
    }
    return fail("unknown command " + cmd);
}

} // namespace halvix
