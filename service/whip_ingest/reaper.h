#pragma once
// When a session or a listener is over by itself (failed, never connected,
// lost, silent, broken), and the workers that tear them down: several at
// once, so a crowd of dead sessions is gone in about the time one takes.
#include "service/whip_ingest/fanout.h"
#include "service/whip_ingest/session.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvix::ingest {

struct ReapLimits {
    gint64 iceUs = 0;   // not connected this long: over (0 = never)
    gint64 mediaUs = 0; // no packet this long: over (0 = never)
};

// Why `s` is over at `nowUs`, or nothing while it is fine.
std::optional<std::string> sessionOverBecause(Session& s, const ReapLimits& limits, gint64 nowUs);
// Whether listener `l` is over: its transport failed, or it did not connect (or reconnect) in time.
bool listenerOver(Listener& l, const ReapLimits& limits, gint64 nowUs);

// A few threads that run tear-downs; each job is one session or listener.
class TeardownPool {
public:
    explicit TeardownPool(int threads);
    ~TeardownPool();
    TeardownPool(const TeardownPool&) = delete;
    TeardownPool& operator=(const TeardownPool&) = delete;

    void submit(std::function<void()> job);
    // Waits until every submitted job has run.
    void drain();
    std::size_t pending() const;

private:
    void run();
    mutable std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace halvix::ingest
