#pragma once
// The safety recording: a local Ogg/Opus copy of the programme, one file
// per event. It is a consumer of the engine's master bus of its own, not a
// branch of a publish session, so a reconnection (a new session) never cuts
// it: the file runs on through it. A pause ends the file's current Ogg
// stream; going live again chains a new stream onto the same file (players
// play chained streams one after the other). Only the end of the event
// closes the file; the next event gets a new one.
//
// Encoding and writing run on a thread of the recorder's own. Its queue of
// the master bus holds ten seconds: a disk that stalls for longer loses
// recording (counted), never air.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/common/master_feed.h"

namespace halvix {

class SafetyRecorder {
public:
    static constexpr std::int64_t kQueueFrames = 10 * 48000;

    // `directory` empty: nothing is recorded. `fileFor` names the file of a
    // new event (an empty name: the folder cannot be used, no recording).
    SafetyRecorder(std::string directory, std::function<std::string(const std::string& directory)> fileFor);
    ~SafetyRecorder();
    SafetyRecorder(const SafetyRecorder&) = delete;
    SafetyRecorder& operator=(const SafetyRecorder&) = delete;

    void setEngine(std::weak_ptr<MasterFeedSource> engine);

    // The event goes (or goes again) on air: records from now on, into the
    // event's file, which it opens when there is none. Returns the file's
    // path when it was just opened, "" when it continues (or nothing is
    // recorded).
    std::string resume();
    // Off air: the current stream is finished on disk; the file stays the
    // event's.
    void pause();
    // The event is over: the file is finished and closed.
    void close();

    bool recording() const { return thread_.joinable(); }
    // The event's file ("" between events).
    const std::string& path() const { return path_; }
    // Chained streams in the file so far.
    int streams() const { return streams_; }
    // Master frames lost to a disk that could not keep up.
    std::uint64_t droppedFrames() const { return dropped_.load(); }

private:
    void run(std::shared_ptr<MasterFeed> feed);

    std::string directory_;
    std::function<std::string(const std::string&)> fileFor_;
    std::weak_ptr<MasterFeedSource> engine_;
    std::string path_;
    std::FILE* file_ = nullptr; // the recorder thread's while it runs, the main thread's otherwise
    std::shared_ptr<MasterFeed> feed_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> dropped_{0};
    int streams_ = 0;
    int nextSerial_ = 0;
};

} // namespace halvix
