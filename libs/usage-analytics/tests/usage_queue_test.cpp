/*
 * Checks the usage queue as plain data, with no service, thread or file involved. Events are
 * pushed into a UsageQueue, turned into text of one JSON object per line and read back, and the
 * tests compare either the exact text or the time stamps that survive. The time stamp doubles as
 * the identity of an event, so the order and the choice of kept events can be read from a list of
 * numbers. The tests also fix the limits: 500 events, an age of four days, and counts larger than
 * the queue.
 */
#include "lumaro/usage_analytics/usage_queue.h"

#include <string>

#include <gtest/gtest.h>

namespace lumaro::usage_analytics {
namespace {

// The stamp is stored twice, as the event's time and as its "time" property. line_at spells out
// the text of such an event under the default name, so the two helpers must change together.
QueuedEvent event_at(std::uint64_t time_ms, std::string name = "app_opened") {
  return {std::move(name), time_ms, {{"time", time_ms}}};
}

std::string line_at(std::uint64_t time_ms) {
  return "{\"event\":\"app_opened\",\"time_ms\":" + std::to_string(time_ms) +
         ",\"properties\":{\"time\":" + std::to_string(time_ms) + "}}";
}

std::vector<std::uint64_t> times(const UsageQueue& q) {
  std::vector<std::uint64_t> out;
  for (const auto& e : q.events) out.push_back(e.time_ms);
  return out;
}

TEST(UsageQueueText, WritesCompactLinesWithKeysInByteOrder) {
  UsageQueue q;
  const UsageAppInfo app{UsageSource::computer, "0.1.2", UsageOs::windows, "10.0.22631",
                         BuildChannel::test};
  UsageRandom r{};
  // With every random byte set to 0xAB, the insert id in the expected text is simply "ab"
  // repeated.
  r.fill(0xAB);
  queue_push(q, build_queued_event(StreamEnded{42, StreamEndReason::user}, app, 1000, r));
  // Built by hand to reach the escaping rules: quote, backslash, newline and the control byte 0x01
  // are escaped, while the slash and the two UTF-8 bytes of é stay as they are. The properties are
  // given as b, a and must come out as a, b.
  queue_push(q, {"x\"\\\n\x01/\xc3\xa9", 7, {{"b", false}, {"a", std::uint64_t{0}}}});
  EXPECT_EQ(queue_to_text(q),
            "{\"event\":\"stream_ended\",\"time_ms\":1000,\"properties\":{"
            "\"$insert_id\":\"abababababababababababababababab\",\"app\":\"computer\","
            "\"app_version\":\"0.1.2\",\"build_channel\":\"test\",\"os\":\"windows\","
            "\"os_version\":\"10.0.22631\",\"reason\":\"user\",\"seconds\":42,\"time\":1000}}\n"
            "{\"event\":\"x\\\"\\\\\\n\\u0001/\xc3\xa9\",\"time_ms\":7,"
            "\"properties\":{\"a\":0,\"b\":false}}\n");
  EXPECT_EQ(queue_to_text(UsageQueue{}), "");
}

TEST(UsageQueueText, RoundTrips) {
  UsageQueue q;
  // UINT64_MAX would not survive a detour through a double, which holds whole numbers exactly only
  // up to 2^53, so this fails if numbers are read that way.
  queue_push(q, {"setup_driver", UINT64_MAX,
                 {{"error", std::string("tab\there")}, {"n", UINT64_MAX}, {"ok", true}}});
  queue_push(q, {"setup_uninstalled", 0, {}});
  const auto text = queue_to_text(q);
  EXPECT_EQ(queue_from_text(text).events, q.events);
}

TEST(UsageQueueText, EventThatCannotBeWrittenIsLeftOut) {
  UsageQueue q;
  queue_push(q, event_at(1));
  // The bytes 0xFF and 0xFE never occur in UTF-8, and the next event's name ends in a lead byte
  // without its continuation. Either fault costs the whole event, whether it is in a value or in
  // the name, and no blank line is left between events 1 and 4.
  queue_push(q, {"app_opened", 2, {{"codec", std::string("\xff\xfe")}}});
  queue_push(q, {"bad\xc3", 3, {}});
  queue_push(q, event_at(4));
  EXPECT_EQ(queue_to_text(q), line_at(1) + "\n" + line_at(4) + "\n");
}

TEST(UsageQueueText, BadLinesAreSkipped) {
  // Groups of faults: missing, repeated or wrongly typed fields; numbers that are negative,
  // fractional, in exponent form, zero-padded or one above UINT64_MAX; property values other than
  // text, unsigned number or bool; trailing text; broken UTF-8, a lone surrogate and a cut-off
  // object.
  const std::string bad_lines[] = {
      "{}",
      "not json",
      "{\"event\":\"a\",\"time_ms\":1}",
      "{\"event\":\"a\",\"properties\":{}}",
      "{\"time_ms\":1,\"properties\":{}}",
      "{\"event\":\"a\",\"event\":\"b\",\"time_ms\":1,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":1,\"time_ms\":2,\"properties\":{}}",
      "{\"event\":1,\"time_ms\":1,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":-1,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":1.5,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":1e3,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":\"1\",\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":18446744073709551616,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":01,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":[]}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{\"k\":null}}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{\"k\":-3}}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{\"k\":{}}}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{\"k\":1,\"k\":2}}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{}} x",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{}}{}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{},}",
      "{\"event\":\"a\xff\",\"time_ms\":1,\"properties\":{}}",
      "{\"event\":\"\\ud800\",\"time_ms\":1,\"properties\":{}}",
      "{\"event\":\"a\",\"time_ms\":1,\"properties\":{}",
  };
  for (const auto& bad : bad_lines) {
    // The bad line sits between two good ones, followed by an empty and a blank line. Getting
    // exactly 1 and 2 back shows that a bad line neither ends the reading nor adds an event.
    const auto q = queue_from_text(line_at(1) + "\n" + bad + "\n\n   \n" + line_at(2) + "\n");
    EXPECT_EQ(times(q), (std::vector<std::uint64_t>{1, 2})) << bad;
  }
}

TEST(UsageQueueText, ReadingIsLenientAboutLayout) {
  // An unknown top-level key is ignored, even with a null inside, though null is refused as a
  // property value. The escapes are é and a surrogate pair that must join into one four-byte
  // character.
  const std::string extra_key =
      "{\"event\":\"a\",\"x\":[1,{\"y\":null}],\"time_ms\":3,\"properties\":{\"k\":\"\\u00e9\\ud83d\\ude00\"}}";
  // Vertical tab and form feed are not JSON white space, so the reader has to trim them itself.
  // The last line has no line end and must still count.
  const std::string text = line_at(1) + "\r\n" + "\v " + line_at(2) + " \t\f\r\n" + extra_key;
  const auto q = queue_from_text(text);
  ASSERT_EQ(times(q), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(q.events[2].properties.at("k"), PropertyValue(std::string("\xc3\xa9\xf0\x9f\x98\x80")));
  EXPECT_EQ(queue_from_text(line_at(1) + "\n" + line_at(2) + "\n").events,
            queue_from_text(line_at(1) + "\r\n" + line_at(2) + "\r\n").events);
}

TEST(UsageQueueText, LongFileKeepsItsLast500ValidLines) {
  std::string text;
  for (std::uint64_t i = 0; i < 600; ++i) {
    text += line_at(i) + "\n";
    // Six bad lines are mixed in, after events 0, 100 and so on to 500. They must not use up
    // places: the last 500 valid lines are 100 to 599.
    if (i % 100 == 0) text += "{}\n";
  }
  const auto q = queue_from_text(text);
  ASSERT_EQ(q.events.size(), 500u);
  EXPECT_EQ(q.events.front().time_ms, 100u);
  EXPECT_EQ(q.events.back().time_ms, 599u);
}

TEST(UsageQueue, PushKeepsNewest500) {
  UsageQueue q;
  for (std::uint64_t i = 0; i < 500; ++i) queue_push(q, event_at(i));
  EXPECT_EQ(q.events.size(), 500u);
  EXPECT_EQ(q.events.front().time_ms, 0u);
  queue_push(q, event_at(500));
  EXPECT_EQ(q.events.size(), 500u);
  EXPECT_EQ(q.events.front().time_ms, 1u);
  EXPECT_EQ(q.events.back().time_ms, 500u);
}

TEST(UsageQueue, PruneDropsOnlyEventsOlderThanFourDays) {
  const std::uint64_t now = 1'000'000'000'000;
  UsageQueue q;
  // Four days are 4 * 86,400,000 = 345,600,000 ms. An event of exactly that age stays and one a
  // millisecond older goes. The stamps are out of order on purpose, so pruning cannot stop at the
  // first young event.
  for (std::uint64_t t : {now - 345'600'001, now - 345'600'000, now + 5, now - 345'600'001 - 9,
                          std::uint64_t{0}, now}) {
    queue_push(q, event_at(t));
  }
  queue_prune(q, now);
  EXPECT_EQ(times(q), (std::vector<std::uint64_t>{now - 345'600'000, now + 5, now}));

  UsageQueue early;
  // Unsigned arithmetic matters here: 10 minus four days would wrap to a huge cut-off and drop the
  // event at 0, and an age of 10 - UINT64_MAX would wrap to 11.
  queue_push(early, event_at(UINT64_MAX));
  queue_push(early, event_at(0));
  queue_prune(early, 10);  // the clock is before every stamp: nothing is old
  EXPECT_EQ(early.events.size(), 2u);
}

TEST(UsageQueue, TakeDropAndClear) {
  UsageQueue q;
  for (std::uint64_t i = 0; i < 5; ++i) queue_push(q, event_at(i));
  const auto first = queue_take(q, 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].time_ms, 0u);
  EXPECT_EQ(first[2].time_ms, 2u);
  EXPECT_EQ(q.events.size(), 5u);  // take copies
  // Asking for more than is queued gives what there is, and the same holds for dropping below.
  EXPECT_EQ(queue_take(q, 50).size(), 5u);
  EXPECT_TRUE(queue_take(q, 0).empty());

  queue_drop_front(q, 2);
  EXPECT_EQ(times(q), (std::vector<std::uint64_t>{2, 3, 4}));
  queue_drop_front(q, 50);
  EXPECT_TRUE(q.events.empty());
  queue_drop_front(q, 1);
  EXPECT_TRUE(q.events.empty());

  queue_push(q, event_at(9));
  queue_clear(q);
  EXPECT_TRUE(q.events.empty());
  EXPECT_TRUE(queue_take(q, USAGE_SEND_BATCH).empty());
}

}  // namespace
}  // namespace lumaro::usage_analytics
