/*
 * Exercises the encoding and decoding of control messages at two layers. The lower one turns a
 * ControlMessage into a type byte plus body and back; the upper one puts a big-endian four-byte
 * length in front and takes frames off the start of a byte buffer. The framed decoding tests fill
 * such a buffer, call decode_framed on it and check both the result and the bytes left behind.
 * That result has three outcomes: an error, a message, or an empty optional while the frame is
 * still incomplete.
 */
#include "lumaro/protocol/control_message.h"

#include <gtest/gtest.h>

#include <set>

#include "message_samples.h"

namespace lumaro::protocol {
namespace {

using test::decode_outcome;
using test::field_error;
using test::TRAILING;
using test::TRUNCATED;
using test::Wire;

// Prefixes the bytes with their length without looking at them, so a test can also frame a body
// that fails to decode: {4, 9} becomes 0, 0, 0, 2, 4, 9.
base::Bytes frame(base::ByteView message) {
  Wire w;
  w.u32(message.size());
  w.bytes.insert(w.bytes.end(), message.begin(), message.end());
  return w.bytes;
}

// A failed encode is recorded but does not stop the test, so the result may be empty and a caller
// that indexes into it has to check first.
base::Bytes encoded(const ControlMessage& m) {
  base::Bytes out;
  EXPECT_TRUE(encode_message(m, out).has_value()) << message_name(m);
  return out;
}

TEST(ControlMessage, EveryTypeRoundTrips) {
  std::set<std::uint8_t> types;
  for (const ControlMessage& m : test::sample_messages()) {
    base::Bytes bytes = encoded(m);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], message_type(m)) << message_name(m);
    auto back = decode_message(bytes);
    ASSERT_TRUE(back.has_value()) << message_name(m) << ": " << back.error().text();
    EXPECT_EQ(*back, m) << message_name(m);
    types.insert(bytes[0]);
  }
  // Eighteen distinct values with minimum 1 and maximum 18 can only be the full run from 1 to 18,
  // so a type missing from the samples makes one of these checks fail.
  EXPECT_EQ(types.size(), 18u);
  EXPECT_EQ(*types.begin(), 1);
  EXPECT_EQ(*types.rbegin(), 18);
}

TEST(ControlMessage, EncodeAppendsToTheBuffer) {
  base::Bytes out = {0xEE};
  ASSERT_TRUE(encode_message(Goodbye{GoodbyeReason::HostFailed}, out).has_value());
  EXPECT_EQ(out, (base::Bytes{0xEE, 4, 2}));
}

TEST(ControlMessage, TypeNumbersAndNames) {
  EXPECT_EQ(message_type(Hello{}), 1);
  EXPECT_EQ(message_type(Sealed{}), 11);
  EXPECT_EQ(message_type(PointerShapeChunk{}), 18);
  EXPECT_EQ(message_name(AuthStatus{}), "AuthStatus");
  EXPECT_EQ(message_name(OrientationReport{}), "OrientationReport");
}

TEST(ControlMessage, EnvelopeErrors) {
  struct Case {
    const char* what;
    base::Bytes bytes;
    std::string outcome;
  } cases[] = {
      {"empty input", {}, TRUNCATED},
      {"type 0", {0x00}, "unknown control message type 0x00"},
      {"type 0x40", {0x40, 1, 2}, "unknown control message type 0x40"},
      {"type 19", {19}, "unknown control message type 0x13"},
      {"type 0xff", {0xFF}, "unknown control message type 0xff"},
      {"goodbye with an extra byte", {4, 1, 0}, TRAILING},
      {"orientation report with an extra byte", {17, 1, 1}, TRAILING},
      {"goodbye", {4, 1}, "ok"},
  };
  // The unknown types include both neighbours of the valid range, 0 and 19. The text gives the
  // number as two hex digits, so 19 appears as 0x13.
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.bytes), c.outcome) << c.what;
}

TEST(ControlMessage, FramedRoundTrip) {
  auto f = encode_framed(Goodbye{GoodbyeReason::Ended});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (base::Bytes{0, 0, 0, 2, 4, 1}));

  // The largest message fills a frame exactly.
  auto big = encode_framed(Sealed{test::pattern(MAX_SEALED_BOX)});
  ASSERT_TRUE(big.has_value());
  // One type byte precedes the box, so MAX_SEALED_BOX has to be one less than MAX_CONTROL_FRAME
  // for this to hold.
  EXPECT_EQ(big->size(), FRAME_PREFIX_LEN + MAX_CONTROL_FRAME);
  auto back = decode_framed(*big);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(std::get<Sealed>(**back).box.size(), MAX_SEALED_BOX);
  EXPECT_TRUE(big->empty());
}

TEST(ControlMessage, FramedEncodingReportsEncoderErrors) {
  auto f = encode_framed(Handshake{});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), ProtocolError::invalid_field("handshake"));
}

TEST(ControlMessage, FramedWaitsForWholeFrameAndKeepsTheBuffer) {
  struct Case {
    const char* what;
    base::Bytes buffer;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {0, 0, 0}},
      {"prefix alone", {0, 0, 0, 2}},
      {"prefix 10 with 9 bytes", Wire{}.u32(10).fill(9).bytes},
  };
  // An incomplete frame is a success without a message, not an error. The last case is one byte
  // short of its announced ten, and the untouched buffer lets a caller append more input and try
  // again.
  for (const auto& c : cases) {
    base::Bytes buffer = c.buffer;
    auto r = decode_framed(buffer);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_FALSE(r->has_value()) << c.what;
    EXPECT_EQ(buffer, c.buffer) << c.what;
  }
}

TEST(ControlMessage, FramedBadPrefixFailsAndKeepsTheBuffer) {
  struct Case {
    std::uint32_t prefix;
    ProtocolError error;
  } cases[] = {
      {0, ProtocolError::invalid_field("frame length")},
      {4097, ProtocolError::too_long(4097, 4096)},
      {0xFFFFFFFF, ProtocolError::too_long(0xFFFFFFFF, 4096)},
  };
  // Only two bytes follow each prefix, so 4097 and 0xFFFFFFFF have to be refused from the prefix
  // alone; waiting for the whole frame would return an empty optional here.
  for (const auto& c : cases) {
    const base::Bytes original = Wire{}.u32(c.prefix).u8(4).u8(1).bytes;
    base::Bytes buffer = original;
    auto r = decode_framed(buffer);
    ASSERT_FALSE(r.has_value()) << c.prefix;
    EXPECT_EQ(r.error(), c.error) << c.prefix;
    EXPECT_EQ(buffer, original) << c.prefix;
  }
  EXPECT_EQ(ProtocolError::too_long(4097, 4096).text(), "length 4097 exceeds the maximum of 4096");
}

TEST(ControlMessage, FramedTakesFramesOneAfterAnother) {
  base::Bytes buffer = frame(encoded(Goodbye{GoodbyeReason::Ended}));
  const base::Bytes second = frame(encoded(OrientationReport{Orientation::portrait}));
  buffer.insert(buffer.end(), second.begin(), second.end());
  buffer.push_back(0);  // start of a third prefix

  auto first = decode_framed(buffer);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, ControlMessage{Goodbye{GoodbyeReason::Ended}});
  auto next = decode_framed(buffer);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, ControlMessage{OrientationReport{Orientation::portrait}});
  EXPECT_EQ(buffer, base::Bytes{0});
  auto none = decode_framed(buffer);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ControlMessage, FramedConsumesAnInvalidMessage) {
  base::Bytes buffer = frame(base::Bytes{4, 9});  // goodbye reason 9
  const base::Bytes good = frame(encoded(InputStatus{true}));
  buffer.insert(buffer.end(), good.begin(), good.end());

  auto bad = decode_framed(buffer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ProtocolError::invalid_field("goodbye reason"));
  // The length was valid, so the bad message is removed together with its prefix and the next
  // frame stays reachable. A bad prefix, in contrast, leaves the buffer as it was.
  EXPECT_EQ(buffer, good);
  auto next = decode_framed(buffer);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, ControlMessage{InputStatus{true}});
  EXPECT_TRUE(buffer.empty());
}

TEST(ControlMessage, CappedEncodingLimit) {
  // A sealed message of n box bytes encodes to n + 1 bytes.
  auto ok = encode_message_capped(Sealed{test::pattern(MAX_SEALED_MESSAGE - 1)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), MAX_SEALED_MESSAGE);
  EXPECT_EQ((*ok)[0], 11);

  auto too_long = encode_message_capped(Sealed{test::pattern(MAX_SEALED_MESSAGE)});
  ASSERT_FALSE(too_long.has_value());
  // The limit applies to the encoded size: a box of 4079 bytes plus the type byte makes 4080, one
  // over.
  EXPECT_EQ(too_long.error(), ProtocolError::too_long(4080, 4079));

  auto invalid = encode_message_capped(Sealed{test::pattern(3)});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), ProtocolError::invalid_field("sealed"));
}

TEST(ControlMessage, ErrorTextsOfDecodingFailures) {
  EXPECT_EQ(decode_outcome(base::Bytes{4, 0}), "invalid value in field `goodbye reason`");
  EXPECT_EQ(decode_outcome(Wire{}.u8(1).text("LMON").u16(5)), "peer uses protocol version 5, this side uses 6");
  EXPECT_EQ(decode_outcome(Wire{}.u8(1).text("XMON").u16(6)), "peer does not speak this protocol (bad magic)");
}

}  // namespace
}  // namespace lumaro::protocol
