// UTF-8 and UTF-16 conversions for texts that cross UTF-16 interfaces (names of adapters,
// outputs, transforms and DNS records).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaro::base {

// Bytes that are not valid UTF-8 become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// As utf16_to_utf8, with unpaired surrogates as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace lumaro::base
