#pragma once
// The error value every host operation that can fail throws: a domain
// ("NativeAudio" for the engine, "WHIP" for the publisher), an integer code
// and a description the UI can show as it stands.
#include <stdexcept>
#include <string>
#include <utility>

namespace halvix {

class HostError : public std::runtime_error {
public:
    HostError(std::string domain, int code, std::string description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code),
          description_(std::move(description)) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const std::string& localizedDescription() const noexcept { return description_; }

private:
    std::string domain_;
    int code_;
    std::string description_;
};

} // namespace halvix
