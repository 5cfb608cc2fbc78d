// Verses on a stream: /api/v1/streams/<uuid>/scripture and /scripture/suggest.
#include "service/local/http_support.h"
#include "service/local/queries.h"
#include "service/local/request_guard.h"
#include "service/local/routes.h"
#include "service/local/stream_events.h"

namespace halvix::service {

// The handlers keep a reference to `ctx`, so it must outlive the server. Each one starts with
// requireOwnStream(), which throws before any verse or cue is read or changed.
void installScriptureRoutes(http::Server& s, ServiceContext& ctx) {
    const std::string scripture = kApi + "/streams/" + kUuidPattern + "/scripture";

    s.Get(scripture + "/suggest", Lane::console, wrap([&ctx](const Request& req, Response& res) {
              requireOwnStream(ctx, req); // suggestions are for signed-in owners of the stream only
              const std::string q = req.get_param_value("q");
              if (q.size() > 200) throw invalid("q", "The q field must not be greater than 200 characters.");
              if (!validUtf8(q)) throw invalid("q", "The q field is not valid text.");
              Json list = Json::array();
              for (const auto& sg : ctx.scripture->suggest(q))
                  list.push_back(Json{{"ref", sg.ref}, {"preview", sg.preview}});
              sendJson(res, 200, Json{{"suggestions", list}});
          }));

    s.Get(scripture, Lane::console, wrap([&ctx](const Request& req, Response& res) {
              const Stream st = requireOwnStream(ctx, req);
              sendJson(res, 200, Json{{"scripture", cueJson(ctx, st.id)}});
          }));

    s.Post(scripture, Lane::console, wrap([&ctx](const Request& req, Response& res) {
               const Stream st = requireOwnStream(ctx, req);
               const Json body = parseJsonBody(req);
               const std::string ref = textField(body, "ref", true, 120, "ref");
               // lookup() takes the database lock itself and may first have to load the text, so
               // it runs before the lock below. When the text cannot be loaded it throws
               // ScriptureUnavailable, which wrap() answers with 503; an empty result becomes a
               // validation error instead.
               const auto passage = ctx.scripture->lookup(ref);
               if (!passage) throw invalid("ref", "That passage was not found in the King James Bible.");
               // Taken once, so the stored row and the answer carry the same time.
               const std::string at = nowIso();
               {
                   // A stream has at most one cue: the conflict on stream_id turns a second insert
                   // into an update. The canonical reference is stored, so "1 cor 13:4-7" is kept
                   // as "1 Corinthians 13:4-7".
                   auto lock = ctx.db->lock();
                   ctx.db
                       ->prepare("INSERT INTO scripture_cues(stream_id, ref, text, updated_at) VALUES(?1, ?2, ?3, ?4) "
                                 "ON CONFLICT(stream_id) DO UPDATE SET ref = excluded.ref, text = excluded.text, "
                                 "updated_at = excluded.updated_at")
                       .bind(1, st.id)
                       .bind(2, passage->ref)
                       .bind(3, passage->text)
                       .bind(4, at)
                       .run();
               }
               // Called once the new row is in place and the block above has released its lock, so
               // the notification does not run under it.
               streamChanged(ctx, st.uuid);
               sendJson(res, 200,
                        Json{{"scripture", Json{{"ref", passage->ref}, {"text", passage->text}, {"updated_at", at}}}});
           }));

    s.Delete(scripture, Lane::console, wrap([&ctx](const Request& req, Response& res) {
                 const Stream st = requireOwnStream(ctx, req);
                 {
                     auto lock = ctx.db->lock();
                     // With no verse shown this deletes nothing and the answer is still 200, so a
                     // client may repeat the request.
                     ctx.db->prepare("DELETE FROM scripture_cues WHERE stream_id = ?1").bind(1, st.id).run();
                 }
                 streamChanged(ctx, st.uuid);
                 sendJson(res, 200, Json{{"message", "Cleared."}});
             }));
}

} // namespace halvix::service
