/*
 * Reads and updates database rows and shapes them into the JSON of the API. The row readers take
 * columns by position, so each must change together with the SELECT that feeds it. Functions that
 * run SQL take the database lock themselves, except organizationsOf(), which userJson() calls
 * while holding it. A missing row becomes an HTTP error, nullopt or JSON null, depending on the
 * function.
 */
#include "service/local/queries.h"
#include "service/local/security.h"

#include "service/local/http_support.h"

namespace halvix::service {

namespace {

Json orgJson(Statement& q) { // id, slug, name, creator_type, channel_url, theme_color, can_broadcast
    Json j;
    j["id"] = q.integer(0);
    j["name"] = q.text(2);
    j["slug"] = q.text(1);
    // A NULL column becomes JSON null, so the key is always present and an unset value differs
    // from an empty string.
    j["creator_type"] = q.isNull(3) ? Json() : Json(q.text(3));
    j["channel_url"] = q.isNull(4) ? Json() : Json(q.text(4));
    j["theme_color"] = q.isNull(5) ? Json() : Json(q.text(5));
    j["artwork_url"] = nullptr;
    j["can_broadcast"] = q.integer(6) != 0;
    return j;
}

} // namespace

// Needs a statement already stepped onto a row, with kStreamColumns selected first and in exactly
// this order.
Stream readStream(Statement& q) {
    Stream s;
    s.id = q.integer(0);
    s.uuid = q.text(1);
    s.title = q.text(2);
    s.status = q.text(3);
    s.description = q.text(4);
    s.isPublic = q.integer(5) != 0;
    s.chatEnabled = q.integer(6) != 0;
    s.key = q.text(7);
    s.backgroundUrl = q.optionalText(8);
    return s;
}

// The membership join makes the access check part of the lookup: a stream of an organization the
// user does not belong to gives the same 404 as one that does not exist.
Stream requireStream(ServiceContext& ctx, std::int64_t userId, const std::string& uuid) {
    // Declared before the statement, so it is destroyed after it and the statement is finalized
    // under the lock.
    auto lock = ctx.db->lock();
    auto q = ctx.db->prepare(std::string("SELECT ") + kStreamColumns +
                             " FROM streams s JOIN memberships m ON m.org_id = s.org_id "
                             "WHERE s.uuid = ?1 AND m.user_id = ?2");
    q.bind(1, uuid).bind(2, userId);
    if (!q.step()) throw message(404, "Stream not found.");
    return readStream(q);
}

// No membership is checked here; knowing the key is the only condition.
std::optional<Stream> streamByKey(ServiceContext& ctx, const std::string& key) {
    auto lock = ctx.db->lock();
    auto q = ctx.db->prepare(std::string("SELECT ") + kStreamColumns + " FROM streams s WHERE s.stream_key = ?1");
    q.bind(1, key);
    if (!q.step()) return std::nullopt;
    return readStream(q);
}

// Returns a copy of `s` with the new status instead of reading the row again, so the other fields
// are as old as the caller's. The status text is stored as given, without a check.
Stream setStatus(ServiceContext& ctx, const Stream& s, const std::string& status) {
    auto lock = ctx.db->lock();
    ctx.db->prepare("UPDATE streams SET status = ?1, updated_at = ?2 WHERE id = ?3")
        .bind(1, status)
        .bind(2, nowIso())
        .bind(3, s.id)
        .run();
    Stream updated = s;
    updated.status = status;
    return updated;
}

std::string whipUrlFor(const ServiceContext& ctx, const Stream& s) {
    // A configured address is used unchanged for all streams; only the built-in one carries the
    // stream key in its path.
    if (!ctx.config.whipUrl.empty()) return ctx.config.whipUrl;
    return ctx.base + "/whip/" + s.key;
}

// Empty when an outside address is configured. Otherwise the first call for a stream key creates a
// token, and later calls return the same one while it stays in the map.
std::string whipTokenFor(ServiceContext& ctx, const Stream& s) {
    if (!ctx.config.whipUrl.empty()) return {};
    std::lock_guard l(ctx.sessionsMutex);
    // operator[] inserts an empty string for a new key, which marks a token still to be made. The
    // reference is used only under the mutex, and the return copies the token before the mutex is
    // released.
    std::string& token = ctx.whipTokens[s.key];
    if (token.empty()) token = randomHex(24);
    return token;
}

Json publishJson(ServiceContext& ctx, const Stream& s) {
    Json j{{"whip_url", whipUrlFor(ctx, s)}};
    // With a configured address the whip_token key is left out altogether, not set to null.
    if (const std::string token = whipTokenFor(ctx, s); !token.empty()) j["whip_token"] = token;
    return j;
}

Json streamJson(const ServiceContext& ctx, const Stream& s) {
    return Json{{"uuid", s.uuid},
                {"title", s.title},
                {"status", s.status},
                {"description", s.description},
                {"is_public", s.isPublic},
                {"chat_enabled", s.chatEnabled},
                {"listen_url", ctx.base + "/listen/" + s.uuid}};
}

std::vector<Json> organizationsOf(ServiceContext& ctx, std::int64_t userId) {
    auto q = ctx.db->prepare("SELECT o.id, o.slug, o.name, o.creator_type, o.channel_url, o.theme_color, "
                             "o.can_broadcast FROM organizations o JOIN memberships m ON m.org_id = o.id "
                             "WHERE m.user_id = ?1 ORDER BY o.id");
    q.bind(1, userId);
    std::vector<Json> out;
    while (q.step()) out.push_back(orgJson(q));
    return out;
}

Json userJson(ServiceContext& ctx, std::int64_t userId) {
    auto lock = ctx.db->lock();
    auto q = ctx.db->prepare("SELECT id, name, email, onboarded FROM users WHERE id = ?1");
    q.bind(1, userId);
    // The id stands for the signed-in user, so a missing row is answered with 401 rather than 404.
    if (!q.step()) throw message(401, "Unauthenticated.");
    Json j;
    j["id"] = q.integer(0);
    j["name"] = q.text(1);
    j["email"] = q.text(2);
    j["onboarded"] = q.integer(3) != 0;
    // Runs a second query while `q` is still open on its row, all under the one lock, so the user
    // and the organizations are read together.
    j["organizations"] = organizationsOf(ctx, userId);
    return j;
}

// Expects the row as id, title, stored file, original name, MIME type and size; the stored file
// name leaves here only as a URL.
Json assetJson(const ServiceContext& ctx, Statement& q) {
    Json j;
    j["id"] = q.integer(0);
    j["title"] = q.text(1);
    j["url"] = ctx.mediaUrl(q.text(2));
    j["original_filename"] = q.text(3);
    j["mime_type"] = q.text(4);
    j["size_bytes"] = q.integer(5);
    j["duration_seconds"] = nullptr;
    return j;
}

// Expects id, type, file and caption in the order galleryList() selects them, which is not the
// order they are written in.
Json galleryJson(const ServiceContext& ctx, Statement& q) {
    Json j;
    j["id"] = q.integer(0);
    j["url"] = ctx.mediaUrl(q.text(2));
    j["type"] = q.text(1);
    j["caption"] = q.isNull(3) ? Json() : Json(q.text(3));
    j["poster_url"] = nullptr;
    j["duration_seconds"] = nullptr;
    return j;
}

Json galleryList(ServiceContext& ctx, std::int64_t streamId) {
    auto lock = ctx.db->lock();
    auto q = ctx.db->prepare("SELECT id, type, file, caption FROM gallery WHERE stream_id = ?1 ORDER BY id DESC");
    q.bind(1, streamId);
    // Starts as an explicit array so that a stream without pictures gives [] and not null.
    Json list = Json::array();
    while (q.step()) list.push_back(galleryJson(ctx, q));
    return list;
}

Json cueJson(ServiceContext& ctx, std::int64_t streamId) {
    auto lock = ctx.db->lock();
    auto q = ctx.db->prepare("SELECT ref, text, updated_at FROM scripture_cues WHERE stream_id = ?1");
    q.bind(1, streamId);
    // A stream without a cue is a normal case and gives JSON null, not an error.
    if (!q.step()) return nullptr;
    return Json{{"ref", q.text(0)}, {"text", q.text(1)}, {"updated_at", q.text(2)}};
}

} // namespace halvix::service
