// Hexadecimal helpers for the crypto tests.
#pragma once

#include <string>
#include <string_view>

#include "lumaro/base/bytes.h"

namespace lumaro::transport::test {

inline base::Bytes unhex(std::string_view s) {
  // Setting bit 0x20 folds 'A' to 'a', so both give 10; the caller must pass hex digits only,
  // since other characters are not rejected.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  base::Bytes out;
  // An odd last digit is dropped: "abc" gives only 0xab.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

inline std::string hex(base::ByteView b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

}  // namespace lumaro::transport::test
