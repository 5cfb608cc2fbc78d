// What anyone may see: /api/v1/public/streams/<uuid>, /media/<file>, /listen/<uuid>, /c/<channel> and /.
#include "service/local/http_support.h"
#include "service/local/listen_page.h"
#include "service/local/queries.h"
#include "service/local/request_guard.h"
#include "service/local/routes.h"
#include "service/local/storage.h"
#include "service/local/stream_events.h"
#include "service/local/uploads.h"

namespace halvix::service {

// The handlers keep a reference to ctx, so it must outlive the server. Handlers that throw HTTP
// errors go through wrap; the listen page and the root throw none themselves and are registered
// without it.
void installPublicRoutes(http::Server& s, ServiceContext& ctx) {
    // Public state for the listen page (no sign-in; only what the page shows).
    s.Get(kApi + "/public/streams/" + kUuidPattern, Lane::page, wrap([&ctx](const Request& req, Response& res) {
              auto state = publicState(ctx, req.matches[1]);
              if (!state) throw message(404, "Stream not found.");
              sendJson(res, 200, *state);
          }));
    // The same, pushed to the page on every change (Server-Sent Events).
    s.Get(kApi + "/public/streams/" + kUuidPattern + "/events", Lane::page,
          wrap([&ctx](const Request& req, Response& res) {
              // The handler does not wait for events. It passes the topic, the first event and its
              // sequence number to the response and returns.
              auto first = subscribeToStream(ctx, req.matches[1]);
              if (!first) throw message(404, "Stream not found.");
              res.events = http::EventStream{first->topic, first->event, first->sequence};
          }));

    // Files and pages
    const std::string mediaFile = R"(/media/([0-9a-f]{32}(\.[a-z0-9]{1,8})?))";
    // The extension part accepts what safeExtension() can produce. No slash fits the pattern and a
    // dot only fits before the extension, so neither ".." nor a ".upload-" temporary file can be
    // requested.
    s.Get(mediaFile, Lane::page, wrap([&ctx](const Request& req, Response& res) {
              const std::string name = req.matches[1];
              auto file = openMediaFile(ctx, name);
              if (!file) throw message(404, "Not found.");
              // Holds the browser to the type sent below, which is derived from the name's
              // extension and not from the content.
              res.set_header("X-Content-Type-Options", "nosniff");
              res.set_header("Content-Type", mimeFor(safeExtension(name)));
              // release() gives the open file over to the response, so `file` no longer owns it
              // afterwards.
              res.file = http::FileBody{file->release(), file->size};
          }));

    s.Get("/listen/" + kUuidPattern, Lane::page, [](const Request&, Response& res) {
        // Script and style are allowed inline only, so a separate script file would be blocked
        // even from this host. Directives not named, such as connect-src, fall back to 'self',
        // which lets the page fetch state and events from its own origin.
        res.set_header("Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'; "
                                                  "style-src 'unsafe-inline'; img-src 'self' data:; media-src 'self'");
        // The page is the same for every uuid; an unknown stream shows up as a 404 only when its
        // state is requested.
        res.set_content(listenPageHtml(), "text/html; charset=utf-8");
    });

    s.Get("/c/([a-z0-9-]{1,64})", Lane::page, wrap([&ctx](const Request& req, Response& res) {
              // Held until the redirect is built, because q.text(0) still reads from the open
              // statement.
              auto lock = ctx.db->lock();
              // The highest id wins, so a channel address leads to its newest public stream. A
              // channel with only private streams gets the same 404 as an unknown one.
              auto q = ctx.db->prepare("SELECT s.uuid FROM streams s JOIN organizations o ON o.id = s.org_id "
                                       "WHERE o.slug = ?1 AND s.is_public = 1 ORDER BY s.id DESC LIMIT 1");
              q.bind(1, req.matches[1].str());
              if (!q.step()) throw message(404, "Channel not found.");
              res.set_redirect("/listen/" + q.text(0));
          }));

    s.Get("/", Lane::page, [&ctx](const Request&, Response& res) {
        sendJson(res, 200, Json{{"service", "halvix-local-service"}, {"api", ctx.base + "/api/v1"}});
    });
}

} // namespace halvix::service
