#pragma once
// One track fetched over HTTP into a local file. The body streams to disk
// as it arrives, so a long track never sits in memory, and the file only
// appears under its final name once the whole body is in.
//
// Lives on the main thread: it is started, cancelled and answered there.
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/common/host_error.h"

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;

namespace halvix::engine {

class TrackDownload {
public:
    // Either the path of the finished file or why there is none.
    struct Result {
        std::optional<std::string> path;
        std::optional<HostError> error;
    };
    // Called once, when the transfer ends; may destroy the download.
    using Finished = std::function<void(Result)>;

    // Starts fetching `url` into `target`. Throws HostError (code 2) for a
    // URL that cannot be fetched and (code 5) for a file that cannot be
    // written; a failed transfer is answered through `finished` (code 4).
    static std::unique_ptr<TrackDownload> start(QNetworkAccessManager& network, const std::string& url,
                                                const QString& target, Finished finished);

    // Destroying a running download cancels it.
    ~TrackDownload();
    TrackDownload(const TrackDownload&) = delete;
    TrackDownload& operator=(const TrackDownload&) = delete;

    // Stops the transfer and drops the partial file; `finished` is not
    // called afterwards.
    void cancel();

private:
    TrackDownload() = default;
    void onFinished();

    void disconnectReply();

    std::unique_ptr<QSaveFile> file_;
    QPointer<QNetworkReply> reply_;
    QMetaObject::Connection readyRead_, replyFinished_;
    Finished finished_;
};

} // namespace halvix::engine
