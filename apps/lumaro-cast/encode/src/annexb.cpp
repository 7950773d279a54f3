/*
 * Finds out whether one encoder output is a keyframe and brings its bytes into start-code form
 * where it can. For H.264 and HEVC, inspect_bitstream first rewrites length-prefixed data, then
 * splits it into NAL units and judges each by its first byte, so the conversion has to come before
 * the split. AV1 bytes pass through unchanged and are parsed only when the clean point is unknown.
 * Nothing is kept between calls.
 */
#include "lumaro/encode/annexb.h"

namespace lumaro::encode {

namespace {

using protocol::VideoCodec;

bool starts_with_start_code(base::ByteView b) {
  return (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ||
         (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1);
}

// NAL units behind 4-byte big-endian lengths, rewritten with start codes; nothing when the bytes
// are not exactly such a sequence.
std::optional<base::Bytes> length_prefixed_to_annexb(base::ByteView b) {
  base::Bytes out;
  out.reserve(b.size() + 16);
  std::size_t pos = 0;
  while (pos < b.size()) {
    // This check also keeps the subtraction in the length check below from wrapping. As an
    // example, 00 00 00 02 65 88 passes both and becomes 00 00 00 01 65 88.
    if (b.size() - pos < 4) return std::nullopt;
    const std::uint32_t len = std::uint32_t{b[pos]} << 24 | std::uint32_t{b[pos + 1]} << 16 |
                              std::uint32_t{b[pos + 2]} << 8 | b[pos + 3];
    if (len == 0 || len > b.size() - pos - 4) return std::nullopt;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos + 4),
               b.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
  }
  return out;
}

enum class SliceKind { None, Key, Delta };

// Takes the first byte of a NAL unit, after its start code. For H.264, 0x65 has type 5 and is Key;
// for HEVC, 0x26 has type 19 and is Key, while 0x40 has type 32, which is not picture data, and
// gives None.
SliceKind slice_kind(VideoCodec codec, std::uint8_t first) {
  if (codec == VideoCodec::h264) {
    const unsigned type = first & 0x1F;
    if (type == 5) return SliceKind::Key;
    if (type >= 1 && type <= 4) return SliceKind::Delta;
    return SliceKind::None;
  }
  const unsigned type = (first >> 1) & 0x3F;
  if (type >= 16 && type <= 23) return SliceKind::Key;
  if (type <= 31) return SliceKind::Delta;
  return SliceKind::None;
}

bool is_parameter_set(VideoCodec codec, std::uint8_t first) {
  if (codec == VideoCodec::h264) return (first & 0x1F) == 7;
  // The mask ignores the lowest bit of the type, so 0x40 (type 32) and 0x42 (type 33) both match,
  // while 0x44 (type 34) does not.
  return (first & 0x7C) == 0x40;
}

// Whether an AV1 temporal unit holds a sequence header, walking its open bitstream units.
bool av1_has_sequence_header(base::ByteView b) {
  std::size_t pos = 0;
  while (pos < b.size()) {
    const std::uint8_t header = b[pos];
    if (((header >> 3) & 0x0F) == 1) return true;
    const std::size_t header_len = (header & 0x04) ? 2 : 1;
    // A unit without a size field runs to the end of the data, so there is no next unit to step
    // to.
    if ((header & 0x02) == 0) return false;
    if (b.size() - pos < header_len) return false;
    std::size_t at = pos + header_len;
    std::uint64_t size = 0;
    bool done = false;
    // The size comes in groups of seven bits, lowest first: AC 02 gives 0x2C + (2 << 7) = 300.
    // Eight groups fill 56 bits, so the sum fits in 64.
    for (int i = 0; i < 8; ++i) {
      if (at >= b.size()) return false;
      const std::uint8_t byte = b[at++];
      size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        done = true;
        break;
      }
    }
    if (!done) return false;
    if (size > b.size() - at) return false;
    pos = at + static_cast<std::size_t>(size);
  }
  return false;
}

}  // namespace

// The returned views point into b and must not outlive it. Trailing zeros are cut from each unit,
// which also removes the extra zero of a following four-byte start code: 00 00 00 01 67 42 00 00
// 00 01 68 gives {67 42} and {68}. Empty units are dropped, so callers may read unit[0] without a
// size check.
std::vector<base::ByteView> split_nal_units(base::ByteView b) {
  std::vector<base::ByteView> units;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  auto close = [&](std::size_t end) {
    if (!start) return;
    while (end > *start && b[end - 1] == 0) --end;
    if (end > *start) units.push_back(b.subspan(*start, end - *start));
  };
  while (i + 2 < b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      close(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  close(b.size());
  return units;
}

InspectedFrame inspect_bitstream(VideoCodec codec, base::Bytes bytes, CleanPoint clean_point,
                                 const std::optional<base::Bytes>& sequence_header) {
  if (codec == VideoCodec::av1) {
    bool key = clean_point == CleanPoint::Set;
    if (clean_point == CleanPoint::Unknown) key = av1_has_sequence_header(bytes);
    return {std::move(bytes), key};
  }

  // Nothing to send: the pump drops it, so no parameter sets are put in front.
  if (bytes.empty()) return {std::move(bytes), clean_point == CleanPoint::Set};
  if (!starts_with_start_code(bytes)) {
    if (auto converted = length_prefixed_to_annexb(bytes)) bytes = std::move(*converted);
  }

  // One key slice decides for the whole frame, even after delta slices. The clean point is
  // consulted only when no slice was found.
  SliceKind kind = SliceKind::None;
  for (base::ByteView unit : split_nal_units(bytes)) {
    const SliceKind k = slice_kind(codec, unit[0]);
    if (k == SliceKind::Key) {
      kind = SliceKind::Key;
      break;
    }
    if (k == SliceKind::Delta) kind = SliceKind::Delta;
  }
  bool key = false;
  if (kind == SliceKind::Key) {
    key = true;
  } else if (kind == SliceKind::None) {
    if (clean_point == CleanPoint::Unknown) return {std::move(bytes), false};
    key = clean_point == CleanPoint::Set;
  }

  // A decoder can start at a keyframe only with its parameter sets, so the header goes in front
  // when the frame carries none of its own.
  if (key && sequence_header && starts_with_start_code(*sequence_header)) {
    bool has_parameter_set = false;
    for (base::ByteView unit : split_nal_units(bytes)) {
      if (is_parameter_set(codec, unit[0])) {
        has_parameter_set = true;
        break;
      }
    }
    if (!has_parameter_set) {
      base::Bytes joined;
      joined.reserve(sequence_header->size() + bytes.size());
      joined.insert(joined.end(), sequence_header->begin(), sequence_header->end());
      joined.insert(joined.end(), bytes.begin(), bytes.end());
      return {std::move(joined), true};
    }
  }
  return {std::move(bytes), key};
}

}  // namespace lumaro::encode
