#pragma once
// Throttles password guessing: failed sign-ins are counted per account and
// per client address over a sliding window; once either count reaches its
// limit, further attempts are refused until the oldest failure leaves the
// window. Times are seconds from an injected clock.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace halvix::service {

class LoginLimiter {
public:
    struct Limits {
        int perAccount = 10;             // failures per account within the window
        int perAddress = 30;             // failures per client address within the window
        std::int64_t windowSeconds = 900;
    };

    explicit LoginLimiter(Limits limits) : limits_(limits) {}

    // Seconds until the next attempt may be made (0 = now).
    std::int64_t retryAfter(const std::string& account, const std::string& address, std::int64_t now);
    void failed(const std::string& account, const std::string& address, std::int64_t now);
    // A correct password clears the account's failures (not the address's).
    void succeeded(const std::string& account);

private:
    using Failures = std::map<std::string, std::deque<std::int64_t>>;
    std::int64_t wait(Failures& map, const std::string& key, int limit, std::int64_t now);
    void prune(Failures& map, std::int64_t now);

    Limits limits_;
    std::mutex mutex_;
    Failures accounts_, addresses_;
};

} // namespace halvix::service
