// The WHIP ingest on the service: /whip/<stream key> for the publisher,
// /whep/<uuid> for listeners, /api/v1/streams/<uuid>/listeners for the
// stream's owner, /api/v1/dev/ingest-sessions for local tools.
#include "service/local/http_support.h"
#include "service/local/queries.h"
#include "service/local/request_guard.h"
#include "service/local/routes.h"
#include "service/local/security.h"

namespace halvix::service {

namespace {

// Builds one object per session from a fresh stats reading. The id list and each reading are
// separate calls, so a session can vanish in between and is then left out.
Json ingestSessions(ServiceContext& ctx) {
    Json list = Json::array();
    for (const auto& id : ctx.ingest->listSessions()) {
        auto st = ctx.ingest->stats(id);
        if (!st) continue;
        Json j;
        j["session_id"] = st->sessionId;
        {
            // Held for this one lookup only, so the stats calls run without the lock. A session
            // with no map entry is listed with a null stream.
            std::lock_guard l(ctx.sessionsMutex);
            auto it = ctx.sessionStream.find(id);
            j["stream"] = it == ctx.sessionStream.end() ? Json() : Json(it->second);
        }
        j["active"] = st->active;
        j["ice_state"] = st->iceState;
        j["packets"] = st->packets;
        j["bytes"] = st->bytes;
        j["bitrate_bps"] = st->bitrateBps;
        j["duration_seconds"] = st->durationSec;
        j["channels"] = st->channels;
        j["rms_per_channel"] = st->rmsPerChannel;
        j["total_rms_per_channel"] = st->totalRmsPerChannel;
        j["dominant_frequency_hz"] = st->dominantFrequencyHz;
        j["recording_path"] = st->recordingPath;
        j["recording_paths"] = st->recordingPaths;
        // Null while the session runs, so a reader can tell "still going" from an end with an
        // empty reason.
        j["end_reason"] = st->active ? Json() : Json(st->endReason);
        j["listeners"] = st->listeners;
        j["seconds_since_last_packet"] = st->secondsSinceLastPacket;
        list.push_back(j);
    }
    // These counts are read after the loop, so they can differ from the length of the list when a
    // session starts or ends meanwhile.
    return Json{{"available", true},
                {"active_sessions", ctx.ingest->activeSessionCount()},
                {"listeners", ctx.ingest->listenerCount()},
                {"pipelines", ctx.ingest->pipelineCount()},
                {"sessions", list}};
}

// Drops map entries of sessions the ingest no longer remembers (sessionsMutex held).
void forgetEndedSessions(ServiceContext& ctx) {
    // Erasing returns the next entry, so the iterator moves on in just one of the two branches;
    // moving it after an erase as well would skip an entry.
    for (auto it = ctx.sessionStream.begin(); it != ctx.sessionStream.end();) {
        if (!ctx.ingest->stats(it->first)) it = ctx.sessionStream.erase(it);
        else ++it;
    }
    // A listener entry holds a stream uuid, not a session, so it is judged by that stream's
    // current session. If a replaced session s1 gives way to an active s2, the entries stay; once
    // the current session is inactive or forgotten, the stream's entries all go.
    for (auto it = ctx.listenerStream.begin(); it != ctx.listenerStream.end();) {
        auto cur = ctx.streamSession.find(it->second);
        const bool live =
            cur != ctx.streamSession.end() && ctx.ingest->stats(cur->second) && ctx.ingest->stats(cur->second)->active;
        if (!live) it = ctx.listenerStream.erase(it);
        else ++it;
    }
}

// The stream key our ingest handed out with the publish info, when the
// service wants it: "Authorization: Bearer <token>".
void requireWhipToken(ServiceContext& ctx, const Stream& st, const Request& req) {
    // With the setting off, the key in the URL is all a publisher needs.
    if (!ctx.config.requireWhipToken) return;
    // The whole header value is compared, "Bearer " included, so a missing header or another
    // scheme fails like a wrong token and gets the 401.
    const std::string expected = "Bearer " + whipTokenFor(ctx, st);
    if (!equalSecrets(req.get_header_value("Authorization"), expected))
        throw message(401, "The stream key is missing or not the one for this stream.");
}

// POST records the session under its stream and returns the URL that DELETE takes later. Both
// handlers look up the key before the token, so an unknown key gives 404 and a wrong token 401,
// and neither reaches the ingest.
void installWhip(http::Server& server, ServiceContext& ctx) {
    server.Post(R"(/whip/([0-9a-f]{32}))", Lane::publish, wrap([&ctx](const Request& req, Response& res) {
                    const auto st = streamByKey(ctx, req.matches[1]);
                    if (!st) throw message(404, "Unknown stream key.");
                    requireWhipToken(ctx, *st, req);
                    const auto result = ctx.ingest->handleOffer(req.body);
                    // A 201 without a session id does not count as success, because there would be
                    // nothing to record or to delete later.
                    if (result.status != 201 || result.sessionId.empty()) {
                        if (result.status == 201) { // a test asked for a broken answer: pass it on as it is
                            res.status = 201;
                            res.set_header("Location", "/whip/" + req.matches[1].str() + "/invalid");
                            res.set_content(result.answerSdp, "application/sdp");
                            return;
                        }
                        // Only error statuses are passed on. A status below 400 on a failed offer
                        // becomes 500, so the publisher can't take it for success.
                        throw message(result.status >= 400 ? result.status : 500,
                                      result.error.empty() ? "The offer could not be answered." : result.error);
                    }
                    // One publisher per stream: a new session replaces the one before
                    // (a console that restarted, or a second one by mistake).
                    std::string previous;
                    {
                        // Taken after the offer has been answered, so other requests don't wait
                        // for that. Recording the new session and reading the old one must happen
                        // under one lock: of two publishers arriving together, the later then sees
                        // the earlier as previous and ends it.
                        std::lock_guard l(ctx.sessionsMutex);
                        ctx.sessionStream[result.sessionId] = st->uuid;
                        // The lookup creates an empty entry on a stream's first publish, which
                        // leaves `previous` empty. The reference stays valid through the cleanup
                        // below, which erases from the other two maps only.
                        auto& current = ctx.streamSession[st->uuid];
                        previous = current;
                        current = result.sessionId;
                        forgetEndedSessions(ctx);
                    }
                    // Runs after the lock is released and the new session is already current, so a
                    // listener joining now gets the new one. Publishing s1 and then s2 ends s1
                    // with the reason "replaced".
                    if (!previous.empty() && previous != result.sessionId)
                        ctx.ingest->endSessionSoon(previous, "replaced");
                    res.status = 201;
                    res.set_header("Location", "/whip/" + req.matches[1].str() + "/" + result.sessionId);
                    res.set_content(result.answerSdp, "application/sdp");
                }));
    server.Delete(R"(/whip/([0-9a-f]{32})/([A-Za-z0-9_\-]{1,128}))", Lane::publish,
                  wrap([&ctx](const Request& req, Response& res) {
                      const auto st = streamByKey(ctx, req.matches[1]);
                      if (!st) throw message(404, "Unknown stream key.");
                      requireWhipToken(ctx, *st, req);
                      const std::string session = req.matches[2];
                      {
                          // The session must belong to the stream of this key, or one publisher
                          // could end another's broadcast. An unknown session and a foreign one
                          // get the same answer.
                          std::lock_guard l(ctx.sessionsMutex);
                          auto it = ctx.sessionStream.find(session);
                          if (it == ctx.sessionStream.end() || it->second != st->uuid)
                              throw message(404, "Unknown session.");
                      }
                      // The map entry is not erased here; a later publish or listen request drops
                      // it once the ingest has forgotten the session.
                      if (!ctx.ingest->handleDelete(session)) throw message(404, "Unknown session.");
                      sendJson(res, 200, Json{{"message", "Session ended."}});
                  }));
}

// WHEP: anyone who may see the listen page may listen to what its stream's
// publisher sends right now.
void installWhep(http::Server& server, ServiceContext& ctx) {
    // Looks up the stream, then its current session, then makes the offer, each step holding at
    // most its own lock.
    server.Post("/whep/" + kUuidPattern, Lane::listen, wrap([&ctx](const Request& req, Response& res) {
                    const std::string uuid = req.matches[1];
                    {
                        // The block ends the statement and frees the database before the offer,
                        // which can wait for ICE gathering.
                        auto lock = ctx.db->lock();
                        // A private stream and an unknown one both give 404, so the answer doesn't
                        // reveal that a private stream exists.
                        auto q = ctx.db->prepare("SELECT id FROM streams WHERE uuid = ?1 AND is_public = 1");
                        q.bind(1, uuid);
                        if (!q.step()) throw message(404, "Stream not found.");
                    }
                    std::string session;
                    {
                        // The id is copied out under the lock. It stays empty when the stream has
                        // no entry, and the ingest decides how to answer that.
                        std::lock_guard l(ctx.sessionsMutex);
                        auto it = ctx.streamSession.find(uuid);
                        if (it != ctx.streamSession.end()) session = it->second;
                    }
                    const auto result = ctx.ingest->handleListenerOffer(session, req.body);
                    if (result.status != 201) throw message(result.status, result.error);
                    {
                        // The cleanup comes before the insert, so it can't drop the entry just
                        // being added.
                        std::lock_guard l(ctx.sessionsMutex);
                        forgetEndedSessions(ctx);
                        ctx.listenerStream[result.sessionId] = uuid;
                    }
                    res.status = 201;
                    res.set_header("Location", "/whep/" + uuid + "/" + result.sessionId);
                    // The answer belongs to this one connection, so no cache may hand it to
                    // another listener.
                    res.set_header("Cache-Control", "no-store");
                    res.set_content(result.answerSdp, "application/sdp");
                }));
    server.Delete("/whep/" + kUuidPattern + R"(/([A-Za-z0-9_\-]{1,128}))", Lane::listen,
                  wrap([&ctx](const Request& req, Response& res) {
                      const std::string uuid = req.matches[1], id = req.matches[2];
                      {
                          // The id must have been given out for this uuid. Erasing under the same
                          // lock as the check means that of two equal requests only one goes on to
                          // close the listener.
                          std::lock_guard l(ctx.sessionsMutex);
                          auto it = ctx.listenerStream.find(id);
                          if (it == ctx.listenerStream.end() || it->second != uuid)
                              throw message(404, "Unknown listener.");
                          ctx.listenerStream.erase(it);
                      }
                      if (!ctx.ingest->closeListener(id)) throw message(404, "Unknown listener.");
                      sendJson(res, 200, Json{{"message", "Stopped."}});
                  }));
}

} // namespace

// Registers the routes. The handlers keep `ctx` by reference, so it must outlive the server.
void installWhipMount(http::Server& server, ServiceContext& ctx) {
    // Local tools only: a request from another machine does not learn the route exists.
    server.Get(kApi + "/dev/ingest-sessions", Lane::console, wrap([&ctx](const Request& req, Response& res) {
                   if (!isLoopbackAddress(req.remote_addr)) throw message(404, "Not found.");
                   sendJson(res, 200, ingestSessions(ctx));
               }));
    // How many listen to the stream's current broadcast: none when nothing is published.
    server.Get(kApi + "/streams/" + kUuidPattern + "/listeners", Lane::console,
               wrap([&ctx](const Request& req, Response& res) {
                   // Ownership is settled before any session is looked up.
                   const Stream st = requireOwnStream(ctx, req);
                   std::string session;
                   {
                       std::lock_guard l(ctx.sessionsMutex);
                       auto it = ctx.streamSession.find(st.uuid);
                       if (it != ctx.streamSession.end()) session = it->second;
                   }
                   // The map can still name a session that has ended, so an id alone doesn't mean
                   // a live broadcast: no id, no stats or an inactive session all count as 0.
                   const auto stats = session.empty() ? std::nullopt : ctx.ingest->stats(session);
                   sendJson(res, 200, Json{{"listeners", stats && stats->active ? stats->listeners : 0}});
               }));
    installWhip(server, ctx);
    installWhep(server, ctx);
}

} // namespace halvix::service
