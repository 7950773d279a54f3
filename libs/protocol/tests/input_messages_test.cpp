/*
 * Checks the messages that carry input state, capabilities, touch samples and pen samples, in both
 * directions. Small builders write raw messages field by field, so the decoder can be given values
 * and counts that the typed structs could not express or the encoder would refuse. Most cases go
 * through tables that pair bytes with an expected outcome, and several of them break two rules at
 * once to pin down which error is reported. The content tests then compare decoded structs member
 * by member, and the encoding tests apply matching limits to typed values.
 */
#include "lumaro/protocol/control_message.h"

#include <gtest/gtest.h>

#include "message_samples.h"

namespace lumaro::protocol {
namespace {

using test::Case;
using test::decode_outcome;
using test::encode_outcome;
using test::field_error;
using test::run;
using test::TRAILING;
using test::TRUNCATED;
using test::Wire;


// Writes type 6, the contact limit, the pen bits and a 16-bit level count with no checking. The
// chain works on a temporary that dies with the statement, so its result is moved into the
// returned value.
Wire caps(std::uint64_t contacts, std::uint64_t pen, std::uint64_t levels) {
  return std::move(Wire{}.u8(6).u8(contacts).u8(pen).u16(levels));
}

// One touch contact on the wire: id, phase, x, y, size.
struct RawContact {
  // Phase 1 is an accepted value, so a case that gives only an id is valid by default.
  std::uint64_t id, phase = 1;
};
struct RawTouchSample {
  std::uint64_t time;
  std::vector<RawContact> contacts;
};

// `count` overrides the announced number of samples without changing those written, which allows
// messages whose count and content disagree. Every contact gets the same position and size, 100,
// 200 and 3, which the content test relies on.
Wire touch(const std::vector<RawTouchSample>& samples, std::optional<std::uint64_t> count = std::nullopt) {
  Wire w;
  w.u8(7).u8(count.value_or(samples.size()));
  for (const auto& s : samples) {
    w.u64(s.time).u8(s.contacts.size());
    for (const auto& c : s.contacts) w.u8(c.id).u8(c.phase).u16(100).u16(200).u16(3);
  }
  return w;
}

// The defaults form a valid sample, so a case names only the fields it is about. One sample takes
// 22 bytes on the wire.
struct RawPen {
  std::uint64_t time = 10, phase = 3, tilt_x = 0, tilt_y = 0, rotation = 0, buttons = 0;
};

Wire pen(const std::vector<RawPen>& samples) {
  Wire w;
  w.u8(8).u8(samples.size());
  for (const auto& s : samples) {
    w.u64(s.time).u8(s.phase).u16(1).u16(2).u16(300).u16(s.tilt_x).u16(s.tilt_y).u16(s.rotation).u8(s.buttons);
  }
  return w;
}

// Gives the 16-bit two's complement pattern of a signed tilt as an unsigned number: -5 becomes
// 0xFFFB, or 65531. Converting the int straight to 64 bits would sign-extend it far beyond a
// 16-bit field.
std::uint64_t tilt(int v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(v)); }

TEST(InputMessages, InputStatus) {
  run({
      {"0", Wire{}.u8(5).u8(0).bytes, "ok"},
      {"1", Wire{}.u8(5).u8(1).bytes, "ok"},
      {"2", Wire{}.u8(5).u8(2).bytes, field_error("input status")},
      {"missing", Wire{}.u8(5).bytes, TRUNCATED},
  });
}

TEST(InputMessages, InputCapabilitiesDecoding) {
  // Bit 0 of the pen byte announces a pen, bits 1 to 6 its features, and bit 7 must be clear.
  // Unknown or stray pen bits are reported first. After that the order depends on the pen:
  // caps(11, 1, 100) fails on the contacts, but caps(11, 0, 5), without a pen, fails on the
  // levels. Levels need the pressure bit, while pressure with a level count of 0 is accepted.
  run({
      {"ten contacts, no pen", caps(10, 0, 0).bytes, "ok"},
      {"eleven contacts", caps(11, 0, 0).bytes, field_error("max touch contacts")},
      {"bit 7 with a pen", caps(0, 0x81, 0).bytes, field_error("pen capabilities")},
      {"bit 7 before contacts", caps(11, 0x80, 9).bytes, field_error("pen capabilities")},
      {"pressure without a pen", caps(0, 2, 0).bytes, field_error("pen capabilities")},
      {"levels without pressure", caps(5, 1, 100).bytes, field_error("pressure levels")},
      {"pressure, no level count", caps(5, 3, 0).bytes, "ok"},
      {"pen: contacts before levels", caps(11, 1, 100).bytes, field_error("max touch contacts")},
      {"no pen: levels before contacts", caps(11, 0, 5).bytes, field_error("pressure levels")},
      {"no pen: pen bits before levels", caps(11, 4, 5).bytes, field_error("pen capabilities")},
      {"every pen bit", caps(10, 0x7F, 1024).bytes, "ok"},
      {"three bytes", Wire{}.u8(6).u8(1).u8(1).u8(0).bytes, TRUNCATED},
      {"five bytes", caps(1, 0, 0).u8(0).bytes, TRAILING},
  });
  auto m = decode_message(caps(5, 3, 0));
  ASSERT_TRUE(m.has_value());
  const auto& c = std::get<InputCapabilities>(*m);
  ASSERT_TRUE(c.pen.has_value());
  EXPECT_EQ(*c.pen, (PenCapabilities{true, false, false, false, false, false, 0}));
}

TEST(InputMessages, InputCapabilitiesEncoding) {
  base::Bytes out;
  // The two flag sets are complements of each other, so each feature bit is seen both set and
  // clear, and swapping two neighbouring flags would change the bytes. The first gives 43, the
  // second 85.
  ASSERT_TRUE(encode_message(InputCapabilities{2, PenCapabilities{true, false, true, false, true, false, 7}}, out));
  EXPECT_EQ(out, caps(2, 1 | 2 | 8 | 32, 7).bytes);
  // encode_message appends, so the earlier message has to be cleared away before the next
  // comparison.
  out.clear();
  ASSERT_TRUE(encode_message(InputCapabilities{0, PenCapabilities{false, true, false, true, false, true, 0}}, out));
  EXPECT_EQ(out, caps(0, 1 | 4 | 16 | 64, 0).bytes);

  EXPECT_EQ(encode_outcome(InputCapabilities{11, std::nullopt}), field_error("max touch contacts"));
  EXPECT_EQ(encode_outcome(InputCapabilities{11, PenCapabilities{false, false, false, false, false, false, 9}}),
            field_error("max touch contacts"));
  EXPECT_EQ(encode_outcome(InputCapabilities{1, PenCapabilities{false, false, false, false, false, false, 9}}),
            field_error("pressure levels"));
}

TEST(InputMessages, TouchFrameDecoding) {
  std::vector<RawTouchSample> many(33, RawTouchSample{1, {{0}}});
  std::vector<RawContact> eleven;
  // The ids run from 0 to 10 so that no two are equal; otherwise the ten-contact case would fail
  // on a repeated id instead of passing.
  for (std::uint64_t i = 0; i < 11; ++i) eleven.push_back({i});
  std::vector<RawContact> ten(eleven.begin(), eleven.end() - 1);
  // Counts are refused as soon as they are read, even with nothing behind them, and so is a bad
  // phase. Sample times come next and repeated ids last: a repeated id in the first sample loses
  // to an earlier time in the second. Times may stay equal but not go back, and an id must be
  // unique only within its own sample.
  run({
      {"one sample", touch({{10, {{1}}}}).bytes, "ok"},
      {"0 samples", touch({}).bytes, field_error("input sample count")},
      {"33 samples", touch(many).bytes, field_error("input sample count")},
      {"33 announced, nothing follows", touch({}, 33).bytes, field_error("input sample count")},
      {"32 samples", touch({many.begin(), many.end() - 1}).bytes, "ok"},
      {"0 contacts", touch({{10, {}}}).bytes, field_error("touch contact count")},
      {"11 contacts", touch({{10, eleven}}).bytes, field_error("touch contact count")},
      {"10 contacts", touch({{10, ten}}).bytes, "ok"},
      {"same id in one sample", touch({{10, {{4}, {4}}}}).bytes, field_error("touch contact id")},
      {"same id in two samples", touch({{10, {{4}}}, {11, {{4}}}}).bytes, "ok"},
      {"phase 0", touch({{10, {{1, 0}}}}).bytes, field_error("touch phase")},
      {"phase 5", touch({{10, {{1, 5}}}}).bytes, field_error("touch phase")},
      {"phase 4", touch({{10, {{1, 4}}}}).bytes, "ok"},
      {"times 10, 10, 20", touch({{10, {{1}}}, {10, {{1}}}, {20, {{1}}}}).bytes, "ok"},
      {"times 10, 9", touch({{10, {{1}}}, {9, {{1}}}}).bytes, field_error("input sample time")},
      {"times before ids", touch({{10, {{1}, {1}}}, {9, {{1}}}}).bytes, field_error("input sample time")},
      {"phase checked before a later time", touch({{10, {{1}}}, {9, {{1, 9}}}}).bytes, field_error("touch phase")},
      {"two announced, one carried", touch({{10, {{1}}}}, 2).bytes, TRUNCATED},
      {"byte after the last sample", touch({{10, {{1}}}}).u8(0).bytes, TRAILING},
  });
}

TEST(InputMessages, TouchFrameContent) {
  auto m = decode_message(touch({{10, {{7, 2}, {9, 3}}}}));
  ASSERT_TRUE(m.has_value());
  const TouchFrame& f = std::get<TouchFrame>(*m);
  ASSERT_EQ(f.samples.size(), 1u);
  EXPECT_EQ(f.samples[0].time_us, 10u);
  EXPECT_EQ(f.samples[0].contacts, (std::vector<TouchContact>{{7, TouchPhase::move, 100, 200, 3},
                                                              {9, TouchPhase::up, 100, 200, 3}}));
}

TEST(InputMessages, TouchFrameEncodingChecks) {
  TouchSample one{5, {{1, TouchPhase::down, 0, 0, 0}}};
  EXPECT_EQ(encode_outcome(TouchFrame{}), field_error("input sample count"));
  EXPECT_EQ(encode_outcome(TouchFrame{std::vector<TouchSample>(33, one)}), field_error("input sample count"));
  EXPECT_EQ(encode_outcome(TouchFrame{{one, TouchSample{4, one.contacts}}}), field_error("input sample time"));
  EXPECT_EQ(encode_outcome(TouchFrame{{TouchSample{5, {}}}}), field_error("touch contact count"));
  // Eleven copies of one contact break both the count and the unique-id rule; the count is
  // reported.
  EXPECT_EQ(encode_outcome(TouchFrame{{TouchSample{5, std::vector<TouchContact>(11, one.contacts[0])}}}),
            field_error("touch contact count"));
  EXPECT_EQ(encode_outcome(TouchFrame{{TouchSample{5, {one.contacts[0], one.contacts[0]}}}}),
            field_error("touch contact id"));
}

TEST(InputMessages, PenFrameDecoding) {
  // Tilts run from -9000 to 9000 and rotation from 0 to 35999, both ends included. Button value 2,
  // the eraser, needs value 4, inverted, beside it, and 8 is an unknown bit. Buttons of 8 win over
  // an earlier time in the same sample, but a time going back in the second sample wins over a bad
  // tilt in the first. The short sample carries 21 of its 22 bytes.
  run({
      {"one sample", pen({{}}).bytes, "ok"},
      {"0 samples", pen({}).bytes, field_error("input sample count")},
      {"tilts -9000 and 9000", pen({{.tilt_x = tilt(-9000), .tilt_y = tilt(9000)}}).bytes, "ok"},
      {"tilt x 9001", pen({{.tilt_x = tilt(9001)}}).bytes, field_error("pen tilt x")},
      {"tilt x -9001", pen({{.tilt_x = tilt(-9001)}}).bytes, field_error("pen tilt x")},
      {"tilt y 9001", pen({{.tilt_y = tilt(9001)}}).bytes, field_error("pen tilt y")},
      {"tilt x before tilt y", pen({{.tilt_x = tilt(-9001), .tilt_y = tilt(9001)}}).bytes, field_error("pen tilt x")},
      {"rotation 35999", pen({{.rotation = 35999}}).bytes, "ok"},
      {"rotation 36000", pen({{.rotation = 36000}}).bytes, field_error("pen rotation")},
      {"eraser alone", pen({{.buttons = 2}}).bytes, field_error("pen buttons")},
      {"eraser and inverted", pen({{.buttons = 6}}).bytes, "ok"},
      {"all buttons", pen({{.buttons = 7}}).bytes, "ok"},
      {"buttons 8", pen({{.buttons = 8}}).bytes, field_error("pen buttons")},
      {"phase 0", pen({{.phase = 0}}).bytes, field_error("pen phase")},
      {"phase 5", pen({{.phase = 5}}).bytes, "ok"},
      {"phase 6", pen({{.phase = 6}}).bytes, field_error("pen phase")},
      {"times 10, 10, 20", pen({{.time = 10}, {.time = 10}, {.time = 20}}).bytes, "ok"},
      {"times 10, 9", pen({{.time = 10}, {.time = 9}}).bytes, field_error("input sample time")},
      {"time before tilt", pen({{.time = 10, .tilt_x = tilt(9001)}, {.time = 9}}).bytes, field_error("input sample time")},
      {"buttons 8 before an earlier time", pen({{.time = 10}, {.time = 9, .buttons = 8}}).bytes, field_error("pen buttons")},
      {"short sample", Wire{}.u8(8).u8(1).u64(1).u8(1).fill(12).bytes, TRUNCATED},
      {"byte after the last sample", pen({{}}).u8(0).bytes, TRAILING},
  });
}

TEST(InputMessages, PenFrameContent) {
  auto m = decode_message(pen({{.time = 3, .phase = 2, .tilt_x = tilt(-5), .tilt_y = tilt(6), .rotation = 7, .buttons = 5}}));
  ASSERT_TRUE(m.has_value());
  const PenFrame& f = std::get<PenFrame>(*m);
  ASSERT_EQ(f.samples.size(), 1u);
  // Buttons 5 has bits 0 and 2 set, hence true, false, true, and the negative tilt must come back
  // with its sign.
  EXPECT_EQ(f.samples[0], (PenSample{3, PenPhase::down, 1, 2, 300, -5, 6, 7, {true, false, true}}));
}

TEST(InputMessages, PenFrameEncodingChecks) {
  PenSample s{1, PenPhase::move, 0, 0, 0, 0, 0, 0, {}};
  // Changes a copy of the valid sample, so each check breaks one rule and no change leaks into the
  // next.
  auto with = [&](auto change) {
    PenSample t = s;
    change(t);
    return encode_outcome(PenFrame{{t}});
  };
  EXPECT_EQ(encode_outcome(PenFrame{}), field_error("input sample count"));
  EXPECT_EQ(encode_outcome(PenFrame{{s, PenSample{0, PenPhase::up, 0, 0, 0, 0, 0, 0, {}}}}), field_error("input sample time"));
  EXPECT_EQ(with([](PenSample& t) { t.tilt_x = 9001; }), field_error("pen tilt x"));
  EXPECT_EQ(with([](PenSample& t) { t.tilt_y = -9001; }), field_error("pen tilt y"));
  EXPECT_EQ(with([](PenSample& t) { t.rotation = 36000; }), field_error("pen rotation"));
  EXPECT_EQ(with([](PenSample& t) { t.buttons.eraser = true; }), field_error("pen buttons"));
  EXPECT_EQ(with([](PenSample& t) { t.buttons = {false, true, true}; }), "ok");
}

}  // namespace
}  // namespace lumaro::protocol
