// A JSON value as crash events and the UI state carry it: null, boolean, integer, real
// number, text, array or object (members keep their order). A plain value type; not
// synchronised. Accessors return nullptr when the value has another kind.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumaro::crash_report {

class JsonValue;

struct JsonMember;

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::vector<JsonMember>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : value_(b) {}
    JsonValue(int n) : value_(static_cast<std::int64_t>(n)) {}
    JsonValue(std::int64_t n) : value_(n) {}
    JsonValue(double d) : value_(d) {}
    JsonValue(const char* s) : value_(std::string(s)) {}
    JsonValue(std::string s) : value_(std::move(s)) {}
    JsonValue(std::string_view s) : value_(std::string(s)) {}
    JsonValue(Array a) : value_(std::move(a)) {}
    JsonValue(Object o) : value_(std::move(o)) {}

    static JsonValue array(std::initializer_list<JsonValue> items);
    static JsonValue object(std::initializer_list<JsonMember> members);

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
    bool is_string() const { return std::holds_alternative<std::string>(value_); }
    bool is_array() const { return std::holds_alternative<Array>(value_); }
    bool is_object() const { return std::holds_alternative<Object>(value_); }

    const std::string* as_string() const { return std::get_if<std::string>(&value_); }
    std::string* as_string() { return std::get_if<std::string>(&value_); }
    const Array* as_array() const { return std::get_if<Array>(&value_); }
    Array* as_array() { return std::get_if<Array>(&value_); }
    const Object* as_object() const { return std::get_if<Object>(&value_); }
    Object* as_object() { return std::get_if<Object>(&value_); }

    // The member `key` of an object (the first one of that name), or nullptr.
    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    // Removes every member `key` of an object; false when there was none.
    bool erase(std::string_view key);

    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object>
        value_{nullptr};
};

struct JsonMember {
    std::string key;
    JsonValue value;
    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace lumaro::crash_report
