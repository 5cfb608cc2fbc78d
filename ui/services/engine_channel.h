#pragma once
// The UI's typed client of the mixer engine channel ("halvix/mixer_engine"):
// one function per entry of the channel's method table
// (protocol/mixer_channel.h), named after it, which builds the call's
// argument from that entry's keys. The host answers each call in
// MixerEnginePlugin's handler of the same name (Method::GoLive:
// EngineChannel::goLive here, MixerEnginePlugin::Calls::onGoLive there).
//
// Every function answers with the host's result, or fails with a
// PlatformException: the host's error answer (its code is one of
// protocol::kErrorCodes), or protocol::error::missingPlugin when no handler
// answered (an unknown method, the plug-in gone, or no host at all).
//
// Main thread only.
#include "protocol/mixer_channel.h"
#include "toolkit/async/future.h"
#include "toolkit/value.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace toolkit {
class BinaryMessenger;
class MethodChannel;
} // namespace toolkit

namespace studio {

// An error answer of the host over the channel (or no host at all).
class PlatformException : public std::exception {
public:
    PlatformException(QString code, std::optional<QString> message, toolkit::Value details = {});
    const QString& code() const { return code_; }
    const std::optional<QString>& message() const { return message_; }
    const toolkit::Value& details() const { return details_; }
    // "PlatformException(code, message, details, null)"; absent parts read null.
    QString textForm() const;
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString code_;
    std::optional<QString> message_;
    toolkit::Value details_;
    std::string what_;
};

// The engine's processing as setProcessing takes it: each value set is sent,
// the others keep theirs on the host.
struct ProcessingChange {
    std::optional<bool> limiter;
    std::optional<double> ceiling; // dBTP
    std::optional<bool> highPass;
    std::optional<bool> gate;
    std::optional<double> gateThreshold; // dBFS
    std::optional<bool> compressor;
    std::optional<double> compressorThreshold; // dBFS
    std::optional<double> compressorRatio;     // n:1
};

class EngineChannel {
public:
    using Answer = toolkit::Future<toolkit::Value>;

    // `messenger` null: no host; every call then fails with missingPlugin.
    explicit EngineChannel(toolkit::BinaryMessenger* messenger);
    ~EngineChannel();
    EngineChannel(const EngineChannel&) = delete;
    EngineChannel& operator=(const EngineChannel&) = delete;

    Answer micPermissionStatus();
    Answer requestMicAccess();
    Answer startEngine();
    Answer load();
    // No id: the saved or default microphone.
    Answer armMic(std::optional<std::string> deviceId = std::nullopt);
    Answer listDevices();
    Answer listOutputs();
    Answer reloadDevices();
    Answer setInputDevice(const std::string& deviceId);
    Answer setOutputDevice(const std::string& deviceId);
    Answer setGains(std::optional<double> mic, std::optional<double> playlist, std::optional<double> master);
    Answer setMutes(std::optional<bool> mic, std::optional<bool> playlist);
    Answer setCues(std::optional<bool> mic, std::optional<bool> playlist);
    Answer queueTrack(const std::string& id, const std::string& title, const std::string& url,
                      std::optional<std::int64_t> assetId);
    Answer play(const std::string& trackId);
    Answer pause(const std::string& trackId);
    Answer restart(const std::string& trackId);
    Answer remove(const std::string& trackId);
    // `whipToken`: the endpoint's stream key (empty: none, and the URL travels alone).
    Answer goLive(const std::string& whipUrl, const std::string& whipToken = {});
    Answer stopPublish();
    Answer endEvent();
    Answer setProcessing(const ProcessingChange& change);
    Answer dispose();
    Answer eval(const std::string& script);

    // Host -> UI: `handler` gets the text of every "hostMessage" event; an
    // empty handler stops listening.
    void onHostMessage(std::function<void(const std::string& text)> handler);

private:
    Answer call(halvix::protocol::Method method, toolkit::Value argument = {});

    std::unique_ptr<toolkit::MethodChannel> channel_;
};

} // namespace studio
