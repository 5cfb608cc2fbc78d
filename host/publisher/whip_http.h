#pragma once
// The HTTP side of WHIP: the offer is POSTed to the endpoint, whose answer
// carries the session description and the session's resource; a DELETE of
// that resource ends the session. Main thread only.
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/common/host_error.h"

class QNetworkAccessManager;

namespace halvix {

HostError whipError(int code, const std::string& text);

// The endpoint's answer to an offer.
struct WhipPostReply {
    // HTTP status (0: no HTTP answer).
    int httpStatus = 0;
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

    // POSTs the offer; `answered` gets the endpoint's answer (or the network
    // error) on the main thread, unless the reply is destroyed first.
    void postOffer(const QUrl& endpoint, const std::string& offerSdp, std::function<void(WhipPostReply)> answered);

    // Asks the endpoint to delete `resource`. The program waits for every
    // DELETE still on its way when it quits (afterPendingWhipDeletes).
    void deleteResource(const QUrl& resource);

    // Gives up the network manager: it goes at once when nothing is on its
    // way, else once the last request finished. A later request makes a new one.
    void release();

private:
    QNetworkAccessManager& network();

    std::unique_ptr<QNetworkAccessManager> nam_;
};

} // namespace halvix
