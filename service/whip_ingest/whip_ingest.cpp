// WhipIngest: the sessions and listeners, their start (offers) and their end
// (deletes, replacement, the reaper). The pieces of one session live in
// session.cpp (receive pipeline, statistics), recording.cpp, fanout.cpp
// (WHEP listeners) and reaper.cpp (when something is over, and tear-down).
#include "service/whip_ingest/whip_ingest.h"

#include "service/whip_ingest/fanout.h"
#include "service/whip_ingest/ingest_gst.h"
#include "service/whip_ingest/reaper.h"
#include "service/whip_ingest/session.h"
#include "toolkit/gst/gst_webrtc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace halvix::ingest {
namespace fs = std::filesystem;

namespace {

// The generator is shared by the calling threads and changes with each draw, hence the lock. 64
// bits print as 16 hex digits, zero-padded, and the buffer's 17th byte holds the terminator.
std::string randomId() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

// An answer that parses as SDP but carries no media: what a broken server
// might send back.
constexpr const char* kGarbageAnswer = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

OfferResult refusal(int status, const std::string& error) {
    OfferResult out;
    out.status = status;
    out.error = error;
    return out;
}

} // namespace

// `mutex` guards the settings, failures, tap, observer, the containers and the count of places.
// Where it is held together with a session's listenersMutex, `mutex` comes first; taking them the
// other way round could deadlock. Background threads and tear-down jobs hold weak pointers to this
// object, so queued work does not keep it alive.
struct WhipIngest::Impl : std::enable_shared_from_this<WhipIngest::Impl> {
    mutable std::mutex mutex;
    Settings settings;
    IngestFailures failures;
    DecodedTap tap;
    SessionObserver observer;
    // The maps sort by id, so only this list knows the age. An id stays here while its session
    // moves from `sessions` to `ended`, and leaves when its statistics are forgotten.
    std::vector<std::string> order;                             // active and remembered, oldest first
    std::map<std::string, std::shared_ptr<Session>> sessions;   // until torn down
    std::map<std::string, SessionStats> ended;                  // final statistics
    std::map<std::string, std::shared_ptr<Listener>> listeners; // until closed
    int listenersBeingAnswered = 0;                             // places taken by offers not answered yet
    std::atomic<bool> stopping{false};

    // Created before the reaper starts, because reap() submits to it.
    std::unique_ptr<TeardownPool> teardown;
    // The reaper finds what is over and hands it to the tear-down workers.
    std::thread reaper;
    // Guards reaperStop alone; it is separate from `mutex`, so the waiting reaper blocks nobody.
    std::mutex reaperMutex;
    std::condition_variable reaperWake;
    bool reaperStop = false;

    std::string recordingsDir() const {
        std::lock_guard<std::mutex> lock(mutex);
        return settings.recordingsDirectory.empty() ? fs::temp_directory_path().string()
                                                    : settings.recordingsDirectory;
    }

    // The returned pointer keeps the session alive after the lock is gone, even when finish()
    // erases it from the map meanwhile.
    std::shared_ptr<Session> find(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }

    OfferResult answer(const std::string& offerSdp);
    OfferResult answerListener(const std::string& sessionId, const std::string& offerSdp);
    void scheduleKill(const std::string& id, int afterMs);
    // Takes an active session out of service (once); false when it already was.
    std::shared_ptr<Session> claim(const std::string& id, const std::string& reason);
    // Closes the claimed session's listeners and recording and frees its pipeline.
    void finish(const std::shared_ptr<Session>& s, bool finishRecording, int eosWaitMs);
    // Runs the tear-down on the caller's thread, so it can block for up to finishRecordingMs while
    // the recording closes. Only the caller whose claim succeeds gets that far.
    bool end(const std::string& id, const std::string& reason, bool finishRecording) {
        auto s = claim(id, reason);
        if (!s) return false;
        finish(s, finishRecording, settings.finishRecordingMs);
        return true;
    }
    bool closeListener(const std::string& id);
    // The observer is copied and called without the lock, so it may call back into the ingest
    // without deadlocking on `mutex`.
    void tell(const std::string& id, bool onAir) {
        SessionObserver o;
        {
            std::lock_guard<std::mutex> lock(mutex);
            o = observer;
        }
        if (o) o(id, onAir);
    }
    void reap();
    void startReaper();
    void stopReaper();
};

// The session stays local until its answer exists. An early return lets it go, and its destructor
// releases the pipeline, so a failed offer leaves nothing in the maps.
OfferResult WhipIngest::Impl::answer(const std::string& offerSdp) {
    if (stopping) return refusal(503, "the ingest is shutting down");
    OfferResult out;
    auto sdp = parseOffer(offerSdp, out);
    if (!sdp) return out;

    auto session = std::make_shared<Session>();
    session->id = randomId();
    std::error_code ec;
    const std::string dir = recordingsDir();
    // With `ec` a failure to create the directory does not throw out of the offer.
    fs::create_directories(dir, ec);
    session->recordingPath = (fs::path(dir) / ("whip-" + session->id + ".opus")).string();
    {
        // Copied before the pipeline starts, since streaming threads may use them from then on.
        // Later changes to the tap therefore reach new sessions only.
        std::lock_guard<std::mutex> lock(mutex);
        session->tap = tap;
        session->rotateSeconds = settings.recordingMaxSeconds;
        session->rotateBytes = settings.recordingMaxBytes;
    }
    std::string error;
    if (!buildReceivePipeline(*session, error)) return refusal(500, error);
    const auto answer = answerOffer(session->webrtc, std::move(sdp), settings.iceGatherTimeoutMs, stopping, out);
    if (!answer) return out;
    out.answerSdp = *answer;
    out.status = 201;
    out.sessionId = session->id;
    // From here on the session can be found, listed, reaped and deleted.
    std::lock_guard<std::mutex> lock(mutex);
    sessions[session->id] = session;
    order.push_back(session->id);
    return out;
}

// The thread is detached and may outlive the ingest; the weak pointer then turns the kill into
// nothing. A session that has ended by other means in the meantime fails the claim and is left
// alone.
void WhipIngest::Impl::scheduleKill(const std::string& id, int afterMs) {
    std::weak_ptr<Impl> weak = shared_from_this();
    std::thread([weak, id, afterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        if (auto self = weak.lock()) self->end(id, "killed", false);
    }).detach();
}

std::shared_ptr<Session> WhipIngest::Impl::claim(const std::string& id, const std::string& reason) {
    auto s = find(id);
    // exchange() returns the old value, so when a delete, the reaper and a shutdown race for one
    // session, exactly one of them sees true and goes on to finish().
    if (!s || !s->active.exchange(false)) return nullptr;
    std::lock_guard<std::mutex> lock(s->statsMutex);
    s->endReason = reason;
    return s;
}

// Its listeners go, the recording is closed (end of stream through the
// pipeline when `finishRecording` and something was recorded), the pipeline
// is freed and only the final statistics stay.
void WhipIngest::Impl::finish(const std::shared_ptr<Session>& s, bool finishRecording, int eosWaitMs) {
    std::vector<std::shared_ptr<Listener>> gone;
    {
        std::lock_guard<std::mutex> lock(s->listenersMutex);
        // The list is taken out first because closeListener() locks the same listenersMutex, which
        // must not be held at that point.
        gone.swap(s->listeners);
    }
    for (auto& l : gone) closeListener(l->id);
    if (finishRecording && s->receivedMedia() && s->pipeline) {
        gst_element_send_event(s->pipeline.get(), gst_event_new_eos());
        std::unique_lock<std::mutex> lock(s->eosMutex);
        // The predicate covers an end of stream that arrived before the wait began. After
        // eosWaitMs the tear-down goes on regardless.
        s->eosCv.wait_for(lock, std::chrono::milliseconds(eosWaitMs), [&] { return s->sawEos.load(); });
    }
    // Released before the snapshot, so no streaming thread can still change the final statistics.
    s->releasePipeline();
    {
        std::lock_guard<std::mutex> lock(s->statsMutex);
        s->iceState = "closed";
    }
    SessionStats final = s->snapshot();
    // The observer hears "off air" only if it was last told "on air", and the exchange keeps it
    // from hearing it twice.
    const bool wasOnAir = s->announcedOnAir.exchange(false);
    {
        // The session leaves `sessions` and enters `ended` under one lock, so stats() finds it in
        // one or the other.
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(s->id);
        ended[s->id] = std::move(final);
        // Forget the oldest ended sessions beyond what is kept.
        std::size_t excess = ended.size() > settings.keepEndedSessions ? ended.size() - settings.keepEndedSessions : 0;
        // Walks from the oldest id. erase() returns 0 for a session that has not ended, which is
        // skipped and keeps its place. With 200 kept and 201 ended, excess is 1 and the first
        // ended id found goes.
        for (auto it = order.begin(); excess > 0 && it != order.end();) {
            if (ended.erase(*it)) {
                it = order.erase(it);
                --excess;
            } else {
                ++it;
            }
        }
    }
    // Called after the block above because tell() locks `mutex` itself.
    if (wasOnAir) tell(s->id, false);
}

// One pass of the reaper: copies the live sessions and listeners under the lock, judges them
// without it, tells the observer about changes, and leaves the slow tear-down to the workers so
// the next pass is not held up.
void WhipIngest::Impl::reap() {
    std::vector<std::pair<std::shared_ptr<Session>, std::string>> over;
    std::vector<std::string> listenersOver;
    std::vector<std::pair<std::string, bool>> changes; // on-air changes to tell
    const gint64 now = g_get_monotonic_time();
    std::vector<std::shared_ptr<Session>> all;
    std::vector<std::shared_ptr<Listener>> allListeners;
    ReapLimits limits;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Milliseconds become microseconds to match g_get_monotonic_time(): 10000 becomes
        // 10,000,000. The LL constant makes the product 64-bit, since an int would overflow above
        // about 2,147 seconds.
        limits.iceUs = settings.iceTimeoutMs * 1000LL;
        limits.mediaUs = settings.mediaTimeoutMs * 1000LL;
        for (const auto& [id, s] : sessions)
            if (s->active) all.push_back(s);
        for (const auto& [id, l] : listeners) allListeners.push_back(l);
    }
    for (auto& s : all) {
        // A session that is over skips the on-air check; finish() tells the observer about its
        // end.
        if (auto reason = sessionOverBecause(*s, limits, now)) {
            over.emplace_back(s, *reason);
            continue;
        }
        const bool onAir = s->onAir();
        // Stores the new state and compares it with the old one, so only a change is reported, not
        // the state at each pass.
        if (s->announcedOnAir.exchange(onAir) != onAir) changes.emplace_back(s->id, onAir);
    }
    for (auto& l : allListeners)
        if (listenerOver(*l, limits, now)) listenersOver.push_back(l->id);
    for (const auto& [id, onAir] : changes) tell(id, onAir);
    std::weak_ptr<Impl> weak = shared_from_this();
    for (const auto& id : listenersOver)
        teardown->submit([weak, id] {
            if (auto self = weak.lock()) self->closeListener(id);
        });
    for (const auto& [s, reason] : over) {
        // Claimed here rather than in the job, so that the next pass sees the session as inactive
        // and does not queue it again while it waits for a worker.
        if (!claim(s->id, reason)) continue;
        // rfind() with position 0 tests whether the reason starts with "error". Such a session
        // skips the wait for end of stream, which would otherwise hold a worker for the full
        // finishRecordingMs.
        const bool broken = reason.rfind("error", 0) == 0; // a broken pipeline will not pass end-of-stream
        teardown->submit([weak, s, broken] {
            if (auto self = weak.lock()) self->finish(s, !broken, self->settings.finishRecordingMs);
        });
    }
}

void WhipIngest::Impl::startReaper() {
    std::weak_ptr<Impl> weak = shared_from_this();
    reaper = std::thread([weak] {
        for (;;) {
            // A strong reference is taken for one round at a time, so the thread ends by itself
            // once the object is gone.
            auto self = weak.lock();
            if (!self) return;
            {
                std::unique_lock<std::mutex> lock(self->reaperMutex);
                // A pass is due every 250 ms; setting reaperStop ends the wait at once. The lock
                // is dropped before reap(), so stopReaper() can set the flag during a pass.
                self->reaperWake.wait_for(lock, std::chrono::milliseconds(250), [&] { return self->reaperStop; });
                if (self->reaperStop) return;
            }
            self->reap();
        }
    });
}

void WhipIngest::Impl::stopReaper() {
    {
        // Set under the mutex so the change cannot fall between the reaper's check and its sleep,
        // where the notification would be lost.
        std::lock_guard<std::mutex> lock(reaperMutex);
        reaperStop = true;
    }
    reaperWake.notify_all();
    // After the first join the thread is no longer joinable, so the destructor can call shutdown()
    // again after an explicit one.
    if (reaper.joinable()) reaper.join();
}

// Checks the session, reserves a place, makes the answer without holding a lock, then checks the
// session again before the listener joins it.
OfferResult WhipIngest::Impl::answerListener(const std::string& sessionId, const std::string& offerSdp) {
    if (stopping) return refusal(503, "the ingest is shutting down");
    auto session = find(sessionId);
    if (!session || !session->active) return refusal(404, "The stream is not on air.");
    if (!session->onAir()) return refusal(409, "The stream's publisher is not connected yet.");
    OfferResult out;
    auto sdp = parseOffer(offerSdp, out);
    if (!sdp) return out;
    const int pt = opusPayloadType(sdp.get());
    // The place is taken before the (slow) answer, so concurrent offers can
    // never pass the limit together.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Open listeners and reserved places count together: with a limit of 50, 48 open and 2
        // being answered refuse the next offer.
        if (static_cast<int>(listeners.size()) + listenersBeingAnswered >= settings.maxListeners)
            return refusal(503, "Too many listeners; try again later.");
        ++listenersBeingAnswered;
    }
    // Gives the place back on every way out. `lock` below is declared later and so is destroyed
    // first, which frees the mutex before this destructor takes it. A listener that has joined is
    // briefly counted twice, so the count errs towards refusing.
    struct Place {
        Impl& impl;
        ~Place() {
            std::lock_guard<std::mutex> lock(impl.mutex);
            --impl.listenersBeingAnswered;
        }
    } place{*this};

    auto l = std::make_shared<Listener>();
    l->id = randomId();
    l->sessionId = sessionId;
    std::string caps;
    {
        std::lock_guard<std::mutex> lock(session->listenersMutex);
        // Copied so that the session's lock is not held during the slow answer.
        caps = session->opusCaps;
    }
    out = startListener(*l, caps, std::move(sdp), pt, settings.iceGatherTimeoutMs, stopping);
    if (out.status != 201) return out;
    std::lock_guard<std::mutex> lock(mutex); // held while the listener joins, so the count never passes the limit
    {
        std::lock_guard<std::mutex> sessionLock(session->listenersMutex);
        // The session may have ended during the answer. claim() clears `active` before finish()
        // takes the list, so the listener is either refused here or is on the list that finish()
        // closes. finish() then looks it up by id, which has to wait for `mutex` and so finds the
        // entry made below.
        if (!session->active) return refusal(404, "The stream is not on air.");
        session->listeners.push_back(l);
    }
    listeners[l->id] = l;
    return out;
}

// Looks up and erases the listener under `mutex`, then drops that lock before touching the
// session's list. An unknown id and a second close both return false.
bool WhipIngest::Impl::closeListener(const std::string& id) {
    std::shared_ptr<Listener> l;
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = listeners.find(id);
        if (it == listeners.end()) return false;
        l = it->second;
        listeners.erase(it);
        auto sit = sessions.find(l->sessionId);
        if (sit != sessions.end()) s = sit->second;
    }
    if (!l->open.exchange(false)) return false;
    if (s) {
        std::lock_guard<std::mutex> lock(s->listenersMutex);
        auto& v = s->listeners;
        // Taken off the session's list before release(), so the fan-out no longer finds it there.
        // When finish() is the caller the list is already empty and nothing is removed.
        v.erase(std::remove(v.begin(), v.end(), l), v.end());
    }
    l->release();
    return true;
}

// ---------------------------------------------------------------------------
WhipIngest::WhipIngest(Settings settings) : impl_(std::make_shared<Impl>()) {
    // GStreamer has to be initialised before any pipeline is made, and the pool has to exist
    // before the reaper's first pass. A teardownThreads of 0 or less still gives one worker.
    gst::ensureInitialized();
    impl_->settings = std::move(settings);
    impl_->teardown = std::make_unique<TeardownPool>(std::max(1, impl_->settings.teardownThreads));
    impl_->startReaper();
}

WhipIngest::~WhipIngest() {
    shutdown();
    // Done while impl_ is still held, so a worker's temporary reference cannot be the last one and
    // destroy the pool from within its own thread.
    impl_->teardown.reset(); // waits for the workers
}

// The order matters: `stopping` turns new offers away and is seen by the answers in progress, and
// joining the reaper ensures that it queues nothing more. Only then are listeners and sessions
// handed to the workers.
void WhipIngest::shutdown() {
    auto& d = *impl_;
    d.stopping = true;
    d.stopReaper();
    // Everything at once: a recording gets a short while to close properly.
    const int eosWaitMs = std::min(d.settings.finishRecordingMs, 1000);
    std::weak_ptr<Impl> weak = impl_;
    std::vector<std::string> listenerIds;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (const auto& [id, l] : d.listeners) listenerIds.push_back(id);
    }
    for (const auto& id : listenerIds)
        d.teardown->submit([weak, id] {
            if (auto self = weak.lock()) self->closeListener(id);
        });
    // The list also names ended sessions; claim() returns null for those and they are skipped.
    for (const auto& id : listSessions())
        if (auto s = d.claim(id, "deleted"))
            d.teardown->submit([weak, s, eosWaitMs] {
                if (auto self = weak.lock()) self->finish(s, true, eosWaitMs);
            });
    d.teardown->drain();
}

// Takes one copy of the failures, so a change during the delay does not affect this offer. They
// apply in order: delayMs 500 with status 503 waits half a second, then refuses without creating a
// session.
OfferResult WhipIngest::handleOffer(const std::string& offerSdp) {
    const IngestFailures f = failures();
    if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
    if (f.status != 0) return refusal(f.status, "refused by configuration");
    if (f.emptyBody || f.garbageSdp) {
        OfferResult r;
        r.status = 201;
        // This id is never registered, so a later delete of it returns false. With both flags set
        // the garbage body wins.
        r.sessionId = randomId();
        if (f.garbageSdp) r.answerSdp = kGarbageAnswer;
        return r;
    }
    OfferResult r = impl_->answer(offerSdp);
    // The time runs from the finished answer and does not include delayMs.
    if (r.status == 201 && f.killAfterMs > 0) impl_->scheduleKill(r.sessionId, f.killAfterMs);
    return r;
}

bool WhipIngest::handleDelete(const std::string& sessionId) { return impl_->end(sessionId, "deleted", true); }

bool WhipIngest::endSession(const std::string& sessionId, const std::string& reason) {
    return impl_->end(sessionId, reason, true);
}

// Only leaves the reason for the reaper; true means the request was noted, not that the session
// has ended.
bool WhipIngest::endSessionSoon(const std::string& sessionId, const std::string& reason) {
    auto s = impl_->find(sessionId);
    if (!s || !s->active) return false;
    {
        std::lock_guard<std::mutex> lock(s->errorMutex);
        s->requestedEnd = reason;
    }
    impl_->reaperWake.notify_all();
    return true;
}

// Without the end of stream nothing is waited for and the pipeline is released straight away.
bool WhipIngest::killSession(const std::string& sessionId) { return impl_->end(sessionId, "killed", false); }

OfferResult WhipIngest::handleListenerOffer(const std::string& sessionId, const std::string& offerSdp) {
    return impl_->answerListener(sessionId, offerSdp);
}

bool WhipIngest::closeListener(const std::string& listenerId) { return impl_->closeListener(listenerId); }

int WhipIngest::activeSessionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int n = 0;
    // Claimed sessions stay in the map until their tear-down is done, so they have to be left out
    // here.
    for (const auto& [id, s] : impl_->sessions) n += s->active ? 1 : 0;
    return n;
}

int WhipIngest::listenerCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->listeners.size());
}

int WhipIngest::pipelineCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->sessions.size() + impl_->listeners.size());
}

bool WhipIngest::isOnAir(const std::string& sessionId) const {
    auto s = impl_->find(sessionId);
    return s && s->active && s->onAir();
}

void WhipIngest::setSessionObserver(SessionObserver observer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

void WhipIngest::setFailures(const IngestFailures& failures) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failures = failures;
}

IngestFailures WhipIngest::failures() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->failures;
}

std::string WhipIngest::recordingsDirectory() const { return impl_->recordingsDir(); }

// Read when a session is created; running sessions keep the path they were given.
void WhipIngest::setRecordingsDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->settings.recordingsDirectory = dir;
}

std::vector<std::string> WhipIngest::listSessions() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->order;
}

std::optional<SessionStats> WhipIngest::stats(const std::string& sessionId) const {
    // Live sessions are looked up first: one that finish() moves just before this lookup is
    // already in `ended` for the second. The reverse order could miss it in both.
    if (auto s = impl_->find(sessionId)) return s->snapshot();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->ended.find(sessionId);
    if (it == impl_->ended.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> WhipIngest::recordingPath(const std::string& sessionId) const {
    // Works for ended sessions too, until their statistics are forgotten.
    const auto st = stats(sessionId);
    if (!st) return std::nullopt;
    return st->recordingPath;
}

void WhipIngest::setDecodedTap(DecodedTap tap) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tap = std::move(tap);
}

} // namespace halvix::ingest
