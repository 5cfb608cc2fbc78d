#pragma once
// Shared pieces of the engine tests: waiting (tests/support/await.h), event recording and
// a tiny HTTP server on loopback.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "host/engine/native_audio_engine.h"
#include "tests/support/await.h"

namespace halvix::enginetest {

using halvix::test::pumpFor;
using halvix::test::waitUntil;

// Everything the engine reported, in order.
struct Recorder {
    std::vector<std::string> statuses;
    std::vector<std::vector<TrackState>> trackLists;
    std::vector<std::vector<InputDevice>> deviceLists;
    std::vector<std::vector<InputDevice>> outputLists;
    std::vector<std::string> order; // "status", "tracks", "done"...
    int meterTicks = 0;

    void bind(AudioEngineApi& e) {
        e.onStatus = [this](const std::string& s) {
            statuses.push_back(s);
            order.push_back("status");
        };
        e.onTracks = [this](const std::vector<TrackState>& t) {
            trackLists.push_back(t);
            order.push_back("tracks");
        };
        e.onDevices = [this](const std::vector<InputDevice>& d, const std::optional<std::string>&) {
            deviceLists.push_back(d);
        };
        e.onOutputs = [this](const std::vector<InputDevice>& d, const std::optional<std::string>&) {
            outputLists.push_back(d);
        };
        e.onMeters = [this](float, float, float) { ++meterTicks; };
    }
    bool sawStatus(const std::string& s) const {
        return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    }
};

// A consumer of the engine's master bus for tests: everything the render
// thread finishes from the moment it is made.
class MasterCapture {
public:
    explicit MasterCapture(NativeAudioEngine& engine, std::int64_t capacityFrames = 4 * 48000)
        : engine_(engine), feed_(engine.subscribeMaster(capacityFrames)) {}
    ~MasterCapture() { engine_.unsubscribeMaster(feed_); }
    MasterCapture(const MasterCapture&) = delete;
    MasterCapture& operator=(const MasterCapture&) = delete;

    // The next `frames` frames (interleaved stereo) once they are queued;
    // fewer when they do not come within `timeoutMs`.
    std::vector<float> take(std::int64_t frames, int timeoutMs = 5000) {
        waitUntil([&] { return feed_->available() >= frames; }, timeoutMs, "the master feed to fill");
        std::vector<float> out(std::size_t(frames) * 2);
        out.resize(std::size_t(feed_->read(out.data(), frames)) * 2);
        return out;
    }
    MasterFeed& feed() { return *feed_; }

private:
    NativeAudioEngine& engine_;
    std::shared_ptr<MasterFeed> feed_;
};

// Waits until the graph has rendered `blocks` more cycles (changes made
// before the call are then in every block that follows).
inline bool waitRendered(NativeAudioEngine& engine, std::uint64_t blocks, int timeoutMs = 3000) {
    const std::uint64_t from = engine.masterBlocks();
    return waitUntil([&] { return engine.masterBlocks() >= from + blocks; }, timeoutMs, "the graph to render");
}

// Serves fixed bodies by path; "/slow..." paths answer after a delay and
// unknown paths get 404.
class TinyHttpServer : public QObject {
public:
    TinyHttpServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { onRequest(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    void serve(const QString& path, QByteArray body) { bodies_[path] = std::move(body); }
    std::string url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path).toStdString();
    }
    int slowDelayMs = 1000;

private:
    void onRequest(QTcpSocket* s) {
        buffer_[s] += s->readAll();
        if (!buffer_[s].contains("\r\n\r\n")) return;
        const QByteArray line = buffer_[s].left(buffer_[s].indexOf("\r\n"));
        buffer_.remove(s);
        const QString path = QString::fromLatin1(line.split(' ').value(1));
        const QString plain = path.section('?', 0, 0);
        auto reply = [s, body = bodies_.value(plain), found = bodies_.contains(plain)] {
            QByteArray head = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
            const QByteArray payload = found ? body : QByteArray("missing");
            head += "Content-Length: " + QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n";
            s->write(head + payload);
            s->disconnectFromHost();
        };
        if (plain.startsWith("/slow"))
            QTimer::singleShot(slowDelayMs, s, reply);
        else
            reply();
    }
    QTcpServer server_;
    QHash<QString, QByteArray> bodies_;
    QHash<QTcpSocket*, QByteArray> buffer_;
};

} // namespace halvix::enginetest
