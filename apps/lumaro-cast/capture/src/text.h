// Text helpers of the capture code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumaro::capture {

// Bytes as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
// Without trailing NUL characters and surrounding white space.
std::string trim_message(std::string text);

}  // namespace lumaro::capture
