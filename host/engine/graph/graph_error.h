#pragma once
// The graph reports misuse (a connection it cannot make, a second tap on a
// bus) by throwing GraphException. HXCatchException is the guard the engine
// wraps around those calls: it turns the exception into a HostError value.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/common/host_error.h"

namespace halvix::engine::graph {

class GraphException : public std::runtime_error {
public:
    explicit GraphException(std::optional<std::string> reason)
        : std::runtime_error(reason.value_or("")), reason_(std::move(reason)) {}
    const std::optional<std::string>& reason() const { return reason_; }

private:
    std::optional<std::string> reason_;
};

// Thrown by AudioGraph::start() when the device layer cannot open a stream.
class GraphStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace halvix::engine::graph

namespace halvix {

// Runs `block`. Returns true when it returned normally. When it threw a
// GraphException, stores a "NativeAudio" code 1 error in `error` (when
// given) carrying the exception's reason, or "Audio engine connection
// failed" when it has none, and returns false. Other exceptions pass.
// Safe on any thread.
bool HXCatchException(std::optional<HostError>* error, const std::function<void()>& block);

} // namespace halvix
