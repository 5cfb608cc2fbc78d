/*
 * Lookup, comparison and printing for the value tree that channels carry. Typed reads ask the
 * variant for one alternative and report a mismatch as empty or null instead of throwing. Equality
 * and printing recurse: a map compares its members as values, and a value holding a list or map
 * compares its contents the same way.
 */
#include "toolkit/value.h"

#include <cmath>
#include <cstdio>

namespace toolkit {

bool ValueMap::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            // Later entries move down, so the order stays, but pointers from find() to them no
            // longer match their keys. The loop must end here because erasing invalidates its
            // iterator.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// Equal sizes plus one-way lookup are enough, since set() and operator[] never add a key twice.
bool ValueMap::operator==(const ValueMap& other) const {
    if (size() != other.size()) return false;
    for (const auto& [k, v] : entries_) {
        const Value* o = other.find(k);
        if (!o || !(*o == v)) return false;
    }
    return true;
}

std::optional<bool> Value::boolValue() const {
    if (auto p = std::get_if<bool>(&data_)) return *p;
    return std::nullopt;
}
std::optional<std::int64_t> Value::intValue() const {
    if (auto p = std::get_if<std::int64_t>(&data_)) return *p;
    return std::nullopt;
}
std::optional<double> Value::doubleValue() const {
    if (auto p = std::get_if<double>(&data_)) return *p;
    return std::nullopt;
}
std::optional<double> Value::numberValue() const {
    if (auto p = std::get_if<double>(&data_)) return *p;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (auto p = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*p);
    return std::nullopt;
}
// These pointers refer into the value itself and last only until it is reassigned or destroyed.
const std::string* Value::textValue() const { return std::get_if<std::string>(&data_); }
const ValueList* Value::listValue() const { return std::get_if<ValueList>(&data_); }
const ValueMap* Value::mapValue() const { return std::get_if<ValueMap>(&data_); }
std::string* Value::textValue() { return std::get_if<std::string>(&data_); }
ValueList* Value::listValue() { return std::get_if<ValueList>(&data_); }
ValueMap* Value::mapValue() { return std::get_if<ValueMap>(&data_); }

// A member that holds null still gives a non-null pointer; nullptr means no such key or not a map.
const Value* Value::get(std::string_view key) const {
    const ValueMap* m = mapValue();
    return m ? m->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
    if (type() != other.type()) return false;
    // Doubles are handled apart because the variant's own comparison would make NaN unequal to
    // itself. Nested doubles come through here too.
    if (auto a = std::get_if<double>(&data_)) {
        double b = std::get<double>(other.data_);
        if (std::isnan(*a) && std::isnan(b)) return true;
        return *a == b;
    }
    return data_ == other.data_;
}

const char* typeName(Value::Type t) {
    switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int: return "int";
    case Value::Type::Double: return "double";
    case Value::Type::Text: return "text";
    case Value::Type::List: return "list";
    case Value::Type::Map: return "map";
    }
    return "?";
}

namespace {
void quote(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// The reads are dereferenced unchecked because the switch has already settled the type.
void write(std::string& out, const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += *v.boolValue() ? "true" : "false"; break;
    case Value::Type::Int: out += std::to_string(*v.intValue()); break;
    case Value::Type::Double: {
        char buf[32];
        // Seventeen digits identify a double exactly, so 0.1 prints as 0.10000000000000001. A
        // whole 2.0 prints as 2, just like the integer.
        std::snprintf(buf, sizeof buf, "%.17g", *v.doubleValue());
        out += buf;
        break;
    }
    case Value::Type::Text: quote(out, *v.textValue()); break;
    case Value::Type::List: {
        out += '[';
        bool first = true;
        for (const auto& e : *v.listValue()) {
            if (!first) out += ',';
            first = false;
            write(out, e);
        }
        out += ']';
        break;
    }
    case Value::Type::Map: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : *v.mapValue()) {
            if (!first) out += ',';
            first = false;
            quote(out, k);
            out += ':';
            write(out, e);
        }
        out += '}';
        break;
    }
    }
}
} // namespace

std::string Value::debugString() const {
    std::string out;
    write(out, *this);
    return out;
}

} // namespace toolkit
