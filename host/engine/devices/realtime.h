#pragma once
// Real-time scheduling for the audio threads (the render thread and the
// thread that moves captured audio), as sound servers ask for it: directly
// (SCHED_FIFO) where RLIMIT_RTPRIO or the process's privileges allow it,
// else through rtkit on the system bus, the desktop's broker for it. On a
// loaded desktop a thread without it waits behind every busy process for
// its turn, and the microphone breaks up.
//
// Threads: an audio thread calls promoteThisThread() once, at its start;
// that is one system call. What needs the bus is done by a worker thread
// of the RealtimeBroker, never on the audio thread, which neither blocks
// nor allocates for it.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvix::engine {

enum class RealtimeState : int {
    Unknown = 0, // not asked yet
    Granted,     // runs SCHED_FIFO (directly or through rtkit)
    Refused,     // neither the limit nor rtkit allowed it
};

// The audio threads the engine asks for.
enum class AudioThread : int { Render = 0, Capture = 1 };
constexpr int kAudioThreadCount = 2;

const char* audioThreadName(AudioThread t);

// Asks for SCHED_FIFO at `priority` (lowered to RLIMIT_RTPRIO's soft limit
// when that is smaller) for thread `tid` of this process. One system call;
// true when granted.
bool setRealtimeDirectly(pid_t tid, int priority);

// Asks rtkit over the system bus for SCHED_FIFO at `priority` (lowered to
// rtkit's own maximum) for thread `tid` of this process; blocks for at most
// `timeoutMs`. On success `how` says so; on failure it says why.
bool setRealtimeThroughRtkit(pid_t tid, int priority, int timeoutMs, std::string* how);

// One per device layer. Audio threads report themselves; the broker grants
// what can be granted and tells the outcome once per thread start.
class RealtimeBroker {
public:
    // Called on the worker thread with the thread's role, its state and a
    // short reason ("RLIMIT_RTPRIO", "rtkit", or why it was refused).
    using Report = std::function<void(AudioThread, RealtimeState, const std::string&)>;

    RealtimeBroker();
    ~RealtimeBroker();
    RealtimeBroker(const RealtimeBroker&) = delete;
    RealtimeBroker& operator=(const RealtimeBroker&) = delete;

    void setReport(Report report);
    // Priority asked for; HALVIX_RT_PRIORITY overrides it (0 asks for nothing).
    int priority() const { return s_->priority; }

    // On the audio thread itself, at its start (once per thread: a
    // thread-local flag remembers it). Wait-free apart from one syscall.
    void promoteThisThread(AudioThread role);

    RealtimeState state(AudioThread role) const { return s_->states[int(role)].load(); }

private:
    // Shared with the worker, which may outlive the broker by a moment: a
    // report can drop the last owner of the broker on the worker itself.
    struct Shared {
        int priority = 10;
        std::atomic<RealtimeState> states[kAudioThreadCount];
        std::atomic<pid_t> pending[kAudioThreadCount]; // tids that want rtkit, 0: none
        std::atomic<bool> directGranted[kAudioThreadCount];
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        Report report;
    };
    static void work(const std::shared_ptr<Shared>& s);

    std::shared_ptr<Shared> s_;
    std::thread worker_;
};

} // namespace halvix::engine
