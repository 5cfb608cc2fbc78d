#pragma once
// The HTTP side of WHIP: the offer is POSTed to the endpoint, whose answer
// carries the session description and the session's resource; a DELETE of
// that resource ends the session. Main thread only.
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/common/host_error.h"
#include "host/publisher/ice_server.h"

class QDateTime;
class QNetworkAccessManager;
class QNetworkRequest;

namespace halvix {

HostError whipError(int code, const std::string& text);

// The endpoint's answer to an offer.
struct WhipPostReply {
    // HTTP status (0: no HTTP answer).
    int httpStatus = 0;
    // ICE servers its Link headers announce (for the next attempt: this
    // session gathered its candidates before asking).
    std::vector<IceServer> iceServers;
    // How long it asks us to wait before trying again (Retry-After), if it says.
    std::optional<int> retryAfterMs;
    // Why the answer cannot be used; none when `answerSdp` is the answer.
    std::optional<HostError> error;
    std::string answerSdp;
    // The session's resource when a 2xx answer named one, resolved against the
    // URL that answered (which differs from the one asked after a redirect);
    // an invalid URL when the name could not be resolved.
    std::optional<QUrl> resource;
};

class WhipHttp {
public:
    static constexpr int kPostTimeoutMs = 15000;
    static constexpr int kDeleteTimeoutMs = 60000;

    WhipHttp();
    // Lets the requests still on their way finish (see release()).
    ~WhipHttp();
    WhipHttp(const WhipHttp&) = delete;
    WhipHttp& operator=(const WhipHttp&) = delete;

    // The endpoint `whipUrl` names: an http(s) URL with a host, else none.
    static std::optional<QUrl> endpoint(const std::string& whipUrl);

    // The stream key sent with every request from now on as
    // "Authorization: Bearer <token>"; empty: no authorisation header.
    void setBearerToken(std::string token) { token_ = std::move(token); }
    // How long the endpoint may take to answer the offer (kPostTimeoutMs;
    // shorter in tests).
    void setPostTimeoutMs(int ms) { postTimeoutMs_ = ms; }
    bool hasBearerToken() const { return !token_.empty(); }

    // POSTs the offer; `answered` gets the endpoint's answer (or the network
    // error) on the main thread, unless the reply is destroyed first.
    void postOffer(const QUrl& endpoint, const std::string& offerSdp, std::function<void(WhipPostReply)> answered);

    // Asks the endpoint with OPTIONS which ICE servers it hands out; `answered`
    // gets them (none when it does not say, fails or takes longer than
    // kOptionsTimeoutMs). Main thread.
    static constexpr int kOptionsTimeoutMs = 2000;
    void askIceServers(const QUrl& endpoint, std::function<void(std::vector<IceServer>)> answered);

    // Asks the endpoint to delete `resource`. The program waits for every
    // DELETE still on its way when it quits (afterPendingWhipDeletes).
    void deleteResource(const QUrl& resource);

    // Gives up the network manager: it goes at once when nothing is on its
    // way, else once the last request finished. A later request makes a new one.
    void release();

private:
    QNetworkAccessManager& network();
    void authorize(QNetworkRequest& request) const;

    std::unique_ptr<QNetworkAccessManager> nam_;
    std::string token_;
    int postTimeoutMs_ = kPostTimeoutMs;
};

// Words for the operator: the service's own explanation of a refusal, from a
// problem body (RFC 9457 "title" and "detail") or a short text body; empty
// when it gave none. At most a line of text; `secret` never appears in it.
std::string serviceExplanation(const std::string& contentType, const std::string& body, const std::string& secret);

// A Retry-After value (seconds, or an HTTP date) as milliseconds from `now`;
// none when it is neither.
std::optional<int> retryAfterMs(const std::string& value, const QDateTime& now);

// The text of a refused publish request: the fixed text for its status, a
// sentence on the stream key for 401/403, and the service's explanation.
std::string refusalText(int status, bool keySent, const std::string& explanation);

// A POST that timed out: "The service did not answer the publish request
// within 15 s" (the time-out in whole seconds).
std::string noAnswerText(int timeoutMs);

} // namespace halvix
