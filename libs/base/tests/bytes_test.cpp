#include "lumaro/base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace lumaro::base {
namespace {

TEST(Bytes, RoundTripsEveryWidthBigEndian) {
  Bytes out;
  ByteWriter(out).u8(0x01).u16(0x0203).u32(0x04050607).u64(0x08090a0b0c0d0e0fULL).i16(-2).i32(-3);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xff, 0xfe, 0xff, 0xff,
                        0xff, 0xfd}));
  ByteReader r(out);
  EXPECT_EQ(*r.u8(), 0x01);
  EXPECT_EQ(*r.u16(), 0x0203);
  EXPECT_EQ(*r.u32(), 0x04050607u);
  EXPECT_EQ(*r.u64(), 0x08090a0b0c0d0e0fULL);
  EXPECT_EQ(*r.i16(), -2);
  EXPECT_EQ(*r.i32(), -3);
  EXPECT_TRUE(r.at_end());
}

TEST(Bytes, RoundTripsEveryWidthLittleEndian) {
  Bytes out;
  ByteWriter(out).u16le(0x0201).u32le(0x06050403).u64le(0x0e0d0c0b0a090807ULL).u16(0x0f10);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  ByteReader r(out);
  EXPECT_EQ(*r.u16le(), 0x0201);
  EXPECT_EQ(*r.u32le(), 0x06050403u);
  EXPECT_EQ(*r.u64le(), 0x0e0d0c0b0a090807ULL);
  EXPECT_EQ(r.position(), 14u);
  auto past = r.u32le();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().wanted, 4u);
  EXPECT_EQ(r.position(), 14u);
  EXPECT_EQ(*r.u16le(), 0x100f);  // the big-endian field read the other way
  EXPECT_TRUE(r.at_end());
}

TEST(Bytes, FixedOffsetsInBothOrders) {
  struct Case {
    std::uint32_t value;
    std::array<std::uint8_t, 4> le;
  };
  const Case cases[] = {
      {0x00000000u, {0x00, 0x00, 0x00, 0x00}},
      {0x00000001u, {0x01, 0x00, 0x00, 0x00}},
      {0x80000000u, {0x00, 0x00, 0x00, 0x80}},
      {0x12345678u, {0x78, 0x56, 0x34, 0x12}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::array<std::uint8_t, 4> le{};
    store_le<std::uint32_t>(le, c.value);
    EXPECT_EQ(le, c.le);
    EXPECT_EQ(load_le<std::uint32_t>(le), c.value);
    std::array<std::uint8_t, 4> be{};
    store_be<std::uint32_t>(be, c.value);
    EXPECT_TRUE(std::equal(be.begin(), be.end(), c.le.rbegin()));
  }
  std::array<std::uint8_t, 2> half{};
  store_le<std::uint16_t>(half, 0xbeef);
  EXPECT_EQ(half, (std::array<std::uint8_t, 2>{0xef, 0xbe}));
  EXPECT_EQ(load_le<std::uint16_t>(half), 0xbeef);
}

TEST(Bytes, ReadPastEndFailsWithoutMoving) {
  const Bytes in{1, 2, 3};
  ByteReader r(in);
  auto v = r.u32();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().wanted, 4u);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_FALSE(r.bytes(4));
  EXPECT_EQ(*r.u16(), 0x0102);
  EXPECT_EQ(r.rest().size(), 1u);
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace lumaro::base
