#pragma once
// The value type carried by method channels: null, bool, 64-bit integer,
// double, UTF-8 text, list, and map with text keys. Maps keep insertion order
// (so a map built from a JSON object reads back in the same order); setting an
// existing key replaces its value in place.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace toolkit {

class Value;
using ValueList = std::vector<Value>;

class ValueMap {
public:
    using Entry = std::pair<std::string, Value>;
    using Entries = std::vector<Entry>;

    ValueMap() = default;
    ValueMap(std::initializer_list<Entry> entries);

    // The value under `key`, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Inserts null when missing.
    Value& operator[](std::string_view key);
    void set(std::string key, Value value);
    bool erase(std::string_view key);

    std::size_t size() const;
    bool empty() const;
    Entries::const_iterator begin() const;
    Entries::const_iterator end() const;
    Entries::iterator begin();
    Entries::iterator end();

    // Equal when the same keys hold equal values, whatever the order.
    bool operator==(const ValueMap& other) const;

private:
    Entries entries_;
};

class Value {
public:
    enum class Type { Null, Bool, Int, Double, Text, List, Map };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T i) : data_(static_cast<std::int64_t>(i)) {}
    Value(double d) : data_(d) {}
    Value(float f) : data_(static_cast<double>(f)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(ValueList l) : data_(std::move(l)) {}
    Value(ValueMap m) : data_(std::move(m)) {}

    Type type() const { return static_cast<Type>(data_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isNumber() const { return isInt() || isDouble(); }
    bool isText() const { return type() == Type::Text; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    // Typed reads: the value when it has that type, else empty / nullptr.
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> intValue() const;
    std::optional<double> doubleValue() const;   // a double only
    std::optional<double> numberValue() const;   // an int or a double
    const std::string* textValue() const;
    const ValueList* listValue() const;
    const ValueMap* mapValue() const;
    std::string* textValue();
    ValueList* listValue();
    ValueMap* mapValue();

    // Map convenience: the member under `key` when this is a map, else nullptr.
    const Value* get(std::string_view key) const;

    // Structural equality; two NaN doubles compare equal so round trips can be
    // checked, and an int never equals a double.
    bool operator==(const Value& other) const;

    // A short readable form for logs and test failures (JSON-like).
    std::string debugString() const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueList, ValueMap> data_;
};

const char* typeName(Value::Type t);

// ---- inline parts of ValueMap that need a complete Value ----

inline std::size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }
inline ValueMap::Entries::const_iterator ValueMap::begin() const { return entries_.begin(); }
inline ValueMap::Entries::const_iterator ValueMap::end() const { return entries_.end(); }
inline ValueMap::Entries::iterator ValueMap::begin() { return entries_.begin(); }
inline ValueMap::Entries::iterator ValueMap::end() { return entries_.end(); }

inline ValueMap::ValueMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

inline const Value* ValueMap::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

inline Value* ValueMap::find(std::string_view key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

inline Value& ValueMap::operator[](std::string_view key) {
    if (Value* v = find(key)) return *v;
    entries_.emplace_back(std::string(key), Value());
    return entries_.back().second;
}

inline void ValueMap::set(std::string key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

} // namespace toolkit
