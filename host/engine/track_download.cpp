/*
 * Streams an HTTP reply into a QSaveFile, which writes to a temporary file and renames it on
 * commit. Chunks are written as they arrive; the end of the reply then either commits the file or
 * discards it, and the outcome goes to the callback. Cancelling and finishing both cut the signal
 * connections first and clear the members, so whichever comes first leaves nothing for the other
 * to do.
 */
#include "host/engine/track_download.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUrl>

#include "host/engine/engine_internal.h"

namespace halvix::engine {

std::unique_ptr<TrackDownload> TrackDownload::start(QNetworkAccessManager& network, const std::string& url,
                                                    const QString& target, Finished finished) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) throw audioError(2, "Bad track URL");
    std::unique_ptr<TrackDownload> download(new TrackDownload());
    download->file_ = std::make_unique<QSaveFile>(target);
    // Opened before the request is made, so an unwritable target throws without any network
    // traffic.
    if (!download->file_->open(QIODevice::WriteOnly))
        throw audioError(5, "Could not write the track file (" + download->file_->errorString().toStdString() + ")");
    QNetworkRequest request(parsed);
    // Redirects are followed, but not from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(60000);
    QNetworkReply* reply = network.get(request);
    download->reply_ = reply;
    download->finished_ = std::move(finished);

    // A chunk that cannot be written ends the transfer as failed.
    QSaveFile* file = download->file_.get();
    // The lambda holds a bare pointer to the file, so this connection must be cut before file_ is
    // released; cancel() and onFinished() both do that.
    download->readyRead_ = QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, file] {
        const QByteArray chunk = reply->readAll();
        if (file->write(chunk) != chunk.size()) reply->abort();
    });
    download->replyFinished_ =
        QObject::connect(reply, &QNetworkReply::finished, reply, [self = download.get()] { self->onFinished(); });
    return download;
}

TrackDownload::~TrackDownload() { cancel(); }

void TrackDownload::disconnectReply() {
    QObject::disconnect(readyRead_);
    QObject::disconnect(replyFinished_);
}

void TrackDownload::cancel() {
    finished_ = nullptr;
    // abort() emits finished at once, so without disconnecting first it would run onFinished() in
    // the middle of the cancel.
    disconnectReply();
    if (QNetworkReply* reply = reply_.data()) {
        reply_ = nullptr;
        reply->abort();
        reply->deleteLater();
    }
    if (file_) file_->cancelWriting();
    file_.reset();
}

void TrackDownload::onFinished() {
    disconnectReply();
    QNetworkReply* reply = reply_.data();
    reply_ = nullptr;
    // The reply is still emitting its signal here, so it is deleted later from the event loop, not
    // directly.
    reply->deleteLater();
    std::unique_ptr<QSaveFile> file = std::move(file_);
    Result result;
    const int http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A status of 0 means the reply carried no HTTP status; then the network error alone decides.
    if (reply->error() != QNetworkReply::NoError || (http != 0 && (http < 200 || http >= 300))) {
        file->cancelWriting();
        const std::string why = http >= 400 ? "HTTP " + std::to_string(http) : reply->errorString().toStdString();
        result.error = audioError(4, "Track download failed (" + why + ")");
    } else {
        // Picks up bytes not yet taken by readyRead. A failed write makes commit() return false,
        // so it is reported below.
        file->write(reply->readAll());
        const std::string path = file->fileName().toStdString();
        if (file->commit()) result.path = path;
        else result.error = audioError(5, "Could not write the track file (" + file->errorString().toStdString() + ")");
    }
    // The answer may destroy this download: nothing of it is touched after.
    Finished finished = std::move(finished_);
    finished_ = nullptr;
    if (finished) finished(std::move(result));
}

} // namespace halvix::engine
