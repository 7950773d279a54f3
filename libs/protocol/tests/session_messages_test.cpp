/*
 * Checks how session messages are decoded from bytes and encoded back: Hello, Accept, Reject,
 * Goodbye, the turn request and the orientation report. hello() and accept() build a valid message
 * byte by byte, and the tests change a field, cut the message short or append to it. The tables go
 * through run(), which compares the outcome of decoding with "ok" or an error text. Many rows hold
 * two faults at once, and the expected text shows which one is reported first, so the order of the
 * checks is tested along with the limits.
 */
#include "lumaro/protocol/control_message.h"

#include <gtest/gtest.h>

#include "message_samples.h"

namespace lumaro::protocol {
namespace {

using test::decode_outcome;
using test::encode_outcome;
using test::field_error;
using test::TRAILING;
using test::TRUNCATED;
using test::Wire;

// The parameters stand in wire order and default to a valid message, so a test names values up to
// the one it changes. The result ends at the decoders byte; a test that wants capabilities chains
// them on, as in hello().u8(1).
Wire hello(std::uint64_t width = 1920, std::uint64_t height = 1080, std::uint64_t refresh = 60000,
           std::uint64_t decoders = 3) {
  Wire w;
  // Type 1, the four magic bytes, version 6, then the display: width and height in 16 bits, the
  // refresh rate in 32 bits and the decoder mask in one byte. That gives 1 + 4 + 2 + 2 + 2 + 4 + 1
  // = 16 bytes.
  w.u8(1).text("LMON").u16(6).u16(width).u16(height).u32(refresh).u8(decoders);
  return w;
}

// The values of a valid Accept body. A test overrides single fields by name and leaves the rest at
// these defaults.
struct AcceptFields {
  std::uint64_t version = 6, epoch = 77, port = 47801, codec = 1, width = 1920, height = 1080, rate = 60000,
                orientation = 1, follow = 0;
};

Wire accept(const AcceptFields& f) {
  Wire w;
  // Type 2, then the body in wire order; the port comes before the codec, which matters for the
  // order of checks tested below. The optional features byte is not written here, so a test
  // appends it with u8.
  w.u8(2).u16(f.version).u32(f.epoch).u16(f.port).u8(f.codec).u16(f.width).u16(f.height).u32(f.rate);
  w.u8(f.orientation).u8(f.follow);
  return w;
}

// One row of a decoding table: a label for the failure output, the message bytes and the expected
// outcome text.
struct Case {
  const char* what;
  base::Bytes bytes;
  std::string outcome;
};

// Decodes each row and prints its label on a mismatch. A failed row does not stop the ones after
// it.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.bytes), c.outcome) << c.what;
}

TEST(SessionMessages, HelloWithoutCapabilities) {
  auto m = decode_message(hello());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(hello().bytes.size(), 16u);  // type byte and a 15-byte body
  const DisplayDescription& d = std::get<Hello>(*m).display;
  // Decoder mask 3 is 1 + 2, h264 and hevc. Without a capabilities byte the pointer flag is false
  // and there is no physical size.
  EXPECT_EQ(d, (DisplayDescription{1920, 1080, 60000, DecoderSet{3}, false, std::nullopt}));
  EXPECT_TRUE(d.decoders.contains(VideoCodec::h264));
  EXPECT_TRUE(d.decoders.contains(VideoCodec::hevc));
  EXPECT_FALSE(d.decoders.contains(VideoCodec::av1));
}

// Magic, version and decoders are checked as they are read, while the ranges of width, height and
// refresh rate wait until the decoders byte is in. So a message with width 0 that ends before the
// decoders is truncated, and decoders 0 is reported ahead of width 0.
TEST(SessionMessages, HelloDecodingOrder) {
  // In the capabilities byte, bit 1 stands alone and bit 2 announces two 16-bit sizes, each from 1
  // to 4095. Value 6 sets bit 2 and the unknown bit 4: the size is read and checked first, then
  // the unknown bit is refused. With value 1 no size is expected, so four more bytes are trailing.
  // A byte of 0 is an error, because a sender with no capabilities leaves it out.
  run({
      {"trailing capabilities 0", hello().u8(0).bytes, field_error("client capabilities")},
      {"capabilities 1", hello().u8(1).bytes, "ok"},
      {"capabilities 2, one physical size", hello().u8(2).u16(100).bytes, TRUNCATED},
      {"capabilities 2, physical 0 and 100", hello().u8(2).u16(0).u16(100).bytes, field_error("physical size")},
      {"capabilities 2, physical 100 and 4096", hello().u8(2).u16(100).u16(4096).bytes, field_error("physical size")},
      {"capabilities 3, physical 4095 and 1", hello().u8(3).u16(4095).u16(1).bytes, "ok"},
      {"capabilities 4", hello().u8(4).bytes, field_error("client capabilities")},
      {"capabilities 6 reads the physical size first", hello().u8(6).u16(0).u16(1).bytes, field_error("physical size")},
      {"capabilities 6 with a valid size", hello().u8(6).u16(1).u16(1).bytes, field_error("client capabilities")},
      {"capabilities 1 with four more bytes", hello().u8(1).u32(0).bytes, TRAILING},
      {"capabilities 3 with a byte more", hello().u8(3).u16(1).u16(1).u8(0).bytes, TRAILING},
      {"version 5 before display fields", Wire{}.u8(1).text("LMON").u16(5).bytes,
       ProtocolError::unsupported_version(5).text()},
      {"version 7 with a valid body", Wire{}.u8(1).text("LMON").u16(7).u16(1).u16(1).u32(60000).u8(1).bytes,
       ProtocolError::unsupported_version(7).text()},
      {"bad magic with a valid rest", Wire{}.u8(1).text("LMOn").u16(6).u16(1920).u16(1080).u32(60000).u8(1).bytes,
       ProtocolError::bad_magic().text()},
      {"three magic bytes", Wire{}.u8(1).text("LMO").bytes, TRUNCATED},
      {"no version", Wire{}.u8(1).text("LMON").u8(0).bytes, TRUNCATED},
      {"missing decoders", Wire{}.u8(1).text("LMON").u16(6).u16(0).u16(0).u32(0).bytes, TRUNCATED},
      {"decoders 0 before width 0", hello(0, 0, 0, 0).bytes, field_error("decoders")},
      {"decoders 8 before height 9000", hello(1920, 9000, 60000, 8).bytes, field_error("decoders")},
      {"width before height", hello(0, 0).bytes, field_error("display width")},
      {"height before refresh", hello(1920, 0, 0).bytes, field_error("display height")},
      {"width 8193", hello(8193).bytes, field_error("display width")},
      {"width 8192", hello(8192, 8192).bytes, "ok"},
      {"width 1", hello(1, 1).bytes, "ok"},
      {"refresh 999", hello(1920, 1080, 999).bytes, field_error("refresh rate")},
      {"refresh 1000", hello(1920, 1080, 1000).bytes, "ok"},
      {"refresh 480000", hello(1920, 1080, 480000).bytes, "ok"},
      {"refresh 480001", hello(1920, 1080, 480001).bytes, field_error("refresh rate")},
      {"decoders 7", hello(1920, 1080, 60000, 7).bytes, "ok"},
  });
}

// Sets one capability bit at a time to show that they are independent: 2 gives a physical size and
// no pointer drawing, 1 gives the reverse.
TEST(SessionMessages, HelloCapabilityBits) {
  auto m = decode_message(hello().u8(2).u16(300).u16(200));
  ASSERT_TRUE(m.has_value());
  const DisplayDescription& d = std::get<Hello>(*m).display;
  EXPECT_FALSE(d.draws_pointer);
  EXPECT_EQ(d.physical_size, (PhysicalSize{300, 200}));

  auto p = decode_message(hello().u8(1));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::get<Hello>(*p).display.draws_pointer);
  EXPECT_FALSE(std::get<Hello>(*p).display.physical_size.has_value());
}

// The encoder must give the same bytes as the hand-built message, and must refuse values that the
// decoder would refuse.
TEST(SessionMessages, HelloEncoding) {
  base::Bytes out;
  ASSERT_TRUE(encode_message(Hello{{1920, 1080, 60000, DecoderSet{3}, false, std::nullopt}}, out).has_value());
  EXPECT_EQ(out, hello().bytes);  // no capabilities byte when it would be 0
  // Emptied so that the next comparison sees the second message alone.
  out.clear();
  ASSERT_TRUE(encode_message(Hello{{1920, 1080, 60000, DecoderSet{3}, false, PhysicalSize{10, 20}}}, out).has_value());
  // Capabilities value 2 comes from the physical size alone, since the pointer flag is false;
  // width 10 precedes height 20.
  EXPECT_EQ(out, hello().u8(2).u16(10).u16(20).bytes);

  // Display values the encoder must refuse, with the error it reports. The rows with several bad
  // values fix the order: width, height, refresh rate, then physical size. Refresh rate 999 with a
  // 0 x 0 physical size therefore gives the refresh error.
  struct EncodeCase {
    DisplayDescription d;
    std::string outcome;
  } cases[] = {
      {{0, 0, 0, DecoderSet{1}, false, std::nullopt}, field_error("display width")},
      {{8193, 1080, 60000, DecoderSet{1}, false, std::nullopt}, field_error("display width")},
      {{1920, 0, 0, DecoderSet{1}, false, std::nullopt}, field_error("display height")},
      {{1920, 1080, 999, DecoderSet{1}, false, PhysicalSize{0, 0}}, field_error("refresh rate")},
      {{1920, 1080, 60000, DecoderSet{1}, true, PhysicalSize{0, 10}}, field_error("physical size")},
      {{1920, 1080, 60000, DecoderSet{1}, true, PhysicalSize{10, 4096}}, field_error("physical size")},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_outcome(Hello{c.d}), c.outcome);
}

// Version, codec, orientation, follow flag and features are checked as they are read; port, stream
// size and frame rate are checked afterwards, in that order. So codec 0 is reported even when the
// message stops right after it, and a bad features byte at the very end is reported before port 0
// near the start.
TEST(SessionMessages, AcceptDecodingOrder) {
  // Starts from fresh defaults on each call, so no change carries over to another row. It returns
  // the Wire rather than its bytes, which lets a row append a features byte to the changed
  // message.
  auto with = [](auto change) {
    AcceptFields f;
    change(f);
    return accept(f);
  };
  // The features byte may be 1, 2 or 3; as with the Hello capabilities, 0 is refused when present
  // and 4 is an unknown bit. The frame rate has the same upper limit as the display refresh rate:
  // 480000 passes and 480001 does not.
  run({
      {"valid", accept({}).bytes, "ok"},
      {"features 1", accept({}).u8(1).bytes, "ok"},
      {"features 2", accept({}).u8(2).bytes, "ok"},
      {"features 3", accept({}).u8(3).bytes, "ok"},
      {"features 0", accept({}).u8(0).bytes, field_error("session features")},
      {"features 4", accept({}).u8(4).bytes, field_error("session features")},
      {"features then a byte", accept({}).u8(1).u8(1).bytes, TRAILING},
      {"version 5", with([](auto& f) { f.version = 5; }).bytes, ProtocolError::unsupported_version(5).text()},
      {"one version byte", Wire{}.u8(2).u8(0).bytes, TRUNCATED},
      {"codec 0 before port 0", with([](auto& f) { f.codec = 0, f.port = 0; }).bytes, field_error("codec")},
      {"codec 4", with([](auto& f) { f.codec = 4; }).bytes, field_error("codec")},
      {"codec 0 before a missing field", Wire{}.u8(2).u16(6).u32(0).u16(1).u8(0).bytes, field_error("codec")},
      {"port 0 before stream width 0", with([](auto& f) { f.port = 0, f.width = 0; }).bytes, field_error("video port")},
      {"orientation before port", with([](auto& f) { f.orientation = 3, f.port = 0; }).bytes, field_error("orientation")},
      {"orientation 0", with([](auto& f) { f.orientation = 0; }).bytes, field_error("orientation")},
      {"follow flag 2", with([](auto& f) { f.follow = 2; }).bytes, field_error("orientation flags")},
      {"features before port", with([](auto& f) { f.port = 0; }).u8(4).bytes, field_error("session features")},
      {"stream width 8193", with([](auto& f) { f.width = 8193; }).bytes, field_error("stream width")},
      {"stream width before height", with([](auto& f) { f.width = 0, f.height = 0; }).bytes, field_error("stream width")},
      {"stream height 0", with([](auto& f) { f.height = 0; }).bytes, field_error("stream height")},
      {"frame rate 999", with([](auto& f) { f.rate = 999; }).bytes, field_error("frame rate")},
      {"frame rate 480001", with([](auto& f) { f.rate = 480001; }).bytes, field_error("frame rate")},
      {"frame rate 480000", with([](auto& f) { f.rate = 480000; }).bytes, "ok"},
      {"missing follow flag", Wire{}.u8(2).u16(6).u32(0).u16(1).u8(1).u16(1).u16(1).u32(1000).u8(1).bytes, TRUNCATED},
  });
}

// Pointer updates follow bit 1 of the features byte. Value 2 is accepted but leaves them off;
// value 3 has both bits set and turns them on.
TEST(SessionMessages, AcceptFeatures) {
  auto off = decode_message(accept({}).u8(2));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(std::get<Accept>(*off).features.pointer_updates);
  auto on = decode_message(accept({}).u8(3));
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(std::get<Accept>(*on).features.pointer_updates);

  // Codec 3 is av1, orientation 2 is portrait and follow 1 is true. The other fields keep their
  // defaults, so comparing the whole struct also shows that epoch, port, size and rate land in the
  // right members.
  auto m = decode_message(accept({.codec = 3, .orientation = 2, .follow = 1}).u8(1));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<Accept>(*m),
            (Accept{77, 47801, VideoCodec::av1, 1920, 1080, 60000, {Orientation::portrait, true}, {true}}));
}

// A default Accept must encode to the bytes of accept({}), and bad fields are refused in the order
// port, stream width, stream height, frame rate.
TEST(SessionMessages, AcceptEncoding) {
  Accept a{77, 47801, VideoCodec::h264, 1920, 1080, 60000, {}, {}};
  base::Bytes out;
  ASSERT_TRUE(encode_message(a, out).has_value());
  EXPECT_EQ(out, accept({}).bytes);  // 19-byte body without features

  // Changes a copy of the valid message, so `a` stays valid for the next check.
  auto with = [&](auto change) {
    Accept b = a;
    change(b);
    return encode_outcome(b);
  };
  // Two bad fields at once: the error names the one checked first. The next two lines do the same
  // for width before height and height before frame rate.
  EXPECT_EQ(with([](Accept& b) { b.video_port = 0, b.stream_width = 0; }), field_error("video port"));
  EXPECT_EQ(with([](Accept& b) { b.stream_width = 0, b.stream_height = 0; }), field_error("stream width"));
  EXPECT_EQ(with([](Accept& b) { b.stream_height = 8193, b.frame_rate_mhz = 0; }), field_error("stream height"));
  EXPECT_EQ(with([](Accept& b) { b.frame_rate_mhz = 480001; }), field_error("frame rate"));
}

// Reject and goodbye reasons run from 1 to 4. Unlike Hello and Accept, a Reject decodes whatever
// its version, so a peer with another version can still say why it refused. In a turn request the
// orientation is checked before the follow flag is read: orientation 3 with no flag is an
// orientation error, while orientation 1 with no flag is truncated.
TEST(SessionMessages, RejectGoodbyeAndOrientation) {
  run({
      {"reject reason 0", Wire{}.u8(3).u16(6).u8(0).bytes, field_error("reject reason")},
      {"reject reason 5", Wire{}.u8(3).u16(6).u8(5).bytes, field_error("reject reason")},
      {"reject of any version", Wire{}.u8(3).u16(0x1234).u8(4).bytes, "ok"},
      {"reject without reason", Wire{}.u8(3).u16(6).bytes, TRUNCATED},
      {"goodbye 0", Wire{}.u8(4).u8(0).bytes, field_error("goodbye reason")},
      {"goodbye 4", Wire{}.u8(4).u8(4).bytes, "ok"},
      {"goodbye 5", Wire{}.u8(4).u8(5).bytes, field_error("goodbye reason")},
      {"goodbye without body", Wire{}.u8(4).bytes, TRUNCATED},
      {"turn request orientation 3", Wire{}.u8(16).u8(3).u8(0).bytes, field_error("orientation")},
      {"turn request orientation 3, no follow", Wire{}.u8(16).u8(3).bytes, field_error("orientation")},
      {"turn request follow 2", Wire{}.u8(16).u8(2).u8(2).bytes, field_error("orientation flags")},
      {"turn request without follow", Wire{}.u8(16).u8(1).bytes, TRUNCATED},
      {"turn request", Wire{}.u8(16).u8(2).u8(1).bytes, "ok"},
      {"orientation report 0", Wire{}.u8(17).u8(0).bytes, field_error("orientation")},
      {"orientation report 3", Wire{}.u8(17).u8(3).bytes, field_error("orientation")},
      {"orientation report empty", Wire{}.u8(17).bytes, TRUNCATED},
  });
  // Version 9 is kept in the decoded message as sent, next to the reason.
  auto r = decode_message(Wire{}.u8(3).u16(9).u8(2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<Reject>(*r), (Reject{9, RejectReason::Busy}));
}

// Codecs combine as bits: h264 is 1, hevc 2 and av1 4, so h264 with av1 gives 5. An empty list has
// no mask, in line with the decoder refusing 0. A repeated codec counts once; adding instead of
// or-ing would turn hevc twice into 4.
TEST(SessionMessages, DecoderMask) {
  EXPECT_FALSE(decoder_mask({}).has_value());
  const VideoCodec h264_av1[] = {VideoCodec::h264, VideoCodec::av1};
  EXPECT_EQ(decoder_mask(h264_av1), DecoderSet{5});
  const VideoCodec repeated[] = {VideoCodec::hevc, VideoCodec::hevc};
  EXPECT_EQ(decoder_mask(repeated), DecoderSet{2});
}

}  // namespace
}  // namespace lumaro::protocol
