// Rules for every request, before and after its route.
#include "service/local/allowed_hosts.h"
#include "service/local/http_support.h"
#include "service/local/routes.h"
#include "service/local/uploads.h"

namespace halvix::service {

void installServerPolicy(httplib::Server& s, ServiceContext& ctx) {
    s.set_payload_max_length(ctx.config.maxUploadBytes);
    s.set_read_timeout(30, 0);
    s.set_write_timeout(30, 0);

    // Bodies are read into memory only for uploads (streamed to disk);
    // everything else is small JSON and is refused above a few KB.
    s.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
        if (!hostAllowed(ctx, req)) {
            sendJson(res, 421, Json{{"message", "This service does not answer to that host name."}});
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && isUploadPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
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
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text = "Request failed.";
        switch (res.status) {
        case 400:
            text = "Bad request.";
            break;
        case 404:
            text = "Not found.";
            break;
        case 405:
            text = "Method not allowed.";
            break;
        case 413:
            text = "The request is too large.";
            break;
        case 414:
            text = "The request address is too long.";
            break;
        default:
            break;
        }
        sendJson(res, res.status, Json{{"message", text}});
        return httplib::Server::HandlerResponse::Handled;
    }));
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendJson(res, 500, Json{{"message", "Server error."}});
    });
}

} // namespace halvix::service
