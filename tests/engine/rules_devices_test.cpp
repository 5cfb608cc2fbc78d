/*
 * Runs invented device descriptions through the rules that decide which devices are offered, in
 * what order, and which one is used. The builders produce an ordinary live device, and a test
 * changes just the property it is about. The tests follow the path of a device: filter, list with
 * its synthetic default entry, then the choice of a concrete input or output. The last test covers
 * the step before that, where facts from the PulseAudio server become the descriptions the filters
 * read. No audio device is needed.
 */
#include <gtest/gtest.h>

#include "host/engine/rules/device_rules.h"

using namespace halvix;
using namespace halvix::engine;

namespace {

// Liveness and the aggregate flag are optional fields and are set here, so a test for an
// unreadable value has to reset them. The uid follows from the id: device 1 becomes "dev1".
DeviceDescription in(std::uint32_t id, std::optional<std::string> name, int inCh = 1, int outCh = 0) {
    DeviceDescription d;
    d.id = id;
    d.name = std::move(name);
    d.uid = "dev" + std::to_string(id);
    d.alive = true;
    d.inputChannels = inCh;
    d.outputChannels = outCh;
    d.aggregate = false;
    return d;
}

// An output is the same description with no input channels.
DeviceDescription out(std::uint32_t id, std::optional<std::string> name, int outCh = 2) {
    return in(id, std::move(name), 0, outCh);
}

// Reduces a list to its ids, so that content and order are checked in one comparison.
std::vector<std::string> ids(const std::vector<InputDevice>& list) {
    std::vector<std::string> r;
    for (const auto& d : list) r.push_back(d.deviceId);
    return r;
}

std::vector<std::string> labels(const std::vector<InputDevice>& list) {
    std::vector<std::string> r;
    for (const auto& d : list) r.push_back(d.label);
    return r;
}

} // namespace

TEST(DeviceFilters, InputSelectionTable) {
    struct Case { DeviceDescription d; bool captureMic; bool selectable; const char* why; };
    auto dead = in(1, "Built-in Microphone");
    dead.alive = false;
    auto unknownLiveness = in(1, "Built-in Microphone");
    // An empty value means the state could not be read, which the filter treats differently from a
    // plain false.
    unknownLiveness.alive.reset();
    auto aggregate = in(1, "Monitor of Speakers");
    aggregate.aggregate = true;
    // Rows with equal devices isolate one rule. "Odd Device" passes when its uid is among the
    // capture microphones and fails otherwise, whereas "Desk Speaker" is refused even with its uid
    // in that set.
    const Case cases[] = {
        {in(1, "Built-in Microphone"), false, true, "plain input-only device"},
        {dead, false, false, "dead"},
        {unknownLiveness, false, true, "liveness unreadable counts as alive"},
        {in(1, "Nothing", 0, 2), false, false, "no input channels"},
        {aggregate, false, false, "aggregate/monitor"},
        {in(1, "CADefaultDeviceAggregate-1"), false, false, "system aggregate name"},
        {in(1, "VPAUAggregateAudioDevice"), false, false, "voice-processing aggregate"},
        {in(1, "My Aggregate Device"), false, false, "aggregate device by name"},
        {in(1, "Desk Speaker", 1, 2), true, false, "speaker never an input"},
        {in(1, "USB HEADPHONES", 1, 2), true, false, "headphone without mic"},
        {in(1, "Headphone Mic", 1, 2), false, true, "headphone with mic"},
        {in(1, "Odd Device", 2, 2), true, true, "capture microphone uid"},
        {in(1, "Odd Device", 2, 2), false, false, "duplex, nothing says input"},
        {in(1, "USB Audio CODEC", 2, 2), false, true, "usb + audio"},
        {in(1, "Line Input", 2, 2), false, true, "input"},
        {in(1, "BlackHole 2ch", 2, 2), false, true, "virtual cable"},
        {in(1, std::nullopt, 2, 0), false, true, "nameless input-only"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so a uid from one case cannot make a later one selectable. Most
        // rows share id 1 and therefore the same uid.
        std::set<std::string> uids;
        if (c.captureMic) uids.insert(*c.d.uid);
        EXPECT_EQ(isSelectableInputDevice(c.d, uids), c.selectable) << c.why;
    }
}

TEST(DeviceFilters, OutputSelectionTable) {
    struct Case { DeviceDescription d; bool selectable; };
    auto aggregate = out(2, "Combined Output");
    aggregate.aggregate = true;
    // "mic" counts as a word of its own: "Desk mic" and "The mic output" are refused, but "Micron
    // Amp" stays. A missing name is no reason to refuse an output.
    const Case cases[] = {
        {out(2, "Built-in Speakers"), true},   {out(2, "USB Audio CODEC"), true},
        {out(2, "Studio Microphone"), false},  {out(2, "Desk mic"), false},
        {out(2, "The mic output"), false},     {out(2, "Micron Amp"), true},
        {out(2, "Nothing", 0), false},         {aggregate, false},
        {out(2, "VPAUAggregateAudioDevice"), false}, {out(2, std::nullopt), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSelectableOutputDevice(c.d), c.selectable) << c.d.name.value_or("<none>");
}

TEST(DeviceLists, EmptyMachineListsOnlyTheSyntheticEntries) {
    DeviceSnapshot s;
    auto inputs = buildInputList(s);
    auto outputs = buildOutputList(s);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].deviceId, "default");
    EXPECT_EQ(inputs[0].label, "System Default Microphone");
    // Id 0 stands for no device, as the snapshot names no default.
    EXPECT_EQ(inputs[0].audioDeviceID, 0u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].label, "Default output");
}

TEST(DeviceLists, FilteredSortedAndDefaultFirst) {
    DeviceSnapshot s;
    // The order is deliberately unsorted, with two devices labelled "Beta", one without a name,
    // and a speaker that the input filter has to remove.
    s.inputs = {in(7, "gamma"), in(3, "Beta"), in(9, "alpha"), in(4, std::nullopt),
                in(5, "Beta"), in(6, "Desk Speaker")};
    s.outputs = {out(1, "Speakers"), out(2, "Headset Microphone"), out(3, "Another")};
    // The default is the later of the two "Beta" entries, so its place before device 3 cannot come
    // from the snapshot order.
    s.defaultInput = 5;
    s.defaultOutput = 3;
    const auto inputs = buildInputList(s);
    // Sorting ignores case; otherwise "Beta" would come before "alpha". The nameless device gets a
    // made-up label and is sorted by it.
    EXPECT_EQ(labels(inputs),
              (std::vector<std::string>{"System Default Microphone", "alpha", "Beta", "Beta",
                                        "gamma", "Input 4"}));
    // The default was inserted at the front before sorting, so it precedes
    // the other device of the same label.
    EXPECT_EQ(ids(inputs), (std::vector<std::string>{"default", "9", "5", "3", "7", "4"}));
    // The synthetic entry keeps the id "default" but carries the number of the real default
    // device, which also appears under its own id.
    EXPECT_EQ(inputs[0].audioDeviceID, 5u);
    const auto outputs = buildOutputList(s);
    // Device 2 is missing because its name says microphone, although it has output channels.
    EXPECT_EQ(ids(outputs), (std::vector<std::string>{"default", "3", "1"}));
    EXPECT_EQ(outputs[0].audioDeviceID, 3u);
}

TEST(DeviceLists, UnreadableListKeepsSyntheticEntryWithDefault) {
    DeviceSnapshot s;
    // The device in the list is a valid one, so its absence from the result comes from this flag
    // alone.
    s.ok = false;
    s.inputs = {in(1, "Mic")};
    s.defaultInput = 1;
    const auto inputs = buildInputList(s);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].audioDeviceID, 1u);
}

TEST(PreferredInput, Table) {
    const std::vector<InputDevice> inputs = {{"default", "System Default Microphone", 1},
                                             {"4", "AirBeam", 4},
                                             {"2", "Scarlett 2i2", 2},
                                             {"3", "Built-in Microphone", 3}};
    struct Case {
        std::string defaultName;
        std::optional<std::string> selected;
        std::optional<std::string> expected;
    };
    // A selection of "4" holds while the default has an ordinary name. If the default's name
    // contains AirBeam or aggregate, the selected AirBeam device is given up for "2". The match
    // ignores case, as "airbeam" shows.
    const Case cases[] = {
        {"Built-in Microphone", std::string("4"), std::string("4")},
        {"AirBeam Virtual", std::string("4"), std::string("2")},
        {"airbeam", std::nullopt, std::string("2")},
        {"My aggregate thing", std::string("4"), std::string("2")},
        {"CADefaultDeviceAggregate-7", std::nullopt, std::string("2")},
        {"Built-in Microphone", std::nullopt, std::string("2")},
        {"", std::nullopt, std::string("2")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preferredConcreteInputId(inputs, c.defaultName, c.selected), c.expected)
            << c.defaultName;
    const std::vector<InputDevice> plain = {{"default", "System Default Microphone", 1},
                                            {"5", "Podcast Mic", 5}};
    // An unselected "Podcast Mic" is not taken as a substitute, so the result is empty and callers
    // have to handle that.
    EXPECT_EQ(preferredConcreteInputId(plain, "AirBeam", std::nullopt), std::nullopt);
    // The same device is accepted once it is selected, even though the default is AirBeam.
    EXPECT_EQ(preferredConcreteInputId(plain, "AirBeam", std::string("5")), std::string("5"));
}

TEST(OutputBinding, ListedChoiceOrFirstBuiltInSpeaker) {
    const std::vector<InputDevice> outputs = {{"default", "Default output", 2},
                                              {"1", "HDMI", 1},
                                              {"2", "Desk speaker", 2},
                                              {"3", "Built-in Output", 3}};
    EXPECT_EQ(outputToBind(outputs, std::string("1"))->deviceId, "1");
    // "default" is in the list but is not bound as such; it leads to the same search as no choice
    // at all. That search passes over HDMI and takes "2", which comes before "3".
    EXPECT_EQ(outputToBind(outputs, std::string("default"))->deviceId, "2");
    EXPECT_EQ(outputToBind(outputs, std::nullopt)->deviceId, "2");
    // An id that is no longer listed falls back in the same way instead of failing.
    EXPECT_EQ(outputToBind(outputs, std::string("99"))->deviceId, "2");
    // With nothing but the synthetic entry and HDMI there is no speaker to fall back on, so the
    // result is empty.
    EXPECT_FALSE(outputToBind({{"default", "Default output", 0}, {"1", "HDMI", 1}}, std::nullopt));
}

#include "host/engine/devices/pulse_device_layer.h"

TEST(PulseMapping, ServerObjectsBecomeDeviceDescriptions) {
    // The initialisers are positional: the server's name ends up as the uid and its description as
    // the visible name. The first flag tells sources from sinks and so decides which side gets the
    // channel count.
    PulseDeviceFacts mic{4, "alsa_input.usb-mic", "USB Mic", 1, true, false, "sound", "", "", "module-alsa-card.c"};
    PulseDeviceFacts monitor{0, "speakers.monitor", "Monitor of Speakers", 2, true, true, "monitor", "", "", ""};
    // It is not flagged as a monitor, yet it has to count as an aggregate too.
    PulseDeviceFacts combined{7, "combined", "Simultaneous output", 2, false, false, "", "", "", "module-combine-sink.c"};
    PulseDeviceFacts sink{0, "speakers", "Speakers", 2, false, false, "sound", "speaker", "", ""};
    PulseDeviceFacts webcam{9, "cam", "Webcam", 1, true, false, "", "webcam", "", ""};
    PulseDeviceFacts headsetPort{10, "hs", "Dock", 2, true, false, "abstract", "", "analog-input-headset-mic", ""};
    PulseDeviceFacts virtualSrc{11, "v", "Virtual source", 1, true, false, "abstract", "", "", ""};

    const auto d = describePulseDevice(mic);
    EXPECT_EQ(d.id, 5u) << "index + 1: 0 stays 'no device'";
    EXPECT_EQ(d.name, std::optional<std::string>("USB Mic"));
    EXPECT_EQ(d.uid, std::optional<std::string>("alsa_input.usb-mic"));
    EXPECT_EQ(d.inputChannels, 1);
    EXPECT_EQ(d.outputChannels, 0);
    EXPECT_FALSE(*d.aggregate);
    EXPECT_TRUE(*describePulseDevice(monitor).aggregate);
    EXPECT_TRUE(*describePulseDevice(combined).aggregate);
    EXPECT_EQ(describePulseDevice(sink).outputChannels, 2);
    // Index 0 is valid on the server, so it must map to 1 and not to the value for no device.
    EXPECT_EQ(describePulseDevice(sink).id, 1u);

    struct Case { PulseDeviceFacts f; bool capture; };
    // One sign is enough for a source: the "sound" class, the webcam form factor, or a headset
    // microphone port despite the "abstract" class. The virtual source has none of these, the
    // monitor is refused although it is a source, and the sink although its class is "sound".
    const Case cases[] = {{mic, true},          {monitor, false}, {sink, false},      {webcam, true},
                          {headsetPort, true}, {virtualSrc, false}};
    for (const auto& c : cases) EXPECT_EQ(isPulseCaptureMicrophone(c.f), c.capture) << c.f.description;
}
