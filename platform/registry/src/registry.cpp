/*
 * Reads a string value of unknown size by retrying with a larger buffer, and supplies refusing
 * defaults for writes and key queries, so a read-only registry need only implement get_value.
 */
#include "lumaro/platform/registry.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumaro::platform::registry {

std::expected<std::u16string, Win32Error> read_string(Registry& registry, Hive hive, std::string_view key,
                                                      std::string_view value, std::uint32_t initial_bytes) {
  // At least 2 bytes, because an empty buffer would get only the size and no data.
  std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(initial_bytes, 2));
  // Bounded, since the value may grow between calls; after four misses the caller gets
  // ERROR_MORE_DATA.
  for (int round = 0; round < 4; ++round) {
    auto read = registry.get_value(hive, key, value, RRF_RT_REG_SZ, buffer);
    if (read) {
      std::u16string text(read->size / 2, u'\0');
      std::memcpy(text.data(), buffer.data(), text.size() * 2);
      // The size counts the NUL: "ab" arrives as 6 bytes, 3 units, and is cut to 2.
      if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
      return text;
    }
    if (read.error().code != ERROR_MORE_DATA) return std::unexpected(read.error().code);
    buffer.resize(read.error().needed);
  }
  return std::unexpected(ERROR_MORE_DATA);
}

std::expected<void, Win32Error> Registry::set_key_value(Hive, std::string_view, std::string_view, ValueType,
                                                        std::span<const std::uint8_t>) {
  return std::unexpected(ERROR_ACCESS_DENIED);
}

std::expected<void, Win32Error> Registry::delete_key_value(Hive, std::string_view, std::string_view) {
  return std::unexpected(ERROR_ACCESS_DENIED);
}

std::expected<Registry::KeyInfo, Win32Error> Registry::query_key(Hive, std::string_view) {
  return std::unexpected(win32::ERROR_NOT_SUPPORTED);
}

std::expected<void, Win32Error> Registry::delete_key(Hive, std::string_view) {
  return std::unexpected(ERROR_ACCESS_DENIED);
}

}  // namespace lumaro::platform::registry
