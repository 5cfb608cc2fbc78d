/*
 * Renders a graph of audio nodes in fixed cycles while other code edits it. Edits change the node,
 * connection, processor and tap tables, and rebuildPlan() flattens those into a RenderPlan
 * published through one atomic pointer, which renderCycle() reads without taking the graph's
 * locks. Tapped audio passes through rings to serviceOnce(), which calls the tap blocks and the
 * players' completions away from the render thread. Whatever an edit replaces goes through
 * retire() and is freed only after later cycles have finished. With the real-time clock start()
 * runs both loops on threads of their own; otherwise the owner drives the cycles.
 */
#include "host/engine/graph/audio_graph.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "host/engine/graph/mix_kernels.h"

namespace halvix::engine::graph {

// One tap's path from render to service thread. The ring holds eight blocks plus two cycles of the
// largest size, so a 1024-frame stereo tap has 16384 samples of room plus that margin before audio
// is dropped.
struct TapSlot {
    TapSlot(const AudioNode* n, int b, std::int64_t frames, int ch, TapBlock blk)
        : node(n), bus(b), bufferFrames(frames), channels(ch),
          ring(std::size_t(frames * ch * 8 + AudioGraph::kMaxFrames * ch * 2)), block(std::move(blk)),
          interleaved(std::size_t(frames * ch)), planar(std::size_t(frames * ch)), pointers(std::size_t(ch)) {
        // Each pointer marks the start of one channel in `planar`: for 1024 stereo frames, offsets
        // 0 and 1024. They stay valid because the vector is never resized.
        for (int c = 0; c < ch; ++c) pointers[std::size_t(c)] = planar.data() + std::size_t(c * frames);
    }
    const AudioNode* node;
    int bus;
    std::int64_t bufferFrames;
    int channels;
    SpscFloatRing ring; // render thread writes, service thread reads
    TapBlock block;
    std::vector<float> interleaved;
    std::vector<float> planar;
    std::vector<const float*> pointers;
    // -1 means nothing has been rendered for this tap yet. Adding `delivered` gives a block its
    // sample time.
    std::atomic<std::int64_t> firstFrame{-1}; // render clock of the first frame written
    std::int64_t delivered = 0;               // service thread only
};

// A flattened snapshot of the graph. Entries hold raw pointers for the render thread, and the keep
// vectors own what those point to, so a node, tap or processor taken out of the graph lives at
// least as long as the plan that uses it.
struct RenderPlan {
    struct Entry {
        AudioNode* node = nullptr;
        AudioNode::Kind kind = AudioNode::Kind::Mixer;
        int channels = 2;
        std::vector<float> buffer;
        std::vector<int> inputs; // indices of earlier entries
        TapSlot* tap = nullptr;
        RenderProcessor* pre = nullptr;  // before the node's volume
        RenderProcessor* post = nullptr; // after it, before the tap
    };
    std::vector<Entry> entries; // sources before the mixers they feed
    int mainIndex = -1;
    std::vector<std::shared_ptr<AudioNode>> keepNodes;
    std::vector<std::shared_ptr<TapSlot>> keepTaps;
    std::vector<std::shared_ptr<RenderProcessor>> keepProcessors;
    std::vector<float> tapScratch;
};

namespace {

using kernels::adaptChannels;
using kernels::rampSamples;

// The graph carries mono or stereo only: 0 becomes 1, and 6 becomes 2.
int clampChannels(int ch) { return ch <= 1 ? 1 : 2; }

const float kSilence[2 * AudioGraph::kMaxFrames] = {};

} // namespace

// ---- PlayerNode -------------------------------------------------------------

PlayerNode::~PlayerNode() = default;

// Replaces the source without changing the play state, so a node already playing goes on with the
// new one. The old source is retired because a running cycle may still hold its pointer.
void PlayerNode::scheduleSource(std::shared_ptr<PcmSource> source, std::function<void()> completion) {
    std::shared_ptr<PcmSource> old;
    std::function<void()> oldCompletion;
    {
        std::lock_guard lock(mutex_);
        old = std::move(source_);
        oldCompletion = std::move(completion_);
        source_ = std::move(source);
        completion_ = std::move(completion);
        playedOut_.store(false);
        active_.store(source_.get(), std::memory_order_release);
    }
    if (old && graph_) graph_->retire(std::move(old));
    // Called after the lock is released, since a completion may call back into this node. A
    // completion is moved out of completion_ under the lock before it runs, so played out,
    // replaced or stopped, it fires once.
    if (oldCompletion) oldCompletion();
}

void PlayerNode::play() { state_.store(Playing); }

// Keeps the source and its position, so a later play() continues from there. A stopped node stays
// stopped.
void PlayerNode::pause() {
    if (state_.load() == Playing) state_.store(Paused);
}

// Clears the state and the active pointer first, so that later cycles render silence, then takes
// the source and completion out under the lock. The completion runs on the calling thread, before
// stop() returns.
void PlayerNode::stop() {
    state_.store(Stopped);
    active_.store(nullptr, std::memory_order_release);
    std::shared_ptr<PcmSource> old;
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        old = std::move(source_);
        completion = std::move(completion_);
        source_.reset();
        completion_ = nullptr;
    }
    playedOut_.store(false);
    if (old && graph_) graph_->retire(std::move(old));
    if (completion) completion();
}

// False once the source has played out, although state_ is still Playing. Calling play() alone
// does not restart such a node; it needs a new source.
bool PlayerNode::isPlaying() const {
    return state_.load() == Playing && active_.load() != nullptr && !playedOut_.load();
}

int PlayerNode::renderInto(float* out, int frames, int channels) {
    PcmSource* source = active_.load(std::memory_order_acquire);
    if (state_.load(std::memory_order_relaxed) != Playing || !source || playedOut_.load()) {
        std::fill_n(out, frames * channels, 0.0f);
        return 0;
    }
    const int srcCh = clampChannels(source->channels());
    int got;
    if (srcCh == channels) {
        got = source->pull(out, frames);
    } else {
        got = source->pull(scratch_, frames);
        adaptChannels(scratch_, srcCh, out, channels, got, false);
    }
    // Fills what the source could not deliver: with 100 of 480 frames pulled, the other 380 become
    // silence. A short pull ends playback only if the source also reports itself exhausted;
    // otherwise the next cycle tries again.
    std::fill(out + got * channels, out + frames * channels, 0.0f);
    if (got < frames && source->exhausted()) playedOut_.store(true, std::memory_order_release);
    return got;
}

// Runs on the servicing thread, so that the render thread never executes a completion. playedOut_
// stays set, and the emptied completion_ is what stops the next pass from calling it again.
void PlayerNode::serviceCompletion() {
    if (!playedOut_.load(std::memory_order_acquire)) return;
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        completion = std::move(completion_);
        completion_ = nullptr;
    }
    if (completion) completion();
}

// ---- AudioGraph -------------------------------------------------------------

AudioGraph::AudioGraph(std::shared_ptr<DeviceLayer> devices, Clock clock)
    : devices_(std::move(devices)), clock_(clock),
      input_(std::make_shared<AudioNode>(AudioNode::Kind::Input)),
      mainMixer_(std::make_shared<MixerNode>()),
      output_(std::make_shared<AudioNode>(AudioNode::Kind::Output)) {
    nodes_ = {input_, mainMixer_, output_};
}

AudioGraph::~AudioGraph() {
    stop();
    // Players can outlive the graph through other owners; a pointer left behind would send their
    // next stop() into a destroyed graph.
    for (auto& n : nodes_)
        if (n->kind() == AudioNode::Kind::Player) static_cast<PlayerNode&>(*n).graph_ = nullptr;
}

// Null and already attached nodes are ignored. No plan is rebuilt, because an unconnected node is
// not part of one. players_ needs the lock since serviceOnce() walks it.
void AudioGraph::attach(const std::shared_ptr<AudioNode>& node) {
    if (!node || isAttached(node.get())) return;
    nodes_.push_back(node);
    if (node->kind() == AudioNode::Kind::Player) {
        static_cast<PlayerNode&>(*node).graph_ = this;
        std::lock_guard lock(tapsMutex_);
        players_.push_back(node);
    }
    collectGarbage();
}

// The input, main mixer and output nodes cannot be detached. Nodes that fed the removed one stay
// attached but lose their connection, so they drop out of the plan until they are connected again.
void AudioGraph::detach(const std::shared_ptr<AudioNode>& node) {
    if (!node || node == input_ || node == mainMixer_ || node == output_) return;
    if (!isAttached(node.get())) return;
    removeTap(node.get(), 0);
    connections_.erase(node.get());
    processors_.erase(node.get());
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second.to == node)
            it = connections_.erase(it);
        else
            ++it;
    }
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    {
        std::lock_guard lock(tapsMutex_);
        players_.erase(std::remove_if(players_.begin(), players_.end(),
                                      [&](const std::weak_ptr<AudioNode>& w) {
                                          auto p = w.lock();
                                          return !p || p == node;
                                      }),
                       players_.end());
    }
    rebuildPlan();
    // The render thread may still hold the node through the old plan.
    retire(node);
    if (node->kind() == AudioNode::Kind::Player) static_cast<PlayerNode&>(*node).graph_ = nullptr;
}

bool AudioGraph::isAttached(const AudioNode* node) const {
    return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.get() == node; });
}

// All checks come before the change, so a throw leaves the graph as it was. A node has one output,
// so connecting it again replaces its earlier destination.
void AudioGraph::connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<AudioNode>& to,
                         std::optional<AudioFormat> format) {
    if (!from || !to || !isAttached(from.get()) || !isAttached(to.get()))
        throw GraphException(std::string("required condition is false: node is attached to this graph"));
    if (to->kind() != AudioNode::Kind::Mixer)
        throw GraphException(std::string("required condition is false: destination takes inputs"));
    if (from->kind() == AudioNode::Kind::Output || from == mainMixer_)
        throw GraphException(std::string("required condition is false: source has an output bus"));
    if (format && !format->valid())
        throw GraphException(std::string("Invalid HW format for the connection"));
    // Each node has one output bus; following it from `to` must not reach `from`.
    for (const AudioNode* n = to.get(); n;) {
        // With A feeding B, connecting B to A starts at A, follows its output to B, finds `from`
        // and throws. The walk also rejects a node connected to itself. A cycle would make the
        // recursion in rebuildPlan() endless.
        if (n == from.get()) throw GraphException(std::string("required condition is false: no cycles"));
        auto it = connections_.find(n);
        n = it == connections_.end() ? nullptr : it->second.to.get();
    }
    connections_[from.get()] = Connection{to, format};
    rebuildPlan();
}

void AudioGraph::disconnectNodeOutput(const std::shared_ptr<AudioNode>& node) {
    if (!node) return;
    if (connections_.erase(node.get())) rebuildPlan();
}

bool AudioGraph::isConnected(const AudioNode* from, const AudioNode* to) const {
    auto it = connections_.find(from);
    return it != connections_.end() && it->second.to.get() == to;
}

AudioFormat AudioGraph::inputFormat() const { return devices_->inputFormat(inputDevice_); }

// The connection's format decides first, then, for the input node, the device format cached by
// prepare(); other nodes default to stereo. The main mixer and output are stereo regardless.
int AudioGraph::channelsOf(const AudioNode* node) const {
    if (node == mainMixer_.get() || node == output_.get()) return 2;
    auto it = connections_.find(node);
    if (it != connections_.end() && it->second.format) return clampChannels(it->second.format->channels);
    if (node == input_.get()) return clampChannels(inputFormatCache_.channels);
    return 2;
}

AudioFormat AudioGraph::outputFormatOf(const AudioNode* node) const {
    return {kGraphSampleRate, channelsOf(node)};
}

void AudioGraph::rebuildPlan() {
    auto plan = std::make_shared<RenderPlan>();
    // Depth-first from the main mixer: every node that feeds it, sources first.
    std::map<const AudioNode*, int> index;
    // Adds a node after all its inputs, so each buffer is filled before a mixer reads it. Players
    // P and Q feeding mixer M give the entries P, Q, M, main; M has inputs 0 and 1, main has input
    // 2, and mainIndex is 3. A node with no path to the main mixer gets no entry and is not
    // rendered.
    std::function<int(const std::shared_ptr<AudioNode>&)> visit = [&](const std::shared_ptr<AudioNode>& n) {
        if (auto it = index.find(n.get()); it != index.end()) return it->second;
        std::vector<int> inputs;
        for (const auto& candidate : nodes_) {
            auto c = connections_.find(candidate.get());
            if (c != connections_.end() && c->second.to == n) inputs.push_back(visit(candidate));
        }
        RenderPlan::Entry e;
        e.node = n.get();
        e.kind = n->kind();
        e.channels = channelsOf(n.get());
        e.buffer.assign(std::size_t(kMaxFrames * e.channels), 0.0f);
        e.inputs = std::move(inputs);
        if (auto p = processors_.find(n.get()); p != processors_.end()) {
            e.pre = p->second.pre.get();
            e.post = p->second.post.get();
            for (const auto& keep : {p->second.pre, p->second.post})
                if (keep) plan->keepProcessors.push_back(keep);
        }
        plan->entries.push_back(std::move(e));
        plan->keepNodes.push_back(n);
        const int i = int(plan->entries.size()) - 1;
        index[n.get()] = i;
        return i;
    };
    plan->mainIndex = visit(mainMixer_);
    {
        std::lock_guard lock(tapsMutex_);
        for (const auto& tap : taps_) {
            auto it = index.find(tap->node);
            // A tap on a node outside the plan stays installed but silent, and is picked up by the
            // first rebuild that includes its node.
            if (it == index.end()) continue;
            plan->entries[std::size_t(it->second)].tap = tap.get();
            plan->keepTaps.push_back(tap);
        }
    }
    plan->tapScratch.assign(std::size_t(kMaxFrames * 2), 0.0f);

    std::shared_ptr<RenderPlan> old = std::move(planOwner_);
    planOwner_ = plan;
    // The new plan is published before the old one is retired. The other way round, a cycle could
    // still pick up the old plan after its retirement had been stamped.
    plan_.store(plan.get(), std::memory_order_release);
    if (old) retire(std::move(old));
    collectGarbage();
}

// Counts the samples mixers take in per frame: a mono and a stereo player into one stereo mixer
// feeding the main mixer give 1 + 2 + 2 = 5.
std::size_t AudioGraph::mixedSamplesPerFrame() const {
    std::size_t samples = 0;
    if (!planOwner_) return samples;
    for (const auto& e : planOwner_->entries)
        for (int i : e.inputs) samples += std::size_t(planOwner_->entries[std::size_t(i)].channels);
    return samples;
}

// Without a valid input format the graph assumes a mono input at its own rate, so a plan can still
// be built.
void AudioGraph::prepare() {
    inputFormatCache_ = inputFormat();
    if (!inputFormatCache_.valid()) inputFormatCache_ = {kGraphSampleRate, 1};
    rebuildPlan();
}

void AudioGraph::start() {
    if (running_) return;
    prepare();
    // The plan must exist by now, because it tells whether the input node reaches the main mixer;
    // input is requested from the device layer only then. If opening the streams throws, running_
    // is still false.
    const bool wantInput = std::any_of(planOwner_->entries.begin(), planOwner_->entries.end(),
                                       [&](const RenderPlan::Entry& e) { return e.node == input_.get(); });
    streams_ = devices_->openStreams(wantInput, inputDevice_, outputDevice_);
    inputScratch_.assign(std::size_t(kMaxFrames * std::max(streams_->inputChannels(), 1)), 0.0f);
    stopRequested_ = false;
    running_ = true;
    if (clock_ == Clock::RealTime) {
        renderThread_ = std::thread([this] { renderLoop(); });
        serviceThread_ = std::thread([this] { serviceLoop(); });
    }
}

void AudioGraph::stop() {
    if (!running_) return;
    stopRequested_ = true;
    if (renderThread_.joinable()) renderThread_.join();
    if (serviceThread_.joinable()) {
        // A thread cannot join itself, so when stop() is called from a callback on the service
        // thread, that thread is detached instead.
        if (serviceThread_.get_id() == std::this_thread::get_id())
            serviceThread_.detach();
        else
            serviceThread_.join();
    }
    running_ = false;
    streams_.reset();
    // The render thread has ended, so retired objects need not wait for further cycles.
    graveyard_.clear();
}

void AudioGraph::installTap(const std::shared_ptr<AudioNode>& node, int bus, std::int64_t bufferFrames,
                            std::optional<AudioFormat> format, TapBlock block) {
    if (!node || !isAttached(node.get()))
        throw GraphException(std::string("required condition is false: node is attached to this graph"));
    if (bus != 0) throw GraphException(std::string("required condition is false: bus 0 only"));
    if (bufferFrames < 16 || bufferFrames > 65536)
        throw GraphException(std::string("required condition is false: tap size in range"));
    if (format && !format->valid()) throw GraphException(std::string("Invalid HW format for the tap"));
    // Only the channel count of the requested format is used; the samples stay at the graph's
    // rate.
    const int channels = format ? clampChannels(format->channels) : channelsOf(node.get());
    {
        std::lock_guard lock(tapsMutex_);
        for (const auto& t : taps_)
            if (t->node == node.get() && t->bus == bus)
                throw GraphException(std::string("required condition is false: nullptr == Tap()"));
        taps_.push_back(std::make_shared<TapSlot>(node.get(), bus, bufferFrames, channels, std::move(block)));
    }
    // Outside the lock, because rebuildPlan() takes tapsMutex_ itself.
    rebuildPlan();
}

void AudioGraph::removeTap(const AudioNode* node, int bus) {
    std::shared_ptr<TapSlot> removed;
    {
        std::lock_guard lock(tapsMutex_); // waits for a running tap block
        for (auto it = taps_.begin(); it != taps_.end(); ++it) {
            if ((*it)->node == node && (*it)->bus == bus) {
                removed = *it;
                taps_.erase(it);
                break;
            }
        }
    }
    if (removed) {
        rebuildPlan();
        retire(std::move(removed));
    }
}

// A null processor clears the stage, and the node's entry goes once both stages are empty. The
// entry is keyed by the node's address and detach() drops it.
void AudioGraph::setProcessor(const std::shared_ptr<AudioNode>& node, ProcessorStage stage,
                              std::shared_ptr<RenderProcessor> processor) {
    if (!node) return;
    Processors& slot = processors_[node.get()];
    (stage == ProcessorStage::PreFader ? slot.pre : slot.post) = std::move(processor);
    if (!slot.pre && !slot.post) processors_.erase(node.get());
    rebuildPlan(); // the old plan keeps a replaced processor alive until it is retired
}

void AudioGraph::retire(std::shared_ptr<void> object) {
    if (!object) return;
    if (!running_) return; // nothing renders: the object may go at once
    graveyard_.push_back({std::move(object), cycle_.load(std::memory_order_acquire)});
}

// Frees what no cycle can still be using. An object retired at count 10 may be in use by the cycle
// that ends at 11, and is freed once the count reaches 12. The freeing happens on the calling
// thread, not on the render thread.
void AudioGraph::collectGarbage() {
    if (!running_) {
        graveyard_.clear();
        return;
    }
    const std::uint64_t now = cycle_.load(std::memory_order_acquire);
    graveyard_.erase(std::remove_if(graveyard_.begin(), graveyard_.end(),
                                    [&](const Retired& r) { return now >= r.cycle + 2; }),
                     graveyard_.end());
}

void AudioGraph::renderCycle(int frames) {
    frames = std::clamp(frames, 1, kMaxFrames);
    DeviceStreams* streams = streams_.get();
    const int inCh = streams ? streams->inputChannels() : 0;
    if (inCh > 0) {
        const int captured = streams->readInput(inputScratch_.data(), frames);
        capturedFrames_.fetch_add(std::uint64_t(std::clamp(captured, 0, frames)), std::memory_order_relaxed);
    }

    // Loaded once, so an edit made during the cycle takes effect in the next one and never mixes
    // two plans.
    RenderPlan* plan = plan_.load(std::memory_order_acquire);
    const float* out = kSilence;
    if (plan) {
        for (auto& e : plan->entries) {
            float* buf = e.buffer.data();
            const int n = frames * e.channels;
            switch (e.kind) {
            case AudioNode::Kind::Input:
                if (inCh > 0) adaptChannels(inputScratch_.data(), std::min(inCh, 2), buf, e.channels, frames, false);
                else
                    std::fill_n(buf, n, 0.0f);
                break;
            case AudioNode::Kind::Player:
                static_cast<PlayerNode*>(e.node)->renderInto(buf, frames, e.channels);
                break;
            default:
                // The first input is copied in, the others are added to it.
                if (e.inputs.empty()) std::fill_n(buf, n, 0.0f);
                for (std::size_t k = 0; k < e.inputs.size(); ++k) {
                    const auto& src = plan->entries[std::size_t(e.inputs[k])];
                    adaptChannels(src.buffer.data(), src.channels, buf, e.channels, frames, k > 0);
                }
                break;
            }
            if (e.pre) e.pre->process(buf, frames, e.channels);
            {
                const float target = e.node->outputVolume();
                // A negative renderedVolume_ marks a node not rendered before, which starts at its
                // target without a ramp. Later changes glide across one cycle to avoid a step in
                // the signal. The value lives in the node, so a rebuilt plan does not restart the
                // ramp.
                const float from = e.node->renderedVolume_ < 0.0f ? target : e.node->renderedVolume_;
                rampSamples(buf, frames, e.channels, from, target);
                e.node->renderedVolume_ = target;
            }
            if (e.post) e.post->process(buf, frames, e.channels);
            if (TapSlot* tap = e.tap) {
                const std::size_t want = std::size_t(frames * tap->channels);
                if (tap->firstFrame.load(std::memory_order_relaxed) < 0)
                    tap->firstFrame.store(renderedFrames_, std::memory_order_release);
                // When the service thread falls behind, the tap loses this whole cycle and the
                // overrun is counted; the render thread does not wait for room.
                if (tap->ring.writeAvailable() < want) {
                    tapOverruns_.fetch_add(1, std::memory_order_relaxed);
                } else if (tap->channels == e.channels) {
                    tap->ring.write(buf, want);
                } else {
                    adaptChannels(buf, e.channels, plan->tapScratch.data(), tap->channels, frames, false);
                    tap->ring.write(plan->tapScratch.data(), want);
                }
            }
        }
        out = plan->entries[std::size_t(plan->mainIndex)].buffer.data();
    }
    if (streams) streams->writeOutput(out, frames);
    renderedFrames_ += frames;
    renderedFramesSeen_.fetch_add(std::uint64_t(frames), std::memory_order_relaxed);
    // Must stay the last step: retire() and collectGarbage() read this count as proof that the
    // cycle no longer touches its plan. Raised earlier, it would let objects be freed while in
    // use.
    cycle_.fetch_add(1, std::memory_order_release);
}

void AudioGraph::serviceOnce() {
    std::vector<std::shared_ptr<AudioNode>> players;
    {
        std::lock_guard lock(tapsMutex_);
        for (const auto& tap : taps_) {
            const std::size_t block = std::size_t(tap->bufferFrames * tap->channels);
            while (tap->ring.readAvailable() >= block) {
                // The ring is interleaved while tap blocks expect one array per channel, so in a
                // 1024-frame stereo block sample 2f + c moves to 1024c + f. Less than a full block
                // stays in the ring for a later pass.
                tap->ring.read(tap->interleaved.data(), block);
                for (std::int64_t f = 0; f < tap->bufferFrames; ++f)
                    for (int c = 0; c < tap->channels; ++c)
                        tap->planar[std::size_t(c * tap->bufferFrames + f)] =
                            tap->interleaved[std::size_t(f * tap->channels + c)];
                TapBuffer buffer;
                buffer.channels = tap->channels;
                buffer.frameLength = tap->bufferFrames;
                buffer.sampleRate = kGraphSampleRate;
                buffer.sampleTime = tap->firstFrame.load(std::memory_order_acquire) + tap->delivered;
                buffer.data = tap->pointers.data();
                tap->delivered += tap->bufferFrames;
                if (tap->block) tap->block(buffer);
            }
        }
        for (const auto& w : players_)
            if (auto p = w.lock()) players.push_back(std::move(p));
    }
    // Completions run after the lock is released, on strong references taken under it, so they may
    // attach or detach nodes, which needs the same lock. Tap blocks, in contrast, run while it is
    // held.
    for (const auto& p : players) static_cast<PlayerNode&>(*p).serviceCompletion();
}

void AudioGraph::renderLoop() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(int(1e6 * kRenderFrames / kGraphSampleRate));
    auto next = clock::now();
    while (!stopRequested_.load(std::memory_order_acquire)) {
        renderCycle(kRenderFrames);
        // Advances a fixed schedule instead of sleeping one period after each cycle, so the time
        // spent rendering does not add up as drift. A short delay is caught up by cycles without
        // sleep; beyond 200 ms the missed time is skipped rather than rendered in a burst.
        next += period;
        const auto now = clock::now();
        if (now - next > std::chrono::milliseconds(200)) next = now; // fell far behind: resync
        std::this_thread::sleep_until(next);
    }
}

// Polls every 2 ms, so the render thread never has to wake or wait for it. Audio still in the
// rings when a stop is requested may go undelivered.
void AudioGraph::serviceLoop() {
    while (!stopRequested_.load(std::memory_order_acquire)) {
        serviceOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace halvix::engine::graph
