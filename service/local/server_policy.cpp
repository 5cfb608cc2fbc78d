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

bool isWrite(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The media type of a Content-Type value, in lower case, without parameters.
std::string mediaType(const std::string& contentType) {
    std::string t = lowerCase(contentType.substr(0, contentType.find(';')));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
    return t;
}

// Writes to the API only from the console, tools or our own pages, and only
// in the types a web page cannot send to another site without asking first
// (JSON, multipart for uploads): so a page elsewhere cannot drive the API,
// sign-in attempts included.
bool refusedWrite(ServiceContext& ctx, const Request& req, Response& res) {
    const bool api = req.path.rfind(kApi + "/", 0) == 0;
    const bool sdp = req.path.rfind("/whip/", 0) == 0 || req.path.rfind("/whep/", 0) == 0;
    if (!isWrite(req.method) || (!api && !sdp)) return false;
    if (api && !originAllowed(ctx, req)) {
        sendJson(res, 403, Json{{"message", "Requests from other sites are not accepted."}});
        return true;
    }
    if (req.method == "DELETE") return false;
    const std::string type = mediaType(req.get_header_value("Content-Type"));
    const bool signIn = req.path == kApi + "/auth/login" || req.path == kApi + "/auth/password";
    if (sdp) {
        if (req.method == "POST" && type != "application/sdp") {
            sendJson(res, 415, Json{{"message", "Send the offer as application/sdp."}});
            return true;
        }
        return false;
    }
    if (isUploadPath(req.path)) {
        if (!req.bodyless() && type != "multipart/form-data") {
            sendJson(res, 415, Json{{"message", "Send the file as multipart/form-data."}});
            return true;
        }
        return false;
    }
    // A write without a body (go-live, pause, end, sign-out) carries nothing to read.
    if ((signIn || !req.bodyless()) && type != "application/json") {
        sendJson(res, 415, Json{{"message", "Send the request body as JSON (Content-Type: application/json)."}});
        return true;
    }
    return false;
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
        if (req.method == "POST" && isUploadPath(req.path)) return refusedWrite(ctx, req, res);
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
        return refusedWrite(ctx, req, res);
    });
    s.setErrorBody([](Response& res) { sendJson(res, res.status, Json{{"message", errorText(res.status)}}); });
}

} // namespace halvix::service
