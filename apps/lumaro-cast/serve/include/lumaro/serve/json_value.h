// JsonValue: a JSON document built in memory with object keys kept in insertion order, and its
// pretty-printed form (two spaces per level, one entry per line, "[]" and "{}" when empty, no
// line break after the last bracket). Plain values; nothing fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumaro::serve {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : value_(b) {}
  JsonValue(std::uint64_t n) : value_(n) {}
  JsonValue(std::uint32_t n) : value_(std::uint64_t{n}) {}
  JsonValue(std::uint16_t n) : value_(std::uint64_t{n}) {}
  JsonValue(double d) : value_(d) {}
  JsonValue(std::string s) : value_(std::move(s)) {}
  JsonValue(std::string_view s) : value_(std::string(s)) {}
  JsonValue(const char* s) : value_(std::string(s)) {}
  JsonValue(Array a) : value_(std::move(a)) {}
  JsonValue(Object o) : value_(std::move(o)) {}

  // A string, or null for none.
  static JsonValue text_or_null(const std::optional<std::string>& s) {
    return s ? JsonValue(*s) : JsonValue();
  }

  // Pretty-printed, starting at `indent` levels.
  std::string pretty(int indent = 0) const;
  void append_pretty(std::string& out, int indent) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, double, std::string, Array, Object> value_;
};

// The string as a JSON string literal: quotation mark, backslash and control characters escaped.
void append_json_string(std::string& out, std::string_view s);
// The shortest decimal form that reads back to `d`; whole numbers keep ".0"; null when not finite.
std::string json_number(double d);

}  // namespace lumaro::serve
