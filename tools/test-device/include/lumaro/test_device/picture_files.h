// Decoded pictures as files: PNG (8-bit RGB, zlib-compressed) and raw I420 (the Y plane, then
// U, then V, each tightly packed; NV12 pictures are split into the two chroma planes).
//
// The YUV to RGB conversion takes the pictures as BT.601 limited range, as the encoders write them.
// Pure functions; no state, no threads. encode_png needs width * height * 3 bytes.
#pragma once

#include <cstdint>

#include "lumaro/base/bytes.h"
#include "lumaro/test_device/video_decoder.h"

namespace lumaro::test_device {

// Interleaved 8-bit RGB, width * height * 3 bytes.
base::Bytes picture_rgb(const DecodedPicture& picture);
// The picture's planes as I420.
base::Bytes picture_i420(const DecodedPicture& picture);
// A complete PNG file of an RGB picture.
base::Bytes encode_png(std::uint32_t width, std::uint32_t height, base::ByteView rgb);

}  // namespace lumaro::test_device
