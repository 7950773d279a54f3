#include "lumaro/base/json.h"

#include <algorithm>
#include <limits>

namespace lumaro::base {

JsonValue JsonValue::array(std::initializer_list<JsonValue> items) { return JsonValue(Array(items)); }

JsonValue JsonValue::object(std::initializer_list<JsonMember> members) { return JsonValue(Object(members)); }

JsonValue JsonValue::text_or_null(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }

JsonKind JsonValue::kind() const {
  static constexpr JsonKind kKinds[] = {JsonKind::null,   JsonKind::boolean, JsonKind::number, JsonKind::number,
                                        JsonKind::number, JsonKind::string,  JsonKind::array,  JsonKind::object};
  static_assert(std::size(kKinds) == std::variant_size_v<decltype(value_)>);
  return kKinds[value_.index()];
}

std::optional<std::uint64_t> JsonValue::as_uint64() const {
  if (const auto* n = std::get_if<std::uint64_t>(&value_)) return *n;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_int64() const {
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return *n;
  if (const auto* n = std::get_if<std::uint64_t>(&value_);
      n != nullptr && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

std::optional<double> JsonValue::as_double() const {
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*n);
  if (const auto* n = std::get_if<std::uint64_t>(&value_)) return static_cast<double>(*n);
  return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* members = as_object();
  if (members == nullptr) return nullptr;
  for (const auto& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) { return const_cast<JsonValue*>(std::as_const(*this).find(key)); }

std::size_t JsonValue::count(std::string_view key) const {
  const auto* members = as_object();
  if (members == nullptr) return 0;
  return static_cast<std::size_t>(
      std::count_if(members->begin(), members->end(), [&](const JsonMember& m) { return m.key == key; }));
}

bool JsonValue::erase(std::string_view key) {
  auto* members = as_object();
  if (members == nullptr) return false;
  return std::erase_if(*members, [&](const JsonMember& m) { return m.key == key; }) > 0;
}

std::string JsonValue::compact() const { return json_text(*this); }

std::string JsonValue::pretty() const { return json_text(*this, JsonFormat{.pretty = true}); }

bool operator==(const JsonValue& a, const JsonValue& b) { return a.value_ == b.value_; }

}  // namespace lumaro::base
