/*
 * Sends the WHIP requests over a QNetworkAccessManager made at the first request, and turns the
 * replies into plain values and texts. The handlers for POST and OPTIONS hold copies of what they
 * need and never the WhipHttp itself, so an answer can still arrive after the object is gone.
 * release() supports this: a manager with open replies is handed over to their finished handlers.
 * DELETE replies also go into a list shared by all sessions, which afterPendingWhipDeletes counts
 * down before it reports.
 */
#include "host/publisher/whip_http.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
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
    // A QPointer turns null when its reply is destroyed, so entries may be null and have to be
    // checked before use.
    static std::vector<QPointer<QNetworkReply>> replies;
    return replies;
}

// Erases only entries whose reply is already destroyed. A reply that has finished but still waits
// for its deleteLater stays in the list.
void forgetFinishedDeletes() {
    auto& pending = deletesInFlight();
    pending.erase(std::remove(pending.begin(), pending.end(), nullptr), pending.end());
}

// Keeps two failures apart: no value when the answer is not 2xx or has no Location, an invalid URL
// when there is a Location that cannot be resolved. A relative "/session/7" keeps the scheme and
// host of `answeredBy`.
std::optional<QUrl> namedResource(QNetworkReply* reply, int status, const QUrl& answeredBy) {
    const QByteArray location = reply->rawHeader("Location");
    if (status < 200 || status > 299 || location.isEmpty()) return std::nullopt;
    const QUrl rel(QString::fromUtf8(location), QUrl::StrictMode);
    const QUrl resolved = rel.isValid() ? answeredBy.resolved(rel) : QUrl();
    return resolved.isValid() ? resolved : QUrl();
}

// Every Link header of the reply, each value on its own.
std::vector<IceServer> linkedIceServers(QNetworkReply* reply) {
    std::vector<std::string> values;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        if (name.compare("link", Qt::CaseInsensitive) == 0) values.push_back(value.toStdString());
    return iceServersFromLinks(values);
}

WhipPostReply readPostReply(QNetworkReply* reply, const QUrl& answeredBy, const std::string& token, int timeoutMs) {
    WhipPostReply out;
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt reports an error for 4xx and 5xx answers too, so an error alone does not mean the network
    // failed. Only an error without a status does; a 403 goes on below and gets the service's
    // explanation.
    if (!statusAttr.isValid() && reply->error() != QNetworkReply::NoError) {
        // Qt calls its own abort at the time-out "Operation canceled".
        const bool timedOut =
            reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError;
        out.error = HostError("Network", static_cast<int>(reply->error()),
                              timedOut ? noAnswerText(timeoutMs) : reply->errorString().toStdString());
        return out;
    }
    out.httpStatus = statusAttr.isValid() ? statusAttr.toInt() : 0;
    // The headers are read before the body is judged, so a reply with an unusable body still
    // carries its resource, ICE servers and waiting time.
    out.resource = namedResource(reply, out.httpStatus, answeredBy);
    out.iceServers = linkedIceServers(reply);
    if (reply->hasRawHeader("Retry-After"))
        out.retryAfterMs = retryAfterMs(reply->rawHeader("Retry-After").toStdString(), QDateTime::currentDateTimeUtc());
    const QByteArray body = reply->readAll();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(body);
    const bool success = out.httpStatus >= 200 && out.httpStatus <= 299;
    // hasError() has a meaning only after decode() ran. A 201 with an empty body or broken UTF-8
    // counts as a failure, though `resource` may be set.
    const bool usable = success && !body.isEmpty() && !utf8.hasError() && !text.isEmpty();
    if (!usable) {
        const std::string explanation =
            success ? std::string()
                    : serviceExplanation(reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString(),
                                         body.toStdString(), token);
        out.error = whipError(5, refusalText(out.httpStatus, !token.empty(), explanation));
        return out;
    }
    out.answerSdp = text.toStdString();
    return out;
}

// One line of at most `limit` characters, without control characters.
std::string oneLine(const std::string& text, std::size_t limit) {
    std::string out;
    // A gap is only noted here and written before the next visible character. So "a \n b" becomes
    // "a b", and leading or trailing gaps leave nothing behind.
    bool space = false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            space = !out.empty();
            continue;
        }
        if (c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += char(c);
    }
    // The size is counted in bytes, and the ellipsis comes on top. If a two-byte character fills
    // bytes 199 and 200 of a cut at 200, the loop drops its second byte and the line after it the
    // first, leaving 198 bytes.
    if (out.size() > limit) {
        out.resize(limit);
        // Not in the middle of a UTF-8 sequence.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
        out += "\u2026";
    }
    return out;
}

} // namespace

// Defined here and not in the header because the unique_ptr member needs the complete
// QNetworkAccessManager, which the header only declares.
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
    req.setTransferTimeout(postTimeoutMs_);
    // Follows redirects, but not from https to http.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    authorize(req);
    QNetworkReply* reply = network().post(req, QByteArray::fromStdString(offerSdp));
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, endpoint, token = token_, timeout = postTimeoutMs_, answered = std::move(answered)]() {
                         // deleteLater only schedules the deletion, so the reply can still be read
                         // in the lines below.
                         reply->deleteLater();
                         answered(
                             readPostReply(reply, reply->url().isValid() ? reply->url() : endpoint, token, timeout));
                     });
}

void WhipHttp::askIceServers(const QUrl& endpoint, std::function<void(std::vector<IceServer>)> answered) {
    QNetworkRequest req(endpoint);
    req.setTransferTimeout(kOptionsTimeoutMs);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    authorize(req);
    QNetworkReply* reply = network().sendCustomRequest(req, "OPTIONS");
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, answered = std::move(answered)]() {
        reply->deleteLater();
        // Without an HTTP answer the attribute is empty and toInt() gives 0, which ends in an
        // empty list like any status outside 2xx.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answered(status >= 200 && status <= 299 ? linkedIceServers(reply) : std::vector<IceServer>{});
    });
}

void WhipHttp::authorize(QNetworkRequest& request) const {
    if (!token_.empty())
        request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token_));
}

void WhipHttp::deleteResource(const QUrl& resource) {
    QNetworkRequest req(resource);
    req.setTransferTimeout(kDeleteTimeoutMs);
    authorize(req);
    QNetworkReply* reply = network().deleteResource(req);
    // Clearing out destroyed replies at each new DELETE keeps the list from growing over many
    // sessions.
    forgetFinishedDeletes();
    deletesInFlight().push_back(reply);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void WhipHttp::release() {
    if (!nam_) return;
    QNetworkAccessManager* nam = nam_.release();
    // Replies are children of the manager that made them, and deleting it would destroy them and
    // cut off their requests.
    const auto replies = nam->findChildren<QNetworkReply*>();
    if (replies.isEmpty()) {
        delete nam;
        return;
    }
    for (QNetworkReply* r : replies)
        QObject::connect(r, &QNetworkReply::finished, nam, [nam]() {
            // The reply that is finishing still counts as a child, since its deleteLater has not
            // run yet. A count of 1 therefore means that no other reply is left.
            if (nam->findChildren<QNetworkReply*>().size() <= 1) nam->deleteLater();
        });
}

std::string serviceExplanation(const std::string& contentType, const std::string& body, const std::string& secret) {
    constexpr std::size_t kLimit = 200;
    std::string said;
    // Cuts off parameters: "application/json; charset=utf-8" is compared as "application/json".
    // Types not handled below, such as an HTML page, give an empty explanation.
    const std::string type = QString::fromStdString(contentType).section(';', 0, 0).trimmed().toLower().toStdString();
    if (type == "application/problem+json" || type == "application/json") {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
        if (doc.isObject()) {
            const QString title = doc.object().value("title").toString().trimmed();
            const QString detail = doc.object().value("detail").toString().trimmed();
            const QString message = doc.object().value("message").toString().trimmed();
            // Title "Busy" and detail "Try later" give "Busy: Try later"; a detail equal to the
            // title is not repeated. "message" is used only when both are empty.
            QString text = title;
            if (!detail.isEmpty() && detail != title) text += (text.isEmpty() ? "" : ": ") + detail;
            if (text.isEmpty()) text = message;
            said = text.toStdString();
        }
    } else if (type.empty() || type == "text/plain") {
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(QByteArray::fromStdString(body));
        if (!utf8.hasError()) said = text.trimmed().toStdString();
    }
    // A service that echoes the key back must not show it on screen.
    for (std::size_t at; !secret.empty() && (at = said.find(secret)) != std::string::npos;)
        said.replace(at, secret.size(), "\u2026");
    // Shortening comes after the key was replaced: a cut through the key would leave a part of it
    // that the search no longer finds.
    return oneLine(said, kLimit);
}

std::optional<int> retryAfterMs(const std::string& value, const QDateTime& now) {
    constexpr qint64 kLongest = 3600 * 1000; // an hour; a longer wait is no retry
    const QString v = QString::fromStdString(value).trimmed();
    bool number = false;
    const qint64 seconds = v.toLongLong(&number);
    // "120" gives 120000 ms, "7200" is held to 3600000 ms, and a negative number counts as no
    // value.
    if (number) return seconds < 0 ? std::nullopt : std::optional<int>(int(std::min(seconds * 1000, kLongest)));
    // An HTTP date ends in "GMT", which Qt's RFC 2822 reader wants as "+0000".
    QString date = v;
    if (date.endsWith(QLatin1String(" GMT"))) date = date.chopped(4) + QStringLiteral(" +0000");
    const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!at.isValid()) return std::nullopt;
    // A date already past gives 0, meaning no wait. The clamp also keeps the result within the
    // range of int.
    return int(std::clamp<qint64>(now.msecsTo(at), 0, kLongest));
}

std::string noAnswerText(int timeoutMs) {
    // Rounds to the nearest second: 15000 gives 15, and 1500 gives 2.
    return "The service did not answer the publish request within " + std::to_string((timeoutMs + 500) / 1000) + " s";
}

std::string refusalText(int status, bool keySent, const std::string& explanation) {
    // The status can also be a 2xx one, because readPostReply uses this text for a success without
    // a usable body.
    std::string text = "WHIP publish failed (HTTP " + std::to_string(status) + "). Check stream is online.";
    if (status == 401 || status == 403)
        text += keySent ? " The service refused the stream key." : " The service asks for a stream key.";
    if (!explanation.empty()) text += " The service said: \u201c" + explanation + "\u201d";
    return text;
}

void afterPendingWhipDeletes(std::function<void()> done) {
    if (!done) return;
    forgetFinishedDeletes();
    // Takes only the requests open at this moment; a DELETE sent later is not waited for. Finished
    // replies can still be in the list and are left out, as their signal will not come again.
    std::vector<QNetworkReply*> open;
    for (const auto& r : deletesInFlight())
        if (r && !r->isFinished()) open.push_back(r.data());
    if (open.empty()) {
        // Posted instead of called directly, so `done` does not run inside this call, whether or
        // not requests are open.
        toolkit::postToMainThread([done]() { done(); });
        return;
    }
    // The handlers share one counter, and the one that brings it to 0 calls `done`.
    auto left = std::make_shared<std::size_t>(open.size());
    for (QNetworkReply* r : open)
        QObject::connect(r, &QNetworkReply::finished, r, [left, done]() {
            if (--*left == 0) done();
        });
}

} // namespace halvix
