#include "service/local/demo_account.h"

#include "service/local/http_support.h"
#include "service/local/security.h"

namespace halvix::service {

void ensureDemoAccount(ServiceContext& ctx, const std::function<void(const std::string&)>& announce) {
    auto& db = *ctx.db;
    const auto& config = ctx.config;
    auto lock = db.lock();
    auto find = db.prepare("SELECT id, password_hash FROM users WHERE email = ?1");
    find.bind(1, kDemoEmail);
    if (find.step()) {
        const auto id = find.integer(0);
        const std::string stored = find.text(1);
        if (config.demoPassword && !verifyPassword(*config.demoPassword, stored, config.passwordKdf)) {
            auto upd = db.prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2");
            upd.bind(1, hashPassword(*config.demoPassword, config.passwordRounds, config.passwordKdf))
                .bind(2, id)
                .run();
            db.prepare("DELETE FROM tokens WHERE user_id = ?1").bind(1, id).run();
            announce(std::string("Demo church account ") + kDemoEmail + ": password set from the settings.");
        } else {
            announce(std::string("Demo church account ") + kDemoEmail + " exists (password unchanged).");
        }
        return;
    }
    const bool generated = !config.demoPassword;
    const std::string password = generated ? randomPassword(16) : *config.demoPassword;
    db.exec("BEGIN");
    try {
        auto u = db.prepare("INSERT INTO users(email, name, password_hash, onboarded) VALUES(?1, ?2, ?3, 1)");
        u.bind(1, kDemoEmail)
            .bind(2, "Demo Pastor")
            .bind(3, hashPassword(password, config.passwordRounds, config.passwordKdf))
            .run();
        const auto userId = db.lastInsertId();
        auto o = db.prepare("INSERT INTO organizations(slug, name, creator_type, channel_url, theme_color, "
                            "can_broadcast) VALUES('grace-fellowship', 'Grace Fellowship', 'church', NULL, "
                            "'#7C5CFF', 1)");
        o.run();
        const auto orgId = db.lastInsertId();
        db.prepare("INSERT INTO memberships(user_id, org_id) VALUES(?1, ?2)").bind(1, userId).bind(2, orgId).run();
        auto s = db.prepare("INSERT INTO streams(uuid, org_id, title, description, stream_key, updated_at) "
                            "VALUES(?1, ?2, 'Sunday Service', 'Weekly worship, live.', ?3, ?4)");
        s.bind(1, uuid4()).bind(2, orgId).bind(3, randomHex(16)).bind(4, nowIso()).run();
        db.exec("COMMIT");
    } catch (...) {
        db.exec("ROLLBACK");
        throw;
    }
    if (generated) {
        announce("==============================================================");
        announce(std::string("Demo church account created. Sign in with:"));
        announce(std::string("  e-mail:   ") + kDemoEmail);
        announce("  password: " + password);
        announce("This password is shown only once; it is stored hashed.");
        announce("==============================================================");
    } else {
        announce(std::string("Demo church account created: ") + kDemoEmail + " (password from the settings).");
    }
}

} // namespace halvix::service
