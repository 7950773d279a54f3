// PointerShapeChunk: one piece of a pointer image that the device draws itself, and the cutting of
// an image into such chunks.
//
// An image is width x height pixels of 4 bytes, rows from the top; it travels as consecutive
// chunks of at most 4032 bytes, in order, each repeating the image's id, size, hot spot and
// desktop size. Plain values; encoded and decoded through control_message.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/protocol_error.h"

namespace lumaro::protocol {

inline constexpr std::size_t MAX_POINTER_CHUNK = 4032;        // bytes of image per chunk (1008 pixels)
inline constexpr std::uint16_t MAX_POINTER_SIDE = 256;        // image sides: 1..256 pixels
inline constexpr std::uint16_t MAX_POINTER_DESKTOP_SIDE = 8192;
inline constexpr std::size_t POINTER_CHUNK_HEADER = 18;       // body bytes before the chunk

// Type 18, host to device.
struct PointerShapeChunk {
  std::uint16_t shape_id = 0;
  std::uint16_t width = 0;           // 1..256
  std::uint16_t height = 0;          // 1..256
  std::uint16_t hot_x = 0;           // below width
  std::uint16_t hot_y = 0;           // below height
  std::uint16_t desktop_width = 0;   // 1..8192: the picture the pointer moves over
  std::uint16_t desktop_height = 0;  // 1..8192
  std::uint32_t offset = 0;          // byte offset in the image, a multiple of 4
  std::vector<std::uint8_t> data;    // 1..4032 bytes, a multiple of 4, within the image
  bool operator==(const PointerShapeChunk&) const = default;
};

// The same checks as encoding and decoding run, in their order.
std::expected<void, ProtocolError> check_pointer_shape_chunk(const PointerShapeChunk& chunk);

// Cuts one image into its chunks, in sending order (offsets 0, 4032, 8064, ...). The hot spot is
// limited to 65535 and the desktop size to 1..8192 on each side before the chunks are checked.
// `pixels` must hold exactly width x height x 4 bytes ("pointer shape size" otherwise); any chunk
// check that fails is the result.
std::expected<std::vector<PointerShapeChunk>, ProtocolError> cut_pointer_image(
    std::uint16_t shape_id, std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
    std::uint32_t hot_y, std::uint32_t desktop_width, std::uint32_t desktop_height, base::ByteView pixels);

}  // namespace lumaro::protocol
