/*
 * Decides how long a sign-in must wait, from the times of recent failures. A caller asks
 * retryAfter() before checking a password and reports the outcome with failed() or succeeded().
 * The public methods take the mutex, and the private helpers rely on it being held.
 */
#include "service/local/login_limiter.h"

#include <algorithm>

namespace halvix::service {

namespace {
// Bounds memory when someone sprays attempts at many names.
constexpr std::size_t kMaxKeys = 50000;
} // namespace

// Expects times in ascending order. With limit 3, a 900 s window and failures at 100, 200, 300 and
// 400, the one at 200 must expire: freeAt is 1100, so at 500 the wait is 600.
std::int64_t LoginLimiter::wait(Failures& map, const std::string& key, int limit, std::int64_t now) {
    auto it = map.find(key);
    if (it == map.end()) return 0;
    auto& times = it->second;
    while (!times.empty() && times.front() <= now - limits_.windowSeconds) times.pop_front();
    if (static_cast<int>(times.size()) < limit) return 0;
    // The attempt becomes possible once enough failures have aged out.
    const std::int64_t freeAt = times[times.size() - static_cast<std::size_t>(limit)] + limits_.windowSeconds;
    return std::max<std::int64_t>(1, freeAt - now);
}

void LoginLimiter::prune(Failures& map, std::int64_t now) {
    if (map.size() < kMaxKeys) return;
    for (auto it = map.begin(); it != map.end();) {
        // The newest failure is last, so if it has expired the whole entry has.
        if (it->second.empty() || it->second.back() <= now - limits_.windowSeconds) it = map.erase(it);
        else ++it;
    }
    if (map.size() >= kMaxKeys) map.erase(map.begin());
}

std::int64_t LoginLimiter::retryAfter(const std::string& account, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // Both limits must allow the attempt, so the longer wait wins.
    return std::max(wait(accounts_, pair(account, address), limits_.perAccount, now),
                    wait(addresses_, address, limits_.perAddress, now));
}

void LoginLimiter::failed(const std::string& account, const std::string& address, bool accountExists,
                          std::int64_t now) {
    std::lock_guard lock(mutex_);
    prune(accounts_, now);
    prune(addresses_, now);
    accounts_[pair(account, address)].push_back(now);
    if (accountExists) addresses_[address].push_back(now);
}

void LoginLimiter::succeeded(const std::string& account, const std::string& address) {
    std::lock_guard lock(mutex_);
    accounts_.erase(pair(account, address));
}

} // namespace halvix::service
