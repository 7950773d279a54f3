// Edid: the monitor description the driver hands Windows for a virtual monitor: a 128-byte EDID
// 1.4 base block and, when the requested mode does not fit the base block's detailed timing
// descriptor, one DisplayID 1.3 extension block describing it. Also the monitor's container id.
// Pure functions of the request: the same request gives the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lumaro/idd/contract.h"
#include "lumaro/idd/monitor_spec.h"

namespace lumaro::idd {

inline constexpr std::size_t kEdidBlockSize = 128;
inline constexpr std::size_t kEdidMaxSize = 256;

struct Edid {
  std::array<std::uint8_t, kEdidMaxSize> bytes{};  // bytes past `length` are 0
  std::size_t length = 0;                          // 128, or 256 with the extension
  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
  bool operator==(const Edid&) const = default;
};

// Nothing when the requested mode breaks the add request's rules (even width 640 to 7680, even
// height 480 to 4320, refresh 24000 to 240000 mHz); the caller answers STATUS_INVALID_PARAMETER.
std::optional<Edid> build_edid(const MonitorSpec& monitor);

// DisplayID aspect code of a size: 0 square, 1 5:4, 2 4:3, 3 15:9, 4 16:9, 5 16:10, 6 64:27,
// 7 256:135, 8 anything else (so every portrait size but a square).
std::uint8_t aspect_code(std::uint32_t width, std::uint32_t height);

// The key's bytes as a version-8 GUID of the RFC 4122 variant, in memory layout.
Guid container_id(const MonitorKey& key);

}  // namespace lumaro::idd
