/*
 * Builds the public picture of a stream and pushes it to the pages that listen. Subscribing and
 * announcing both hold eventsMutex while they build the state and take its number, so a state and
 * its place in the order always belong together. The database and session locks are taken inside
 * that mutex; a caller that already holds the database lock could therefore deadlock with another
 * thread.
 */
#include "service/local/stream_events.h"

#include "service/local/http_server.h"
#include "service/local/queries.h"

namespace halvix::service {

namespace {

std::string topicOf(const std::string& uuid) { return "stream:" + uuid; }

} // namespace

std::optional<Json> publicState(ServiceContext& ctx, const std::string& uuid) {
    Stream st;
    {
        auto lock = ctx.db->lock();
        auto q = ctx.db->prepare(std::string("SELECT ") + kStreamColumns +
                                 " FROM streams s WHERE s.uuid = ?1 AND s.is_public = 1");
        q.bind(1, uuid);
        if (!q.step()) return std::nullopt;
        st = readStream(q);
    }
    Json out;
    out["stream"] = Json{{"uuid", st.uuid}, {"title", st.title}, {"status", st.status}};
    out["scripture"] = cueJson(ctx, st.id);
    out["images"] = galleryList(ctx, st.id);
    out["background_url"] = st.backgroundUrl ? Json(ctx.mediaUrl(*st.backgroundUrl)) : Json();
    // Whether its publisher is connected: a listener can play it now.
    std::string session;
    {
        // The session id is copied out so that sessionsMutex is not held during the call into the
        // ingest.
        std::lock_guard l(ctx.sessionsMutex);
        auto it = ctx.streamSession.find(st.uuid);
        if (it != ctx.streamSession.end()) session = it->second;
    }
    out["on_air"] = !session.empty() && ctx.ingest && ctx.ingest->isOnAir(session);
    return out;
}

std::optional<FirstEvent> subscribeToStream(ServiceContext& ctx, const std::string& uuid) {
    std::lock_guard lock(ctx.eventsMutex);
    auto state = publicState(ctx, uuid);
    if (!state) return std::nullopt;
    // A stream without announced changes starts at 0. If three were announced, this event carries
    // 3 and the next change 4.
    return FirstEvent{topicOf(uuid), http::formatEvent("state", state->dump()), ctx.eventSequence[uuid]};
}

void streamChanged(ServiceContext& ctx, const std::string& uuid) {
    if (!ctx.server) return;
    // Built and handed on under one lock, so the pages see the changes in order.
    std::lock_guard lock(ctx.eventsMutex);
    // A missing or non-public stream uses up no number and sends nothing.
    auto state = publicState(ctx, uuid);
    if (!state) return;
    const std::uint64_t sequence = ++ctx.eventSequence[uuid];
    ctx.server->publish(topicOf(uuid), http::formatEvent("state", state->dump()), sequence);
}

} // namespace halvix::service
