/*
 * Decides which audio devices the user can choose from and which one to use when the choice is
 * open. A DeviceSnapshot goes through buildList(), which filters it with the selectable checks,
 * sorts it by label and puts a "default" entry in front. preferredConcreteInputId() and
 * outputToBind() then work on such finished lists and match words in the labels. Nothing is
 * remembered between calls, so results depend only on the arguments.
 */
#include "host/engine/rules/device_rules.h"

#include <QCollator>
#include <QString>
#include <algorithm>

namespace halvix::engine {
namespace {

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is not scanned.
bool startsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

} // namespace

std::string lowerCase(const std::string& s) {
    return QString::fromStdString(s).toLower().toStdString();
}

bool containsCaseInsensitive(const std::string& haystack, const std::string& needle) {
    return QString::fromStdString(haystack).contains(QString::fromStdString(needle),
                                                     Qt::CaseInsensitive);
}

void sortByLabel(std::vector<InputDevice>& devices) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Stable, so devices whose labels compare equal keep the order they came in.
    std::stable_sort(devices.begin(), devices.end(), [&](const InputDevice& a, const InputDevice& b) {
        return collator.compare(QString::fromStdString(a.label), QString::fromStdString(b.label)) < 0;
    });
}

// Names the system gives its own hidden combining devices.
bool isExcludedAggregateName(const std::string& name) {
    // The prefixes are matched with their exact case on the original name; the looser checks below
    // need the lowered copy.
    if (startsWith(name, "CADefaultDeviceAggregate") || startsWith(name, "VPAUAggregate")) return true;
    const std::string lower = lowerCase(name);
    return has(lower, "vpauaggregate") || has(lower, "aggregate device") || has(lower, "aggregateaudio");
}

// Expects a name already passed through lowerCase(), as the words compared here are all lower
// case.
bool looksLikeInputInterface(const std::string& lower) {
    if (has(lower, "mic")) return true;
    if (has(lower, "built-in")) return true;
    if (has(lower, "macbook") && has(lower, "microphone")) return true;
    if (has(lower, "scarlett")) return true;
    if (has(lower, "focusrite")) return true;
    if (has(lower, "usb") && (has(lower, "audio") || has(lower, "interface"))) return true;
    return has(lower, "input");
}

bool isVirtualAudioCable(const std::string& lower) {
    return has(lower, "airbeam") || has(lower, "blackhole") || has(lower, "loopback") ||
           has(lower, "soundflower");
}

bool isSelectableInputDevice(const DeviceDescription& d, const std::set<std::string>& captureMicUids) {
    // A device that doesn't report `alive` counts as alive; only an explicit false rules it out.
    if ((d.alive && !*d.alive) || d.inputChannels <= 0) return false;
    if (d.aggregate && *d.aggregate) return false;
    const std::string name = d.name.value_or("");
    const std::string lower = lowerCase(name);
    if (isExcludedAggregateName(name)) return false;
    if (has(lower, "speaker")) return false;
    if (has(lower, "headphone") && !has(lower, "mic")) return false;
    // From here the first match accepts. A known capture microphone gets in whatever its name, but
    // only after the speaker and headphone checks above, which it can't override.
    if (d.uid && captureMicUids.count(*d.uid)) return true;
    // A device without outputs can only be an input. One with both directions must be recognised
    // by its name below.
    if (d.outputChannels == 0) return true;
    if (looksLikeInputInterface(lower)) return true;
    return isVirtualAudioCable(lower);
}

bool isSelectableOutputDevice(const DeviceDescription& d) {
    if ((d.alive && !*d.alive) || d.outputChannels <= 0) return false;
    if (d.aggregate && *d.aggregate) return false;
    const std::string name = d.name.value_or("");
    if (isExcludedAggregateName(name)) return false;
    const std::string lower = lowerCase(name);
    // The spaces around "mic" keep words that merely contain it: "USB Mic" is refused as an
    // output, while "Dynamic Out" stays.
    if (has(lower, "microphone") || endsWith(lower, " mic") || has(lower, " mic ")) return false;
    return true;
}

namespace {

const DeviceDescription* findDevice(const std::vector<DeviceDescription>& devices, std::uint32_t id) {
    for (const auto& d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

std::vector<InputDevice> buildList(const DeviceSnapshot& s, bool input) {
    const std::uint32_t def = input ? s.defaultInput : s.defaultOutput;
    // The "default" entry is there even for a failed snapshot, so the list is never empty; its
    // device id is 0 when no default is known.
    std::vector<InputDevice> result{
        {"default", input ? "System Default Microphone" : "Default output", def}};
    if (!s.ok) return result;

    const auto& devices = input ? s.inputs : s.outputs;
    std::set<std::uint32_t> seen;
    // Marking the default as seen makes the loop skip it; it gets its own entry afterwards, under
    // stricter naming rules.
    if (def != 0) seen.insert(def);
    auto selectable = [&](const DeviceDescription& d) {
        return input ? isSelectableInputDevice(d, s.captureMicrophoneUids) : isSelectableOutputDevice(d);
    };
    std::vector<InputDevice> concrete;
    for (const auto& d : devices) {
        if (d.id == 0 || seen.count(d.id)) continue;
        if (!selectable(d)) continue;
        // Unnamed devices stay selectable under their number, for example "Input 12".
        const std::string fallback = (input ? "Input " : "Output ") + std::to_string(d.id);
        concrete.push_back({std::to_string(d.id), d.name.value_or(fallback), d.id});
        seen.insert(d.id);
    }
    // The default device appears a second time under its own id, so it can be picked for itself:
    // with default 7 the list holds "default" and "7", both pointing to device 7. Unlike the
    // others it needs a real name, without which only the "default" entry stands for it.
    if (def != 0) {
        const DeviceDescription* d = findDevice(devices, def);
        const bool listed = std::any_of(concrete.begin(), concrete.end(),
                                        [&](const InputDevice& e) { return e.audioDeviceID == def; });
        if (d && d->name && !d->name->empty() && selectable(*d) && !listed)
            concrete.insert(concrete.begin(), {std::to_string(def), *d->name, def});
    }
    // Sorted before being appended, so that "default" stays on top whatever the labels are.
    sortByLabel(concrete);
    result.insert(result.end(), concrete.begin(), concrete.end());
    return result;
}

} // namespace

std::vector<InputDevice> buildInputList(const DeviceSnapshot& s) { return buildList(s, true); }
std::vector<InputDevice> buildOutputList(const DeviceSnapshot& s) { return buildList(s, false); }

std::optional<std::string> preferredConcreteInputId(const std::vector<InputDevice>& inputs,
                                                    const std::string& defaultInputName,
                                                    const std::optional<std::string>& selected) {
    const bool defaultIsVirtual = containsCaseInsensitive(defaultInputName, "AirBeam") ||
                                  containsCaseInsensitive(defaultInputName, "Aggregate") ||
                                  startsWith(defaultInputName, "CADefault");
    // An existing choice is kept as long as the system default is a real device. With no choice
    // made, the search below runs in either case.
    if (!defaultIsVirtual && selected) return selected;
    static const char* const kPreferred[] = {"MacBook", "Built-in", "Scarlett", "Focusrite"};
    // List order decides, not word order: if a "Focusrite" entry comes before a "MacBook" one, the
    // Focusrite is taken. Without a match the caller gets its own selection back, which may be
    // empty.
    for (const auto& entry : inputs) {
        if (entry.deviceId == "default") continue;
        for (const char* word : kPreferred)
            if (containsCaseInsensitive(entry.label, word)) return entry.deviceId;
    }
    return selected;
}

std::optional<InputDevice> outputToBind(const std::vector<InputDevice>& outputs,
                                        const std::optional<std::string>& selectedOutputId) {
    const std::string out = selectedOutputId.value_or("default");
    // A chosen output that has left the list, or has device id 0, is not an error: it falls
    // through to the built-in search, as "default" does.
    if (out != "default") {
        for (const auto& e : outputs)
            if (e.deviceId == out && e.audioDeviceID != 0) return e;
    }
    static const char* const kBuiltIn[] = {"MacBook", "Built-in", "Speaker"};
    for (const auto& e : outputs) {
        if (e.deviceId == "default") continue;
        for (const char* word : kBuiltIn)
            if (containsCaseInsensitive(e.label, word)) return e;
    }
    // No value means that neither the choice nor a built-in output was found, so the caller must
    // be ready to go without a specific device.
    return std::nullopt;
}

} // namespace halvix::engine
