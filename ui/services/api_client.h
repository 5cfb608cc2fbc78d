#pragma once
// The REST client of the streaming service.
//
// One method per endpoint; each returns a toolkit::Future that completes on
// the main thread. Failures stored in the future:
//   - ApiException: the service said no (non-2xx status; message taken from
//     the body as decodeResponse() describes), or the request never got a
//     whole answer (statusCode() == 0: connection refused, DNS, TLS,
//     cancelled, no progress within the time-out, a connection that broke
//     after a 2xx status line), or the client refused to send a secret over
//     plain http to a host that is not loopback;
//   - RecordTypeError: a 2xx answer whose payload has the wrong shape.
//
// Everything runs on the thread that owns the client (the main thread).
// The bearer token is read when a request is built, so changing or clearing
// it does not affect requests already in flight.
#include "toolkit/async/future.h"
#include "ui/models/records.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QHttpMultiPart;

namespace studio {

class ApiException : public std::exception {
public:
    explicit ApiException(QString message, int statusCode = 0);

    const QString& message() const { return message_; }
    // HTTP status of the answer; 0 when there was none (transport failure).
    int statusCode() const { return statusCode_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString message_;
    int statusCode_ = 0;
    std::string what_;
};

struct LoginResult {
    QString token;
    AppUser user;
};

// Upload progress: bytes of the request body sent so far and in all
// (total is -1 while unknown). Called on the main thread.
using UploadProgress = std::function<void(qint64 sent, qint64 total)>;

// Lets the caller stop an upload in flight: its future then fails with
// ApiException(kUploadCancelled, 0). Cancelling before the request starts
// stops it as soon as it does.
class UploadHandle {
public:
    void cancel();
    bool cancelled() const { return cancelled_; }

private:
    friend class ApiClient;
    std::function<void()> abort_;
    bool cancelled_ = false;
};

inline const QString kUploadCancelled = QStringLiteral("Upload cancelled.");
// The failure of a request that made no progress for `seconds`.
QString requestTimeoutText(int seconds);

class ApiClient : public QObject {
    Q_OBJECT
public:
    // apiBase: e.g. "http://127.0.0.1:8787/api/v1" (a trailing '/' is ignored).
    explicit ApiClient(QUrl apiBase, QObject* parent = nullptr);
    ~ApiClient() override;

    QUrl apiBase() const { return apiBase_; }

    void setToken(std::optional<QString> token);
    std::optional<QString> token() const { return token_; }

    // A request that makes no progress for this long (nothing connected,
    // sent or received) is aborted and fails with requestTimeoutText().
    // Every byte that moves starts the wait again, so a long upload that
    // keeps sending is never cut.
    static constexpr int kDefaultRequestTimeoutMs = 20000;
    void setRequestTimeout(int ms) { requestTimeoutMs_ = ms; }
    int requestTimeout() const { return requestTimeoutMs_; }

    // POST /auth/login; sets token() on success.
    toolkit::Future<LoginResult> login(const QString& email, const QString& password);
    // GET /me
    toolkit::Future<AppUser> me();
    // POST /auth/logout; never fails. token() is null as soon as the call
    // returns; the future settles when the service answered (or not).
    toolkit::Future<void> logout();
    // GET /creator/home
    toolkit::Future<CreatorHome> creatorHome();
    // GET /streams/{uuid}/publish
    toolkit::Future<PublishInfo> publish(const QString& uuid);
    // POST /streams/{uuid}/go-live
    toolkit::Future<PublishInfo> goLive(const QString& uuid);
    // POST /streams/{uuid}/pause
    toolkit::Future<StreamSummary> pauseStream(const QString& uuid);
    // POST /streams/{uuid}/end
    toolkit::Future<StreamSummary> endStream(const QString& uuid);
    // GET /streams/{uuid}/listeners: how many listen right now. Not every
    // service counts them; one that does not answers 404.
    toolkit::Future<int> listenerCount(const QString& uuid);
    // GET /streams/{uuid}/library
    toolkit::Future<std::vector<LibraryAsset>> library(const QString& uuid);
    // POST /streams/{uuid}/library (multipart: "title" when not empty, file "audio")
    toolkit::Future<LibraryAsset> uploadLibraryAsset(const QString& filePath, const QString& uuid,
                                                     const QString& title,
                                                     UploadProgress progress = {},
                                                     std::shared_ptr<UploadHandle> handle = {});
    // GET /streams/{uuid}/gallery
    toolkit::Future<std::vector<GalleryItem>> gallery(const QString& uuid);
    // POST /streams/{uuid}/gallery (multipart file "image")
    toolkit::Future<GalleryItem> uploadGalleryImage(const QString& filePath, const QString& uuid,
                                                    UploadProgress progress = {},
                                                    std::shared_ptr<UploadHandle> handle = {});
    // POST /streams/{uuid}/gallery (multipart file "video")
    toolkit::Future<GalleryItem> uploadGalleryReel(const QString& filePath, const QString& uuid,
                                                   UploadProgress progress = {},
                                                   std::shared_ptr<UploadHandle> handle = {});
    // POST /streams/{uuid}/gallery/background (multipart file "image");
    // the new background's URL when the service gives one.
    toolkit::Future<std::optional<QString>> uploadListenBackground(const QString& filePath,
                                                                   const QString& uuid,
                                                                   UploadProgress progress = {},
                                                                   std::shared_ptr<UploadHandle> handle = {});
    // DELETE /streams/{uuid}/gallery/{id}
    toolkit::Future<void> deleteGalleryItem(const QString& uuid, qint64 id);
    // GET /streams/{uuid}/scripture/suggest?q=query
    toolkit::Future<std::vector<ScriptureSuggestion>> scriptureSuggest(const QString& uuid,
                                                                       const QString& query);
    // POST /streams/{uuid}/scripture {"ref": ref}
    toolkit::Future<ScriptureCue> scriptureStore(const QString& uuid, const QString& ref);
    // GET /streams/{uuid}/scripture; nothing when no verse is shown.
    toolkit::Future<std::optional<ScriptureCue>> scriptureShow(const QString& uuid);
    // DELETE /streams/{uuid}/scripture
    toolkit::Future<void> scriptureClear(const QString& uuid);

    // The response rule every call uses: decodes `body` by the charset of
    // `contentType` (application/json without charset = UTF-8, other types
    // without charset = Latin-1); a 2xx status gives the decoded object (or
    // {} when the body is empty or not a JSON object); any other status
    // throws ApiException with "message", else the first entry of "errors"
    // in received order, else `fallback`.
    static nlohmann::ordered_json decodeResponse(int status, const QByteArray& body,
                                                 const QByteArray& contentType,
                                                 const QString& fallback);

    // True for hosts a secret may be sent to over plain http: localhost,
    // 127.0.0.0/8, ::1.
    static bool isLoopbackHost(const QString& host);

Q_SIGNALS:
    void tokenChanged();

private:
    using Handler = std::function<void(const nlohmann::ordered_json&)>;

    QUrl endpoint(const QString& path) const;
    QNetworkRequest makeRequest(const QUrl& url, bool auth, bool json) const;
    // Fails `fail` and returns false when a secret would leave over plain
    // http to a remote host.
    bool checkTransport(const QUrl& url, bool sendsSecret, const std::function<void(std::exception_ptr)>& fail) const;

    template <typename T>
    toolkit::Future<T> send(const QByteArray& verb, const QString& path, bool auth,
                            std::optional<nlohmann::ordered_json> body, QString fallback,
                            std::function<T(const nlohmann::ordered_json&)> read,
                            std::optional<QUrl> url = std::nullopt);
    template <typename T>
    toolkit::Future<T> upload(const QString& path, const QString& filePath, const QString& fileField,
                              std::vector<std::pair<QString, QString>> textFields, QString fallback,
                              UploadProgress progress, std::shared_ptr<UploadHandle> handle,
                              std::function<T(const nlohmann::ordered_json&)> read);
    // Follows `reply` to its end. `abortReason` is set by whoever aborts it
    // on purpose (time-out, cancel) and becomes the failure's message.
    template <typename T>
    void track(QNetworkReply* reply, QString fallback, std::shared_ptr<toolkit::Promise<T>> promise,
               std::function<T(const nlohmann::ordered_json&)> read,
               std::shared_ptr<QString> abortReason = std::make_shared<QString>());

    QUrl apiBase_;
    std::optional<QString> token_;
    int requestTimeoutMs_ = kDefaultRequestTimeoutMs;
    QNetworkAccessManager* network_ = nullptr;
    std::vector<std::function<void()>> cancelOnDestroy_;
};

} // namespace studio
