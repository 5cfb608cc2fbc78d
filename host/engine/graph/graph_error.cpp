/*
 * Runs a callback behind a catch for GraphException alone, reporting failure by return value.
 */
#include "host/engine/graph/graph_error.h"

namespace halvix {

bool HXCatchException(std::optional<HostError>* error, const std::function<void()>& block) {
    try {
        block();
        return true;
    } catch (const engine::graph::GraphException& e) {
        if (error) {
            // An absent reason becomes "" here, so it and an empty one both get the fallback text.
            const std::string reason = e.reason().value_or("");
            error->emplace("NativeAudio", 1, reason.empty() ? "Audio engine connection failed" : reason);
        }
        return false;
    }
}

} // namespace halvix
