// What anyone may see: /api/v1/public/streams/<uuid>, /media/<file>, /listen/<uuid>, /c/<channel> and /.
#include "service/local/http_support.h"
#include "service/local/listen_page.h"
#include "service/local/queries.h"
#include "service/local/request_guard.h"
#include "service/local/routes.h"
#include "service/local/uploads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace halvix::service {

namespace fs = std::filesystem;

void installPublicRoutes(httplib::Server& s, ServiceContext& ctx) {
    // Public state for the listen page (no sign-in; only what the page shows).
    s.Get(kApi + "/public/streams/" + kUuidPattern, wrap([&ctx](const httplib::Request& req, httplib::Response& res) {
              Stream st;
              {
                  auto lock = ctx.db->lock();
                  auto q = ctx.db->prepare(std::string("SELECT ") + kStreamColumns +
                                           " FROM streams s WHERE s.uuid = ?1 AND s.is_public = 1");
                  q.bind(1, req.matches[1].str());
                  if (!q.step()) throw message(404, "Stream not found.");
                  st = readStream(q);
              }
              Json out;
              out["stream"] = Json{{"uuid", st.uuid}, {"title", st.title}, {"status", st.status}};
              out["scripture"] = cueJson(ctx, st.id);
              out["images"] = galleryList(ctx, st.id);
              out["background_url"] = st.backgroundUrl ? Json(ctx.mediaUrl(*st.backgroundUrl)) : Json();
              sendJson(res, 200, out);
          }));

    // Files and pages
    const std::string mediaFile = R"(/media/([0-9a-f]{32}(\.[a-z0-9]{1,8})?))";
    s.Get(mediaFile, wrap([&ctx](const httplib::Request& req, httplib::Response& res) {
              const std::string name = req.matches[1];
              const fs::path path = ctx.mediaDir / name;
              std::error_code ec;
              const auto size = fs::file_size(path, ec);
              if (ec) throw message(404, "Not found.");
              auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
              if (!*file) throw message(404, "Not found.");
              res.set_header("X-Content-Type-Options", "nosniff");
              res.set_content_provider(static_cast<std::size_t>(size), mimeFor(safeExtension(name)),
                                       [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                           char buf[65536];
                                           file->seekg(static_cast<std::streamoff>(offset));
                                           const auto n = std::min(length, sizeof buf);
                                           file->read(buf, static_cast<std::streamsize>(n));
                                           const auto got = file->gcount();
                                           if (got <= 0) return false;
                                           return sink.write(buf, static_cast<std::size_t>(got));
                                       });
          }));

    s.Get("/listen/" + kUuidPattern, [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'; "
                                                  "style-src 'unsafe-inline'; img-src 'self' data:; media-src 'self'");
        res.set_content(listenPageHtml(), "text/html; charset=utf-8");
    });

    s.Get("/c/([a-z0-9-]{1,64})", wrap([&ctx](const httplib::Request& req, httplib::Response& res) {
              auto lock = ctx.db->lock();
              auto q = ctx.db->prepare("SELECT s.uuid FROM streams s JOIN organizations o ON o.id = s.org_id "
                                       "WHERE o.slug = ?1 AND s.is_public = 1 ORDER BY s.id DESC LIMIT 1");
              q.bind(1, req.matches[1].str());
              if (!q.step()) throw message(404, "Channel not found.");
              res.set_redirect("/listen/" + q.text(0));
          }));

    s.Get("/", [&ctx](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, Json{{"service", "halvix-local-service"}, {"api", ctx.base + "/api/v1"}});
    });
}

} // namespace halvix::service
