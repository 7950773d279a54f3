/*
 * Builds JSON arrays and objects from initializer lists, and looks up, removes and compares their
 * contents by linear search.
 */
#include "lumaro/crash_report/json_value.h"

#include <algorithm>

namespace lumaro::crash_report {

JsonValue JsonValue::array(std::initializer_list<JsonValue> items) {
    return JsonValue(Array(items));
}

JsonValue JsonValue::object(std::initializer_list<JsonMember> members) {
    return JsonValue(Object(members));
}

const JsonValue* JsonValue::find(std::string_view key) const {
    const auto* members = as_object();
    if (members == nullptr) return nullptr;
    for (const auto& m : *members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
    // as_const picks the const overload; without it this would call itself forever.
    return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

bool JsonValue::erase(std::string_view key) {
    auto* members = as_object();
    if (members == nullptr) return false;
    // Removes all members with the key, while find returns just the first of several duplicates.
    return std::erase_if(*members, [&](const JsonMember& m) { return m.key == key; }) > 0;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.value_ == b.value_; }

}  // namespace lumaro::crash_report
