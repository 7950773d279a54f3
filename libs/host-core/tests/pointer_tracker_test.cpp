/*
 * Checks the tracker that turns pointer samples into what is sent: shape messages for a shape not
 * yet known, a position datagram when the shown state changes, and a repeat after 250 ms without
 * one. The tests call it directly with samples and chosen instants, so no clock or loop takes
 * part, and read the returned messages and position as well as the running report. Between calls
 * the tracker keeps its shape cache, the next shape id, the last position with its sequence
 * number, and when that went out, so the steps within a test depend on their order. The last tests
 * cover the conversion to a datagram and the texts made from a report.
 */
#include "lumaro/host_core/pointer_tracker.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/host_core/pointer_shape.h"
#include "lumaro/protocol/control_message.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using protocol::PointerShapeChunk;

constexpr PictureSize FULL_HD{1920, 1080};
const Instant T0{};

// A shape whose pixels depend on `seed`, so that different seeds give different shapes.
SharedPointerShape make_shape(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1, std::uint32_t hot_x = 0,
                              std::uint32_t hot_y = 0) {
  PointerShape s;
  s.width = w;
  s.height = h;
  s.hot_x = hot_x;
  s.hot_y = hot_y;
  s.pixels.resize(std::size_t{w} * h * 4);
  // Only the low eight bits are kept. As 131 is odd, two different seeds below 256 still differ in
  // every colour byte, so the shapes never compare equal by accident.
  for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed * 131);
  for (std::size_t i = 3; i < s.pixels.size(); i += 4) s.pixels[i] = 255;  // opaque keeps halved colours exact
  return std::make_shared<const PointerShape>(std::move(s));
}

PointerSample sample_at(std::int32_t x, std::int32_t y, SharedPointerShape shape, bool visible = true,
                        std::uint64_t time_us = 0) {
  PointerSample s;
  s.time_us = time_us;
  s.x = x;
  s.y = y;
  s.shape = std::move(shape);
  s.visible = visible;
  return s;
}

std::vector<std::uint8_t> joined(const std::vector<PointerShapeChunk>& chunks) {
  std::vector<std::uint8_t> bytes;
  // Joins in list order and ignores the offsets, which is why the tests that use it check the
  // offsets separately.
  for (const auto& c : chunks) bytes.insert(bytes.end(), c.data.begin(), c.data.end());
  return bytes;
}

TEST(PointerTrackerShapes, NewShapeIsHalvedAndCutIntoChunks) {
  struct Case {
    std::uint32_t w, h;
    std::size_t chunks, last_length;
  };
  // A chunk holds up to 4032 bytes. 252 x 4 pixels are 4032 bytes and fill one exactly, with no
  // empty chunk after it; 253 x 4 are 4048 and leave 16 for a second. 256 x 256 pixels are 262144
  // bytes: 65 full chunks make 262080, and 64 bytes remain for the last.
  const Case cases[] = {
      {1, 1, 1, 4},       {16, 16, 1, 1024},  {64, 64, 5, 256},
      {252, 4, 1, 4032},  {253, 4, 2, 16},    {256, 256, 66, 64},
      {512, 512, 66, 64},  // halved to 256 x 256 first
  };
  for (const auto& c : cases) {
    PointerTracker tracker(FULL_HD);
    const auto shape = make_shape(c.w, c.h);
    const PointerTrack track = tracker.track(sample_at(10, 10, shape), T0);
    // Halving the shape here gives the pixels the tracker should have cut up; one that already
    // fits comes back as it is.
    const auto sent = halve_pointer_shape(shape, FULL_HD).shape;
    ASSERT_EQ(track.messages.size(), c.chunks) << c.w << "x" << c.h;
    EXPECT_EQ(track.messages.back().data.size(), c.last_length);
    EXPECT_EQ(joined(track.messages), sent->pixels);
    for (std::size_t i = 0; i < track.messages.size(); ++i) {
      const PointerShapeChunk& m = track.messages[i];
      EXPECT_EQ(m.shape_id, 0);
      // Each chunk but the last is full, so its offset follows from its index alone.
      EXPECT_EQ(m.offset, i * protocol::MAX_POINTER_CHUNK);
      EXPECT_EQ(m.width, sent->width);
      EXPECT_EQ(m.height, sent->height);
      // Every chunk goes through the wire codec unchanged.
      base::Bytes bytes;
      ASSERT_TRUE(protocol::encode_message(m, bytes).has_value());
      const auto back = protocol::decode_message(bytes);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(std::get<PointerShapeChunk>(*back), m);
    }
    EXPECT_EQ(tracker.report().shapes_sent, 1u);
    EXPECT_EQ(tracker.report().shape_messages, c.chunks);
    ASSERT_TRUE(track.position);
    EXPECT_EQ(track.position->shape_id, 0);
  }
}

TEST(PointerTrackerShapes, ChunkHeaderCarriesHotSpotAndDesktopSize) {
  struct Case {
    std::uint32_t w, h, hot_x, hot_y;
    PictureSize picture;
    std::uint16_t width, height, chunk_hot_x, chunk_hot_y, desktop_width, desktop_height;
  };
  // The desktop size is the picture size after halving, held between 1 and 8192. The order
  // matters: a 20000 wide picture with a 300 wide shape is halved to 10000 and then limited to
  // 8192, while limiting first would give 4096. An empty picture is reported as 1 x 1.
  const Case cases[] = {
      {16, 16, 15, 3, {1920, 1080}, 16, 16, 15, 3, 1920, 1080},
      {300, 40, 299, 39, {1920, 1080}, 150, 20, 149, 19, 960, 540},
      {16, 16, 0, 0, {10000, 9000}, 16, 16, 0, 0, 8192, 8192},
      {300, 300, 0, 0, {20000, 100}, 150, 150, 0, 0, 8192, 50},
      {16, 16, 0, 0, {0, 0}, 16, 16, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    PointerTracker tracker(c.picture);
    const PointerTrack track = tracker.track(sample_at(0, 0, make_shape(c.w, c.h, 1, c.hot_x, c.hot_y)), T0);
    ASSERT_FALSE(track.messages.empty());
    for (const PointerShapeChunk& m : track.messages) {
      EXPECT_EQ(m.width, c.width);
      EXPECT_EQ(m.height, c.height);
      EXPECT_EQ(m.hot_x, c.chunk_hot_x);
      EXPECT_EQ(m.hot_y, c.chunk_hot_y);
      EXPECT_EQ(m.desktop_width, c.desktop_width) << c.picture.width;
      EXPECT_EQ(m.desktop_height, c.desktop_height) << c.picture.height;
    }
  }
}

TEST(PointerTrackerShapes, EachShapeIsSentOncePerChangeAndNamedAgainFromTheCache) {
  PointerTracker tracker(FULL_HD);
  const auto arrow = make_shape(12, 19, 1);
  const auto ibeam = make_shape(7, 16, 2);
  const auto ibeam_again = std::make_shared<const PointerShape>(*ibeam);  // equal, another object

  // `messages` counts what this step alone sends, while `reused` is the running total in the
  // report. Passing the current shape again leaves that total alone; only a change back to a
  // cached shape raises it.
  struct Step {
    SharedPointerShape shape;
    std::uint16_t id;
    std::size_t messages;
    std::uint64_t reused;
  };
  const Step steps[] = {
      {arrow, 0, 1, 0},        // first shape of the session: id 0
      {arrow, 0, 0, 0},        // the same object: nothing to do
      {ibeam, 1, 1, 0},        // the text cursor
      {arrow, 0, 0, 1},        // back to the arrow: named again
      {ibeam_again, 1, 0, 2},  // equal pixels in a new object: named again
      {ibeam_again, 1, 0, 2},
  };
  // Moving by one pixel in every step makes sure each call has a datagram, whose shape id can then
  // be checked even when the shape stays the same.
  std::int32_t x = 0;
  for (const auto& step : steps) {
    const PointerTrack track = tracker.track(sample_at(++x, 5, step.shape), T0);
    EXPECT_EQ(track.messages.size(), step.messages) << x;
    for (const auto& m : track.messages) EXPECT_EQ(m.shape_id, step.id);
    ASSERT_TRUE(track.position);
    EXPECT_EQ(track.position->shape_id, step.id) << x;
    EXPECT_EQ(tracker.report().shapes_reused, step.reused) << x;
  }
  EXPECT_EQ(tracker.report().shapes_sent, 2u);
  EXPECT_EQ(tracker.report().shape_messages, 2u);
  EXPECT_EQ(tracker.report().samples, 6u);
  EXPECT_EQ(tracker.shape_cache().size(), 2u);
}

TEST(PointerTrackerShapes, HalvedShapesAreFoundAgainByValue) {
  // The capture builds a new object for every shape update; a large one halves to an equal shape.
  PointerTracker tracker(FULL_HD);
  const auto big = make_shape(600, 600, 3);
  // 600 is halved twice to 150, which gives 90000 bytes: 22 full chunks of 4032 and a shorter one.
  EXPECT_EQ(tracker.track(sample_at(1, 1, big), T0).messages.size(), 23u);  // 150 x 150 x 4 bytes
  EXPECT_EQ(tracker.track(sample_at(2, 1, make_shape(8, 8, 4)), T0).messages.size(), 1u);
  // A copy in a new object cannot be recognised by its address, so it must be found by its
  // content, without any message being sent again.
  const PointerTrack again = tracker.track(sample_at(3, 1, std::make_shared<const PointerShape>(*big)), T0);
  EXPECT_TRUE(again.messages.empty());
  ASSERT_TRUE(again.position);
  EXPECT_EQ(again.position->shape_id, 0);
  EXPECT_EQ(tracker.report().shapes_reused, 1u);
  // The cache keeps the desktop size that belongs to the halved shape: 1920 halved twice is 480.
  EXPECT_EQ(tracker.shape_cache().front().desktop_width, 480u);
}

TEST(PointerTrackerShapes, TheThirtyThirdShapePushesTheFirstOut) {
  PointerTracker tracker(FULL_HD);
  std::vector<SharedPointerShape> shapes;
  // The cache holds 32 shapes in the order they were sent. The 33rd, with id 32, therefore pushes
  // out id 0 and leaves id 1 in front.
  for (std::uint32_t i = 0; i < 33; ++i) {
    shapes.push_back(make_shape(4, 4, i));
    const PointerTrack track = tracker.track(sample_at(static_cast<std::int32_t>(i), 0, shapes.back()), T0);
    ASSERT_EQ(track.messages.size(), 1u);
    EXPECT_EQ(track.messages[0].shape_id, i);
  }
  ASSERT_EQ(tracker.shape_cache().size(), 32u);
  EXPECT_EQ(tracker.shape_cache().front().shape_id, 1);

  // Shape 5 is still known; naming it again does not move it in the cache.
  PointerTrack track = tracker.track(sample_at(1, 1, shapes[5]), T0);
  EXPECT_TRUE(track.messages.empty());
  EXPECT_EQ(track.position->shape_id, 5);
  // With ids 1 to 32 in order, id 5 sits at index 4. A cache ordered by last use would have moved
  // it to the back.
  EXPECT_EQ(tracker.shape_cache()[4].shape_id, 5);

  // Shape 0 was pushed out: it is sent again under a new id, which pushes out shape 1.
  track = tracker.track(sample_at(2, 2, shapes[0]), T0);
  ASSERT_EQ(track.messages.size(), 1u);
  EXPECT_EQ(track.messages[0].shape_id, 33);
  EXPECT_EQ(track.position->shape_id, 33);
  EXPECT_EQ(tracker.shape_cache().front().shape_id, 2);
  EXPECT_EQ(tracker.shape_cache().back().shape_id, 33);
  // The 33 shapes of the loop and the second sending of shape 0; naming shape 5 again counts only
  // as reused.
  EXPECT_EQ(tracker.report().shapes_sent, 34u);
  EXPECT_EQ(tracker.report().shapes_reused, 1u);
}

TEST(PointerTrackerShapes, ShapeIdsWrapAfter65535) {
  PointerTracker tracker({64, 64});
  PointerShape one;
  one.width = 1;
  one.height = 1;
  one.pixels.resize(4);
  std::uint16_t id = 0;
  // Runs once past the 16-bit range: shapes 0 to 65535 take the ids of the same number and shape
  // 65536 starts again at 0. By then the old shape 0 has long left the 32-entry cache, so no two
  // cached shapes share an id.
  for (std::uint32_t i = 0; i <= 65536; ++i) {
    // Spreading the counter over three colour bytes makes every shape differ from all the others.
    // Two bytes would not do, as 65536 would look like 0.
    one.pixels = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i >> 16),
                  255};
    const PointerTrack track = tracker.track(sample_at(1, 1, std::make_shared<const PointerShape>(one)), T0);
    ASSERT_EQ(track.messages.size(), 1u) << i;
    id = track.messages[0].shape_id;
  }
  EXPECT_EQ(id, 0);  // shape number 65536 got id 0 again
  EXPECT_EQ(tracker.report().shapes_sent, 65537u);
}

TEST(PointerTrackerShapes, MalformedShapeCountsAsNone) {
  PointerShape bad = *make_shape(16, 16);
  bad.pixels.resize(100);  // fewer bytes than 16 x 16 x 4
  PointerTracker tracker(FULL_HD);
  const PointerTrack track = tracker.track(sample_at(5, 5, std::make_shared<const PointerShape>(bad)), T0);
  // The bad shape is dropped without any message. A datagram still goes out, since the first
  // sample always has a state to report, but the pointer is hidden although 5, 5 lies on the
  // picture.
  EXPECT_TRUE(track.messages.empty());
  ASSERT_TRUE(track.position);
  EXPECT_FALSE(track.position->visible);
  EXPECT_EQ(tracker.report().shapes_sent, 0u);
}

TEST(PointerTrackerPositions, VisibilityAndScaling) {
  const auto arrow = make_shape(12, 19);
  struct Case {
    const char* name;
    std::int32_t x, y;
    bool has_shape, visible;
    bool want_visible;
    std::uint16_t want_x, want_y;
  };
  // Positions are scaled to 65535 and rounded up: 1 * 65535 / 1920 = 34.1 gives 35, and 1 * 65535
  // / 1080 = 60.7 gives 61. Multiplying back and rounding down returns the pixel, as 35 * 1920 /
  // 65535 is just above 1. The picture ends before its width and height, so 1919 is still shown
  // and 1920 is not. A hidden pointer has both coordinates at 0, wherever the sample was.
  const Case cases[] = {
      {"top left", 0, 0, true, true, true, 0, 0},
      {"centre", 960, 540, true, true, true, 32768, 32768},
      {"one pixel in", 1, 1, true, true, true, 35, 61},
      {"last pixel", 1919, 1079, true, true, true, 65501, 65475},
      {"x at the width", 1920, 500, true, true, false, 0, 0},
      {"y at the height", 500, 1080, true, true, false, 0, 0},
      {"left of the picture", -1, 500, true, true, false, 0, 0},
      {"above the picture", 500, -1, true, true, false, 0, 0},
      {"far away", INT32_MAX, INT32_MIN, true, true, false, 0, 0},
      {"hidden", 500, 500, true, false, false, 0, 0},
      {"no shape", 500, 500, false, true, false, 0, 0},
      {"no shape, hidden", 500, 500, false, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    // A new tracker for each case makes its sample the first one, which is why a datagram with
    // sequence 0 is expected even for a hidden pointer.
    PointerTracker tracker(FULL_HD);
    const PointerTrack track = tracker.track(sample_at(c.x, c.y, c.has_shape ? arrow : nullptr, c.visible, 77), T0);
    ASSERT_TRUE(track.position) << c.name;
    const PointerPosition& p = *track.position;
    EXPECT_EQ(p.visible, c.want_visible) << c.name;
    EXPECT_EQ(p.x, c.want_x) << c.name;
    EXPECT_EQ(p.y, c.want_y) << c.name;
    EXPECT_EQ(p.shape_id, 0) << c.name;
    EXPECT_EQ(p.time_us, 77u) << c.name;
    EXPECT_EQ(p.sequence, 0u) << c.name;
    // The shape is introduced even while the pointer is hidden.
    EXPECT_EQ(track.messages.size(), c.has_shape ? 1u : 0u) << c.name;
  }
}

TEST(PointerTrackerPositions, ADatagramOnlyWhenWhatTheDeviceShowsChanges) {
  PointerTracker tracker(FULL_HD);
  const auto arrow = make_shape(12, 19, 1);
  const auto ibeam = make_shape(7, 16, 2);
  struct Step {
    PointerSample sample;
    bool datagram;
    std::uint32_t sequence;
  };
  // Hidden, outside and without a shape all lead to the same hidden state with coordinates 0, so
  // moving between them sends nothing. The last step returns to the place shown before the pointer
  // was hidden and still needs a datagram, because it is compared with the hidden state and not
  // with the last visible one. For steps without a datagram the sequence is not checked.
  const Step steps[] = {
      {sample_at(100, 100, arrow, true, 1), true, 0},
      {sample_at(100, 100, arrow, true, 2), false, 0},    // same position
      {sample_at(101, 100, arrow, true, 3), true, 1},
      {sample_at(101, 100, ibeam, true, 4), true, 2},     // only the shape changed
      {sample_at(101, 100, ibeam, false, 5), true, 3},    // hidden
      {sample_at(500, 900, ibeam, false, 6), false, 3},   // still hidden
      {sample_at(-20, 900, ibeam, true, 7), false, 3},    // outside: hidden as well
      {sample_at(101, 100, nullptr, true, 8), false, 3},  // no shape: hidden as well
      {sample_at(101, 100, ibeam, true, 9), true, 4},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const PointerTrack track = tracker.track(steps[i].sample, T0 + std::chrono::milliseconds(i));
    ASSERT_EQ(track.position.has_value(), steps[i].datagram) << i;
    if (track.position) {
      EXPECT_EQ(track.position->sequence, steps[i].sequence) << i;
      EXPECT_EQ(track.position->time_us, steps[i].sample.time_us) << i;
    }
  }
  // Sequence numbers count datagrams and not samples: nine samples gave five datagrams, numbered 0
  // to 4.
  EXPECT_EQ(tracker.report().positions_sent, 5u);
  EXPECT_EQ(tracker.report().samples, 9u);
  EXPECT_EQ(tracker.last_position()->sequence, 4u);
}

TEST(PointerTrackerPositions, RepeatsTheLastPositionEvery250ms) {
  PointerTracker tracker(FULL_HD);
  EXPECT_FALSE(tracker.repeat_if_due(T0 + 10s));  // nothing to repeat yet

  const auto arrow = make_shape(12, 19);
  ASSERT_TRUE(tracker.track(sample_at(10, 10, arrow, true, 500), T0).position);
  EXPECT_FALSE(tracker.repeat_if_due(T0 + 249ms));
  // The limit is inclusive: at 249 ms nothing is due, at exactly 250 ms the repeat is. It takes a
  // new sequence number and also starts the next wait, so 499 ms is again too early.
  auto repeat = tracker.repeat_if_due(T0 + 250ms);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->sequence, 1u);
  EXPECT_EQ(repeat->time_us, 500u);  // the time of the sample it came from
  EXPECT_EQ(repeat->x, tracker.last_position()->x);
  EXPECT_FALSE(tracker.repeat_if_due(T0 + 499ms));
  repeat = tracker.repeat_if_due(T0 + 530ms);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->sequence, 2u);

  // A change restarts the wait and takes the next sequence number.
  const auto moved = tracker.track(sample_at(20, 10, arrow, true, 600), T0 + 600ms);
  ASSERT_TRUE(moved.position);
  EXPECT_EQ(moved.position->sequence, 3u);
  EXPECT_FALSE(tracker.repeat_if_due(T0 + 849ms));
  EXPECT_EQ(tracker.repeat_if_due(T0 + 850ms)->sequence, 4u);

  // Time going backwards never repeats.
  EXPECT_FALSE(tracker.repeat_if_due(T0));

  const PointerReport r = tracker.report();
  // Repeats are included: the datagrams went out at 0, 250, 530, 600 and 850 ms, and those at 250,
  // 530 and 850 ms were repeats.
  EXPECT_EQ(r.positions_sent, 5u);
  EXPECT_EQ(r.repeats, 3u);
}

TEST(PointerTrackerPositions, DatagramFields) {
  PointerPosition p{123456789, 42, 7, 65535, 1, true};
  // The values differ from each other, so two swapped fields would show. The leading 0 belongs to
  // the datagram alone and has no counterpart in the position.
  const protocol::PointerUpdate u = pointer_update(p);
  EXPECT_EQ(u, (protocol::PointerUpdate{0, 42, 123456789, true, 7, 65535, 1}));
  base::Bytes bytes;
  ASSERT_TRUE(protocol::encode_datagram(u, bytes).has_value());
  const auto back = protocol::decode_datagram(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<protocol::PointerUpdate>(*back), u);
}

TEST(PointerReportTest, JsonAndSessionLine) {
  // Every counter gets a different value, so a number printed in the wrong place changes the text.
  // Both texts are compared in full, which also fixes the order of the JSON keys.
  PointerReport r;
  r.samples = 2000;
  r.shapes_sent = 3;
  r.shapes_reused = 4;
  r.shape_messages = 7;
  r.positions_sent = 1500;
  r.repeats = 12;
  r.send_errors = 1;
  EXPECT_EQ(pointer_report_json(r),
            R"({"on_device":true,"samples":2000,"shapes_sent":3,"shapes_reused":4,"shape_messages":7,)"
            R"("positions_sent":1500,"repeats":12,"send_errors":1})");
  EXPECT_EQ(pointer_session_line("tablet", r),
            "session tablet: pointer on the device: 2000 readings, 1500 positions sent (12 repeats), 3 shapes in 7 "
            "messages (4 named again), 1 sends failed");
  // Counters at zero are written out and not left off, so the JSON has the same keys whether or
  // not the pointer is drawn on the device.
  EXPECT_EQ(pointer_report_json(PointerReport{.on_device = false}),
            R"({"on_device":false,"samples":0,"shapes_sent":0,"shapes_reused":0,"shape_messages":0,)"
            R"("positions_sent":0,"repeats":0,"send_errors":0})");
}

}  // namespace
}  // namespace lumaro::host_core
