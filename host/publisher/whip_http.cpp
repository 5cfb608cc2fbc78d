#include "host/publisher/whip_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include <algorithm>
#include <vector>

#include "host/publisher/native_whip_publisher.h"
#include "toolkit/async/main_thread.h"

namespace halvix {

HostError whipError(int code, const std::string& text) { return HostError("WHIP", code, text); }

namespace {

// Every DELETE still on its way, from any session (main thread only): the
// program waits for them when it quits.
std::vector<QPointer<QNetworkReply>>& deletesInFlight() {
    static std::vector<QPointer<QNetworkReply>> replies;
    return replies;
}

void forgetFinishedDeletes() {
    auto& pending = deletesInFlight();
    pending.erase(std::remove(pending.begin(), pending.end(), nullptr), pending.end());
}

std::optional<QUrl> namedResource(QNetworkReply* reply, int status, const QUrl& answeredBy) {
    const QByteArray location = reply->rawHeader("Location");
    if (status < 200 || status > 299 || location.isEmpty()) return std::nullopt;
    const QUrl rel(QString::fromUtf8(location), QUrl::StrictMode);
    const QUrl resolved = rel.isValid() ? answeredBy.resolved(rel) : QUrl();
    return resolved.isValid() ? resolved : QUrl();
}

WhipPostReply readPostReply(QNetworkReply* reply, const QUrl& answeredBy) {
    WhipPostReply out;
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid() && reply->error() != QNetworkReply::NoError) {
        out.error = HostError("Network", static_cast<int>(reply->error()), reply->errorString().toStdString());
        return out;
    }
    out.httpStatus = statusAttr.isValid() ? statusAttr.toInt() : 0;
    out.resource = namedResource(reply, out.httpStatus, answeredBy);
    const QByteArray body = reply->readAll();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(body);
    const bool usable =
        out.httpStatus >= 200 && out.httpStatus <= 299 && !body.isEmpty() && !utf8.hasError() && !text.isEmpty();
    if (!usable) {
        out.error =
            whipError(5, "WHIP publish failed (HTTP " + std::to_string(out.httpStatus) + "). Check stream is online.");
        return out;
    }
    out.answerSdp = text.toStdString();
    return out;
}

} // namespace

WhipHttp::WhipHttp() = default;

WhipHttp::~WhipHttp() { release(); }

std::optional<QUrl> WhipHttp::endpoint(const std::string& whipUrl) {
    const QUrl url(QString::fromStdString(whipUrl), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) return std::nullopt;
    return url;
}

QNetworkAccessManager& WhipHttp::network() {
    if (!nam_) nam_ = std::make_unique<QNetworkAccessManager>();
    return *nam_;
}

void WhipHttp::postOffer(const QUrl& endpoint, const std::string& offerSdp,
                         std::function<void(WhipPostReply)> answered) {
    QNetworkRequest req(endpoint);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/sdp"));
    req.setRawHeader("Accept", "application/sdp");
    req.setTransferTimeout(kPostTimeoutMs);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = network().post(req, QByteArray::fromStdString(offerSdp));
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, endpoint, answered = std::move(answered)]() {
        reply->deleteLater();
        answered(readPostReply(reply, reply->url().isValid() ? reply->url() : endpoint));
    });
}

void WhipHttp::deleteResource(const QUrl& resource) {
    QNetworkRequest req(resource);
    req.setTransferTimeout(kDeleteTimeoutMs);
    QNetworkReply* reply = network().deleteResource(req);
    forgetFinishedDeletes();
    deletesInFlight().push_back(reply);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void WhipHttp::release() {
    if (!nam_) return;
    QNetworkAccessManager* nam = nam_.release();
    const auto replies = nam->findChildren<QNetworkReply*>();
    if (replies.isEmpty()) {
        delete nam;
        return;
    }
    for (QNetworkReply* r : replies)
        QObject::connect(r, &QNetworkReply::finished, nam, [nam]() {
            if (nam->findChildren<QNetworkReply*>().size() <= 1) nam->deleteLater();
        });
}

void afterPendingWhipDeletes(std::function<void()> done) {
    if (!done) return;
    forgetFinishedDeletes();
    std::vector<QNetworkReply*> open;
    for (const auto& r : deletesInFlight())
        if (r && !r->isFinished()) open.push_back(r.data());
    if (open.empty()) {
        toolkit::postToMainThread([done]() { done(); });
        return;
    }
    auto left = std::make_shared<std::size_t>(open.size());
    for (QNetworkReply* r : open)
        QObject::connect(r, &QNetworkReply::finished, r, [left, done]() {
            if (--*left == 0) done();
        });
}

} // namespace halvix
