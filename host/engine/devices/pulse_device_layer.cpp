#include "host/engine/devices/pulse_device_layer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/engine/graph/graph_error.h"
#include "host/engine/graph/spsc_ring.h"
#include "host/engine/rules/device_rules.h"
#include "toolkit/product.h"

namespace halvix::engine {

class PulseStreams;

struct PulseDeviceLayer::Loop {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    std::function<void(DeviceEvent::Kind)> report; // set by the layer
    // Everything below is guarded by the main loop's lock.
    bool wasReady = false;    // the current context reached READY
    bool attempting = false;  // a context is connecting
    bool lost = false;        // the server went away and has not come back
    bool retrying = false;    // the retry timer is ours to run
    bool denied = false;
    // An operation went unanswered: the server accepted it and stopped
    // answering (stalled, not gone). Until it answers again every call
    // fails at once instead of waiting out its time again.
    bool stalled = false;
    int retry = 0;
    std::chrono::steady_clock::time_point lostAt;
    pa_time_event* retryTimer = nullptr;
    PulseStreams* live = nullptr; // the streams opened last, while they exist
    std::shared_ptr<BridgeStats> captureStats, playbackStats;

    ~Loop() {
        if (mainloop) pa_threaded_mainloop_stop(mainloop);
        if (retryTimer) pa_threaded_mainloop_get_api(mainloop)->time_free(retryTimer);
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (mainloop) pa_threaded_mainloop_free(mainloop);
    }
    void lock() { pa_threaded_mainloop_lock(mainloop); }
    void unlock() { pa_threaded_mainloop_unlock(mainloop); }
    bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }
    void emit(DeviceEvent::Kind kind) {
        if (report) report(kind);
    }
};

namespace {

using Clock = std::chrono::steady_clock;

struct Locked {
    explicit Locked(PulseDeviceLayer::Loop& l) : loop(l) { loop.lock(); }
    ~Locked() { loop.unlock(); }
    PulseDeviceLayer::Loop& loop;
};

// Waits (lock held) until `done()` holds or the time is up. Polling keeps
// every wait bounded even when the server stops answering.
template <typename Pred>
bool waitFor(PulseDeviceLayer::Loop& loop, int timeoutMs, Pred done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        loop.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        loop.lock();
    }
    return true;
}

// A server at work answers a query within milliseconds; one that has not
// after this long is taken for stalled.
constexpr int kAnswerTimeoutMs = 750;

// Loop thread: the query sent when the server stalled came back.
void onStallProbe(pa_context*, const pa_server_info*, void* data) {
    auto* loop = static_cast<PulseDeviceLayer::Loop*>(data);
    if (!loop->stalled) return;
    loop->stalled = false;
    loop->emit(DeviceEvent::Kind::ServerAnswering);
}

// Lock held. Reports the stall once and sends a query whose answer tells
// when the server is back at work.
void markStalled(PulseDeviceLayer::Loop& loop) {
    if (loop.stalled || !loop.ready()) return;
    loop.stalled = true;
    loop.emit(DeviceEvent::Kind::ServerStalled);
    if (pa_operation* probe = pa_context_get_server_info(loop.context, &onStallProbe, &loop)) pa_operation_unref(probe);
}

bool waitOperation(PulseDeviceLayer::Loop& loop, pa_operation* op, int timeoutMs = kAnswerTimeoutMs) {
    if (!op) return false;
    const bool ok =
        !loop.stalled && waitFor(loop, timeoutMs, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) {
        pa_operation_cancel(op);
        markStalled(loop);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok && done;
}

std::string prop(pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
}

struct ListResult {
    std::vector<PulseDeviceFacts> facts;
    std::string defaultSource, defaultSink;
};

void onSource(pa_context*, const pa_source_info* i, int eol, void* data) {
    if (eol || !i) return;
    PulseDeviceFacts f;
    f.index = i->index;
    f.name = i->name ? i->name : "";
    f.description = i->description ? i->description : "";
    f.channels = i->sample_spec.channels;
    f.isSource = true;
    f.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
    f.deviceClass = prop(i->proplist, PA_PROP_DEVICE_CLASS);
    f.formFactor = prop(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    f.activePort = i->active_port && i->active_port->name ? i->active_port->name : "";
    f.driver = i->driver ? i->driver : "";
    static_cast<ListResult*>(data)->facts.push_back(std::move(f));
}

void onSink(pa_context*, const pa_sink_info* i, int eol, void* data) {
    if (eol || !i) return;
    PulseDeviceFacts f;
    f.index = i->index;
    f.name = i->name ? i->name : "";
    f.description = i->description ? i->description : "";
    f.channels = i->sample_spec.channels;
    f.isSource = false;
    f.deviceClass = prop(i->proplist, PA_PROP_DEVICE_CLASS);
    f.formFactor = prop(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    f.activePort = i->active_port && i->active_port->name ? i->active_port->name : "";
    f.driver = i->driver ? i->driver : "";
    static_cast<ListResult*>(data)->facts.push_back(std::move(f));
}

void onServer(pa_context*, const pa_server_info* i, void* data) {
    if (!i) return;
    auto* r = static_cast<ListResult*>(data);
    r->defaultSource = i->default_source_name ? i->default_source_name : "";
    r->defaultSink = i->default_sink_name ? i->default_sink_name : "";
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// ---- streams ----------------------------------------------------------------

// Capture: the server delivers 20-45 ms fragments into the capture bridge;
// the render thread takes 10 ms at a time at the rate the bridge steers.
// Playback: the render thread puts 10 ms at a time into the playback
// bridge; the server takes what it asks for.
// The targets are the rings' low points: room for a late burst or a render
// cycle held up on a busy machine.
constexpr double kCaptureTargetMs = 40.0;
constexpr double kPlaybackTargetMs = 30.0;

BridgeConfig captureConfig(int channels) {
    BridgeConfig c;
    c.channels = channels;
    c.targetMs = kCaptureTargetMs;
    return c;
}

BridgeConfig playbackConfig() {
    BridgeConfig c;
    c.channels = 2;
    c.targetMs = kPlaybackTargetMs;
    return c;
}

} // namespace

class PulseStreams : public DeviceStreams {
public:
    PulseStreams(std::shared_ptr<PulseDeviceLayer::Loop> loop, bool wantInput, int inputChannels)
        : loop_(std::move(loop)), playback_(playbackConfig()) {
        if (wantInput) capture_ = std::make_unique<CaptureBridge>(captureConfig(inputChannels));
        Locked lock(*loop_);
        loop_->live = this;
        loop_->captureStats = capture_ ? capture_->stats() : nullptr;
        loop_->playbackStats = playback_.stats();
    }

    ~PulseStreams() override {
        Locked lock(*loop_);
        closeLocked();
        if (loop_->live == this) loop_->live = nullptr;
    }

    // Lock held. Throws graph::GraphStartError.
    void openLocked(const std::string& source, const std::string& sink) {
        if (!loop_->ready()) throw graph::GraphStartError("Audio server connection lost");
        closeLocked();
        closing_ = false;
        try {
            if (capture_) openRecord(source);
            openPlayback(sink);
        } catch (...) {
            closeLocked();
            throw;
        }
    }

    int inputChannels() const override { return capture_ ? capture_->channels() : 0; }

    int readInput(float* out, int frames) override {
        if (!capture_) return 0;
        return capture_->pull(out, frames, monotonicNs());
    }

    void writeOutput(const float* stereo, int frames) override { playback_.push(stereo, frames, monotonicNs()); }

private:
    void closeLocked() {
        closing_ = true;
        for (pa_stream** s : {&record_, &playbackStream_}) {
            if (!*s) continue;
            pa_stream_set_state_callback(*s, nullptr, nullptr);
            pa_stream_set_read_callback(*s, nullptr, nullptr);
            pa_stream_set_write_callback(*s, nullptr, nullptr);
            pa_stream_disconnect(*s);
            pa_stream_unref(*s);
            *s = nullptr;
        }
    }

    void openRecord(const std::string& source) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(kGraphSampleRate), std::uint8_t(capture_->channels())};
        record_ = pa_stream_new(loop_->context, "Halvix microphone", &spec, nullptr);
        if (!record_) throw graph::GraphStartError(pa_strerror(pa_context_errno(loop_->context)));
        pa_stream_set_state_callback(record_, &PulseStreams::onState, this);
        pa_stream_set_read_callback(record_, &PulseStreams::onRead, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(20000, &spec));
        if (pa_stream_connect_record(record_, source.empty() ? nullptr : source.c_str(), &attr,
                                     pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
            throw graph::GraphStartError(pa_strerror(pa_context_errno(loop_->context)));
        waitReady(record_);
    }

    void openPlayback(const std::string& sink) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(kGraphSampleRate), 2};
        playbackStream_ = pa_stream_new(loop_->context, "Halvix monitor", &spec, nullptr);
        if (!playbackStream_) throw graph::GraphStartError(pa_strerror(pa_context_errno(loop_->context)));
        pa_stream_set_state_callback(playbackStream_, &PulseStreams::onState, this);
        pa_stream_set_write_callback(playbackStream_, &PulseStreams::onWrite, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = std::uint32_t(pa_usec_to_bytes(40000, &spec));
        if (pa_stream_connect_playback(playbackStream_, sink.empty() ? nullptr : sink.c_str(), &attr,
                                       pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                       nullptr, nullptr) < 0)
            throw graph::GraphStartError(pa_strerror(pa_context_errno(loop_->context)));
        waitReady(playbackStream_);
    }

    void waitReady(pa_stream* s) {
        if (loop_->stalled) throw graph::GraphStartError("The audio server is not answering");
        const bool ok = waitFor(*loop_, 3000, [&] {
            const auto st = pa_stream_get_state(s);
            return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        });
        if (!ok) markStalled(*loop_); // the next stream or query fails at once
        if (!ok || pa_stream_get_state(s) != PA_STREAM_READY) {
            const int err = pa_context_errno(loop_->context);
            throw graph::GraphStartError(ok && err ? pa_strerror(err) : "Timed out opening the audio device");
        }
    }

    static void onState(pa_stream* s, void* data) {
        auto* self = static_cast<PulseStreams*>(data);
        if (self->closing_ || pa_stream_get_state(s) != PA_STREAM_FAILED) return;
        if (!self->loop_->ready()) return; // the server itself went away; reported once elsewhere
        self->loop_->emit(s == self->record_ ? DeviceEvent::Kind::InputFailed : DeviceEvent::Kind::OutputFailed);
    }

    static void onRead(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<PulseStreams*>(data);
        const std::size_t frameBytes = sizeof(float) * std::size_t(self->capture_->channels());
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) break;
            if (bytes)
                self->capture_->push(static_cast<const float*>(bytes), n / frameBytes, monotonicNs());
            else
                self->capture_->pushSilence(n / frameBytes, monotonicNs()); // a hole the server reported
            pa_stream_drop(s);
        }
    }

    static void onWrite(pa_stream* s, std::size_t nbytes, void* data) {
        auto* self = static_cast<PulseStreams*>(data);
        void* buffer = nullptr;
        std::size_t n = nbytes;
        if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
        const std::size_t frames = n / (2 * sizeof(float));
        self->playback_.pull(static_cast<float*>(buffer), frames, monotonicNs());
        pa_stream_write(s, buffer, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseDeviceLayer::Loop> loop_;
    std::unique_ptr<CaptureBridge> capture_;
    PlaybackBridge playback_;
    pa_stream* record_ = nullptr;
    pa_stream* playbackStream_ = nullptr;
    std::atomic<bool> closing_{false};
};

bool isPulseCaptureMicrophone(const PulseDeviceFacts& f) {
    if (!f.isSource || f.isMonitor || f.deviceClass == "monitor") return false;
    for (const char* kind : {"microphone", "headset", "webcam"})
        if (f.formFactor == kind) return true;
    const std::string port = lowerCase(f.activePort);
    if (contains(port, "mic") || contains(port, "headset")) return true;
    return f.deviceClass == "sound";
}

DeviceDescription describePulseDevice(const PulseDeviceFacts& f) {
    DeviceDescription d;
    d.id = f.index + 1;
    if (!f.description.empty()) d.name = f.description;
    if (!f.name.empty()) d.uid = f.name;
    d.alive = true;
    (f.isSource ? d.inputChannels : d.outputChannels) = f.channels;
    d.aggregate = f.isMonitor || f.deviceClass == "monitor" || contains(lowerCase(f.driver), "combine");
    return d;
}

PulseDeviceLayer::PulseDeviceLayer() : loop_(std::make_shared<Loop>()) {}

PulseDeviceLayer::~PulseDeviceLayer() {
    if (!loop_ || !loop_->mainloop) return;
    // The last reference may be dropped inside a report on the loop's own
    // thread, which already holds the lock.
    if (pa_threaded_mainloop_in_thread(loop_->mainloop)) {
        loop_->report = nullptr;
        // The loop cannot stop itself from its own thread: let another
        // thread finish it once this callback has returned.
        std::thread([loop = std::move(loop_)] {}).detach();
        return;
    }
    Locked lock(*loop_);
    loop_->report = nullptr;
}

std::shared_ptr<PulseDeviceLayer> PulseDeviceLayer::connect(int timeoutMs) {
    std::shared_ptr<PulseDeviceLayer> layer(new PulseDeviceLayer());
    layer->loop_->mainloop = pa_threaded_mainloop_new();
    if (!layer->loop_->mainloop || pa_threaded_mainloop_start(layer->loop_->mainloop) < 0) return nullptr;
    std::weak_ptr<PulseDeviceLayer> weak = layer;
    layer->loop_->report = [weak](DeviceEvent::Kind kind) {
        if (auto self = weak.lock()) self->reportEvent(kind);
    };
    if (!layer->connectContext(timeoutMs) && !layer->denied_) return nullptr;
    return layer;
}

// ---- connection and reconnection ----------------------------------------------
//
// A server that dies fails our context within milliseconds, and a context
// never recovers: only a new one reaches a restarted server. So when a
// context that was ready fails, the loop's own thread tries new ones, at
// 100 ms, then doubling up to every second, for at most five minutes; every try
// fails (or succeeds) within milliseconds, so no thread ever waits on it,
// and a server back after a restart is found within a second.
// ensureConnected() runs one try at once, on the caller's thread, and is
// how the operator's "Reload devices" reaches a server after the retries
// gave up.

namespace {

constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryLongest = std::chrono::milliseconds(1000);
constexpr auto kRetryGiveUp = std::chrono::minutes(5);

void startAttempt(PulseDeviceLayer::Loop& loop);

void onRetryTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* loop = static_cast<PulseDeviceLayer::Loop*>(data);
    if (loop->retrying && !loop->attempting && !loop->ready()) startAttempt(*loop);
}

void scheduleRetry(PulseDeviceLayer::Loop& loop) {
    if (!loop.retrying) return;
    if (std::chrono::steady_clock::now() - loop.lostAt > kRetryGiveUp) {
        loop.retrying = false;
        loop.emit(DeviceEvent::Kind::ServerGaveUp);
        return;
    }
    const auto delay = std::min<std::chrono::milliseconds>(kRetryFirst * (1 << std::min(loop.retry, 5)), kRetryLongest);
    ++loop.retry;
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, pa_usec_t(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.mainloop);
    if (loop.retryTimer)
        api->time_restart(loop.retryTimer, &tv);
    else
        loop.retryTimer = api->time_new(api, &tv, &onRetryTimer, &loop);
}

void onSubscription(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* data) {
    auto* loop = static_cast<PulseDeviceLayer::Loop*>(data);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Sources and sinks change all the time (volume, running state): only
    // new and removed ones matter here. A server change is a new default.
    const bool device = (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) &&
                        (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE);
    if (device || facility == PA_SUBSCRIPTION_EVENT_SERVER) loop->emit(DeviceEvent::Kind::DevicesChanged);
}

void onContextState(pa_context* c, void* data) {
    auto* loop = static_cast<PulseDeviceLayer::Loop*>(data);
    if (c != loop->context) return;
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
        loop->attempting = false;
        loop->wasReady = true;
        loop->denied = false;
        loop->stalled = false;
        loop->retry = 0;
        loop->retrying = false;
        pa_context_set_subscribe_callback(c, &onSubscription, loop);
        if (pa_operation* op = pa_context_subscribe(
                c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr))
            pa_operation_unref(op);
        if (loop->lost) {
            loop->lost = false;
            loop->emit(DeviceEvent::Kind::ServerBack);
        }
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        if (pa_context_errno(c) == PA_ERR_ACCESS) loop->denied = true;
        loop->stalled = false; // a stall that ends in a failure is a loss
        if (loop->wasReady) {
            loop->wasReady = false;
            loop->lost = true;
            loop->retrying = true;
            loop->retry = 0;
            loop->lostAt = std::chrono::steady_clock::now();
            loop->emit(DeviceEvent::Kind::ServerLost);
            scheduleRetry(*loop);
        } else if (loop->attempting) {
            loop->attempting = false;
            scheduleRetry(*loop);
        }
        break;
    default:
        break;
    }
}

// Lock held (or on the loop's thread). Replaces the context with a new one
// that starts connecting.
void startAttempt(PulseDeviceLayer::Loop& loop) {
    if (loop.context) {
        pa_context_set_state_callback(loop.context, nullptr, nullptr);
        pa_context_set_subscribe_callback(loop.context, nullptr, nullptr);
        pa_context_disconnect(loop.context);
        pa_context_unref(loop.context);
        loop.context = nullptr;
    }
    loop.wasReady = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.mainloop);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, toolkit::product::kName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, toolkit::product::kReverseDomainId);
    loop.context = pa_context_new_with_proplist(api, toolkit::product::kName, props);
    pa_proplist_free(props);
    if (!loop.context) return;
    pa_context_set_state_callback(loop.context, &onContextState, &loop);
    loop.attempting = true;
    if (pa_context_connect(loop.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        loop.attempting = false;
        scheduleRetry(loop);
    }
}

} // namespace

bool PulseDeviceLayer::connectContext(int timeoutMs) {
    Locked lock(*loop_);
    if (!loop_->attempting) startAttempt(*loop_);
    waitFor(*loop_, timeoutMs, [&] { return loop_->ready() || !loop_->attempting; });
    denied_ = loop_->denied;
    return loop_->ready();
}

// A server that is up answers a new connection within milliseconds. One
// that does not is left to finish in the background (its READY reports
// ServerBack) rather than held up on the caller's thread.
bool PulseDeviceLayer::ensureConnected() {
    {
        Locked lock(*loop_);
        if (loop_->ready()) return true;
    }
    return connectContext(300);
}

DeviceSnapshot PulseDeviceLayer::snapshot() {
    DeviceSnapshot s;
    ListResult r;
    {
        Locked lock(*loop_);
        if (!loop_->ready()) {
            s.ok = false;
            return s;
        }
        const bool ok = waitOperation(*loop_, pa_context_get_server_info(loop_->context, &onServer, &r)) &&
                        waitOperation(*loop_, pa_context_get_source_info_list(loop_->context, &onSource, &r)) &&
                        waitOperation(*loop_, pa_context_get_sink_info_list(loop_->context, &onSink, &r));
        if (!ok) {
            s.ok = false;
            return s;
        }
    }
    for (const auto& f : r.facts) {
        DeviceDescription d = describePulseDevice(f);
        if (f.isSource) {
            if (f.name == r.defaultSource) s.defaultInput = d.id;
            if (isPulseCaptureMicrophone(f)) s.captureMicrophoneUids.insert(f.name);
            s.inputs.push_back(std::move(d));
        } else {
            if (f.name == r.defaultSink) s.defaultOutput = d.id;
            s.outputs.push_back(std::move(d));
        }
    }
    return s;
}

int PulseDeviceLayer::setDefaultInput(std::uint32_t id) {
    const DeviceSnapshot s = snapshot();
    auto it = std::find_if(s.inputs.begin(), s.inputs.end(), [&](const DeviceDescription& d) { return d.id == id; });
    if (it == s.inputs.end() || !it->uid) return PA_ERR_NOENTITY;
    Locked lock(*loop_);
    if (!loop_->ready()) return PA_ERR_CONNECTIONTERMINATED;
    struct Result { int success = 0; } result;
    pa_operation* op = pa_context_set_default_source(
        loop_->context, it->uid->c_str(),
        [](pa_context*, int success, void* data) { static_cast<Result*>(data)->success = success; }, &result);
    if (!waitOperation(*loop_, op) || !result.success) {
        const int err = pa_context_errno(loop_->context);
        return err ? err : PA_ERR_UNKNOWN;
    }
    return 0;
}

StreamFormat PulseDeviceLayer::inputFormat(std::uint32_t id) {
    const DeviceSnapshot s = snapshot();
    const std::uint32_t wanted = id ? id : s.defaultInput;
    for (const auto& d : s.inputs)
        if (d.id == wanted && d.inputChannels > 0) return {kGraphSampleRate, std::min(d.inputChannels, 2)};
    return {};
}

std::unique_ptr<DeviceStreams> PulseDeviceLayer::openStreams(bool wantInput, std::uint32_t inputId,
                                                             std::uint32_t outputId) {
    const DeviceSnapshot s = snapshot();
    if (!s.ok) throw graph::GraphStartError("Audio server connection lost");
    std::string source, sink;
    int channels = 1;
    if (wantInput) {
        const std::uint32_t wanted = inputId ? inputId : s.defaultInput;
        auto it = std::find_if(s.inputs.begin(), s.inputs.end(), [&](const auto& d) { return d.id == wanted; });
        if (it == s.inputs.end()) throw graph::GraphStartError("No such entity");
        source = it->uid.value_or("");
        channels = std::clamp(it->inputChannels, 1, 2);
    }
    if (outputId) {
        auto it = std::find_if(s.outputs.begin(), s.outputs.end(), [&](const auto& d) { return d.id == outputId; });
        if (it == s.outputs.end()) throw graph::GraphStartError("No such entity");
        sink = it->uid.value_or("");
    }
    auto streams = std::make_unique<PulseStreams>(loop_, wantInput, channels);
    Locked lock(*loop_);
    streams->openLocked(source, sink);
    return streams;
}

bool PulseDeviceLayer::reopenStreams(std::uint32_t inputId, std::uint32_t outputId) {
    const DeviceSnapshot s = snapshot();
    if (!s.ok) return false;
    auto uidOf = [](const std::vector<DeviceDescription>& list, std::uint32_t id) -> std::optional<std::string> {
        if (id == 0) return std::string(); // the server's default
        for (const auto& d : list)
            if (d.id == id) return d.uid.value_or("");
        return std::nullopt;
    };
    const auto source = uidOf(s.inputs, inputId);
    const auto sink = uidOf(s.outputs, outputId);
    if (!source || !sink) return false;
    Locked lock(*loop_);
    if (!loop_->live) return false;
    try {
        loop_->live->openLocked(*source, *sink);
    } catch (const graph::GraphStartError&) {
        return false;
    }
    return true;
}

ClockStats PulseDeviceLayer::clockStats() const {
    Locked lock(*loop_);
    return {loop_->captureStats, loop_->playbackStats};
}

MicAuthorization PulseDeviceLayer::authorization() {
    return denied_ ? MicAuthorization::Denied : MicAuthorization::Authorized;
}

} // namespace halvix::engine
