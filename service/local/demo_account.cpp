/*
 * Creates or updates the demo account and keeps the file with its generated password in step with
 * the database. ensureDemoAccount looks the account up by e-mail, then either adjusts its password
 * or inserts the user, organization, membership and stream in one transaction. The password file
 * is touched only after the commit, and the outcome is reported through `announce`. A password
 * taken from the settings is not written to the file; setting one removes the file.
 */
#include "service/local/demo_account.h"

#include "service/local/http_support.h"
#include "service/local/security.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace halvix::service {

namespace fs = std::filesystem;

namespace {

// Writes the password to a new file only the user can read (never through a
// link planted in its place), replacing the one before.
void keepPassword(const fs::path& file, const std::string& password) {
    // Removed first because O_EXCL refuses an existing name. A removal that failed is ignored here
    // and shows up as a failed open.
    std::error_code ec;
    fs::remove(file, ec);
    // Mode 0600 holds from the moment the file is created, so there is no interval in which other
    // users could read it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string());
    const std::string text = password + "\n";
    // A short write counts as a failure too; the descriptor is closed before either outcome is
    // acted on.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + file.string());
}

// The plain password goes through `announce`, so it ends up wherever that callback writes.
void announceGenerated(const std::function<void(const std::string&)>& announce, const std::string& password,
                       const fs::path& file, const char* what) {
    announce("==============================================================");
    announce(std::string("Demo church account ") + what + ". Sign in with:");
    announce(std::string("  e-mail:   ") + kDemoEmail);
    announce("  password: " + password);
    announce("The password is kept in " + file.string() + " (readable only by you);");
    announce("--reset-demo-password sets a new one.");
    announce("==============================================================");
}

} // namespace

fs::path demoPasswordFile(const ServiceContext& ctx) { return fs::path(ctx.config.dataDir) / "demo-password"; }

void forgetDemoPassword(const ServiceContext& ctx) {
    std::error_code ec;
    fs::remove(demoPasswordFile(ctx), ec);
}

void ensureDemoAccount(ServiceContext& ctx, const std::function<void(const std::string&)>& announce) {
    auto& db = *ctx.db;
    const auto& config = ctx.config;
    // Held until the function returns, so nobody else taking this lock can change the account
    // between the lookup and the update or insert.
    auto lock = db.lock();
    auto find = db.prepare("SELECT id, password_hash FROM users WHERE email = ?1");
    find.bind(1, kDemoEmail);
    const fs::path kept = demoPasswordFile(ctx);
    if (find.step()) {
        const auto id = find.integer(0);
        const std::string stored = find.text(1);
        // A password in the settings wins over a reset request: with both given, `reset` is false
        // and the configured password is used.
        const bool reset = config.resetDemoPassword && !config.demoPassword;
        // A configured password that already matches the stored hash changes nothing, so running
        // again with the same settings does not sign devices out.
        if ((config.demoPassword && !verifyPassword(*config.demoPassword, stored, config.passwordKdf)) || reset) {
            const std::string password = reset ? randomPassword(16) : *config.demoPassword;
            db.exec("BEGIN");
            try {
                db.prepare("UPDATE users SET password_hash = ?1 WHERE id = ?2")
                    .bind(1, hashPassword(password, config.passwordRounds, config.passwordKdf))
                    .bind(2, id)
                    .run();
                // Sessions opened under the old password end in the same transaction that replaces
                // it.
                db.prepare("DELETE FROM tokens WHERE user_id = ?1").bind(1, id).run();
                db.exec("COMMIT");
            } catch (...) {
                db.exec("ROLLBACK");
                throw;
            }
            if (reset) {
                // Written only after the commit, so a rolled-back reset leaves the earlier file in
                // place.
                keepPassword(kept, password);
                announceGenerated(announce, password, kept, "has a new password; every device was signed out");
            } else {
                forgetDemoPassword(ctx); // no longer the password
                announce(std::string("Demo church account ") + kDemoEmail + ": password set from the settings.");
            }
        } else if (!config.demoPassword && fs::exists(kept)) {
            // The file counts as current because the paths that set a different password either
            // rewrite or remove it.
            announce(std::string("Demo church account ") + kDemoEmail + " exists; its password is in " + kept.string() +
                     ".");
        } else {
            announce(std::string("Demo church account ") + kDemoEmail +
                     " exists (password unchanged; --reset-demo-password sets a new one).");
        }
        return;
    }
    // For a new account only the configured password matters; resetDemoPassword plays no part.
    const bool generated = !config.demoPassword;
    const std::string password = generated ? randomPassword(16) : *config.demoPassword;
    db.exec("BEGIN");
    try {
        auto u = db.prepare("INSERT INTO users(email, name, password_hash, onboarded) VALUES(?1, ?2, ?3, 1)");
        u.bind(1, kDemoEmail)
            .bind(2, "Demo Pastor")
            .bind(3, hashPassword(password, config.passwordRounds, config.passwordKdf))
            .run();
        // Read straight after its insert, because the next insert replaces the value.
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
        keepPassword(kept, password);
        announceGenerated(announce, password, kept, "created");
    } else {
        // The data directory may still hold a file from an earlier database, whose password would
        // not fit this account.
        forgetDemoPassword(ctx);
        announce(std::string("Demo church account created: ") + kDemoEmail + " (password from the settings).");
    }
}

} // namespace halvix::service
