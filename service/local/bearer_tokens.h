#pragma once
// Bearer tokens: issued at sign-in, stored only as hashes, expiring when idle.
#include "service/local/service_context.h"

#include "service/local/http_support.h"

#include <cstdint>
#include <string>

namespace halvix::service {

// The signed-in user of a request, and the hash of the token it came with.
struct User {
    std::int64_t id = 0;
    std::string tokenHash;
};

// The user of `req`'s bearer token; throws 401 when there is none, it is
// unknown or it has been idle too long (then it is forgotten).
User requireUser(ServiceContext& ctx, const Request& req);

// A new token for `userId` on `device`; only its hash is stored.
std::string issueToken(ServiceContext& ctx, std::int64_t userId, const std::string& device);

} // namespace halvix::service
