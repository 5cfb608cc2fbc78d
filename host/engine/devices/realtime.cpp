/*
 * Moves audio threads to real-time scheduling while keeping slow bus calls off those threads. An
 * audio thread calls promoteThisThread, which tries the kernel directly and leaves either a grant
 * or its thread id in a slot for its role. A worker thread empties the slots, asks rtkit over
 * D-Bus for the threads the kernel turned down, records the outcome and reports changes. Slots,
 * states, callback and stop flag sit in one shared block that the worker co-owns, so the worker
 * can outlast the broker.
 */
#include "host/engine/devices/realtime.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace halvix::engine {

namespace {

// rtkit hands out real time only to processes that cap a runaway thread's
// CPU time with RLIMIT_RTTIME; 200 ms is its own default maximum. The
// audio threads sleep every few milliseconds, far inside it.
constexpr rlim_t kRtTimeUs = 200000;

// The kernel's thread id, not a pthread_t: both sched_setscheduler and rtkit identify a thread by
// it.
pid_t currentTid() { return pid_t(::syscall(SYS_gettid)); }

// Reads an integer property of rtkit; false when it cannot be read.
bool rtkitProperty(DBusConnection* bus, const char* name, int timeoutMs, long long* value) {
    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                  "org.freedesktop.DBus.Properties", "Get");
    if (!m) return false;
    const char* iface = "org.freedesktop.RealtimeKit1";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, timeoutMs, &err);
    dbus_message_unref(m);
    bool ok = false;
    if (reply) {
        DBusMessageIter it, v;
        // Properties.Get wraps its result in a variant, hence the extra recursion. Types other
        // than INT32 and INT64 leave *value untouched and return false.
        if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &v);
            const int t = dbus_message_iter_get_arg_type(&v);
            if (t == DBUS_TYPE_INT32) {
                dbus_int32_t x = 0;
                dbus_message_iter_get_basic(&v, &x);
                *value = x;
                ok = true;
            } else if (t == DBUS_TYPE_INT64) {
                dbus_int64_t x = 0;
                dbus_message_iter_get_basic(&v, &x);
                *value = x;
                ok = true;
            }
        }
        dbus_message_unref(reply);
    }
    dbus_error_free(&err);
    return ok;
}

} // namespace

const char* audioThreadName(AudioThread t) { return t == AudioThread::Render ? "render" : "capture"; }

// Lowers the request to the soft RLIMIT_RTPRIO, since the kernel refuses an unprivileged thread
// anything higher: priority 20 under a limit of 10 asks for 10. A limit of zero or infinity leaves
// the priority as given.
bool setRealtimeDirectly(pid_t tid, int priority) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
        priority = std::min<int>(priority, int(limit.rlim_cur));
    sched_param param{};
    param.sched_priority = priority;
    // Without the limit (or CAP_SYS_NICE) the kernel says EPERM.
    return ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

// Blocks for up to three bus calls of timeoutMs each, besides connecting, so it belongs on the
// worker. The priority is cut to rtkit's maximum when that can be read. A non-null how is filled
// on success and failure alike.
bool setRealtimeThroughRtkit(pid_t tid, int priority, int timeoutMs, std::string* how) {
    DBusError err;
    dbus_error_init(&err);
    // A private connection: the process may use the system bus elsewhere.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!bus) {
        if (how) *how = std::string("no system bus (") + (err.message ? err.message : "unknown") + ")";
        dbus_error_free(&err);
        return false;
    }
    // libdbus ends the process by default when a bus connection from dbus_bus_get_private drops.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    long long maxPriority = 0, maxRtTime = 0;
    if (rtkitProperty(bus, "MaxRealtimePriority", timeoutMs, &maxPriority) && maxPriority > 0)
        priority = std::min<int>(priority, int(maxPriority));
    rlim_t rtTime = kRtTimeUs;
    if (rtkitProperty(bus, "RTTimeUSecMax", timeoutMs, &maxRtTime) && maxRtTime > 0)
        rtTime = std::min<rlim_t>(rtTime, rlim_t(maxRtTime));
    rlimit rt{};
    // This must come before the request, because rtkit checks the limit. It applies to the whole
    // process, and an unprivileged process cannot raise a lowered hard limit again. A hard limit
    // already at or below rtTime is kept.
    if (::getrlimit(RLIMIT_RTTIME, &rt) == 0 && (rt.rlim_max == RLIM_INFINITY || rt.rlim_max > rtTime)) {
        rt.rlim_cur = rt.rlim_max = rtTime;
        ::setrlimit(RLIMIT_RTTIME, &rt);
    }

    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                  "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
    bool ok = false;
    if (m) {
        dbus_uint64_t thread = dbus_uint64_t(tid);
        dbus_uint32_t prio = dbus_uint32_t(priority);
        dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, timeoutMs, &err);
        dbus_message_unref(m);
        if (reply) {
            ok = dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR;
            dbus_message_unref(reply);
        }
    }
    if (how) *how = ok ? "rtkit" : std::string("rtkit refused (") + (err.message ? err.message : "no answer") + ")";
    dbus_error_free(&err);
    // A private connection has to be closed before its last reference goes.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return ok;
}

RealtimeBroker::RealtimeBroker() : s_(std::make_shared<Shared>()) {
    for (int i = 0; i < kAudioThreadCount; ++i) {
        s_->states[i] = RealtimeState::Unknown;
        s_->pending[i] = 0;
        s_->directGranted[i] = false;
    }
    // Clamping turns "150" into 99. Zero, a negative number or non-numeric text gives 0, which
    // switches promotion off.
    if (const char* p = std::getenv("HALVIX_RT_PRIORITY")) s_->priority = std::clamp(std::atoi(p), 0, 99);
    worker_ = std::thread([s = s_] { work(s); });
}

RealtimeBroker::~RealtimeBroker() {
    {
        std::lock_guard lock(s_->mutex);
        s_->stop = true;
        s_->report = nullptr;
    }
    s_->wake.notify_all();
    // join waits for an rtkit request or report still in progress, as the worker runs both without
    // the mutex.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach(); // dropped inside a report: the worker ends on its own
    else worker_.join();
}

void RealtimeBroker::setReport(Report report) {
    std::lock_guard lock(s_->mutex);
    s_->report = std::move(report);
}

// Only the first call per thread and role does any work, so repeated calls cost one flag check. It
// never takes the mutex.
void RealtimeBroker::promoteThisThread(AudioThread role) {
    thread_local bool asked[kAudioThreadCount] = {};
    if (asked[int(role)]) return;
    asked[int(role)] = true;
    if (s_->priority <= 0) return;
    const pid_t tid = currentTid();
    if (setRealtimeDirectly(tid, s_->priority)) s_->directGranted[int(role)] = true;
    else s_->pending[int(role)] = tid;
    s_->wake.notify_one(); // the worker reports it, or asks rtkit
}

void RealtimeBroker::work(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        // Notifying without the mutex can miss the worker just before it waits; the timeout then
        // limits the delay to about 200 ms.
        s->wake.wait_for(lock, std::chrono::milliseconds(200));
        if (s->stop) return;
        for (int i = 0; i < kAudioThreadCount; ++i) {
            const auto role = AudioThread(i);
            std::string how;
            RealtimeState outcome = RealtimeState::Unknown;
            // exchange empties the slot as it reads it, so a spurious wake finds nothing to
            // repeat.
            if (s->directGranted[i].exchange(false)) {
                outcome = RealtimeState::Granted;
                how = "RLIMIT_RTPRIO";
            } else if (const pid_t tid = s->pending[i].exchange(0)) {
                lock.unlock(); // the bus may take its time; nothing waits on it
                outcome = setRealtimeThroughRtkit(tid, s->priority, 500, &how) ? RealtimeState::Granted
                                                                               : RealtimeState::Refused;
                lock.lock();
                if (s->stop) return;
            }
            if (outcome == RealtimeState::Unknown) continue;
            // Going from Unknown to Refused is reported, a second Refused is silent, and a later
            // Granted is reported again.
            const RealtimeState before = s->states[i].exchange(outcome);
            // Said once per change: every new stream's thread asks again.
            if (before != outcome && s->report) {
                Report report = s->report; // may drop the broker's owner: called unlocked
                lock.unlock();
                report(role, outcome, how);
                // Cleared while unlocked, since destroying the callback's captures may run the
                // broker's destructor, which takes this mutex.
                report = nullptr;
                lock.lock();
                if (s->stop) return;
            }
        }
    }
}

} // namespace halvix::engine
