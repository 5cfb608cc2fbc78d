#pragma once
// Reads and writes of the service's rows, and the JSON the API shows them as.
#include "service/local/http_error.h"
#include "service/local/service_context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvix::service {

struct Stream {
    std::int64_t id = 0;
    std::string uuid, title, status, description, key;
    bool isPublic = true, chatEnabled = false;
    std::optional<std::string> backgroundUrl; // stored name of the background file
};

// The columns readStream() expects, for a query over `streams s`.
constexpr const char* kStreamColumns =
    "s.id, s.uuid, s.title, s.status, s.description, s.is_public, s.chat_enabled, s.stream_key, s.background_file";
Stream readStream(Statement& q);

// The stream `uuid` of one of `userId`'s organisations; throws 404 otherwise.
Stream requireStream(ServiceContext& ctx, std::int64_t userId, const std::string& uuid);
std::optional<Stream> streamByKey(ServiceContext& ctx, const std::string& key);
Stream setStatus(ServiceContext& ctx, const Stream& s, const std::string& status);
// Where the stream's publisher sends its audio.
std::string whipUrlFor(const ServiceContext& ctx, const Stream& s);
// The bearer token our ingest wants for the stream (one per stream while the
// service runs); empty when publish info points elsewhere.
std::string whipTokenFor(ServiceContext& ctx, const Stream& s);
// What publish info says about where to publish: "whip_url", and "whip_token" when there is one.
Json publishJson(ServiceContext& ctx, const Stream& s);

Json streamJson(const ServiceContext& ctx, const Stream& s);
// The caller holds the database lock.
std::vector<Json> organizationsOf(ServiceContext& ctx, std::int64_t userId);
Json userJson(ServiceContext& ctx, std::int64_t userId);
// Columns: id, title, file, original_filename, mime_type, size_bytes.
Json assetJson(const ServiceContext& ctx, Statement& q);
// Columns: id, type, file, caption.
Json galleryJson(const ServiceContext& ctx, Statement& q);
Json galleryList(ServiceContext& ctx, std::int64_t streamId);
// The verse shown on the stream, or null.
Json cueJson(ServiceContext& ctx, std::int64_t streamId);

} // namespace halvix::service
