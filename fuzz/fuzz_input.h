// Shared pieces of the fuzz programs: the input cut into length-prefixed pieces (the form the
// seed corpora are written in) and the abort that marks a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumaro/base/bytes.h"

namespace lumaro::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

// Pieces of a big-endian u16 length and that many bytes; a short last piece takes what is left.
inline std::vector<base::ByteView> split_pieces(base::ByteView input) {
  std::vector<base::ByteView> out;
  std::size_t at = 0;
  while (at < input.size()) {
    if (input.size() - at < 2) {
      out.push_back(input.subspan(at));
      break;
    }
    const std::size_t n = (std::size_t{input[at]} << 8) | input[at + 1];
    at += 2;
    const std::size_t take = n < input.size() - at ? n : input.size() - at;
    out.push_back(input.subspan(at, take));
    at += take;
  }
  return out;
}

// The writer of split_pieces' form, for seeds.
inline void append_piece(base::Bytes& out, base::ByteView piece) {
  out.push_back(static_cast<std::uint8_t>(piece.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(piece.size()));
  out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace lumaro::fuzz
