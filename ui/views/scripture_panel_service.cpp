/*
 * Passes the scripture calls straight to the referenced client and hands back its futures, adding
 * no state, retry or error handling; the client must outlive this object.
 */
#include "ui/views/scripture_panel_service.h"

#include "ui/services/api_client.h"

namespace studio {

toolkit::Future<std::optional<ScriptureCue>> ApiScriptureService::scriptureShow(const QString& streamUuid) {
    return api_.scriptureShow(streamUuid);
}

// The ref is forwarded unparsed, even when empty.
toolkit::Future<ScriptureCue> ApiScriptureService::scriptureStore(const QString& streamUuid, const QString& ref) {
    return api_.scriptureStore(streamUuid, ref);
}

toolkit::Future<void> ApiScriptureService::scriptureClear(const QString& streamUuid) {
    return api_.scriptureClear(streamUuid);
}

// Nothing is cached or merged here: two calls with the same query reach the client twice.
toolkit::Future<std::vector<ScriptureSuggestion>> ApiScriptureService::scriptureSuggest(const QString& streamUuid,
                                                                                      const QString& query) {
    return api_.scriptureSuggest(streamUuid, query);
}

} // namespace studio
