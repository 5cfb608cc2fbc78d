// Sign-in and the signed-in user: /api/v1/auth/login, /auth/logout, /auth/password, /me.
#include "service/local/bearer_tokens.h"
#include "service/local/demo_account.h"
#include "service/local/http_support.h"
#include "service/local/queries.h"
#include "service/local/request_guard.h"
#include "service/local/routes.h"
#include "service/local/security.h"

namespace halvix::service {

namespace {

// HttpError holds only a status and a body, so the wait is put on `res` as a header here, before
// the caller throws the returned value.
HttpError tooManyAttempts(std::int64_t retryAfter, Response& res) {
    res.set_header("Retry-After", std::to_string(retryAfter));
    // Rounded up so the text does not name a shorter wait than the header: 60 seconds give 1
    // minute, 61 give (61 + 59) / 60 = 2.
    const std::int64_t minutes = (retryAfter + 59) / 60;
    return message(429, "Too many sign-in attempts. Try again in " + std::to_string(minutes) +
                            (minutes == 1 ? " minute." : " minutes."));
}

} // namespace

// Every handler captures `ctx` by reference, so `ctx` has to outlive the server that keeps the
// routes.
void installAuthRoutes(http::Server& s, ServiceContext& ctx) {
    s.Post(kApi + "/auth/login", Lane::signIn, wrap([&ctx](const Request& req, Response& res) {
               auto& db = *ctx.db;
               const Json body = parseJsonBody(req);
               const std::string email = textField(body, "email", true, 255, "email");
               const std::string password = textField(body, "password", true, 1024, "password");
               const std::string device = textField(body, "device_name", false, 255, "device name");
               // The limiter is keyed by the lower-cased address, so attempts that differ only in
               // capitals count against one account.
               const std::string account = lowerCase(email);
               // Asked before the lookup and the password check, so a caller who has to wait costs
               // no hashing.
               if (const auto wait = ctx.limiter->retryAfter(account, req.remote_addr, ctx.now()); wait > 0)
                   throw tooManyAttempts(wait, res);
               std::int64_t userId = 0;
               std::string stored;
               {
                   // The lock covers only the lookup. `stored` and `userId` are copied out so the
                   // slow check below runs without holding up other users of the database.
                   auto lock = db.lock();
                   auto q = db.prepare("SELECT id, password_hash FROM users WHERE email = ?1");
                   q.bind(1, email);
                   if (q.step()) {
                       userId = q.integer(0);
                       stored = q.text(1);
                   }
               }
               // Unknown e-mails are checked against a hash of the same cost, so
               // the time taken does not tell which accounts exist.
               const bool ok = verifyPassword(password, stored.empty() ? ctx.unknownUserHash.get() : stored,
                                              ctx.config.passwordKdf) &&
                               userId != 0;
               // In `ok` the user id is tested last, after verifyPassword has run. Put first, it
               // would short-circuit and skip the hashing for unknown e-mails.
               if (!ok) {
                   // The limiter is told whether the account exists, while the reply is the same
                   // in both cases.
                   ctx.limiter->failed(account, req.remote_addr, userId != 0, ctx.now());
                   throw invalid("email", "These credentials do not match our records.");
               }
               ctx.limiter->succeeded(account, req.remote_addr);
               // The plain password is needed to make a new hash, and here it has just been proven
               // right. Any difference in cost triggers this, a lowered setting as well as a
               // raised one.
               if (passwordRounds(stored) !=
                   ctx.config.passwordRounds) { // hashed under an older cost: bring it up to date
                   auto lock = db.lock();
                   db.prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2")
                       .bind(1, hashPassword(password, ctx.config.passwordRounds, ctx.config.passwordKdf))
                       .bind(2, userId)
                       .run();
               }
               // The locked blocks above have ended by now; issueToken takes the database lock
               // itself.
               const std::string token = issueToken(ctx, userId, device);
               sendJson(res, 200, Json{{"token", token}, {"user", userJson(ctx, userId)}});
           }));

    s.Post(kApi + "/auth/logout", Lane::console, wrap([&ctx](const Request& req, Response& res) {
               // requireUser returns the hash of the token this request came with, so the delete
               // below ends this session alone and the user's other devices stay signed in.
               const User user = requireUser(ctx, req);
               auto lock = ctx.db->lock();
               ctx.db->prepare("DELETE FROM tokens WHERE token_hash = ?1").bind(1, user.tokenHash).run();
               sendJson(res, 200, Json{{"message", "Logged out."}});
           }));

    // Changing the password signs every device out; the caller gets a new token.
    s.Post(kApi + "/auth/password", Lane::signIn, wrap([&ctx](const Request& req, Response& res) {
               auto& db = *ctx.db;
               const User user = requireUser(ctx, req);
               const Json body = parseJsonBody(req);
               const std::string current = textField(body, "current_password", true, 1024, "current password");
               const std::string next = textField(body, "password", true, 1024, "password");
               const std::string device = textField(body, "device_name", false, 255, "device name");
               if (next.size() < 8) throw invalid("password", "The password must be at least 8 characters.");
               std::string stored, account;
               {
                   auto lock = db.lock();
                   auto q = db.prepare("SELECT password_hash, email FROM users WHERE id = ?1");
                   q.bind(1, user.id);
                   // The user's row may have gone since requireUser looked at the token; that gets
                   // the same 401 as a bad token.
                   if (!q.step()) throw message(401, "Unauthenticated.");
                   stored = q.text(0);
                   account = lowerCase(q.text(1));
               }
               // Uses the same key as the login route, so wrong guesses in either place count
               // together.
               if (const auto wait = ctx.limiter->retryAfter(account, req.remote_addr, ctx.now()); wait > 0)
                   throw tooManyAttempts(wait, res);
               if (!verifyPassword(current, stored, ctx.config.passwordKdf)) {
                   ctx.limiter->failed(account, req.remote_addr, true, ctx.now());
                   throw invalid("current_password", "The current password is not correct.");
               }
               // Hashed before the lock and the transaction, so neither is held during the slow
               // part.
               const std::string hash = hashPassword(next, ctx.config.passwordRounds, ctx.config.passwordKdf);
               {
                   auto lock = db.lock();
                   // The new hash and the removal of the tokens take effect together. Apart, a
                   // failure in between could leave old sessions alive under the new password.
                   db.exec("BEGIN IMMEDIATE");
                   try {
                       db.prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2")
                           .bind(1, hash)
                           .bind(2, user.id)
                           .run();
                       // This includes the caller's own token, which is why the reply carries a
                       // fresh one.
                       db.prepare("DELETE FROM tokens WHERE user_id = ?1").bind(1, user.id).run();
                       db.exec("COMMIT");
                   } catch (...) {
                       db.exec("ROLLBACK");
                       throw;
                   }
               }
               // Done after the commit: a change that was rolled back leaves the file with the
               // password that still works.
               if (lowerCase(account) == kDemoEmail) forgetDemoPassword(ctx); // the kept one is stale now
               sendJson(res, 200,
                        Json{{"message", "Password changed; other devices were signed out."},
                             {"token", issueToken(ctx, user.id, device)}});
           }));

    s.Get(kApi + "/me", Lane::console, wrap([&ctx](const Request& req, Response& res) {
              // Even this read counts as use of the token: requireUser may move its idle clock
              // forward or, after too long a pause, delete it.
              const User user = requireUser(ctx, req);
              sendJson(res, 200, Json{{"user", userJson(ctx, user.id)}});
          }));
}

} // namespace halvix::service
