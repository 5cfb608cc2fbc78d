#pragma once
// The listen page's push channel: what anyone may see of a stream (its state,
// the verse shown, the gallery, the background), sent whole to every open
// listen page of that stream whenever it changes, over Server-Sent Events.
#include "service/local/http_error.h"
#include "service/local/service_context.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvix::service {

// The public stream `uuid` as the listen page shows it; nothing when there
// is no such public stream.
std::optional<Json> publicState(ServiceContext& ctx, const std::string& uuid);

// The first event of a new subscriber of `uuid`, and its place in the order of changes.
struct FirstEvent {
    std::string topic, event;
    std::uint64_t sequence = 0;
};
std::optional<FirstEvent> subscribeToStream(ServiceContext& ctx, const std::string& uuid);

// Tells every listen page of `uuid` its new state; call after a change is stored.
void streamChanged(ServiceContext& ctx, const std::string& uuid);

} // namespace halvix::service
