#include "host/engine/devices/deferred_device_layer.h"

#include "host/engine/devices/virtual_device_layer.h"

namespace halvix::engine {

DeferredDeviceLayer::DeferredDeviceLayer(Connect connect) {
    thread_ = std::thread([this, connect = std::move(connect)] {
        std::shared_ptr<DeviceLayer> layer = connect ? connect() : nullptr;
        settle(layer ? std::move(layer) : std::make_shared<VirtualDeviceLayer>());
    });
}

DeferredDeviceLayer::~DeferredDeviceLayer() {
    // The last reference may go in a callback run on the connecting thread,
    // which cannot wait for itself.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    // After this no event of the settled layer reaches us: a report in
    // progress holds the layer's handler lock until it has returned.
    if (layer_) layer_->setEventHandler(nullptr);
}

void DeferredDeviceLayer::settle(std::shared_ptr<DeviceLayer> layer) {
    layer->setEventHandler([this](const DeviceEvent& event) { reportEvent(event.kind); });
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        layer_ = std::move(layer);
        waiting.swap(waiting_);
    }
    settledCv_.notify_all();
    for (auto& then : waiting) then();
}

bool DeferredDeviceLayer::settled() const {
    std::lock_guard lock(mutex_);
    return layer_ != nullptr;
}

void DeferredDeviceLayer::whenSettled(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (!layer_) {
            waiting_.push_back(std::move(then));
            return;
        }
    }
    then();
}

DeviceLayer& DeferredDeviceLayer::layer() const {
    std::unique_lock lock(mutex_);
    settledCv_.wait(lock, [this] { return layer_ != nullptr; });
    return *layer_;
}

} // namespace halvix::engine
