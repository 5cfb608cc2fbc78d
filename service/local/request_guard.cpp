/*
 * Runs route handlers so that what they throw becomes a JSON answer: wrap() and wrapReader() put
 * each call through guard(), and requireOwnStream() relies on this, since it refuses a request by
 * throwing.
 */
#include "service/local/request_guard.h"

#include "service/local/http_support.h"
#include "service/local/scripture.h"

#include <iostream>

namespace halvix::service {

void guard(Response& res, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const HttpError& e) {
        sendJson(res, e.status, e.body);
    } catch (const ScriptureUnavailable& e) {
        // This catch must stand before the one for std::exception, a base of ScriptureUnavailable,
        // or the 503 would become a 500.
        sendJson(res, 503, Json{{"message", e.what()}});
    } catch (const std::exception& e) {
        std::cerr << "halvix-local-service: request failed: " << e.what() << std::endl;
        sendJson(res, 500, Json{{"message", "Server error."}});
    }
}

Handler wrap(Handler fn) {
    return [fn](const Request& req, Response& res) { guard(res, [&] { fn(req, res); }); };
}

ReaderHandler wrapReader(ReaderHandler fn) {
    return
        [fn](const Request& req, Response& res, const http::ContentReader& r) { guard(res, [&] { fn(req, res, r); }); };
}

Stream requireOwnStream(ServiceContext& ctx, const Request& req) {
    const User user = requireUser(ctx, req);
    return requireStream(ctx, user.id, req.matches[1]);
}

} // namespace halvix::service
