// The one cleaning rule for device names as devices announce them (underscores, control
// characters, shouting words, the maker's name twice) into the name shown to the user and given
// to the device's virtual monitor. Pure functions over UTF-8 text; bytes that are not valid
// UTF-8 become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaro::host_core {

// The explicit name unchanged when there is one (a name the user chose stays as typed), else
// clean_name_chars(raw).
std::string clean_name(std::optional<std::string_view> explicit_name, std::string_view raw);

// The cleaned raw name; empty when nothing but white space, '_' and control characters remain.
std::string clean_name_chars(std::string_view raw);

// The mapping of one character: '_' and the C0 and C1 controls become a space.
char32_t name_char(char32_t c);

// A word of four or more ASCII capitals becomes its first letter and the rest in lower case;
// other words stay.
std::string capitalize_shouting(std::string_view word);

}  // namespace lumaro::host_core
