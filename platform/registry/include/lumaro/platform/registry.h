// Registry reads shaped after RegGetValueW: a value under a hive and a key path, restricted to
// the types the caller accepts, copied into the caller's buffer; writes shaped after
// RegSetKeyValueW (the key is made when missing) and RegDeleteKeyValueW. Results are Win32 codes:
// ERROR_FILE_NOT_FOUND (2) for a missing key or value, ERROR_UNSUPPORTED_TYPE (1630) for a value
// of a type the flags exclude, ERROR_MORE_DATA (234) with the size needed when the buffer is too
// small. Strings are UTF-16 with their terminating NUL counted in the size, as Windows stores
// them. Implementations are safe to call from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/platform/win32.h"

namespace lumaro::platform::registry {

using win32::ERROR_ACCESS_DENIED;
using win32::ERROR_FILE_NOT_FOUND;
using win32::ERROR_MORE_DATA;
using win32::ERROR_UNSUPPORTED_TYPE;
using win32::Win32Error;

enum class Hive : std::uint8_t { LocalMachine, CurrentUser };

enum class ValueType : std::uint32_t { String = 1, Dword = 4, MultiString = 7 };  // REG_SZ, REG_DWORD, REG_MULTI_SZ

// RRF_RT_* restrictions.
inline constexpr std::uint32_t RRF_RT_REG_SZ = 0x00000002;
inline constexpr std::uint32_t RRF_RT_REG_DWORD = 0x00000010;
inline constexpr std::uint32_t RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr std::uint32_t RRF_RT_ANY = 0x0000FFFF;

struct ValueRead {
  ValueType type = ValueType::String;
  std::uint32_t size = 0;  // bytes copied (or the value's size for an empty buffer)
  bool operator==(const ValueRead&) const = default;
};

struct RegistryError {
  Win32Error code = ERROR_FILE_NOT_FOUND;
  std::uint32_t needed = 0;  // ERROR_MORE_DATA: the value's size in bytes
  bool operator==(const RegistryError&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Copies the value into `buffer`; an empty buffer asks only for its type and size.
  virtual std::expected<ValueRead, RegistryError> get_value(Hive hive, std::string_view key, std::string_view value,
                                                            std::uint32_t flags, std::span<std::uint8_t> buffer) = 0;
  // Stores `data` (a REG_SZ as UTF-16 with its NUL, a REG_DWORD as four little-endian bytes) as
  // the value, replacing one of any type. A registry that cannot be written answers
  // ERROR_ACCESS_DENIED.
  virtual std::expected<void, Win32Error> set_key_value(Hive hive, std::string_view key, std::string_view value,
                                                        ValueType type, std::span<const std::uint8_t> data);
  // Removes the value; ERROR_FILE_NOT_FOUND when there is none.
  virtual std::expected<void, Win32Error> delete_key_value(Hive hive, std::string_view key, std::string_view value);
  // RegQueryInfoKeyW: the numbers of the key's sub-keys and values; ERROR_FILE_NOT_FOUND when
  // the key does not exist. A registry without keys of its own answers ERROR_NOT_SUPPORTED.
  struct KeyInfo {
    std::uint32_t subkeys = 0;
    std::uint32_t values = 0;
    bool operator==(const KeyInfo&) const = default;
  };
  virtual std::expected<KeyInfo, Win32Error> query_key(Hive hive, std::string_view key);
  // RegDeleteKeyExW of a key without sub-keys (its values go with it); ERROR_FILE_NOT_FOUND when
  // it does not exist, ERROR_ACCESS_DENIED when it has sub-keys.
  virtual std::expected<void, Win32Error> delete_key(Hive hive, std::string_view key);
};

// A REG_SZ value read into a buffer that starts at `initial_bytes` and grows on ERROR_MORE_DATA,
// as UTF-16 up to its first NUL.
std::expected<std::u16string, Win32Error> read_string(Registry& registry, Hive hive, std::string_view key,
                                                      std::string_view value, std::uint32_t initial_bytes = 520);

}  // namespace lumaro::platform::registry
