/*
 * Turns mixer events into compact JSON text and back. encodeEvent lets Encoder build the object
 * for the event at hand and refuses what JSON cannot carry. decodeEvent parses the text, picks the
 * event by its type and lets readValues fill it in a fixed order. The first value of a wrong type
 * throws BadValue, which ends the reading but keeps what was taken before, along with its count.
 * Null and absent values mean the same to the reader.
 */
#include "protocol/mixer_channel.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace halvix::protocol {

namespace {

// ---- encoding ----

using nlohmann::json;

// A missing text is written as null, so the key stays in the object.
json optionalJson(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

json devicesJson(const std::vector<Device>& devices) {
    // Starting from an array makes an empty list come out as [] and not as null. It also makes
    // push_back append the braced pairs as one object.
    json list = json::array();
    for (const auto& d : devices) list.push_back({{key::deviceId, d.deviceId}, {key::label, optionalJson(d.label)}});
    return list;
}

json trackJson(const Track& t) {
    return {{key::id, t.id},
            {key::title, optionalJson(t.title)},
            {key::assetId, t.assetId ? json(*t.assetId) : json(nullptr)},
            {key::ready, t.ready},
            {key::playing, t.playing},
            {key::currentTime, t.currentTime},
            {key::duration, t.duration}};
}

// The visitor for std::visit, which compiles only if every alternative of Event has an overload
// that accepts it. A new event needs one here and a branch in readValues.
struct Encoder {
    json operator()(const ReadyEvent&) const { return {{key::type, event::ready}}; }
    json operator()(const LevelsEvent& e) const {
        return {{key::type, event::levels}, {key::mic, e.mic}, {key::playlist, e.playlist}, {key::master, e.master}};
    }
    json operator()(const TracksEvent& e) const {
        json list = json::array();
        for (const auto& t : e.tracks) list.push_back(trackJson(t));
        return {{key::type, event::tracks}, {key::tracks, std::move(list)}};
    }
    json operator()(const DevicesEvent& e) const {
        return {{key::type, event::devices},
                {key::inputs, devicesJson(e.inputs)},
                {key::selected, optionalJson(e.selected)}};
    }
    json operator()(const OutputsEvent& e) const {
        return {{key::type, event::outputs},
                {key::outputs, devicesJson(e.outputs)},
                {key::selected, optionalJson(e.selected)}};
    }
    json operator()(const StatusEvent& e) const {
        return {{key::type, event::status}, {key::message, optionalJson(e.message)}};
    }
    json operator()(const PublishEvent& e) const {
        // An empty state is written as null, while an empty attempt or delay leaves its key out
        // altogether.
        json out = {{key::type, event::publish}, {key::state, optionalJson(e.state)}};
        if (e.attempt) out[key::attempt] = *e.attempt;
        if (e.delayMs) out[key::delayMs] = *e.delayMs;
        return out;
    }
    json operator()(const IceEvent& e) const { return {{key::type, event::ice}, {key::state, optionalJson(e.state)}}; }
    json operator()(const HealthEvent& e) const {
        // Generic so that each value keeps its own number type. The reader takes listeners only as
        // a JSON integer: 3 is accepted, 3.0 is not.
        auto value = [](const auto& v) { return v ? json(*v) : json(nullptr); };
        return {{key::type, event::health},
                {key::bitrateBps, value(e.bitrateBps)},
                {key::roundTripMs, value(e.roundTripMs)},
                {key::lossPercent, value(e.lossPercent)},
                {key::listeners, value(e.listeners)}};
    }
    json operator()(const SignalEvent& e) const {
        auto number = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
        return {{key::type, event::signal},
                {key::sentQuiet, e.sentQuiet},
                {key::micStarved, e.micStarved},
                {key::serverLost, e.serverLost},
                {key::momentary, number(e.momentary)},
                {key::shortTerm, number(e.shortTerm)},
                {key::integrated, number(e.integrated)},
                {key::truePeak, number(e.truePeak)}};
    }
    // Only the type is kept, so an unknown event that is decoded and encoded again loses its other
    // values.
    json operator()(const UnknownEvent& e) const { return {{key::type, e.type}}; }
};

// JSON has no NaN or infinity; an event carrying one is not valid JSON.
bool allNumbersFinite(const json& j) {
    // The check is needed because dump() would write NaN or infinity as null without any error,
    // and the reader would then take a level as 0.
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured()) {
        // Goes through the elements of arrays and the values of objects alike, so numbers inside a
        // track of the list are checked too.
        for (const auto& e : j)
            if (!allNumbersFinite(e)) return false;
    }
    return true;
}

// ---- decoding ----

using Json = nlohmann::ordered_json;

// Thrown at the first value of the wrong type.
struct BadValue {};

// The one place where null and absent become the same. The pointer leads into `object` and is
// valid only as long as that lives and is not changed.
const Json* present(const Json& object, const char* k) {
    auto it = object.find(k);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> textOrNull(const Json& object, const char* k) {
    const Json* v = present(object, k);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw BadValue{};
    return v->get<std::string>();
}

// Keeps "no value" apart from a measured 0, which numberOrZero does not.
std::optional<double> numberOrNull(const Json& object, const char* k) {
    const Json* v = present(object, k);
    if (!v) return std::nullopt;
    if (!v->is_number()) throw BadValue{};
    return v->get<double>();
}

// Null or absent gives 0.0, but a number sent as text, such as "0.5", throws.
double numberOrZero(const Json& object, const char* k) {
    const Json* v = present(object, k);
    if (!v) return 0.0;
    if (!v->is_number()) throw BadValue{};
    return v->get<double>();
}

bool boolOrFalse(const Json& object, const char* k) {
    const Json* v = present(object, k);
    if (!v) return false;
    if (!v->is_boolean()) throw BadValue{};
    return v->get<bool>();
}

Device readDevice(const Json& object) {
    Device d;
    // A device without an id is accepted with an empty one; only an id of another type throws.
    // Compare readTrack, where the id is required.
    d.deviceId = textOrNull(object, key::deviceId).value_or(std::string());
    d.label = textOrNull(object, key::label);
    return d;
}

Track readTrack(const Json& object) {
    Track t;
    auto id = object.find(key::id);
    // A track without a text id throws, which makes readList give up the whole list and not just
    // this track.
    if (id == object.end() || !id->is_string()) throw BadValue{};
    t.id = id->get<std::string>();
    t.title = textOrNull(object, key::title);
    t.ready = boolOrFalse(object, key::ready);
    t.playing = boolOrFalse(object, key::playing);
    if (const Json* a = present(object, key::assetId)) {
        // Accepts 7 but not 7.0, as the parser stores the latter as a floating-point number.
        if (!a->is_number_integer()) throw BadValue{};
        t.assetId = a->get<std::int64_t>();
    }
    t.currentTime = numberOrZero(object, key::currentTime);
    t.duration = numberOrZero(object, key::duration);
    return t;
}

// A list: an array or null/absent (empty); every element an object read by
// `read`. Nothing is taken unless every element reads.
template <typename T, typename Read>
std::vector<T> readList(const Json& object, const char* k, Read read) {
    const Json* v = present(object, k);
    if (!v) return {};
    if (!v->is_array()) throw BadValue{};
    // Built in a local vector, so when an element throws, the list in the caller's event stays as
    // it was.
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        if (!element.is_object()) throw BadValue{};
        out.push_back(read(element));
    }
    return out;
}

// Fills `out` value by value, counting each value taken in `read`.
void readValues(const Json& object, const std::string& type, DecodedEvent& out) {
    // Each count goes up only after its value was taken. Each branch also puts its event into
    // `out` before reading, so a throw leaves the values read so far in place.
    int& read = out.valuesRead;
    if (type == event::ready) {
        out.event = ReadyEvent{};
    } else if (type == event::levels) {
        auto& e = out.event.emplace<LevelsEvent>();
        // The order of reading is part of the result, since the count tells which values were
        // taken. With master 0.5 and a text as mic, master is kept, the count is 1, and playlist
        // is not looked at.
        e.master = numberOrZero(object, key::master);
        ++read;
        e.mic = numberOrZero(object, key::mic);
        ++read;
        e.playlist = numberOrZero(object, key::playlist);
        ++read;
    } else if (type == event::tracks) {
        auto& e = out.event.emplace<TracksEvent>();
        e.tracks = readList<Track>(object, key::tracks, readTrack);
        ++read;
    } else if (type == event::devices) {
        auto& e = out.event.emplace<DevicesEvent>();
        e.inputs = readList<Device>(object, key::inputs, readDevice);
        ++read;
        e.selected = textOrNull(object, key::selected);
        ++read;
    } else if (type == event::outputs) {
        auto& e = out.event.emplace<OutputsEvent>();
        e.outputs = readList<Device>(object, key::outputs, readDevice);
        ++read;
        e.selected = textOrNull(object, key::selected);
        ++read;
    } else if (type == event::status) {
        auto& e = out.event.emplace<StatusEvent>();
        e.message = textOrNull(object, key::message);
        ++read;
    } else if (type == event::publish) {
        auto& e = out.event.emplace<PublishEvent>();
        e.state = textOrNull(object, key::state);
        ++read;
        if (const Json* a = present(object, key::attempt)) {
            if (!a->is_number_integer()) throw BadValue{};
            e.attempt = a->get<int>();
        }
        // Counted even when the attempt is absent: the count says how far the reading got, not how
        // many values were present.
        ++read;
        // Unlike the attempt, a delay that is not an integer is passed over without a throw. With
        // 250.5 it stays empty, the count still reaches 3 and the event is complete.
        if (const Json* d = present(object, key::delayMs); d && d->is_number_integer()) e.delayMs = d->get<int>();
        ++read;
    } else if (type == event::ice) {
        auto& e = out.event.emplace<IceEvent>();
        e.state = textOrNull(object, key::state);
        ++read;
    } else if (type == event::health) {
        auto& e = out.event.emplace<HealthEvent>();
        // Reads the three numbers through pointers to their fields, in the order listed. If
        // lossPercent is a text, the first two are kept and the count is 2.
        for (auto [k, into] : {std::pair{key::bitrateBps, &e.bitrateBps}, std::pair{key::roundTripMs, &e.roundTripMs},
                               std::pair{key::lossPercent, &e.lossPercent}}) {
            if (const Json* v = present(object, k)) {
                if (!v->is_number()) throw BadValue{};
                *into = v->get<double>();
            }
            ++read;
        }
        if (const Json* v = present(object, key::listeners)) {
            if (!v->is_number_integer()) throw BadValue{};
            e.listeners = v->get<int>();
        }
        ++read;
    } else if (type == event::signal) {
        auto& e = out.event.emplace<SignalEvent>();
        // Each array of fields has to stay in the same order as its array of keys, since they are
        // matched by index alone.
        bool* flags[] = {&e.sentQuiet, &e.micStarved, &e.serverLost};
        const char* flagKeys[] = {key::sentQuiet, key::micStarved, key::serverLost};
        // The count is raised in the loop header, so it is skipped when the body throws: a
        // micStarved of the wrong type leaves it at 1.
        for (int i = 0; i < 3; ++i, ++read) *flags[i] = boolOrFalse(object, flagKeys[i]);
        std::optional<double>* numbers[] = {&e.momentary, &e.shortTerm, &e.integrated, &e.truePeak};
        const char* numberKeys[] = {key::momentary, key::shortTerm, key::integrated, key::truePeak};
        // Continues the count after the three flags. A wrong type in integrated stops at 5, and a
        // full event reaches 7.
        for (int i = 0; i < 4; ++i, ++read) *numbers[i] = numberOrNull(object, numberKeys[i]);
    } else {
        // Also reached with an empty type, when the text named none. This is no error: the event
        // counts as complete.
        out.event = UnknownEvent{type};
    }
}

} // namespace

std::optional<std::string> encodeEvent(const Event& event) {
    const json j = std::visit(Encoder{}, event);
    // Checked before the text is made, as dump() does not report such numbers. Text that is not
    // UTF-8 is found only by dump() itself, hence the catch below.
    if (!allNumbersFinite(j)) return std::nullopt;
    try {
        return j.dump(); // compact; throws on text that is not UTF-8
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<DecodedEvent> decodeEvent(std::string_view text) {
    // With exceptions off, broken JSON gives a discarded value. That is not an object either, so
    // the next line turns away both bad syntax and valid JSON such as an array or a number.
    const Json object = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;
    // Starts as an unknown event without a type. This is what the caller gets, marked incomplete,
    // when the type itself is not a text.
    DecodedEvent out{UnknownEvent{}};
    try {
        std::string type;
        if (const Json* t = present(object, key::type)) {
            if (!t->is_string()) throw BadValue{};
            type = t->get<std::string>();
        }
        readValues(object, type, out);
    } catch (const BadValue&) {
        // The event is still returned: the caller tells a partly read one by this flag, and how
        // far it got by valuesRead.
        out.complete = false;
    }
    return out;
}

} // namespace halvix::protocol
