// Rules for every request, checked on its head before its route runs.
#include "service/local/allowed_hosts.h"
#include "service/local/http_support.h"
#include "service/local/routes.h"
#include "service/local/uploads.h"

namespace halvix::service {

namespace {

const char* errorText(int status) {
    switch (status) {
    case 400:
        return "Bad request.";
    case 404:
        return "Not found.";
    case 405:
        return "Method not allowed.";
    case 411:
        return "The request needs a Content-Length header.";
    case 413:
        return "The request is too large.";
    case 414:
        return "The request address is too long.";
    case 431:
        return "The request headers are too large.";
    case 503:
        return "The service is busy; try again shortly.";
    default:
        return "Request failed.";
    }
}

} // namespace

void installServerPolicy(http::Server& s, ServiceContext& ctx) {
    s.setAdmission([&ctx](const Request& req, Response& res) {
        if (!hostAllowed(ctx, req)) {
            sendJson(res, 421, Json{{"message", "This service does not answer to that host name."}});
            return true;
        }
        // Uploads stream their bodies to disk and count them as they come;
        // everything else is small and is refused above a few KB.
        if (req.method == "POST" && isUploadPath(req.path)) return false;
        const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
        const std::string lengthText = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        if (!lengthText.empty()) {
            try {
                length = std::stoull(lengthText);
            } catch (...) {
                length = UINT64_MAX;
            }
        }
        if (chunked || length > kMaxJsonBody) {
            sendJson(res, 413, Json{{"message", "The request is too large."}});
            return true;
        }
        return false;
    });
    s.setErrorBody([](Response& res) { sendJson(res, res.status, Json{{"message", errorText(res.status)}}); });
}

} // namespace halvix::service
