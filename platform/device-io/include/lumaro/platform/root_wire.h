// Framing of the root's driver socket (see device_io_root.h): little-endian u32 fields, whole
// reads and writes that retry after signals. For the handle side and the driver program.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "lumaro/base/socket_io.h"

namespace lumaro::platform::device_io::sim::wire {

struct Writer {
  std::vector<std::uint8_t> bytes;
  void u16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

inline bool send_all(int fd, std::span<const std::uint8_t> data) { return base::send_all(fd, data); }

inline bool read_exact(int fd, std::span<std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::read(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool read_u32(int fd, std::uint32_t& out) {
  std::uint8_t b[4];
  if (!read_exact(fd, b)) return false;
  out = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  return true;
}

}  // namespace lumaro::platform::device_io::sim::wire
