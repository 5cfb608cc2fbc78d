#include "host/engine/devices/deferred_device_layer.h"

#include <mutex>
#include <thread>
#include <vector>

#include "host/engine/devices/virtual_device_layer.h"
#include "host/engine/graph/graph_error.h"

namespace halvix::engine {

struct DeferredDeviceLayer::Shared {
    std::mutex mutex;
    std::shared_ptr<DeviceLayer> layer;         // once settled
    std::vector<std::function<void()>> waiting; // whenSettled() before then
    DeferredDeviceLayer* owner = nullptr;       // null once the layer is gone
};

namespace {

// On the connecting thread: hands the new layer to its owner, or drops it
// when the owner went away meanwhile.
void settle(const std::shared_ptr<DeferredDeviceLayer::Shared>& shared, std::shared_ptr<DeviceLayer> layer,
            const std::function<void(const DeviceEvent&)>& forward) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(shared->mutex);
        if (!shared->owner) return; // `layer` goes here, on this thread
        // Installed under our lock so that the owner's destructor, which
        // takes it first, always finds the handler it has to remove.
        layer->setEventHandler(forward);
        shared->layer = std::move(layer);
        waiting.swap(shared->waiting);
    }
    for (auto& then : waiting) then();
}

} // namespace

DeferredDeviceLayer::DeferredDeviceLayer(Connect connect) : shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
    // Reaches this layer only through the settled layer's handler, which
    // the destructor removes before this layer is gone.
    auto forward = [this](const DeviceEvent& event) { reportEvent(event.kind); };
    std::thread([shared = shared_, connect = std::move(connect), forward = std::move(forward)] {
        std::shared_ptr<DeviceLayer> layer = connect ? connect() : nullptr;
        settle(shared, layer ? std::move(layer) : std::make_shared<VirtualDeviceLayer>(), forward);
    }).detach();
}

DeferredDeviceLayer::~DeferredDeviceLayer() {
    std::shared_ptr<DeviceLayer> layer;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->owner = nullptr;
        shared_->waiting.clear();
        layer = shared_->layer;
    }
    // After this no event of the settled layer reaches us: a report in
    // progress holds the layer's handler lock until it has returned.
    if (layer) layer->setEventHandler(nullptr);
}

bool DeferredDeviceLayer::settled() const { return current() != nullptr; }

void DeferredDeviceLayer::whenSettled(std::function<void()> then) {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->layer) {
            shared_->waiting.push_back(std::move(then));
            return;
        }
    }
    then();
}

std::shared_ptr<DeviceLayer> DeferredDeviceLayer::current() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->layer;
}

bool DeferredDeviceLayer::isVirtual() const {
    auto layer = current();
    return layer && layer->isVirtual();
}

DeviceSnapshot DeferredDeviceLayer::snapshot() {
    if (auto layer = current()) return layer->snapshot();
    DeviceSnapshot none;
    none.ok = false;
    return none;
}

int DeferredDeviceLayer::setDefaultInput(std::uint32_t id) {
    auto layer = current();
    return layer ? layer->setDefaultInput(id) : kNotSettled;
}

StreamFormat DeferredDeviceLayer::inputFormat(std::uint32_t id) {
    auto layer = current();
    return layer ? layer->inputFormat(id) : StreamFormat{};
}

std::unique_ptr<DeviceStreams> DeferredDeviceLayer::openStreams(bool wantInput, std::uint32_t inputId,
                                                                std::uint32_t outputId) {
    auto layer = current();
    if (!layer) throw graph::GraphStartError("The audio server has not answered yet");
    return layer->openStreams(wantInput, inputId, outputId);
}

MicAuthorization DeferredDeviceLayer::authorization() {
    auto layer = current();
    return layer ? layer->authorization() : MicAuthorization::NotDetermined;
}

bool DeferredDeviceLayer::ensureConnected() {
    auto layer = current();
    return layer && layer->ensureConnected();
}

bool DeferredDeviceLayer::reopenStreams(std::uint32_t inputId, std::uint32_t outputId) {
    auto layer = current();
    return layer && layer->reopenStreams(inputId, outputId);
}

ClockStats DeferredDeviceLayer::clockStats() const {
    auto layer = current();
    return layer ? layer->clockStats() : ClockStats{};
}

bool DeferredDeviceLayer::reopenInput(std::uint32_t inputId) {
    auto layer = current();
    return layer && layer->reopenInput(inputId);
}

std::optional<std::string> DeferredDeviceLayer::openedInputUid() const {
    auto layer = current();
    return layer ? layer->openedInputUid() : std::nullopt;
}

RealtimeState DeferredDeviceLayer::realtime(AudioThread thread) const {
    auto layer = current();
    return layer ? layer->realtime(thread) : RealtimeState::Unknown;
}

} // namespace halvix::engine
