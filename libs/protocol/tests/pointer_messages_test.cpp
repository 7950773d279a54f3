/*
 * Checks pointer shape messages from single chunks up to whole images. One table of chunk values
 * is turned into raw bytes for the decoder and into a PointerShapeChunk for the encoder, and both
 * must give the same outcome text. The other tests cut a header short, or pass pixel data to
 * cut_pointer_image and check the number, offsets and content of the chunks, or the error for a
 * bad image.
 */
#include "lumaro/protocol/control_message.h"

#include <gtest/gtest.h>

#include "message_samples.h"

namespace lumaro::protocol {
namespace {

using test::decode_outcome;
using test::encode_outcome;
using test::field_error;
using test::TRUNCATED;
using test::Wire;

// The defaults describe a valid chunk, so a table row names just what it changes. Designated
// initializers must follow the declaration order of these fields.
struct Chunk {
  std::uint64_t width = 64, height = 64, hot_x = 3, hot_y = 4, desktop_width = 1920, desktop_height = 1080,
                offset = 0, length = 1024;
};

// Writes the type byte 18, shape id 7, six more 16-bit fields and the offset. No length is
// written: the chunk data is whatever follows the header.
Wire chunk(const Chunk& c) {
  Wire w;
  w.u8(18).u16(7).u16(c.width).u16(c.height).u16(c.hot_x).u16(c.hot_y).u16(c.desktop_width).u16(c.desktop_height);
  w.u32(c.offset).fill(c.length, 0x11);
  return w;
}

// Rows with two bad values fix the order of checks: size before chunk length, hot spot before
// desktop, length before offset. A 64 x 64 image has 16384 bytes, so 256 bytes at 16128 just fit,
// while at 16132 they end at 16388 and fail. Offset 0xFFFFFFFC plus 4 would wrap to 0 in 32 bits
// and must still be refused.
TEST(PointerMessages, ChunkChecksInOrder) {
  struct Case {
    const char* what;
    Chunk c;
    std::string outcome;
  } cases[] = {
      {"valid", {}, "ok"},
      {"width 0", {.width = 0}, field_error("pointer shape size")},
      {"width 257", {.width = 257}, field_error("pointer shape size")},
      {"height 0", {.height = 0}, field_error("pointer shape size")},
      {"height 257", {.height = 257}, field_error("pointer shape size")},
      {"size before chunk length", {.width = 0, .length = 6}, field_error("pointer shape size")},
      {"hot x equal to the width", {.hot_x = 64}, field_error("pointer hot spot")},
      {"hot y equal to the height", {.hot_y = 64}, field_error("pointer hot spot")},
      {"hot spot at the last pixel", {.hot_x = 63, .hot_y = 63}, "ok"},
      {"hot spot before desktop", {.hot_x = 64, .desktop_width = 0}, field_error("pointer hot spot")},
      {"desktop width 8193", {.desktop_width = 8193}, field_error("pointer desktop width")},
      {"desktop width 0", {.desktop_width = 0}, field_error("pointer desktop width")},
      {"desktop height 8193", {.desktop_height = 8193}, field_error("pointer desktop height")},
      {"desktop 8192 x 1", {.desktop_width = 8192, .desktop_height = 1}, "ok"},
      {"chunk of 4032", {.length = 4032}, "ok"},
      {"chunk of 4036", {.length = 4036}, field_error("pointer shape chunk length")},
      {"chunk of 6", {.length = 6}, field_error("pointer shape chunk length")},
      {"empty chunk", {.length = 0}, field_error("pointer shape chunk length")},
      {"length before offset", {.offset = 2, .length = 6}, field_error("pointer shape chunk length")},
      {"offset 2", {.offset = 2}, field_error("pointer shape chunk offset")},
      {"last chunk of 64 x 64", {.offset = 16384 - 256, .length = 256}, "ok"},
      {"past the image", {.offset = 16384 - 252, .length = 256}, field_error("pointer shape chunk offset")},
      {"offset far beyond", {.offset = 0xFFFFFFFC, .length = 4}, field_error("pointer shape chunk offset")},
      {"16 x 16, 1024 at 0", {.width = 16, .height = 16, .offset = 0, .length = 1024}, "ok"},
      {"16 x 16, 1024 at 4", {.width = 16, .height = 16, .offset = 4, .length = 1024}, field_error("pointer shape chunk offset")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_outcome(chunk(c.c)), c.outcome) << c.what;
    // The encoder runs the same checks.
    PointerShapeChunk m{7,
                        static_cast<std::uint16_t>(c.c.width),
                        static_cast<std::uint16_t>(c.c.height),
                        static_cast<std::uint16_t>(c.c.hot_x),
                        static_cast<std::uint16_t>(c.c.hot_y),
                        static_cast<std::uint16_t>(c.c.desktop_width),
                        static_cast<std::uint16_t>(c.c.desktop_height),
                        static_cast<std::uint32_t>(c.c.offset),
                        std::vector<std::uint8_t>(c.c.length, 0x11)};
    EXPECT_EQ(encode_outcome(m), c.outcome) << c.what;
  }
}

TEST(PointerMessages, ChunkCutInsideItsHeader) {
  const base::Bytes full = chunk({}).bytes;
  // POINTER_CHUNK_HEADER leaves out the type byte, hence 1 + body; body 0 is the type byte alone.
  for (std::size_t body = 0; body < POINTER_CHUNK_HEADER; ++body) {
    EXPECT_EQ(decode_outcome(base::ByteView(full).first(1 + body)), TRUNCATED) << body;
  }
  // A complete header without data is not a truncation but an empty chunk, so the length check
  // answers.
  EXPECT_EQ(decode_outcome(base::ByteView(full).first(1 + POINTER_CHUNK_HEADER)), field_error("pointer shape chunk length"));
}

TEST(PointerMessages, CutSixtyFourSquare) {
  // 16384 bytes make four chunks of 4032 and a last one of 256.
  const auto pixels = test::pattern(64 * 64 * 4);
  auto chunks = cut_pointer_image(9, 64, 64, 5, 6, 2560, 1440, pixels);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 5u);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const PointerShapeChunk& c = (*chunks)[i];
    EXPECT_EQ(c.offset, i * MAX_POINTER_CHUNK);
    EXPECT_EQ(c.data.size(), i < 4 ? MAX_POINTER_CHUNK : 256u);
    EXPECT_EQ(c.shape_id, 9);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array{c.width, c.height, c.hot_x, c.hot_y, c.desktop_width, c.desktop_height}),
              (std::array<std::uint16_t, 6>{64, 64, 5, 6, 2560, 1440}));
    joined.insert(joined.end(), c.data.begin(), c.data.end());
    base::Bytes out;
    EXPECT_TRUE(encode_message(c, out).has_value());
  }
  // Equality with the source shows that the chunks, joined in order, leave no gap and no overlap.
  EXPECT_EQ(joined, pixels);
}

TEST(PointerMessages, CutLimitsTheDesktopSize) {
  const auto pixels = test::pattern(4);
  // Desktop sizes out of range are moved to the nearest limit, 0 to 1 and 100000 to 8192, whereas
  // the decoder refuses a chunk that carries such a size.
  auto chunks = cut_pointer_image(1, 1, 1, 0, 0, 0, 100000, pixels);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].desktop_width, 1);
  EXPECT_EQ((*chunks)[0].desktop_height, 8192);
  EXPECT_EQ((*chunks)[0].data, pixels);
}

TEST(PointerMessages, CutLargestImage) {
  // 256 * 256 * 4 = 262144 bytes, which is 65 * 4032 + 64.
  const auto pixels = test::pattern(256 * 256 * 4);
  auto chunks = cut_pointer_image(2, 256, 256, 255, 0, 3840, 2160, pixels);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 66u);  // 65 full chunks and one of 64 bytes
  EXPECT_EQ(chunks->back().offset, 65u * MAX_POINTER_CHUNK);
  EXPECT_EQ(chunks->back().data.size(), 64u);
}

TEST(PointerMessages, CutRefusesBadImages) {
  // A 2 x 2 image needs 16 bytes, so 15 are refused. The 0 x 0 and 257 x 1 images do have matching
  // byte counts, which leaves the sides themselves as the reason.
  EXPECT_EQ(cut_pointer_image(1, 2, 2, 0, 0, 10, 10, test::pattern(15)).error(),
            ProtocolError::invalid_field("pointer shape size"));
  EXPECT_EQ(cut_pointer_image(1, 0, 0, 0, 0, 10, 10, {}).error(), ProtocolError::invalid_field("pointer shape size"));
  EXPECT_EQ(cut_pointer_image(1, 257, 1, 0, 0, 10, 10, test::pattern(257 * 4)).error(),
            ProtocolError::invalid_field("pointer shape size"));
  EXPECT_EQ(cut_pointer_image(1, 2, 2, 2, 0, 10, 10, test::pattern(16)).error(),
            ProtocolError::invalid_field("pointer hot spot"));
}

}  // namespace
}  // namespace lumaro::protocol
