// A small strict JSON reader (RFC 8259 text, UTF-8 only) and the string writer used for the
// usage queue's compact lines. Pure functions on the caller's text; no state, no threads.
// Reading never throws: a text that is not exactly one JSON value gives nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::usage_analytics {

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  // Set for a number written as a plain non-negative integer that fits in 64 bits.
  std::optional<std::uint64_t> unsigned_integer;
  std::string text;                  // the decoded string
  std::vector<JsonValue> items;      // array elements in order
  std::vector<JsonMember> members;   // object members in text order, repeats kept

  // The first member named `key`, or null when there is none.
  const JsonValue* find(std::string_view key) const;
  // How many members are named `key`.
  std::size_t count(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// The one JSON value that `text` holds (white space allowed around it), or nothing for bad
// JSON, text after the value, invalid UTF-8 or nesting deeper than 64 levels.
std::optional<JsonValue> parse_json(std::string_view text);

// Appends `text` as a quoted JSON string: '"' and '\' escaped, \b \f \n \r \t for those
// controls, other controls as \u00xx, everything else unchanged. False, with `out` left as it
// was, when `text` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

}  // namespace lumaro::usage_analytics
