#pragma once
// What stands around every route: errors turned into JSON answers, and the
// checks that a request is signed in and names a stream of its user.
#include "service/local/bearer_tokens.h"
#include "service/local/queries.h"
#include "service/local/service_context.h"

#include "service/local/http_support.h"

#include <functional>

namespace halvix::service {

using http::Handler;
using http::ReaderHandler;

// Runs `fn`; an HttpError becomes its JSON answer, anything else a 503
// (scripture not loaded) or a 500.
void guard(Response& res, const std::function<void()>& fn);

Handler wrap(Handler fn);
// As wrap(), for handlers that read the body themselves (the server closes
// the connection when a refusal leaves some of the body unread).
ReaderHandler wrapReader(ReaderHandler fn);

// The stream named by the route's first capture, if it belongs to the
// request's signed-in user; throws 401 or 404 otherwise.
Stream requireOwnStream(ServiceContext& ctx, const Request& req);

} // namespace halvix::service
