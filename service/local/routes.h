#pragma once
// The service's routes, one registration function per group. Each file of
// the same name (auth_routes.cpp, stream_routes.cpp, …) holds its group.
#include "service/local/service_context.h"

#include "service/local/http_support.h"

#include <string>

namespace halvix::service {

inline const std::string kApi = "/api/v1";
inline const std::string kUuidPattern = "([^/]{1,64})"; // a stream's uuid as a route capture

// Host check, body size limits and JSON error answers for every request (server_policy.cpp).
void installServerPolicy(http::Server& server, ServiceContext& ctx);
// Sign-in, sign-out, password change, the signed-in user.
void installAuthRoutes(http::Server& server, ServiceContext& ctx);
// The creator's home, publish info and the live/paused/ended state of a stream.
void installStreamRoutes(http::Server& server, ServiceContext& ctx);
// The library and the gallery (with the background image) of a stream.
void installUploadRoutes(http::Server& server, ServiceContext& ctx);
// Verse suggestions and the verse shown on a stream.
void installScriptureRoutes(http::Server& server, ServiceContext& ctx);
// What needs no sign-in: the listen page, its state, media files, channel links.
void installPublicRoutes(http::Server& server, ServiceContext& ctx);
// WHIP ingest, WHEP listeners and the ingest's sessions for local tools.
void installWhipMount(http::Server& server, ServiceContext& ctx);

} // namespace halvix::service
