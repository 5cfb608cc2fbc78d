#include "pulse_device_layer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "graph/graph_error.h"
#include "graph/spsc_ring.h"
#include "rules/device_rules.h"

namespace halvix::engine {

struct PulseDeviceLayer::Loop {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    std::function<void(const std::string&)> problem; // set by the layer
    std::atomic<bool> wasReady{false};

    ~Loop() {
        if (mainloop) pa_threaded_mainloop_stop(mainloop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (mainloop) pa_threaded_mainloop_free(mainloop);
    }
    void lock() { pa_threaded_mainloop_lock(mainloop); }
    void unlock() { pa_threaded_mainloop_unlock(mainloop); }
    bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }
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

bool waitOperation(PulseDeviceLayer::Loop& loop, pa_operation* op, int timeoutMs = 2000) {
    if (!op) return false;
    const bool ok = waitFor(loop, timeoutMs, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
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

class PulseStreams : public DeviceStreams {
public:
    PulseStreams(std::shared_ptr<PulseDeviceLayer::Loop> loop, int inputChannels)
        : loop_(std::move(loop)), inChannels_(inputChannels),
          inRing_(std::size_t(kGraphSampleRate * 0.5) * std::size_t(std::max(inputChannels, 1))),
          outRing_(std::size_t(kGraphSampleRate * 0.2) * 2) {}

    ~PulseStreams() override {
        Locked lock(*loop_);
        closing_ = true;
        for (pa_stream** s : {&record_, &playback_}) {
            if (!*s) continue;
            pa_stream_set_state_callback(*s, nullptr, nullptr);
            pa_stream_set_read_callback(*s, nullptr, nullptr);
            pa_stream_set_write_callback(*s, nullptr, nullptr);
            pa_stream_disconnect(*s);
            pa_stream_unref(*s);
            *s = nullptr;
        }
    }

    void open(bool wantInput, const std::string& source, const std::string& sink) {
        Locked lock(*loop_);
        if (!loop_->ready()) throw graph::GraphStartError("Audio server connection lost");
        if (wantInput) {
            pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(kGraphSampleRate), std::uint8_t(inChannels_)};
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
        } else {
            inChannels_ = 0;
        }
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(kGraphSampleRate), 2};
        playback_ = pa_stream_new(loop_->context, "Halvix monitor", &spec, nullptr);
        if (!playback_) throw graph::GraphStartError(pa_strerror(pa_context_errno(loop_->context)));
        pa_stream_set_state_callback(playback_, &PulseStreams::onState, this);
        pa_stream_set_write_callback(playback_, &PulseStreams::onWrite, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = std::uint32_t(pa_usec_to_bytes(40000, &spec));
        if (pa_stream_connect_playback(playback_, sink.empty() ? nullptr : sink.c_str(), &attr,
                                       pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                       nullptr, nullptr) < 0)
            throw graph::GraphStartError(pa_strerror(pa_context_errno(loop_->context)));
        waitReady(playback_);
    }

    int inputChannels() const override { return inChannels_; }

    // A small jitter buffer: the server delivers capture in fragments of
    // 20-45 ms while we render every 10 ms, so we wait for a little reserve
    // before playing out and again after running dry.
    int readInput(float* out, int frames) override {
        const std::size_t want = std::size_t(frames * inChannels_);
        const std::size_t reserve = std::size_t(kGraphSampleRate * 0.06) * std::size_t(inChannels_);
        const std::size_t ceiling = std::size_t(kGraphSampleRate * 0.25) * std::size_t(inChannels_);
        std::size_t have = inRing_.readAvailable();
        if (have > ceiling) inRing_.read(nullptr, have - reserve); // drifted ahead: catch up
        have = inRing_.readAvailable();
        if (!primed_ && have >= reserve) primed_ = true;
        if (!primed_ || have < want) {
            primed_ = false;
            std::fill_n(out, want, 0.0f);
            return 0;
        }
        inRing_.read(out, want);
        return frames;
    }

    void writeOutput(const float* stereo, int frames) override {
        outRing_.write(stereo, std::size_t(frames * 2));
    }

private:
    void waitReady(pa_stream* s) {
        const bool ok = waitFor(*loop_, 3000, [&] {
            const auto st = pa_stream_get_state(s);
            return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        });
        if (!ok || pa_stream_get_state(s) != PA_STREAM_READY) {
            const int err = pa_context_errno(loop_->context);
            throw graph::GraphStartError(ok && err ? pa_strerror(err) : "Timed out opening the audio device");
        }
    }

    static void onState(pa_stream* s, void* data) {
        auto* self = static_cast<PulseStreams*>(data);
        if (self->closing_ || pa_stream_get_state(s) != PA_STREAM_FAILED) return;
        if (!self->loop_->ready()) return; // the server itself went away; reported once elsewhere
        if (self->loop_->problem)
            self->loop_->problem(s == self->record_
                                     ? "Microphone disconnected — choose another input"
                                     : "Monitor output disconnected — choose another output");
    }

    static void onRead(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<PulseStreams*>(data);
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) break;
            if (bytes)
                self->inRing_.write(static_cast<const float*>(bytes), n / sizeof(float));
            else
                self->inRing_.writeZeros(n / sizeof(float)); // a hole in the stream
            pa_stream_drop(s);
        }
    }

    static void onWrite(pa_stream* s, std::size_t nbytes, void* data) {
        auto* self = static_cast<PulseStreams*>(data);
        void* buffer = nullptr;
        std::size_t n = nbytes;
        if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
        auto* samples = static_cast<float*>(buffer);
        const std::size_t count = n / sizeof(float);
        const std::size_t got = self->outRing_.read(samples, count);
        std::fill(samples + got, samples + count, 0.0f);
        pa_stream_write(s, buffer, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseDeviceLayer::Loop> loop_;
    int inChannels_;
    graph::SpscFloatRing inRing_;
    graph::SpscFloatRing outRing_;
    pa_stream* record_ = nullptr;
    pa_stream* playback_ = nullptr;
    bool primed_ = false; // render thread only
    std::atomic<bool> closing_{false};
};

} // namespace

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
        loop_->problem = nullptr;
        // The loop cannot stop itself from its own thread: let another
        // thread finish it once this callback has returned.
        std::thread([loop = std::move(loop_)] {}).detach();
        return;
    }
    Locked lock(*loop_);
    loop_->problem = nullptr;
}

std::shared_ptr<PulseDeviceLayer> PulseDeviceLayer::connect(int timeoutMs) {
    std::shared_ptr<PulseDeviceLayer> layer(new PulseDeviceLayer());
    layer->loop_->mainloop = pa_threaded_mainloop_new();
    if (!layer->loop_->mainloop || pa_threaded_mainloop_start(layer->loop_->mainloop) < 0) return nullptr;
    std::weak_ptr<PulseDeviceLayer> weak = layer;
    layer->loop_->problem = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->reportProblem(text);
    };
    if (!layer->connectContext(timeoutMs) && !layer->denied_) return nullptr;
    return layer;
}

namespace {
void onContextState(pa_context* c, void* data) {
    auto* loop = static_cast<PulseDeviceLayer::Loop*>(data);
    if (pa_context_get_state(c) == PA_CONTEXT_FAILED && loop->wasReady.exchange(false) && loop->problem)
        loop->problem("Audio server connection lost — check the sound system, then enable the microphone again");
}
} // namespace

bool PulseDeviceLayer::connectContext(int timeoutMs) {
    Locked lock(*loop_);
    if (loop_->context) {
        pa_context_set_state_callback(loop_->context, nullptr, nullptr);
        pa_context_disconnect(loop_->context);
        pa_context_unref(loop_->context);
        loop_->context = nullptr;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_->mainloop);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Halvix Live Studio");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.halvix.LiveStudio");
    loop_->context = pa_context_new_with_proplist(api, "Halvix Live Studio", props);
    pa_proplist_free(props);
    if (!loop_->context) return false;
    pa_context_set_state_callback(loop_->context, &onContextState, loop_.get());
    if (pa_context_connect(loop_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    const bool settled = waitFor(*loop_, timeoutMs, [&] {
        const auto st = pa_context_get_state(loop_->context);
        return st == PA_CONTEXT_READY || st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
    });
    const bool ready = settled && loop_->ready();
    if (!ready && pa_context_errno(loop_->context) == PA_ERR_ACCESS) denied_ = true;
    if (ready) denied_ = false;
    loop_->wasReady = ready;
    return ready;
}

bool PulseDeviceLayer::ensureConnected() {
    {
        Locked lock(*loop_);
        if (loop_->ready()) return true;
    }
    return connectContext(1000);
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
    auto streams = std::make_unique<PulseStreams>(loop_, channels);
    streams->open(wantInput, source, sink);
    return streams;
}

MicAuthorization PulseDeviceLayer::authorization() {
    return denied_ ? MicAuthorization::Denied : MicAuthorization::Authorized;
}

} // namespace halvix::engine
