#pragma once
// Throttles password guessing over a sliding window: failed sign-ins are
// counted per account and client address together, and per address for
// accounts that exist; once either count reaches its limit, further attempts
// (from that address) are refused until the oldest failure leaves the window.
// So failures for made-up e-mails never lock a real account out, and
// failures from one address never lock out another. Times are seconds from
// an injected clock.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace halvix::service {

class LoginLimiter {
public:
    struct Limits {
        int perAccount = 10; // failures per account and address within the window
        int perAddress = 30; // failures on existing accounts per address within the window
        std::int64_t windowSeconds = 900;
    };

    explicit LoginLimiter(Limits limits) : limits_(limits) {}

    // Seconds until the next attempt may be made (0 = now).
    std::int64_t retryAfter(const std::string& account, const std::string& address, std::int64_t now);
    // `accountExists`: the e-mail names a real account.
    void failed(const std::string& account, const std::string& address, bool accountExists, std::int64_t now);
    // A correct password clears the account's failures from that address (not the address's).
    void succeeded(const std::string& account, const std::string& address);

private:
    using Failures = std::map<std::string, std::deque<std::int64_t>>;
    std::int64_t wait(Failures& map, const std::string& key, int limit, std::int64_t now);
    void prune(Failures& map, std::int64_t now);

    Limits limits_;
    std::mutex mutex_;
    static std::string pair(const std::string& account, const std::string& address) { return account + '\n' + address; }
    Failures accounts_, addresses_; // keyed by pair(account, address), and by address
};

} // namespace halvix::service
