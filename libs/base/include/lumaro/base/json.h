// JSON in one place: JsonValue, an in-memory document whose object members keep their order
// (repeated keys included); its writer, compact or pretty-printed; and a strict reader of
// RFC 8259 text. Plain values and pure functions; not synchronised.
//
// Writing never fails: string bytes are copied as they are (json_utf8_text is the form that
// refuses what a strict reader would not read back). Reading gives a JsonError naming what is
// wrong and the byte offset where it was found.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumaro::base {

struct JsonMember;

enum class JsonKind { null, boolean, number, string, array, object };

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t);
  JsonValue(bool b);
  // Integers are exact: a negative one is held as int64, any other as uint64.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  JsonValue(T n);
  JsonValue(double d);
  JsonValue(const char* s);
  JsonValue(std::string s);
  JsonValue(std::string_view s);
  JsonValue(Array a);
  JsonValue(Object o);

  static JsonValue array(std::initializer_list<JsonValue> items);
  static JsonValue object(std::initializer_list<JsonMember> members);
  // A string, or null for none.
  static JsonValue text_or_null(const std::optional<std::string>& s);

  JsonKind kind() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_number() const { return kind() == JsonKind::number; }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }

  // nullptr (or nothing) when the value has another kind.
  const bool* as_bool() const { return std::get_if<bool>(&value_); }
  const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  std::string* as_string() { return std::get_if<std::string>(&value_); }
  const Array* as_array() const { return std::get_if<Array>(&value_); }
  Array* as_array() { return std::get_if<Array>(&value_); }
  const Object* as_object() const { return std::get_if<Object>(&value_); }
  Object* as_object() { return std::get_if<Object>(&value_); }
  // An integer that fits; a number read with a fraction or exponent is not an integer.
  std::optional<std::uint64_t> as_uint64() const;
  std::optional<std::int64_t> as_int64() const;
  // Any number, integers rounded to the nearest double.
  std::optional<double> as_double() const;

  // The first member named `key` of an object, or nullptr.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // How many members of an object are named `key`.
  std::size_t count(std::string_view key) const;
  // Removes every member `key` of an object; false when there was none.
  bool erase(std::string_view key);

  // The compact text ({"a":[1,2]}) and the pretty-printed one: two spaces per level, one entry
  // per line, ": " after keys, "[]" and "{}" when empty, no line break after the last bracket.
  std::string compact() const;
  std::string pretty() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // The int64 alternative holds negative numbers only, so equal integers compare equal.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> value_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Defined once JsonMember is complete: clang instantiates the members' clean-up with them.
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool b) : value_(b) {}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
JsonValue::JsonValue(T n) {
  if constexpr (std::is_signed_v<T>) {
    if (n < 0) {
      value_ = static_cast<std::int64_t>(n);
      return;
    }
  }
  value_ = static_cast<std::uint64_t>(n);
}
inline JsonValue::JsonValue(double d) : value_(d) {}
inline JsonValue::JsonValue(const char* s) : value_(std::string(s)) {}
inline JsonValue::JsonValue(std::string s) : value_(std::move(s)) {}
inline JsonValue::JsonValue(std::string_view s) : value_(std::string(s)) {}
inline JsonValue::JsonValue(Array a) : value_(std::move(a)) {}
inline JsonValue::JsonValue(Object o) : value_(std::move(o)) {}

// ---- writing ----------------------------------------------------------------------------------

struct JsonFormat {
  bool pretty = false;
  // \b and \f as these short escapes; false writes them as \u0008 and \u000c. The other escapes
  // are always \" \\ \n \r \t and \u00xx (lower-case hex) for the remaining control characters.
  bool short_backspace_formfeed = true;
};

void append_json(std::string& out, const JsonValue& value, const JsonFormat& format = {});
std::string json_text(const JsonValue& value, const JsonFormat& format = {});

// Appends `text` as a quoted JSON string with the default escapes. False, with `out` left as it
// was, when `text` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

// The shortest decimal form that reads back to `d`: plain digits for 1e-5 <= |d| < 1e16 with
// ".0" kept on whole numbers, otherwise "1.5e20" / "1e-7" (no "+", no leading zeros in the
// exponent); "null" when `d` is not finite.
std::string json_number(double d);

// ---- reading and errors -----------------------------------------------------------------------

enum class JsonErrorKind {
  unexpected_end,
  unexpected_character,
  invalid_number,
  invalid_escape,
  control_character,
  invalid_utf8,
  too_deep,
  duplicate_key,
  trailing_text,
};

struct JsonError {
  JsonErrorKind kind;
  std::size_t position;  // byte offset in the text read (or written)
  // "invalid utf-8 at byte 12"
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// json_text that refuses a key or string that is not valid UTF-8 (invalid_utf8, at the
// offending byte of the output).
[[nodiscard]] std::expected<std::string, JsonError> json_utf8_text(const JsonValue& value,
                                                                   const JsonFormat& format = {});

enum class JsonDuplicateKeys {
  keep,    // every member kept in text order; find() gives the first, count() tells repeats
  refuse,  // duplicate_key at the repeated key
};

struct JsonReadOptions {
  // A value inside more than this many arrays and objects is refused (too_deep).
  std::size_t max_depth = 64;
  JsonDuplicateKeys duplicate_keys = JsonDuplicateKeys::keep;
};

// The one JSON value that `text` holds, white space allowed around it. Strings must be valid
// UTF-8 and escapes must name whole code points (surrogates in pairs). A number without
// fraction or exponent that fits is held exactly (as_uint64 / as_int64; "-0" is the double
// -0.0); any other number as the nearest double.
[[nodiscard]] std::expected<JsonValue, JsonError> parse_json(std::string_view text,
                                                             const JsonReadOptions& options = {});

}  // namespace lumaro::base
