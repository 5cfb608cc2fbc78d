#pragma once
// The host end of the mixer engine channel. Owns the audio engine and the
// publisher, turns each channel call into engine or publisher operations, and
// each engine or publisher report into one "hostMessage" event (a compact JSON
// object text) sent to the UI.
//
// Threads: calls arrive and are handled on the main thread. Engine and
// publisher reports may come from any thread: the event is serialised there
// and only the finished text is queued to the main thread, so events reach
// the UI from the main thread in the order they were raised.
//
// Lifetime: whoever registers the plug-in keeps the returned pointer for as
// long as the channel should answer (the host: the whole run). Every callback
// and queued delivery holds the plug-in weakly; once it is gone they do
// nothing, and calls on the channel get the not-implemented answer.
#include <functional>
#include <memory>
#include <optional>

#include "host/common/engine_api.h"
#include "host/common/publisher_api.h"
#include "protocol/mixer_channel.h"
#include "toolkit/method_channel.h"
#include "toolkit/plugin_registry.h"

namespace halvix {

class MixerEnginePlugin : public std::enable_shared_from_this<MixerEnginePlugin> {
public:
    // `engine` is usually also the MasterFeedSource the publisher reads from.
    MixerEnginePlugin(std::shared_ptr<AudioEngineApi> engine, std::unique_ptr<WhipPublisherApi> publisher);
    ~MixerEnginePlugin();
    MixerEnginePlugin(const MixerEnginePlugin&) = delete;
    MixerEnginePlugin& operator=(const MixerEnginePlugin&) = delete;

    // Opens "halvix/mixer_engine" on the registrar's messenger, creates the
    // plug-in, points the publisher at the engine's publish mix, installs the
    // engine and publisher callbacks and then the call handler.
    static std::shared_ptr<MixerEnginePlugin> registerWith(toolkit::PluginRegistrar& registrar,
                                                           std::shared_ptr<AudioEngineApi> engine,
                                                           std::unique_ptr<WhipPublisherApi> publisher);

    // Dispatches one call through the method table; answers exactly once
    // (now or, for the asynchronous operations, later from the main thread).
    // A name not in the table gets the not-implemented answer.
    void handle(const toolkit::MethodCall& call, toolkit::MethodResultPtr result);

    // A gain argument as a 32-bit float: numbers convert, booleans read as
    // 0 or 1, anything else (or nothing) is absent.
    static std::optional<float> floatArg(const toolkit::Value* value);

    // Ends any publish session; `done` runs on the main thread once the
    // endpoint was told (used when the program quits while on air).
    void stopPublishing(std::function<void()> done);

    AudioEngineApi& engine() const { return *audio_; }
    WhipPublisherApi& publisher() const { return *whip_; }

private:
    // One handler per entry of the channel's method table (protocol/mixer_channel.h).
    struct Calls;

    void bindCallbacks();
    // Serialises the event on the calling thread and queues its delivery;
    // drops it when it is not valid JSON (a non-finite number, text that is
    // not UTF-8) or when the plug-in is gone.
    static void post(const std::weak_ptr<MixerEnginePlugin>& weak, const protocol::Event& event);
    void sendHostMessage(const std::string& text);

    std::unique_ptr<toolkit::MethodChannel> channel_;
    std::shared_ptr<AudioEngineApi> audio_;
    std::unique_ptr<WhipPublisherApi> whip_;
    // The engine's processing as last set (a call may change some keys
    // only), and whether an event is on air (its first go-live starts the
    // integrated loudness anew; endEvent closes it).
    VoiceChainSettings voiceChain_;
    MasterProcessing masterProcessing_;
    bool eventOnAir_ = false;
};

} // namespace halvix
