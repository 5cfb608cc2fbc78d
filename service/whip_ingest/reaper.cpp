/*
 * Judges whether a session or listener has ended and runs the tear-downs on a fixed set of worker
 * threads. The two checks compare the caller's clock with times that streaming threads record, all
 * in microseconds. In the pool, one mutex guards the queue, the count of running jobs and the stop
 * flag, so drain can tell when both queue and workers are idle.
 */
#include "service/whip_ingest/reaper.h"

#include <malloc.h>

namespace halvix::ingest {

std::optional<std::string> sessionOverBecause(Session& s, const ReapLimits& limits, gint64 now) {
    {
        std::lock_guard<std::mutex> l(s.errorMutex);
        if (!s.busError.empty()) return "error: " + s.busError;
        if (!s.requestedEnd.empty()) return s.requestedEnd;
    }
    // Streaming threads may change these meanwhile, so the zero test and the subtraction must use
    // one and the same reading.
    const gint64 bad = s.iceBadSinceUs, last = s.lastPacketMonoUs;
    if (s.transportFailed) return "connection failed";
    if (limits.iceUs > 0 && !s.everConnected && now - s.createdUs > limits.iceUs) return "never connected";
    if (limits.iceUs > 0 && bad && now - bad > limits.iceUs) return "connection lost";
    // Before the first packet the silence is counted from the session's creation: with a limit of
    // 10 s, a session created at 5 s is over just after 15 s.
    if (limits.mediaUs > 0 && now - (last ? last : s.createdUs) > limits.mediaUs)
        return std::string(last ? "media stopped" : "no media");
    return std::nullopt;
}

bool listenerOver(Listener& l, const ReapLimits& limits, gint64 now) {
    std::lock_guard<std::mutex> lock(l.stateMutex);
    if (l.iceState == "failed") return true;
    return limits.iceUs > 0 && ((!l.everConnected && now - l.createdUs > limits.iceUs) ||
                                (l.badSinceUs && now - l.badSinceUs > limits.iceUs));
}

TeardownPool::TeardownPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

TeardownPool::~TeardownPool() {
    // Queued jobs finish before the workers are told to stop.
    drain();
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void TeardownPool::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
}

void TeardownPool::drain() {
    std::unique_lock<std::mutex> lock(m_);
    idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

std::size_t TeardownPool::pending() const {
    std::lock_guard<std::mutex> lock(m_);
    return jobs_.size() + running_;
}

void TeardownPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Counted under the same lock as the pop, so drain cannot see a job as neither queued
            // nor running.
            ++running_;
        }
        // Runs unlocked, so workers overlap and a job may call submit. It must not call drain,
        // which would wait for the job itself.
        job();
        std::lock_guard<std::mutex> lock(m_);
        --running_;
        if (jobs_.empty() && running_ == 0) {
            // A burst of pipelines freed leaves the allocator's arenas full of
            // free pages; hand them back rather than keep the peak for good.
            malloc_trim(0);
            idle_.notify_all();
        }
    }
}

} // namespace halvix::ingest
