/*
 * Turns calls to the streaming service into HTTP requests whose outcome arrives in a future. An
 * endpoint method passes a path, a fallback message and a reader lambda to send() or upload(),
 * which check the address, start the request and give the reply to track(). When the reply
 * finishes, track() decodes the body and runs the reader; its value or exception settles the
 * promise. Requests share the token, read as each one is built, and a list of cancel callbacks
 * that the destructor runs for replies still pending.
 */
#include "ui/services/api_client.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace studio {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDeviceName = "halvix-studio-desktop";

// The length is passed explicitly, so text with an embedded NUL is not cut short.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Never returns, so callers may dereference their iterator right after the check. Thrown from a
// reader, the exception is caught in track() and stored in the future.
[[noreturn]] void shapeError(const char* key, const char* why) {
    throw RecordTypeError(std::string("response: \"") + key + "\" " + why);
}

// The reference points into `json` and is valid only while that document lives; readers decode
// from it at once. If `json` is not an object, find() gives end() and the key is reported missing.
const Json& requiredObject(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) shapeError(key, "is missing");
    if (!it->is_object()) shapeError(key, "must be an object");
    return *it;
}

// JSON null counts as the wrong type here, while an empty string is accepted.
QString requiredText(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) shapeError(key, "is missing");
    if (!it->is_string()) shapeError(key, "must be text");
    return qs(it->get_ref<const std::string&>());
}

// Encodes '/', '?' and '#' as well, so an id stays one path segment: "a/b" becomes "a%2Fb".
QString segment(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

// Only the uuid is encoded. `rest` is appended as it stands, so it must bring its own leading
// slash: "a b" with "/end" gives "/streams/a%20b/end".
QString streamPath(const QString& uuid, const char* rest = "") {
    return QStringLiteral("/streams/") + segment(uuid) + QString::fromLatin1(rest);
}

// "name" of a Content-Disposition parameter, quoted as browsers do.
QByteArray dispositionValue(const QString& value) {
    QByteArray out = value.toUtf8();
    // A bare quote would end the quoted parameter and a line break would end the header, so a file
    // named a"b.mp3 is sent as a%22b.mp3.
    out.replace('"', "%22");
    out.replace('\r', "%0D");
    out.replace('\n', "%0A");
    return out;
}

} // namespace

// The flag is set before the abort runs, so a nested or second call does nothing. If no upload has
// installed abort_ yet, only the flag is left behind, and upload() looks at it once the request is
// under way.
void UploadHandle::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (abort_) abort_();
}

QString requestTimeoutText(int seconds) {
    return QStringLiteral("The service did not answer within %1 seconds. Check the network connection and try again.")
        .arg(seconds);
}

ApiClient::ApiClient(QUrl apiBase, QObject* parent)
    : QObject(parent), apiBase_(std::move(apiBase)), network_(new QNetworkAccessManager(this)) {
    // A redirect must never carry the bearer token to another origin.
    network_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

ApiClient::~ApiClient() {
    // Requests still in flight end with an error rather than never.
    auto cancels = std::move(cancelOnDestroy_);
    // Walks a local list, so continuations woken by a failing promise cannot disturb the loop
    // through the member. Empty entries belong to requests that finished before a later one did.
    for (auto& cancel : cancels)
        if (cancel) cancel();
}

// Setting an equal token emits nothing. The signal comes after the member changes, so slots that
// call token() see the new value. Null and an empty string count as different here, though neither
// produces an Authorization header.
void ApiClient::setToken(std::optional<QString> token) {
    if (token == token_) return;
    token_ = std::move(token);
    Q_EMIT tokenChanged();
}

// Decides from the text alone, without a DNS lookup: "localhost" and names below it pass, and
// anything else must be a literal loopback address.
bool ApiClient::isLoopbackHost(const QString& host) {
    const QString h = host.toLower();
    if (h == QStringLiteral("localhost") || h.endsWith(QStringLiteral(".localhost"))) return true;
    QHostAddress address;
    QString bare = h;
    // An IPv6 host may come in URL form; "[::1]" is reduced to "::1", which QHostAddress can
    // parse.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) bare = bare.mid(1, bare.size() - 2);
    // Ordinary names such as "example.com" do not parse as an address and so count as remote.
    if (!address.setAddress(bare)) return false;
    return address.isLoopback();
}

QUrl ApiClient::endpoint(const QString& path) const {
    QString base = apiBase_.toString(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    // Strict parsing makes a malformed address invalid rather than repairing it, and
    // checkTransport() then turns it down.
    return QUrl(base + path, QUrl::StrictMode);
}

QNetworkRequest ApiClient::makeRequest(const QUrl& url, bool auth, bool json) const {
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    // Uploads pass json = false, which leaves the type unset so that Qt can fill in the multipart
    // type with its boundary.
    if (json) request.setRawHeader("Content-Type", "application/json");
    // Without a token the request still goes out, just without the header, and the service decides
    // how to answer.
    if (auth && token_ && !token_->isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token_->toUtf8());
    return request;
}

// Runs before a reply exists, so a refused request sends nothing. `fail` is called before this
// returns false, which means the caller hands back a future that has already failed.
bool ApiClient::checkTransport(const QUrl& url, bool sendsSecret,
                               const std::function<void(std::exception_ptr)>& fail) const {
    if (!url.isValid() || url.host().isEmpty()) {
        fail(std::make_exception_ptr(ApiException(
            QStringLiteral("The service address is not valid: %1").arg(url.toString()), 0)));
        return false;
    }
    if (sendsSecret && url.scheme().toLower() == QStringLiteral("http") && !isLoopbackHost(url.host())) {
        fail(std::make_exception_ptr(ApiException(
            QStringLiteral("Refusing to send sign-in credentials to %1 over an unencrypted connection; "
                           "use an https:// service address.")
                .arg(url.host()),
            0)));
        return false;
    }
    return true;
}

// Ties a reply to its promise in three ways: an idle timer that aborts it, a callback for the
// destructor, and a finished handler that settles the promise. The finished handler and the
// destructor callback exclude each other, because each takes the other out of play before
// settling.
template <typename T>
void ApiClient::track(QNetworkReply* reply, QString fallback, std::shared_ptr<toolkit::Promise<T>> promise,
                      std::function<T(const Json&)> read, std::shared_ptr<QString> abortReason) {
    // The index the callback below will get, so it must be read before the push_back.
    const std::size_t slot = cancelOnDestroy_.size();
    QPointer<QNetworkReply> guard(reply);
    // One wait covers connecting, sending and receiving: it restarts on every
    // byte that moves and aborts the request when nothing moved for the
    // time-out (a service that accepts the connection and never answers).
    auto* idle = new QTimer(reply);
    // Parented to the reply, the timer disappears with it and cannot fire on a deleted one.
    idle->setSingleShot(true);
    idle->setInterval(requestTimeoutMs_);
    // Rounds up to whole seconds for the message: 20000 ms gives 20, 1500 ms gives 2, and 1 ms
    // gives 1 rather than 0.
    const int seconds = (requestTimeoutMs_ + 999) / 1000;
    connect(idle, &QTimer::timeout, reply, [reply, abortReason, seconds] {
        // The reason is stored before abort(), because aborting emits finished and that handler
        // reads it. A reason already present is kept, so a user's cancel is not relabelled as a
        // time-out.
        if (abortReason->isEmpty()) *abortReason = requestTimeoutText(seconds);
        reply->abort();
    });
    // Calling start() on a running timer begins the full interval again.
    auto moved = [idle](qint64, qint64) { idle->start(); };
    connect(reply, &QNetworkReply::uploadProgress, idle, moved);
    connect(reply, &QNetworkReply::downloadProgress, idle, moved);
    // Arriving headers count as progress too, even before any of the body has come in.
    connect(reply, &QNetworkReply::metaDataChanged, idle, [idle] { idle->start(); });
    idle->start();
    cancelOnDestroy_.push_back([promise, guard]() {
        // Disconnecting first keeps the finished handler from running on a client that is being
        // destroyed, and from settling the promise a second time.
        if (guard) QObject::disconnect(guard, nullptr, nullptr, nullptr);
        promise->setException(std::make_exception_ptr(ApiException(QStringLiteral("The request was cancelled."), 0)));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, slot, fallback, promise, read, abortReason]() {
        // The entry is emptied, not erased, because other pending requests remember their own
        // indexes. The list shrinks only from the back: with slots 0, 1 and 2 pending, finishing 1
        // leaves a gap, and finishing 2 then removes both. A pending slot is never popped, so its
        // index stays valid.
        if (slot < cancelOnDestroy_.size()) cancelOnDestroy_[slot] = nullptr;
        while (!cancelOnDestroy_.empty() && !cancelOnDestroy_.back()) cancelOnDestroy_.pop_back();
        // Deletion is deferred because this code runs inside a signal of the reply itself.
        reply->deleteLater();
        // Comes before the status check: a request aborted midway may already have a 2xx status
        // and would otherwise be reported as a broken connection.
        if (!abortReason->isEmpty()) {
            promise->setException(std::make_exception_ptr(ApiException(*abortReason, 0)));
            return;
        }
        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status attribute means no HTTP answer was received, so the failure is reported with
        // status 0.
        if (!statusAttr.isValid()) {
            promise->setException(std::make_exception_ptr(ApiException(
                reply->error() == QNetworkReply::OperationCanceledError
                    ? QStringLiteral("The request was cancelled.")
                    : QStringLiteral("Could not reach the service: %1").arg(reply->errorString()),
                0)));
            return;
        }
        const int status = statusAttr.toInt();
        // Limited to 2xx on purpose. Qt also sets error() for statuses such as 404, and those must
        // go on to decodeResponse(), which takes the message from their body.
        if (status >= 200 && status < 300 && reply->error() != QNetworkReply::NoError) {
            // The status line said yes but the answer never arrived whole:
            // acting on a cut body would report a failure as success.
            promise->setException(std::make_exception_ptr(ApiException(
                QStringLiteral("The connection to the service broke before its answer was complete: %1")
                    .arg(reply->errorString()),
                0)));
            return;
        }
        const QByteArray body = reply->readAll();
        const QByteArray contentType = reply->rawHeader("Content-Type");
        try {
            // Throws for any status outside 2xx, so the reader sees only successful answers.
            const Json json = decodeResponse(status, body, contentType, fallback);
            // A void promise takes no value, so the reader is run for its checks alone and the
            // promise is settled separately.
            if constexpr (std::is_void_v<T>) {
                read(json);
                promise->setValue();
            } else {
                promise->setValue(read(json));
            }
        } catch (...) {
            // Receives service errors from decoding as well as shape errors from the reader, and
            // keeps them from escaping into Qt's event handling.
            promise->setException(std::current_exception());
        }
    });
}

// The promise is created first, so a refusal before any network activity reaches the caller
// through the future like other failures. When `url` is given it replaces `path` entirely.
template <typename T>
toolkit::Future<T> ApiClient::send(const QByteArray& verb, const QString& path, bool auth,
                                   std::optional<Json> body, QString fallback,
                                   std::function<T(const Json&)> read, std::optional<QUrl> url) {
    auto promise = std::make_shared<toolkit::Promise<T>>();
    const QUrl target = url ? *url : endpoint(path);
    // A body sent without authentication counts as a secret because login() sends the password
    // that way. An authenticated call counts only when there is a token to send.
    const bool sendsSecret = (auth && token_ && !token_->isEmpty()) || (!auth && body.has_value());
    // The lambda may capture the promise by reference because checkTransport() calls it before
    // returning and does not keep it.
    if (!checkTransport(target, sendsSecret, [&](std::exception_ptr e) { promise->setException(e); }))
        return promise->future();
    QNetworkRequest request = makeRequest(target, auth, body.has_value());
    QByteArray payload;
    if (body) payload = QByteArray::fromStdString(body->dump());
    QNetworkReply* reply = nullptr;
    // GET and DELETE do not pass on the payload, so a body must go with another verb. A POST
    // without one, such as go-live, sends an empty payload.
    if (verb == "GET") reply = network_->get(request);
    else if (verb == "DELETE") reply = network_->deleteResource(request);
    else reply = network_->sendCustomRequest(request, verb, payload);
    // No abort reason is passed, so track() makes a fresh one that only its own time-out can fill.
    track<T>(reply, std::move(fallback), promise, std::move(read));
    return promise->future();
}

// Sends a file as a multipart form, text fields first. Ownership forms a chain in which the file
// belongs to the form and the form to the reply, so deleting the reply after it finishes also
// closes the file.
template <typename T>
toolkit::Future<T> ApiClient::upload(const QString& path, const QString& filePath, const QString& fileField,
                                     std::vector<std::pair<QString, QString>> textFields, QString fallback,
                                     UploadProgress progress, std::shared_ptr<UploadHandle> handle,
                                     std::function<T(const Json&)> read) {
    auto promise = std::make_shared<toolkit::Promise<T>>();
    const QUrl target = endpoint(path);
    const bool sendsSecret = token_ && !token_->isEmpty();
    if (!checkTransport(target, sendsSecret, [&](std::exception_ptr e) { promise->setException(e); }))
        return promise->future();

    auto* file = new QFile(filePath);
    // isFile() is tested first, so a directory or a missing path is turned down without being
    // opened.
    if (!QFileInfo(filePath).isFile() || !file->open(QIODevice::ReadOnly)) {
        const QString why = file->errorString();
        // Nothing owns the file yet, so it is deleted by hand on this path, after its error text
        // has been copied.
        delete file;
        promise->setException(std::make_exception_ptr(
            ApiException(QStringLiteral("Could not read %1: %2").arg(filePath, why), 0)));
        return promise->future();
    }

    auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : textFields) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition", "form-data; name=\"" + dispositionValue(name) + "\"");
        part.setBody(value.toUtf8());
        multi->append(part);
    }
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition", "form-data; name=\"" + dispositionValue(fileField) +
                                                     "\"; filename=\"" +
                                                     dispositionValue(QFileInfo(filePath).fileName()) + "\"");
    filePart.setRawHeader("Content-Type", "application/octet-stream");
    // The part reads from the device while the request is being sent, rather than loading the file
    // here, so the file must stay open until the reply is done.
    filePart.setBodyDevice(file);
    file->setParent(multi);
    multi->append(filePart);

    QNetworkRequest request = makeRequest(target, true, false);
    QNetworkReply* reply = network_->post(request, multi);
    // Can only follow post(), which creates the reply. The form has to outlive the sending, so it
    // must not be deleted in this function.
    multi->setParent(reply);
    if (progress) {
        // Qt ends an upload with a (0, 0) report; a progress bar must never
        // jump back, so only forward reports that move forward.
        auto lastSent = std::make_shared<qint64>(-1);
        connect(reply, &QNetworkReply::uploadProgress, this, [progress, lastSent](qint64 sent, qint64 total) {
            // Starting from -1 lets a first report of 0 bytes through. With reports 0/100, 60/100
            // and 0/0, the last is dropped and the bar stays at 60; a repeated value is passed on.
            if ((sent == 0 && total == 0) || sent < *lastSent) return;
            *lastSent = sent;
            progress(sent, total);
        });
    }
    auto abortReason = std::make_shared<QString>();
    // A handle serves one upload at a time, since a second would overwrite abort_. Its cancelled
    // flag is never reset, so reusing a cancelled handle stops the next upload at once.
    if (handle) {
        QPointer<QNetworkReply> guard(reply);
        handle->abort_ = [guard, abortReason] {
            // The handle may outlive the reply; cancelling after the upload has ended then finds a
            // null guard and does nothing.
            if (!guard) return;
            if (abortReason->isEmpty()) *abortReason = kUploadCancelled;
            guard->abort();
        };
    }
    track<T>(reply, std::move(fallback), promise, std::move(read), abortReason);
    // Has to come after track(): aborting emits finished, and the handler must already be
    // connected for the future to fail with kUploadCancelled.
    if (handle && handle->cancelled()) handle->abort_();
    return promise->future();
}

toolkit::Future<LoginResult> ApiClient::login(const QString& email, const QString& password) {
    Json body = Json::object();
    // Only the e-mail is trimmed; the password goes out exactly as typed, since spaces may be part
    // of it.
    body["email"] = email.trimmed().toStdString();
    body["password"] = password.toStdString();
    body["device_name"] = kDeviceName;
    QPointer<ApiClient> self(this);
    return send<LoginResult>("POST", QStringLiteral("/auth/login"), false, std::move(body),
                             QStringLiteral("Login failed"), [self](const Json& json) {
                                 LoginResult result;
                                 result.token = requiredText(json, "token");
                                 result.user = AppUser::fromJson(requiredObject(json, "user"));
                                 // Reached only once both token and user have decoded, so a
                                 // malformed answer leaves the old token in place. It runs before
                                 // the promise gets its value, so whoever waits on login() already
                                 // finds token() set.
                                 if (self) self->setToken(result.token);
                                 return result;
                             });
}

// The fallback text appears for any error status whose body has no message of its own, not just
// for a rejected token. A failure here does not clear the token.
toolkit::Future<AppUser> ApiClient::me() {
    return send<AppUser>("GET", QStringLiteral("/me"), true, std::nullopt, QStringLiteral("Session expired"),
                         [](const Json& json) { return AppUser::fromJson(requiredObject(json, "user")); });
}

toolkit::Future<void> ApiClient::logout() {
    auto result = std::make_shared<toolkit::Promise<void>>();
    // Must come before the token is cleared, because send() builds the Authorization header during
    // this call. In the reverse order the service would get a logout without a session to end.
    auto request = send<void>("POST", QStringLiteral("/auth/logout"), true, std::nullopt, QString(),
                              [](const Json&) {});
    // The request carries the token already; locally the session ends now.
    setToken(std::nullopt);
    // The finished request is not inspected, so a refusal or a network failure also completes
    // `result` normally.
    request.then([result](toolkit::Future<void>) { result->setValue(); });
    return result->future();
}

toolkit::Future<CreatorHome> ApiClient::creatorHome() {
    return send<CreatorHome>("GET", QStringLiteral("/creator/home"), true, std::nullopt,
                             QStringLiteral("Could not load studio"),
                             [](const Json& json) { return CreatorHome::fromJson(json); });
}

toolkit::Future<PublishInfo> ApiClient::publish(const QString& uuid) {
    return send<PublishInfo>("GET", streamPath(uuid, "/publish"), true, std::nullopt,
                             QStringLiteral("Publish info unavailable"),
                             [](const Json& json) { return PublishInfo::fromJson(json); });
}

// Yields the same record type as publish(), but the go-live answer has its own decoder, so the two
// readers are not interchangeable.
toolkit::Future<PublishInfo> ApiClient::goLive(const QString& uuid) {
    return send<PublishInfo>("POST", streamPath(uuid, "/go-live"), true, std::nullopt,
                             QStringLiteral("Could not go live"),
                             [](const Json& json) { return PublishInfo::fromGoLiveJson(json); });
}

// The record is nested under "stream" in the answer; if that object is absent, the future fails
// with RecordTypeError even though the status was 2xx.
toolkit::Future<StreamSummary> ApiClient::pauseStream(const QString& uuid) {
    return send<StreamSummary>("POST", streamPath(uuid, "/pause"), true, std::nullopt,
                               QStringLiteral("Could not pause"), [](const Json& json) {
                                   return StreamSummary::fromJson(requiredObject(json, "stream"));
                               });
}

toolkit::Future<int> ApiClient::listenerCount(const QString& uuid) {
    return send<int>("GET", streamPath(uuid, "/listeners"), true, std::nullopt,
                     QStringLiteral("Listener count unavailable"), [](const Json& json) {
                         auto it = json.find("listeners");
                         if (it == json.end()) shapeError("listeners", "is missing");
                         // Fractions, text and negative numbers are rejected as a wrong shape
                         // rather than shown as a count.
                         if (!it->is_number_integer() || it->get<long long>() < 0)
                             shapeError("listeners", "must be a count");
                         // Capped at 1 << 30 (1,073,741,824) before narrowing, so an answer of
                         // 5,000,000,000 gives the cap and does not overflow an int.
                         return static_cast<int>(std::min<long long>(it->get<long long>(), 1 << 30));
                     });
}

toolkit::Future<StreamSummary> ApiClient::endStream(const QString& uuid) {
    return send<StreamSummary>("POST", streamPath(uuid, "/end"), true, std::nullopt,
                               QStringLiteral("Could not end stream"), [](const Json& json) {
                                   return StreamSummary::fromJson(requiredObject(json, "stream"));
                               });
}

toolkit::Future<std::vector<LibraryAsset>> ApiClient::library(const QString& uuid) {
    return send<std::vector<LibraryAsset>>("GET", streamPath(uuid, "/library"), true, std::nullopt,
                                           QStringLiteral("Could not load library"), [](const Json& json) {
                                               return decodeListAt<LibraryAsset>(json, "assets");
                                           });
}

toolkit::Future<LibraryAsset> ApiClient::uploadLibraryAsset(const QString& filePath, const QString& uuid,
                                                            const QString& title, UploadProgress progress,
                                                            std::shared_ptr<UploadHandle> handle) {
    std::vector<std::pair<QString, QString>> fields;
    // An empty title is left out of the form altogether instead of being sent as an empty field.
    if (!title.isEmpty()) fields.emplace_back(QStringLiteral("title"), title);
    return upload<LibraryAsset>(streamPath(uuid, "/library"), filePath, QStringLiteral("audio"), std::move(fields),
                                QStringLiteral("Upload failed"), std::move(progress), std::move(handle), [](const Json& json) {
                                    return LibraryAsset::fromJson(requiredObject(json, "asset"));
                                });
}

toolkit::Future<std::vector<GalleryItem>> ApiClient::gallery(const QString& uuid) {
    return send<std::vector<GalleryItem>>("GET", streamPath(uuid, "/gallery"), true, std::nullopt,
                                          QStringLiteral("Could not load gallery"), [](const Json& json) {
                                              return decodeListAt<GalleryItem>(json, "images");
                                          });
}

toolkit::Future<GalleryItem> ApiClient::uploadGalleryImage(const QString& filePath, const QString& uuid,
                                                           UploadProgress progress,
                                                           std::shared_ptr<UploadHandle> handle) {
    return upload<GalleryItem>(streamPath(uuid, "/gallery"), filePath, QStringLiteral("image"), {},
                               QStringLiteral("Photo upload failed"), std::move(progress), std::move(handle), [](const Json& json) {
                                   return GalleryItem::fromJson(requiredObject(json, "image"));
                               });
}

// Uses the same endpoint as the photo upload; the form field name "video" is what sets the two
// requests apart.
toolkit::Future<GalleryItem> ApiClient::uploadGalleryReel(const QString& filePath, const QString& uuid,
                                                          UploadProgress progress,
                                                          std::shared_ptr<UploadHandle> handle) {
    return upload<GalleryItem>(streamPath(uuid, "/gallery"), filePath, QStringLiteral("video"), {},
                               QStringLiteral("Reel upload failed"), std::move(progress), std::move(handle), [](const Json& json) {
                                   // The answer is read from "image", as for photos, although the
                                   // file was sent as "video".
                                   return GalleryItem::fromJson(requiredObject(json, "image"));
                               });
}

toolkit::Future<std::optional<QString>> ApiClient::uploadListenBackground(const QString& filePath,
                                                                          const QString& uuid,
                                                                          UploadProgress progress,
                                                                          std::shared_ptr<UploadHandle> handle) {
    return upload<std::optional<QString>>(
        streamPath(uuid, "/gallery/background"), filePath, QStringLiteral("image"), {},
        QStringLiteral("Background upload failed"), std::move(progress), std::move(handle),
        [](const Json& json) -> std::optional<QString> {
            auto it = json.find("background_url");
            // A missing or null URL is still a success with no value. Only a value of another type
            // fails the call.
            if (it == json.end() || it->is_null()) return std::nullopt;
            if (!it->is_string()) shapeError("background_url", "must be text");
            return qs(it->get_ref<const std::string&>());
        });
}

toolkit::Future<void> ApiClient::deleteGalleryItem(const QString& uuid, qint64 id) {
    // The id is a number, so unlike the uuid it needs no encoding.
    return send<void>("DELETE", streamPath(uuid, "/gallery/") + QString::number(id), true, std::nullopt,
                      QStringLiteral("Could not delete gallery item"), [](const Json&) {});
}

toolkit::Future<std::vector<ScriptureSuggestion>> ApiClient::scriptureSuggest(const QString& uuid,
                                                                              const QString& query) {
    // The query is encoded on its own so that '&' or '#' typed by the user stays inside q: "John
    // 3:16" becomes "John%203%3A16". The finished address goes to send() as `url`, which is why
    // the path given there is empty.
    const QUrl url = endpoint(streamPath(uuid, "/scripture/suggest") + QStringLiteral("?q=") +
                              QString::fromLatin1(QUrl::toPercentEncoding(query)));
    return send<std::vector<ScriptureSuggestion>>(
        "GET", QString(), true, std::nullopt, QStringLiteral("Could not search scripture"),
        [](const Json& json) { return decodeListAt<ScriptureSuggestion>(json, "suggestions"); }, url);
}

toolkit::Future<ScriptureCue> ApiClient::scriptureStore(const QString& uuid, const QString& ref) {
    Json body = Json::object();
    body["ref"] = ref.toStdString();
    return send<ScriptureCue>("POST", streamPath(uuid, "/scripture"), true, std::move(body),
                              QStringLiteral("Could not show scripture"), [](const Json& json) {
                                  auto it = json.find("scripture");
                                  // A 2xx answer without a verse counts as the service declining,
                                  // so it is reported as an ApiException with status 200 and not
                                  // as a shape error.
                                  if (it == json.end() || !it->is_object())
                                      throw ApiException(QStringLiteral("Could not show scripture"), 200);
                                  return ScriptureCue::fromJson(*it);
                              });
}

toolkit::Future<std::optional<ScriptureCue>> ApiClient::scriptureShow(const QString& uuid) {
    return send<std::optional<ScriptureCue>>("GET", streamPath(uuid, "/scripture"), true, std::nullopt,
                                             QStringLiteral("Could not load scripture"),
                                             [](const Json& json) -> std::optional<ScriptureCue> {
                                                 auto it = json.find("scripture");
                                                 // Here the same gap simply means that no verse is on
                                                 // show, so it gives an empty result instead of an
                                                 // error.
                                                 if (it == json.end() || !it->is_object()) return std::nullopt;
                                                 return ScriptureCue::fromJson(*it);
                                             });
}

toolkit::Future<void> ApiClient::scriptureClear(const QString& uuid) {
    // The empty reader ignores the body, but an error status still fails the future because
    // decoding throws before the reader runs.
    return send<void>("DELETE", streamPath(uuid, "/scripture"), true, std::nullopt,
                      QStringLiteral("Could not clear scripture"), [](const Json&) {});
}

} // namespace studio
