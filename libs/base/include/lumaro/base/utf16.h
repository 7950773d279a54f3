// UTF-8 and UTF-16 conversions for texts that cross UTF-16 interfaces (names of adapters,
// outputs, transforms and DNS records).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base {

// Bytes that are not valid UTF-8 become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// As utf16_to_utf8, with unpaired surrogates as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-16 units stored little-endian, as Windows keeps them in registry values, device
// properties and INF files: byte pairs to units (an odd last byte is ignored), and back.
std::u16string utf16le_units(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units);

}  // namespace lumaro::base
