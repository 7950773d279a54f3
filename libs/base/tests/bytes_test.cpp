#include "lumaro/base/bytes.h"

#include <gtest/gtest.h>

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
