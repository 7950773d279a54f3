// Byte helpers for tests: hexadecimal text in and out, bytes of a text, and bytes joined.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lumaro/base/bytes.h"

namespace lumaro::test_support {

// Pairs of hex digits (either case) to bytes; a lone last digit is ignored.
inline base::Bytes unhex(std::string_view s) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

// Lower-case hex digits, two per byte.
inline std::string hex(base::ByteView b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

inline base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

inline base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const base::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace lumaro::test_support
