// A creator's streams: /api/v1/creator/home and /api/v1/streams/<uuid>/{publish,go-live,pause,end}.
#include "service/local/http_support.h"
#include "service/local/queries.h"
#include "service/local/request_guard.h"
#include "service/local/routes.h"
#include "service/local/stream_events.h"

namespace halvix::service {

// Each handler resolves the signed-in user or their stream before it does anything else. The three
// that change the status store it first and then call streamChanged, which reads the state back
// from the database for the listen pages.
void installStreamRoutes(http::Server& s, ServiceContext& ctx) {
    s.Get(kApi + "/creator/home", Lane::console, wrap([&ctx](const Request& req, Response& res) {
              const User user = requireUser(ctx, req);
              // Held to the end of the handler, so organizations and streams come from one
              // consistent view. The mutex is recursive, so a helper may lock it again on this
              // thread.
              auto lock = ctx.db->lock();
              const auto orgs = organizationsOf(ctx, user.id);
              Json home;
              home["onboarded"] = true;
              // The empty check comes first because front() on an empty array is not allowed. A
              // user without an organization gets false here, null for the organization and an
              // empty list of streams.
              home["can_broadcast"] = !orgs.empty() && orgs.front()["can_broadcast"].get<bool>();
              home["organization"] = orgs.empty() ? Json() : orgs.front();
              Json streams = Json::array();
              if (!orgs.empty()) {
                  auto q = ctx.db->prepare(std::string("SELECT ") + kStreamColumns +
                                           " FROM streams s WHERE s.org_id = ?1 ORDER BY s.id DESC");
                  q.bind(1, orgs.front()["id"].get<std::int64_t>());
                  while (q.step()) streams.push_back(streamJson(ctx, readStream(q)));
              }
              // The query sorts by id downwards, so with streams 3 and 7 this is 7, and the list
              // below holds 7, then 3.
              home["stream"] = streams.empty() ? Json() : streams.front();
              home["streams"] = streams;
              sendJson(res, 200, home);
          }));

    const std::string stream = kApi + "/streams/" + kUuidPattern;

    s.Get(stream + "/publish", Lane::console, wrap([&ctx](const Request& req, Response& res) {
              const Stream st = requireOwnStream(ctx, req);
              Json info = publishJson(ctx, st);
              info["stream"] = streamJson(ctx, st);
              sendJson(res, 200, info);
          }));

    s.Post(stream + "/go-live", Lane::console, wrap([&ctx](const Request& req, Response& res) {
               // Unlike pause, this handler looks at no earlier status. Both parts of the answer
               // are built from the Stream that setStatus returns, not from the one read before
               // the change.
               const Stream st = setStatus(ctx, requireOwnStream(ctx, req), "live");
               streamChanged(ctx, st.uuid);
               sendJson(res, 200, Json{{"stream", streamJson(ctx, st)}, {"publish", publishJson(ctx, st)}});
           }));

    s.Post(stream + "/pause", Lane::console, wrap([&ctx](const Request& req, Response& res) {
               const Stream st = requireOwnStream(ctx, req);
               // A paused stream is let through, so a repeated pause succeeds; "offline" and
               // "ended" get the 422 before anything is stored or announced.
               if (st.status != "live" && st.status != "paused")
                   throw message(422, "The stream is not live, so it cannot be paused.");
               const Stream paused = setStatus(ctx, st, "paused");
               streamChanged(ctx, st.uuid);
               sendJson(res, 200, Json{{"stream", streamJson(ctx, paused)}});
           }));

    s.Post(stream + "/end", Lane::console, wrap([&ctx](const Request& req, Response& res) {
               const Stream st = requireOwnStream(ctx, req);
               // No status is checked here, so the handler itself also lets a stream end that
               // never went live, or end twice.
               const Stream ended = setStatus(ctx, st, "ended");
               streamChanged(ctx, st.uuid);
               sendJson(res, 200, Json{{"stream", streamJson(ctx, ended)}});
           }));
}

} // namespace halvix::service
