// The channel's event encoder and decoder: every event type survives the
// trip, the wire text is what the other end reads, and the decoder's reading
// rules (defaults, the first bad value stops) hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/mixer_channel.h"

using namespace halvix::protocol;

namespace {

// The text is checked in both directions: the encoder must produce it exactly, and decoding it
// must give back an event equal to the one listed.
struct RoundTrip {
    const char* name;
    Event event;
    const char* text; // the exact wire form
};

// Object keys in the expected texts stand in alphabetical order, whatever the order of the event's
// members, so "type" follows "state" but comes before nothing else here. The comparison is of
// whole strings, so a new case must use that order and carry no spaces between tokens.
TEST(ChannelProtocol, EveryEventTypeRoundTrips) {
    // Between them the two tracks cover both states of the optional members. The bare one shows
    // that a missing title or asset id is written as null, not left out, whereas the "publish"
    // case below, with just a state set, has no attempt or delayMs key at all.
    const Track full{"asset-1", "Intro", 1, true, true, 1.5, 30.0};
    const Track bare{"asset-2", std::nullopt, std::nullopt, false, false, 0.0, 0.0};
    const std::vector<RoundTrip> cases = {
        {"ready", ReadyEvent{}, R"({"type":"ready"})"},
        {"levels", LevelsEvent{.master = 1.0, .mic = 0.25, .playlist = 0.5},
         R"({"master":1.0,"mic":0.25,"playlist":0.5,"type":"levels"})"},
        {"tracks", TracksEvent{{full, bare}},
         R"({"tracks":[{"assetId":1,"currentTime":1.5,"duration":30.0,"id":"asset-1","playing":true,"ready":true,)"
         R"("title":"Intro"},{"assetId":null,"currentTime":0.0,"duration":0.0,"id":"asset-2","playing":false,)"
         R"("ready":false,"title":null}],"type":"tracks"})"},
        {"no tracks", TracksEvent{}, R"({"tracks":[],"type":"tracks"})"},
        {"devices", DevicesEvent{{{"default", "System Default Microphone"}, {"7", std::nullopt}}, "7"},
         R"({"inputs":[{"deviceId":"default","label":"System Default Microphone"},{"deviceId":"7","label":null}],)"
         R"("selected":"7","type":"devices"})"},
        {"outputs", OutputsEvent{{}, std::nullopt}, R"({"outputs":[],"selected":null,"type":"outputs"})"},
        {"status", StatusEvent{"Mic armed — native mixer ready"},
         R"({"message":"Mic armed — native mixer ready","type":"status"})"},
        {"status without text", StatusEvent{}, R"({"message":null,"type":"status"})"},
        {"publish", PublishEvent{.state = "connected"}, R"({"state":"connected","type":"publish"})"},
        {"reconnecting", PublishEvent{.state = publishState::reconnecting, .attempt = 3, .delayMs = 4500},
         R"({"attempt":3,"delayMs":4500,"state":"reconnecting","type":"publish"})"},
        {"ice", IceEvent{"checking"}, R"({"state":"checking","type":"ice"})"},
        {"unknown", UnknownEvent{"mystery"}, R"({"type":"mystery"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = encodeEvent(c.event);
        // The text is dereferenced next, so a refused encoding has to end the test here.
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        const auto decoded = decodeEvent(*text);
        ASSERT_TRUE(decoded);
        // Equality of the events alone would not show that the decoder stopped early on a value
        // that happened to match its default.
        EXPECT_TRUE(decoded->complete);
        EXPECT_EQ(decoded->event, c.event);
    }
}

// The encoder gives no text at all when one value cannot be written, wherever it sits: a top-level
// number, the duration of a listed track, a message, or the id inside a device list. JSON has no
// form for NaN or infinity, and its text must be valid UTF-8: the byte ff never occurs there, and
// c3 needs a second byte after it.
TEST(ChannelProtocol, EventsThatAreNotJsonAreNotEncoded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeEvent(LevelsEvent{.master = nan}));
    EXPECT_FALSE(encodeEvent(LevelsEvent{.mic = -inf}));
    EXPECT_FALSE(encodeEvent(TracksEvent{{Track{"a", "b", 1, false, false, 0.0, inf}}}));
    EXPECT_FALSE(encodeEvent(StatusEvent{std::string("bad \xff utf-8")}));
    EXPECT_FALSE(encodeEvent(DevicesEvent{{{"\xc3", "Mic"}}, std::nullopt}));
}

// What the decoder makes of texts the other end might send.
TEST(ChannelProtocol, DecodingRules) {
    // A value counts as read even when it is absent or null, so a bare "levels" object scores 3.
    // The type itself is not counted, and a list counts as one value however many elements it has.
    struct Case {
        const char* text;
        Event event;
        int valuesRead;
        bool complete;
    };
    // Strictness differs by key: an attempt of 1.5 stops the reading after the state, with 1 value
    // read, while a delayMs of "soon" is taken as unset and all 3 count. One bad element discards
    // its whole list, so the valid output "c" is lost along with the element whose id is 7.
    const std::vector<Case> cases = {
        // Absent and null read as defaults.
        {R"({"type":"levels"})", LevelsEvent{}, 3, true},
        {R"({"type":"levels","mic":null,"master":2})", LevelsEvent{.master = 2.0}, 3, true},
        {R"({"type":"status"})", StatusEvent{}, 1, true},
        {R"({"type":"devices","inputs":[{"deviceId":null,"label":null},{}]})", DevicesEvent{{{}, {}}, std::nullopt}, 2,
         true},
        {R"({"type":"tracks","tracks":null})", TracksEvent{}, 1, true},
        {R"({"type":"tracks","tracks":[{"id":"a","title":null,"assetId":null,"currentTime":2}]})",
         TracksEvent{{Track{"a", std::nullopt, std::nullopt, false, false, 2.0, 0.0}}}, 1, true},
        {R"({"type":"publish","state":null,"delayMs":"soon"})", PublishEvent{}, 3, true},
        // Reading order: master, mic, playlist; "loud" stops it after master.
        {R"({"type":"levels","playlist":0.9,"mic":"loud","master":0.1})", LevelsEvent{.master = 0.1}, 1, false},
        {R"({"type":"levels","master":true})", LevelsEvent{}, 0, false},
        // The list is taken before a bad "selected" stops the reading.
        {R"({"type":"devices","inputs":[{"deviceId":"a"}],"selected":5})", DevicesEvent{{{"a", {}}}, {}}, 1, false},
        {R"({"type":"outputs","outputs":[{"deviceId":"c"},{"deviceId":7}]})", OutputsEvent{}, 0, false},
        {R"({"type":"publish","state":"reconnecting","attempt":1.5})", PublishEvent{.state = "reconnecting"}, 1, false},
        {R"({"type":"status","message":5})", StatusEvent{}, 0, false},
        {R"({"type":"ice","state":3})", IceEvent{}, 0, false},
        // Track elements: "id" is required text; the others keep their types.
        {R"({"type":"tracks","tracks":[{"title":"x"}]})", TracksEvent{}, 0, false},
        {R"({"type":"tracks","tracks":[{"id":null}]})", TracksEvent{}, 0, false},
        {R"({"type":"tracks","tracks":[{"id":"a","assetId":"7"}]})", TracksEvent{}, 0, false},
        {R"({"type":"tracks","tracks":[{"id":"a","currentTime":"soon"}]})", TracksEvent{}, 0, false},
        {R"({"type":"tracks","tracks":[{"id":"a","ready":1}]})", TracksEvent{}, 0, false},
        {R"({"type":"tracks","tracks":["a"]})", TracksEvent{}, 0, false},
        {R"({"type":"tracks","tracks":{"id":"a"}})", TracksEvent{}, 0, false},
        // Types: unknown, absent or null are complete; not text stops.
        {R"({"type":"mystery","mic":1})", UnknownEvent{"mystery"}, 0, true},
        {R"({"mic":1})", UnknownEvent{}, 0, true},
        {R"({"type":null})", UnknownEvent{}, 0, true},
        {R"({"type":5})", UnknownEvent{}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decodeEvent(c.text);
        // Even a text that stops the reading yields a result, holding what was read up to then.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->event, c.event);
        EXPECT_EQ(decoded->valuesRead, c.valuesRead);
        EXPECT_EQ(decoded->complete, c.complete);
    }

    // Here there is no object to read from, so no event comes back, not even an unknown one. An
    // object whose type is the number 5 differs: it decodes to an incomplete UnknownEvent.
    for (const char* notAnObject : {"not json", "[1,2]", "\"ready\"", "", "{\"type\":"}) {
        EXPECT_FALSE(decodeEvent(notAnObject)) << notAnObject;
    }
}

} // namespace
