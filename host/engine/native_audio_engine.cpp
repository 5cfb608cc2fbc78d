// The engine object itself: construction, destruction and the factory. Its
// concerns live in files of their own: engine_lifecycle.cpp (start, stop,
// reconnect), engine_devices.cpp, engine_gains.cpp, engine_taps.cpp (taps,
// meters and the publish ring), dry_mic_tap.cpp and engine_playlist.cpp.
#include "host/engine/native_audio_engine.h"

#include <QCoreApplication>
#include <QObject>

#include "host/engine/devices/deferred_device_layer.h"
#include "host/engine/devices/pulse_device_layer.h"
#include "host/engine/devices/virtual_device_layer.h"
#include "host/engine/engine_internal.h"

namespace halvix {

using engine::graph::AudioGraph;
using engine::graph::MixerNode;

NativeAudioEngine::NativeAudioEngine(std::shared_ptr<engine::DeviceLayer> devices, const EngineOptions& options)
    : devices_(std::move(devices)),
      options_(options),
      graph_(std::make_unique<AudioGraph>(devices_, options.clock)),
      micMixer_(std::make_shared<MixerNode>()),
      playlistMixer_(std::make_shared<MixerNode>()),
      masterMixer_(std::make_shared<MixerNode>()),
      mix_(std::make_shared<MixState>()),
      masterBus_(std::make_shared<engine::MasterBus>()) {
    // A QObject belongs to the thread that creates it, so it is moved to the application's thread
    // in case the engine is built on another one.
    context_ = new QObject();
    if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

NativeAudioEngine::~NativeAudioEngine() {
    // Detached first, so the layer no longer holds a handler into an engine that is being taken
    // apart.
    devices_->setEventHandler(nullptr);
    tearDown();
    // Members die in reverse order of declaration, which would release the mixers and masterBus_
    // before the graph; resetting it here makes the graph go first.
    graph_.reset();
    // Deletion is left to the event loop of the thread context_ lives on, since this destructor
    // may run on another.
    if (context_) context_->deleteLater();
}

void NativeAudioEngine::status(const std::string& text) {
    if (onStatus) onStatus(text);
}

// ---- factory ----------------------------------------------------------------

std::shared_ptr<NativeAudioEngine> makeNativeAudioEngine(const EngineOptions& options) {
    std::shared_ptr<engine::DeviceLayer> devices = options.devices;
    auto connect = [] { return std::shared_ptr<engine::DeviceLayer>(engine::PulseDeviceLayer::connect(1500)); };
    // A layer passed in the options wins even over forceVirtual.
    if (!devices && !options.forceVirtual)
        devices = options.connectInBackground ? std::make_shared<engine::DeferredDeviceLayer>(connect) : connect();
    // Reached with null when virtual devices are forced or the direct connect() gave no layer; a
    // deferred layer is never null here.
    if (!devices) devices = std::make_shared<engine::VirtualDeviceLayer>();
    return std::make_shared<NativeAudioEngine>(std::move(devices), options);
}

std::shared_ptr<NativeAudioEngine> makeNativeAudioEngine(bool forceVirtual) {
    EngineOptions options;
    options.forceVirtual = forceVirtual;
    return makeNativeAudioEngine(options);
}

} // namespace halvix
