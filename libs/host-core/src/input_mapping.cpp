/*
 * Scales 16-bit positions and contact sizes to pixels, in 64 bits so that the products cannot
 * overflow.
 */
#include "lumaro/host_core/input_mapping.h"

#include <algorithm>
#include <limits>

namespace lumaro::host_core {

std::int32_t map_coordinate(std::uint16_t c, std::uint32_t extent, std::int32_t origin) {
  const std::uint64_t w = std::max<std::uint64_t>(extent, 1);
  // With an extent of 1920, 65535 scales to 1920 and is held at 1919, the last pixel inside.
  const std::uint64_t offset = std::min<std::uint64_t>(std::uint64_t{c} * w / 65535, w - 1);
  const std::int64_t sum = static_cast<std::int64_t>(origin) + static_cast<std::int64_t>(offset);
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t map_contact_size(std::uint16_t s, std::uint32_t extent) {
  const std::uint64_t w = std::max<std::uint64_t>(extent, 1);
  const std::uint64_t product = w * s;
  // A size below one pixel still counts as 1.
  if (product < 65535) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(product / 65535, w));
}

}  // namespace lumaro::host_core
