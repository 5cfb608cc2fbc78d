/*
 * Turns a request's Authorization header into a user id and creates the tokens that make this
 * possible. The raw token leaves issueToken once, as its return value; lookups hash what the
 * client presents and compare hashes. Accepted requests push last_used_at forward, and a token
 * idle for longer than tokenIdleSeconds is deleted when it is next presented.
 */
#include "service/local/bearer_tokens.h"

#include "service/local/http_support.h"
#include "service/local/security.h"

#include <regex>

namespace halvix::service {

User requireUser(ServiceContext& ctx, const Request& req) {
    const std::string header = req.get_header_value("Authorization");
    // Static, so the pattern is compiled once and not per request.
    static const std::regex bearer(R"(^Bearer ([A-Za-z0-9_\-]{16,200})$)");
    std::smatch m;
    if (!std::regex_match(header, m, bearer)) throw message(401, "Unauthenticated.");
    const std::string hash = sha256Hex(m[1].str());
    auto& db = *ctx.db;
    auto lock = db.lock();
    auto q = db.prepare("SELECT user_id, last_used_at FROM tokens WHERE token_hash = ?1");
    q.bind(1, hash);
    if (!q.step()) throw message(401, "Unauthenticated.");
    // A null last_used_at reads as 0, the longest possible idle time.
    const std::int64_t userId = q.integer(0), lastUsed = q.isNull(1) ? 0 : q.integer(1);
    const std::int64_t t = ctx.now();
    if (t - lastUsed > ctx.config.tokenIdleSeconds) {
        db.prepare("DELETE FROM tokens WHERE token_hash = ?1").bind(1, hash).run();
        throw message(401, "Unauthenticated.");
    }
    // The expiry slides with use; a write a minute is plenty for that.
    if (t - lastUsed >= 60 || t < lastUsed)
        db.prepare("UPDATE tokens SET last_used_at = ?1 WHERE token_hash = ?2").bind(1, t).bind(2, hash).run();
    return {userId, hash};
}

std::string issueToken(ServiceContext& ctx, std::int64_t userId, const std::string& device) {
    const std::string token = "hx_" + randomHex(32);
    auto& db = *ctx.db;
    auto lock = db.lock();
    db.prepare("INSERT INTO tokens(user_id, token_hash, device_name, created_at, last_used_at) "
               "VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, userId)
        .bind(2, sha256Hex(token))
        .bind(3, device)
        .bind(4, nowIso())
        .bind(5, ctx.now())
        .run();
    return token;
}

} // namespace halvix::service
