// The id and value texts that the engine's operations take. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumaro/host_app/choices.h"

namespace lumaro::host_app {

inline constexpr std::string_view NETWORK_ID_PREFIX = "connect:net:";
inline constexpr std::string_view CABLE_ID_PREFIX = "connect:usb:";
inline constexpr std::string_view PAIRED_ID_PREFIX = "forget:";
inline constexpr std::string_view USBMUX_PREFIX = "usbmux:";
inline constexpr std::size_t NICKNAME_MAX_CHARS = 40;

// "connect:net:" and 16 hexadecimal digits, or "connect:usb:" and at least one character.
std::optional<ConnectId> parse_connect_id(std::string_view text);
// "forget:" and 64 hexadecimal digits: the digits, unchanged.
std::optional<std::string> parse_paired_id(std::string_view text);
// Exactly 64 hexadecimal digits.
bool is_key_text(std::string_view text);

std::optional<Orientation> parse_orientation(std::string_view text);
std::optional<OrientationSetting> parse_orientation_setting(std::string_view text);

// The nickname rules: trimmed of Unicode white space; empty means no nickname (an inner
// nullopt); otherwise at most 40 characters and no control characters. Nothing when refused.
std::optional<std::optional<std::string>> clean_nickname(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace lumaro::host_app
