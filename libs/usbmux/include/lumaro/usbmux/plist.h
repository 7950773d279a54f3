// Property lists in their XML form: a value tree (dictionaries keep their keys in insertion
// order), a reader for documents whose root element is "plist", and a writer of the standard
// form (XML declaration, the property-list document type, one tab of indent per level).
//
// Integers keep their sign and magnitude so that a caller can tell a negative number or one
// beyond 64 bits from a valid one. The reader refuses anything that is not well formed, nests
// deeper than MAX_PLIST_DEPTH or uses an element the form does not know; its errors are texts.
// Plain values; no threads, no state.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"

namespace lumaro::usbmux {

inline constexpr std::size_t MAX_PLIST_DEPTH = 64;

struct PlistInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool too_large = false;  // the magnitude does not fit in 64 bits

  static PlistInteger of(std::int64_t v);
  static PlistInteger of_unsigned(std::uint64_t v) { return {false, v, false}; }
  // The value when it lies in 0 ..= 2^64 - 1.
  std::optional<std::uint64_t> as_u64() const;
  // The value when it lies in i64's range.
  std::optional<std::int64_t> as_i64() const;
  bool operator==(const PlistInteger&) const = default;
};

struct PlistData {
  base::Bytes bytes;
  bool operator==(const PlistData&) const = default;
};

struct PlistDate {
  std::string text;  // as written, e.g. 2024-01-31T12:00:00Z
  bool operator==(const PlistDate&) const = default;
};

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

struct PlistValue {
  std::variant<std::string, PlistInteger, double, bool, PlistData, PlistDate, PlistArray, PlistDict> value;

  // Declared here and defined out of line, so that asking whether the type is default-constructible
  // (as the dictionary's pair does while PlistValue is incomplete) does not instantiate the variant.
  PlistValue();
  // PlistValue{x} holds x as the alternative of its type.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, PlistValue> && std::constructible_from<decltype(value), T>)
  PlistValue(T&& v) : value(std::forward<T>(v)) {}

  const std::string* string() const;
  const PlistInteger* integer() const;
  const PlistArray* array() const;
  const PlistDict* dict() const;
  bool operator==(const PlistValue&) const;
};

// Defined once PlistValue is complete: clang instantiates the dictionary's pair with them.
inline const std::string* PlistValue::string() const { return std::get_if<std::string>(&value); }
inline const PlistInteger* PlistValue::integer() const { return std::get_if<PlistInteger>(&value); }
inline const PlistArray* PlistValue::array() const { return std::get_if<PlistArray>(&value); }
inline const PlistDict* PlistValue::dict() const { return std::get_if<PlistDict>(&value); }

// The value under `key` (the first when a key repeats), or null.
const PlistValue* find(const PlistDict& dict, std::string_view key);

std::expected<PlistValue, base::TextError> parse_xml_plist(std::string_view document);

// Fails only for text that XML 1.0 cannot carry (control characters, invalid UTF-8) and for
// non-finite reals.
std::expected<std::string, base::TextError> write_xml_plist(const PlistValue& value);

}  // namespace lumaro::usbmux
