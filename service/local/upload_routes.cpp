// A stream's files: /api/v1/streams/<uuid>/library, /gallery, /gallery/background, /gallery/<id>.
#include "service/local/http_support.h"
#include "service/local/queries.h"
#include "service/local/request_guard.h"
#include "service/local/routes.h"
#include "service/local/storage.h"
#include "service/local/stream_events.h"
#include "service/local/uploads.h"

#include <optional>

namespace halvix::service {

// The upload handlers share one order: find the caller's stream, receive the body, check the text
// fields, check the content, then hand storeUpload a callback that writes the row. Work that
// depends on the stored row, such as removing a replaced file or telling the listen pages, waits
// until storeUpload has returned.
void installUploadRoutes(http::Server& s, ServiceContext& ctx) {
    const std::string stream = kApi + "/streams/" + kUuidPattern;

    // Library
    s.Get(stream + "/library", Lane::console, wrap([&ctx](const Request& req, Response& res) {
              const Stream st = requireOwnStream(ctx, req);
              auto lock = ctx.db->lock();
              // assetJson reads the columns by position, so this list and the one in the upload
              // handler below must keep the same order.
              auto q = ctx.db->prepare("SELECT id, title, file, original_filename, mime_type, size_bytes FROM assets "
                                       "WHERE stream_id = ?1 ORDER BY id");
              q.bind(1, st.id);
              Json assets = Json::array();
              while (q.step()) assets.push_back(assetJson(ctx, q));
              sendJson(res, 200, Json{{"assets", assets}});
          }));

    s.PostWithReader(stream + "/library", Lane::upload,
                     wrapReader([&ctx](const Request& req, Response& res, const http::ContentReader& r) {
                         // Comes before the body is read, so a request refused here has not
                         // written a file to disk.
                         const Stream st = requireOwnStream(ctx, req);
                         Upload up = receiveUpload(ctx, req, r, {"audio"}, "audio");
                         std::string title = up.fields.count("title") ? up.fields["title"] : std::string();
                         if (title.size() > 255)
                             throw invalid("title", "The title field must not be greater than 255 characters.");
                         // The title falls back to the file's own name without its last extension:
                         // "talk.part1.mp3" becomes "talk.part1". A dot in first place is kept, so
                         // ".mp3" stays as it is, and an empty name ends as "Untitled".
                         if (title.empty()) {
                             title = up.originalName;
                             if (auto dot = title.rfind('.'); dot != std::string::npos && dot > 0) title.resize(dot);
                             if (title.empty()) title = "Untitled";
                         }
                         checkContent(up, MediaKind::audio); // the fields first: they cost nothing to check
                         // The MIME type saved with the asset follows from the extension of the
                         // stored name, not from the name the client sent.
                         const std::string ext = safeExtension(up.storedName);
                         const Json asset = storeUpload(ctx, up, [&] {
                             ctx.db
                                 ->prepare("INSERT INTO assets(stream_id, title, file, original_filename, mime_type, "
                                           "size_bytes, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
                                 .bind(1, st.id)
                                 .bind(2, title)
                                 .bind(3, up.storedName)
                                 .bind(4, up.originalName)
                                 .bind(5, mimeFor(ext))
                                 .bind(6, static_cast<std::int64_t>(up.size))
                                 .bind(7, nowIso())
                                 .run();
                             // Reads the new row back, so the answer has the same form as an entry
                             // of the library list.
                             auto q =
                                 ctx.db->prepare("SELECT id, title, file, original_filename, mime_type, size_bytes "
                                                 "FROM assets WHERE id = ?1");
                             // lastInsertId belongs to the connection, not to this statement:
                             // another insert on it between the INSERT and this call would yield
                             // the wrong row.
                             q.bind(1, ctx.db->lastInsertId());
                             q.step();
                             return assetJson(ctx, q);
                         });
                         // The listen pages are not told, because publicState carries nothing from
                         // the library.
                         sendJson(res, 201, Json{{"asset", asset}});
                     }));

    // Gallery
    s.Get(stream + "/gallery", Lane::console, wrap([&ctx](const Request& req, Response& res) {
              const Stream st = requireOwnStream(ctx, req);
              // The same helper fills the images of publicState, so the console and the listen
              // pages show one list.
              sendJson(res, 200, Json{{"images", galleryList(ctx, st.id)}});
          }));

    s.PostWithReader(stream + "/gallery", Lane::upload,
                     wrapReader([&ctx](const Request& req, Response& res, const http::ContentReader& r) {
                         const Stream st = requireOwnStream(ctx, req);
                         Upload up = receiveUpload(ctx, req, r, {"image", "video"}, "image");
                         std::optional<std::string> caption;
                         // A missing caption and an empty one are treated alike: the optional
                         // stays empty and is bound as NULL.
                         if (auto it = up.fields.find("caption"); it != up.fields.end() && !it->second.empty()) {
                             if (it->second.size() > 500)
                                 throw invalid("caption", "The caption field must not be greater than 500 characters.");
                             caption = it->second;
                         }
                         // The form field that held the file decides what the content is checked
                         // against, and the type stored below follows the same test, so the two
                         // cannot disagree.
                         checkContent(up, up.fileField == "video" ? MediaKind::video : MediaKind::image);
                         const std::string type = up.fileField == "video" ? "video" : "image";
                         const Json item = storeUpload(ctx, up, [&] {
                             ctx.db
                                 ->prepare("INSERT INTO gallery(stream_id, type, file, caption, created_at) "
                                           "VALUES(?1, ?2, ?3, ?4, ?5)")
                                 .bind(1, st.id)
                                 .bind(2, type)
                                 .bind(3, up.storedName)
                                 .bind(4, caption)
                                 .bind(5, nowIso())
                                 .run();
                             // Same column order as galleryJson expects, since it takes the values
                             // by position.
                             auto q = ctx.db->prepare("SELECT id, type, file, caption FROM gallery WHERE id = ?1");
                             q.bind(1, ctx.db->lastInsertId());
                             q.step();
                             return galleryJson(ctx, q);
                         });
                         // Called once the row is stored, because streamChanged builds its event
                         // from the database and would otherwise send the gallery without the new
                         // item.
                         streamChanged(ctx, st.uuid);
                         sendJson(res, 201, Json{{"image", item}});
                     }));

    s.PostWithReader(stream + "/gallery/background", Lane::upload,
                     wrapReader([&ctx](const Request& req, Response& res, const http::ContentReader& r) {
                         const Stream st = requireOwnStream(ctx, req);
                         Upload up = receiveUpload(ctx, req, r, {"image"}, "image");
                         checkContent(up, MediaKind::image);
                         // The file it replaces is read in the same transaction, so replacements
                         // racing each other each remove the one before theirs.
                         std::optional<std::string> previous;
                         storeUpload(ctx, up, [&] {
                             auto q = ctx.db->prepare("SELECT background_file FROM streams WHERE id = ?1");
                             q.bind(1, st.id);
                             // A stream that had no background yet has NULL here, so previous
                             // stays empty and nothing is removed afterwards.
                             if (q.step()) previous = q.optionalText(0);
                             ctx.db->prepare("UPDATE streams SET background_file = ?1, updated_at = ?2 WHERE id = ?3")
                                 .bind(1, up.storedName)
                                 .bind(2, nowIso())
                                 .bind(3, st.id)
                                 .run();
                             // The caller ignores the result; the answer needs just the stored
                             // name, which is known already.
                             return Json();
                         });
                         // The old file goes after the row points to the new one. If storeUpload
                         // throws, this line is not reached and the row still names a file that
                         // exists; if the process dies just before it, sweepMedia finds the old
                         // file at the next start.
                         if (previous) removeMedia(ctx, *previous);
                         streamChanged(ctx, st.uuid);
                         sendJson(res, 200, Json{{"background_url", ctx.mediaUrl(up.storedName)}});
                     }));

    // At most 18 digits, so the largest id is 999999999999999999, which fits in 64 bits and
    // std::stoll cannot overflow. A longer number does not match the route.
    s.Delete(stream + R"(/gallery/(\d{1,18}))", Lane::console, wrap([&ctx](const Request& req, Response& res) {
                 const Stream st = requireOwnStream(ctx, req);
                 // Group 1 is the stream's uuid from the shared pattern, so the item's id is group
                 // 2. Another capture group in that pattern would shift it.
                 const std::int64_t id = std::stoll(req.matches[2].str());
                 {
                     auto lock = ctx.db->lock();
                     // Asking for the stream as well keeps the caller to their own items: an id
                     // from another stream gets the same 404 as one that does not exist.
                     auto q = ctx.db->prepare("SELECT file FROM gallery WHERE id = ?1 AND stream_id = ?2");
                     q.bind(1, id).bind(2, st.id);
                     if (!q.step()) throw message(404, "Gallery item not found.");
                     const std::string file = q.text(0);
                     // The row goes before the file. A stop in between leaves an unreferenced file
                     // for sweepMedia, while the other order could leave a row whose file is gone.
                     ctx.db->prepare("DELETE FROM gallery WHERE id = ?1 AND stream_id = ?2")
                         .bind(1, id)
                         .bind(2, st.id)
                         .run();
                     removeMedia(ctx, file);
                 }
                 // The block above has released the database lock by now. streamChanged takes
                 // eventsMutex first and the database lock second, so calling it with the lock
                 // held would reverse that order.
                 streamChanged(ctx, st.uuid);
                 sendJson(res, 200, Json{{"message", "Deleted."}});
             }));
}

} // namespace halvix::service
