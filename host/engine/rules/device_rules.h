#pragma once
// Which audio devices a broadcasting console offers, in which order, and
// which one it prefers. The device layer describes every source and sink
// of the audio server as a DeviceDescription; these rules never talk to a
// server, so they are checked against tables of descriptions.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/common/engine_api.h"

namespace halvix::engine {

// What the device layer knows of one device. A source has input channels
// only, a sink output channels only. Optional fields are "could not read".
struct DeviceDescription {
    std::uint32_t id = 0;                 // our numeric device id, never 0
    std::optional<std::string> name;      // what the operator reads
    std::optional<std::string> uid;       // the server's stable object name
    std::optional<bool> alive;            // absent: liveness unknown
    int inputChannels = 0;
    int outputChannels = 0;
    std::optional<bool> aggregate;        // a monitor or a combining/virtual sink
};

// Sources and sinks live in separate id spaces on the audio server, so the
// snapshot keeps them apart: `inputs` are the sources, `outputs` the sinks.
struct DeviceSnapshot {
    std::vector<DeviceDescription> inputs;  // enumeration order
    std::vector<DeviceDescription> outputs;
    std::uint32_t defaultInput = 0;         // 0: none or unreadable
    std::uint32_t defaultOutput = 0;
    std::set<std::string> captureMicrophoneUids;
    bool ok = true;                         // false: the device list could not be read
};

bool isExcludedAggregateName(const std::string& name);
bool looksLikeInputInterface(const std::string& lowerName);
bool isVirtualAudioCable(const std::string& lowerName);
bool isSelectableInputDevice(const DeviceDescription& d, const std::set<std::string>& captureMicUids);
bool isSelectableOutputDevice(const DeviceDescription& d);

std::vector<InputDevice> buildInputList(const DeviceSnapshot& s);
std::vector<InputDevice> buildOutputList(const DeviceSnapshot& s);

// The concrete input to use when the operator asked for the system default:
// the operator's earlier choice unless the system default is a virtual
// aggregate, else the first built-in or well-known interface.
std::optional<std::string> preferredConcreteInputId(const std::vector<InputDevice>& inputs,
                                                    const std::string& defaultInputName,
                                                    const std::optional<std::string>& selected);

// The output to bind for `selectedOutputId`: the listed device itself, or for
// "default" (or an unlisted id) the first built-in speaker-like output.
std::optional<InputDevice> outputToBind(const std::vector<InputDevice>& outputs,
                                        const std::optional<std::string>& selectedOutputId);

// Case-insensitive, locale-aware helpers.
bool containsCaseInsensitive(const std::string& haystack, const std::string& needle);
void sortByLabel(std::vector<InputDevice>& devices);
std::string lowerCase(const std::string& s);

} // namespace halvix::engine
