#pragma once
// What stands around every route: errors turned into JSON answers, and the
// checks that a request is signed in and names a stream of its user.
#include "service/local/bearer_tokens.h"
#include "service/local/queries.h"
#include "service/local/service_context.h"

#include <httplib.h>

#include <functional>

namespace halvix::service {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
using ReaderHandler = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

// Runs `fn`; an HttpError becomes its JSON answer, anything else a 503
// (scripture not loaded) or a 500.
void guard(httplib::Response& res, const std::function<void()>& fn);

Handler wrap(Handler fn);
// As wrap(), for handlers that read the body themselves; a refused upload
// also closes the connection (the rest of its body is not read).
ReaderHandler wrapReader(ReaderHandler fn);

// The stream named by the route's first capture, if it belongs to the
// request's signed-in user; throws 401 or 404 otherwise.
Stream requireOwnStream(ServiceContext& ctx, const httplib::Request& req);

} // namespace halvix::service
