// Body of PointerShapeChunk and the cutting of an image into chunks.
#include <algorithm>

#include "message_codec.h"

namespace lumaro::protocol {
namespace {

// The checks of one chunk, with the chunk's length given apart so that a decoder can run them
// before it copies the bytes.
std::expected<void, ProtocolError> check_chunk(const PointerShapeChunk& c, std::size_t length) {
  // A side of 0 is refused before the hot spot is looked at, so a shape that passes has at least
  // one pixel for the hot spot to lie on.
  if (c.width < 1 || c.width > MAX_POINTER_SIDE) return detail::invalid("pointer shape size");
  if (c.height < 1 || c.height > MAX_POINTER_SIDE) return detail::invalid("pointer shape size");
  if (c.hot_x >= c.width || c.hot_y >= c.height) return detail::invalid("pointer hot spot");
  if (c.desktop_width < 1 || c.desktop_width > MAX_POINTER_DESKTOP_SIDE) return detail::invalid("pointer desktop width");
  if (c.desktop_height < 1 || c.desktop_height > MAX_POINTER_DESKTOP_SIDE) {
    return detail::invalid("pointer desktop height");
  }
  // The last chunk may be shorter than MAX_POINTER_CHUNK but still holds whole 4-byte pixels. An
  // empty chunk is an error.
  if (length < 1 || length > MAX_POINTER_CHUNK || length % 4 != 0) return detail::invalid("pointer shape chunk length");
  // The sums are done in 64 bits because 32 could wrap: an offset of 0xFFFFFFFC plus a length of 4
  // would come to 0 and pass as inside the image.
  const std::uint64_t image = std::uint64_t{c.width} * c.height * 4;
  // The offset counts bytes, not pixels. A 2x2 image has 16 bytes, so offset 12 with length 4 ends
  // at 16 and passes, while offset 12 with length 8 ends at 20 and fails.
  if (c.offset % 4 != 0 || std::uint64_t{c.offset} + length > image) return detail::invalid("pointer shape chunk offset");
  return {};
}

}  // namespace

std::expected<void, ProtocolError> check_pointer_shape_chunk(const PointerShapeChunk& chunk) {
  return check_chunk(chunk, chunk.data.size());
}

// Expects rows packed without padding and returns chunks in rising offset order. Each chunk
// repeats the full header, so it can be checked without the others.
std::expected<std::vector<PointerShapeChunk>, ProtocolError> cut_pointer_image(
    std::uint16_t shape_id, std::uint32_t width, std::uint32_t height, std::uint32_t hot_x, std::uint32_t hot_y,
    std::uint32_t desktop_width, std::uint32_t desktop_height, base::ByteView pixels) {
  // The sides are compared as 32-bit values before they are narrowed below, since 65537 cast to 16
  // bits would become 1.
  if (width < 1 || width > MAX_POINTER_SIDE || height < 1 || height > MAX_POINTER_SIDE ||
      pixels.size() != std::size_t{width} * height * 4) {
    return detail::invalid("pointer shape size");
  }
  PointerShapeChunk header;
  header.shape_id = shape_id;
  header.width = static_cast<std::uint16_t>(width);
  header.height = static_cast<std::uint16_t>(height);
  // Saturates instead of wrapping: 65537 becomes 65535, which no 16-bit width can exceed, so the
  // chunk check below refuses it. A plain cast would give 1 and could pass.
  header.hot_x = static_cast<std::uint16_t>(std::min<std::uint32_t>(hot_x, 0xFFFF));
  header.hot_y = static_cast<std::uint16_t>(std::min<std::uint32_t>(hot_y, 0xFFFF));
  // Unlike the hot spot, a desktop size out of range is pulled to the nearest limit and not
  // refused, so 0 is sent as 1.
  header.desktop_width = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(desktop_width, 1, MAX_POINTER_DESKTOP_SIDE));
  header.desktop_height =
      static_cast<std::uint16_t>(std::clamp<std::uint32_t>(desktop_height, 1, MAX_POINTER_DESKTOP_SIDE));

  std::vector<PointerShapeChunk> chunks;
  chunks.reserve((pixels.size() + MAX_POINTER_CHUNK - 1) / MAX_POINTER_CHUNK);
  for (std::size_t offset = 0; offset < pixels.size(); offset += MAX_POINTER_CHUNK) {
    // Each chunk but the last has exactly MAX_POINTER_CHUNK bytes, so that constant must stay a
    // multiple of 4 or the check below refuses every full chunk.
    const std::size_t length = std::min(MAX_POINTER_CHUNK, pixels.size() - offset);
    PointerShapeChunk& c = chunks.emplace_back(header);
    c.offset = static_cast<std::uint32_t>(offset);
    c.data.assign(pixels.begin() + static_cast<std::ptrdiff_t>(offset),
                  pixels.begin() + static_cast<std::ptrdiff_t>(offset + length));
    // A bad hot spot first shows up here, on the first chunk. An error drops the whole list, so
    // the caller gets all chunks or none.
    auto ok = check_pointer_shape_chunk(c);
    if (!ok) return std::unexpected(ok.error());
  }
  return chunks;
}

namespace detail {

Result<PointerShapeChunk> decode_pointer_shape_chunk(BodyReader& r) {
  PointerShapeChunk m;
  LM_TRY_ASSIGN(m.shape_id, r.u16());
  LM_TRY_ASSIGN(m.width, r.u16());
  LM_TRY_ASSIGN(m.height, r.u16());
  LM_TRY_ASSIGN(m.hot_x, r.u16());
  LM_TRY_ASSIGN(m.hot_y, r.u16());
  LM_TRY_ASSIGN(m.desktop_width, r.u16());
  LM_TRY_ASSIGN(m.desktop_height, r.u16());
  LM_TRY_ASSIGN(m.offset, r.u32());
  // The pixel bytes carry no length field of their own: whatever follows the fixed fields is the
  // data.
  base::ByteView data = r.rest();
  LM_TRY(check_chunk(m, data.size()));
  m.data.assign(data.begin(), data.end());
  return m;
}

Status encode_pointer_shape_chunk(const PointerShapeChunk& m, base::ByteWriter& w) {
  // Checking first means a refused chunk leaves nothing half written in the writer.
  LM_TRY(check_pointer_shape_chunk(m));
  w.u16(m.shape_id).u16(m.width).u16(m.height).u16(m.hot_x).u16(m.hot_y);
  w.u16(m.desktop_width).u16(m.desktop_height).u32(m.offset).bytes(m.data);
  return {};
}

}  // namespace detail
}  // namespace lumaro::protocol
