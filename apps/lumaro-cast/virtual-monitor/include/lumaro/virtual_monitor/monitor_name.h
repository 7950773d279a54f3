// The names of virtual monitors: at most 13 ASCII characters made from the device's name, so
// that they fit the monitor's EDID and read well in Windows' display settings. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro::virtual_monitor {

inline constexpr std::size_t kMonitorNameLimit = 13;

// The device name (UTF-8) folded to printable ASCII: accented Latin letters lose their marks,
// dashes and quotes become ASCII, white space becomes a space, everything else is dropped.
std::string fold_to_ascii(std::string_view device_name);

// `text` when it has at most `budget` characters; else its longest run of leading words that
// fits, or its first `budget` characters when even the first word does not.
std::string shorten_name(std::string_view text, std::size_t budget);

// The name of the device's monitor; `index` 2 and above are appended after a space.
std::string monitor_display_name(std::string_view device_name, std::uint32_t index);

}  // namespace lumaro::virtual_monitor
