#pragma once
// A small audio graph: an input node (the microphone), mixer nodes, player
// nodes, the main mixer and the output node (the monitor device).
//
// The main thread builds and changes the graph; every change compiles a new
// immutable RenderPlan that the render thread picks up at its next cycle.
// The render thread only reads plans, node volumes and source pointers
// through atomics: it never takes a lock, allocates or does I/O. Taps copy
// node output into lock-free rings; the service thread cuts them into
// blocks of the requested size and runs the tap blocks, and it also runs
// the completions of players that played out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/engine/devices/device_layer.h"
#include "host/engine/graph/graph_error.h"
#include "host/engine/graph/pcm_source.h"
#include "host/engine/graph/render_processor.h"
#include "host/engine/graph/spsc_ring.h"

namespace halvix::engine::graph {

class AudioGraph;
struct RenderPlan;

using AudioFormat = StreamFormat;

class AudioNode {
public:
    enum class Kind { Input, Mixer, Player, Output };
    explicit AudioNode(Kind kind) : kind_(kind) {}
    virtual ~AudioNode() = default;
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;

    Kind kind() const { return kind_; }
    float outputVolume() const { return volume_.load(std::memory_order_relaxed); }
    void setOutputVolume(float v) { volume_.store(v, std::memory_order_relaxed); }

private:
    friend class AudioGraph;
    Kind kind_;
    std::atomic<float> volume_{1.0f};
    // The volume the last render cycle ended on (render thread only; < 0
    // before the first cycle). A new volume is reached by a ramp from it.
    float renderedVolume_ = -1.0f;
};

class MixerNode : public AudioNode {
public:
    MixerNode() : AudioNode(Kind::Mixer) {}
};

// Plays one scheduled source at a time, from wherever the source starts
// (decoded files are opened at any frame). Volume applies to its output.
class PlayerNode : public AudioNode {
public:
    PlayerNode() : AudioNode(Kind::Player) {}
    ~PlayerNode() override;

    // Schedules `source` (replacing an exhausted one). `completion` runs once,
    // on a graph thread or in stop(), when the source played out or the
    // player was stopped.
    void scheduleSource(std::shared_ptr<PcmSource> source, std::function<void()> completion);
    void play();
    void pause();
    // Stops, drops the scheduled source and runs its completion.
    void stop();
    // Playing: started, not paused, and something is left to play.
    bool isPlaying() const;

    // Render thread.
    int renderInto(float* out, int frames, int channels);
    // Service thread: runs a pending completion of a source that played out.
    void serviceCompletion();

private:
    friend class AudioGraph;
    enum State { Stopped, Playing, Paused };
    std::atomic<int> state_{Stopped};
    std::atomic<PcmSource*> active_{nullptr};
    std::atomic<bool> playedOut_{false};
    std::mutex mutex_; // guards source_, completion_ (main and service threads)
    std::shared_ptr<PcmSource> source_;
    std::function<void()> completion_;
    AudioGraph* graph_ = nullptr;
    float scratch_[2 * 1024] = {};
};

struct TapBuffer {
    int channels = 0;
    std::int64_t frameLength = 0;
    double sampleRate = 0.0;
    // Position of the first frame on the graph's render clock (frames
    // rendered since start), so blocks of different taps can be lined up
    // whatever the scheduling delays of the thread that delivers them.
    std::int64_t sampleTime = 0;
    const float* const* data = nullptr; // one pointer per channel
    const float* channel(int c) const { return data[c]; }
};
using TapBlock = std::function<void(const TapBuffer&)>;

struct TapSlot;

class AudioGraph {
public:
    enum class Clock { RealTime, Manual };
    static constexpr int kRenderFrames = 480; // 10 ms at 48 kHz
    static constexpr int kMaxFrames = 1024;

    explicit AudioGraph(std::shared_ptr<DeviceLayer> devices, Clock clock = Clock::RealTime);
    ~AudioGraph();
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    std::shared_ptr<AudioNode> inputNode() const { return input_; }
    std::shared_ptr<MixerNode> mainMixerNode() const { return mainMixer_; }
    std::shared_ptr<AudioNode> outputNode() const { return output_; }

    void attach(const std::shared_ptr<AudioNode>& node);
    void detach(const std::shared_ptr<AudioNode>& node);
    bool isAttached(const AudioNode* node) const;
    // Throws GraphException for nodes that are not attached, a destination
    // that cannot take inputs, a cycle or an invalid format.
    void connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<AudioNode>& to,
                 std::optional<AudioFormat> format);
    void disconnectNodeOutput(const std::shared_ptr<AudioNode>& node);
    bool isConnected(const AudioNode* from, const AudioNode* to) const;

    // The devices the input and output nodes open when the graph starts
    // (0: the system default).
    std::uint32_t currentInputDevice() const { return inputDevice_; }
    void setCurrentInputDevice(std::uint32_t id) { inputDevice_ = id; }
    std::uint32_t currentOutputDevice() const { return outputDevice_; }
    void setCurrentOutputDevice(std::uint32_t id) { outputDevice_ = id; }

    // Hardware format of the input node (bus 0): what the current input
    // device delivers. Invalid when there is no input device.
    AudioFormat inputFormat() const;
    AudioFormat outputFormatOf(const AudioNode* node) const;

    void prepare();
    // Opens the device streams and starts rendering. Throws GraphStartError.
    void start();
    void stop();
    bool isRunning() const { return running_; }

    // Throws GraphException when a tap already sits on the bus, the node is
    // not attached, or the size is out of range.
    void installTap(const std::shared_ptr<AudioNode>& node, int bus, std::int64_t bufferFrames,
                    std::optional<AudioFormat> format, TapBlock block);
    void removeTap(const AudioNode* node, int bus);

    // Runs `processor` on every block of `node` at `stage` (null removes
    // it), from the next render cycle on. A node's taps see its block after
    // both stages. The graph keeps the processor alive while it renders.
    void setProcessor(const std::shared_ptr<AudioNode>& node, ProcessorStage stage,
                      std::shared_ptr<RenderProcessor> processor);

    // Manual clock (benchmark, tests): render one cycle on the caller's
    // thread; run the tap blocks that are due.
    void renderCycle(int frames = kRenderFrames);
    void serviceOnce();

    // Frees plans and sources the render thread no longer sees.
    void collectGarbage();
    // Keeps `object` alive until the render thread can no longer use it.
    void retire(std::shared_ptr<void> object);

    std::uint64_t renderCycles() const { return cycle_.load(); }
    // Samples the mixers of the current plan read for one frame: the
    // benchmark's measure of how much audio a cycle moves.
    std::size_t mixedSamplesPerFrame() const;
    std::uint64_t tapOverruns() const { return tapOverruns_.load(); }
    // Frames rendered since start, and how many of them the input device
    // filled with real captured audio (the rest it had no data for).
    std::uint64_t renderedFrames() const { return renderedFramesSeen_.load(std::memory_order_relaxed); }
    std::uint64_t capturedFrames() const { return capturedFrames_.load(std::memory_order_relaxed); }

private:
    struct Connection {
        std::shared_ptr<AudioNode> to;
        std::optional<AudioFormat> format;
    };

    int channelsOf(const AudioNode* node) const;
    void rebuildPlan();
    void renderLoop();
    void serviceLoop();

    std::shared_ptr<DeviceLayer> devices_;
    Clock clock_;
    std::shared_ptr<AudioNode> input_;
    std::shared_ptr<MixerNode> mainMixer_;
    std::shared_ptr<AudioNode> output_;
    std::vector<std::shared_ptr<AudioNode>> nodes_; // attached, in attach order
    std::map<const AudioNode*, Connection> connections_;
    struct Processors {
        std::shared_ptr<RenderProcessor> pre, post;
    };
    std::map<const AudioNode*, Processors> processors_;
    std::uint32_t inputDevice_ = 0;
    std::uint32_t outputDevice_ = 0;
    AudioFormat inputFormatCache_{kGraphSampleRate, 1};

    mutable std::mutex tapsMutex_; // main and service threads only
    std::vector<std::shared_ptr<TapSlot>> taps_;
    std::vector<std::weak_ptr<AudioNode>> players_;

    std::atomic<RenderPlan*> plan_{nullptr};
    std::shared_ptr<RenderPlan> planOwner_;
    struct Retired {
        std::shared_ptr<void> object;
        std::uint64_t cycle;
    };
    std::vector<Retired> graveyard_;

    std::unique_ptr<DeviceStreams> streams_;
    std::vector<float> inputScratch_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint64_t> cycle_{0};
    std::int64_t renderedFrames_ = 0; // render thread only
    std::atomic<std::uint64_t> renderedFramesSeen_{0};
    std::atomic<std::uint64_t> capturedFrames_{0};
    std::atomic<std::uint64_t> tapOverruns_{0};
    std::thread renderThread_;
    std::thread serviceThread_;
};

} // namespace halvix::engine::graph
