/*
 * Drives numbered datagrams through a simulated bad link and checks exactly which are lost, held
 * back, repeated or refused. The channel tests share one runner that records the numbers coming
 * out, the fates reported on the way and the final counters, so one result can be checked from
 * three sides. The pair and decorator tests go through the transport interface, where time-outs,
 * full inboxes and peer confirmation matter too. A link may still hold a datagram back after the
 * last send, so a flush must come before everything is expected out.
 */
#include "lumaro/transport/lossy_link.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fake_datagram_sink.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;

// Big-endian, so 258 becomes 0, 0, 1, 2, and number_of turns that back into 258.
base::Bytes numbered(std::uint32_t i) {
  return {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i)};
}

// Reads four bytes without looking at the length, so the datagram must have at least four.
std::uint32_t number_of(base::ByteView d) {
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

// Pushes 0..n-1 through a channel; gives what came out, in order, and each datagram's fates.
struct Outcome {
  std::vector<std::uint32_t> out;
  std::vector<LossyFate> fates;
  LossyLinkStats stats;
};

Outcome run(LossyLinkConfig config, std::uint32_t n, bool flush = true) {
  Outcome r;
  // config is this function's own copy, so the caller's observer is not touched. The lambda refers
  // to r, which is declared before the channel and so outlives it.
  config.observe = [&r](base::ByteView, LossyFate f) { r.fates.push_back(f); };
  LossyChannel channel(config);
  const LossyChannel::Emit emit = [&r](base::ByteView d) {
    r.out.push_back(number_of(d));
    return true;
  };
  for (std::uint32_t i = 0; i < n; ++i) channel.push(numbered(i), emit);
  // Comes before the counters are read, so that they include the datagrams still held.
  if (flush) channel.flush(emit);
  r.stats = channel.stats();
  return r;
}

TEST(LossyChannel, TheSameSeedGivesTheSameOutcome) {
  LossyLinkConfig config;
  config.loss_rate = 0.05;
  config.burst_rate = 0.01;
  config.reorder_rate = 0.05;
  config.duplicate_rate = 0.02;
  const Outcome a = run(config, 20000);
  const Outcome b = run(config, 20000);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.fates, b.fates);
  config.seed = 2;
  EXPECT_NE(run(config, 20000).out, a.out);
}

TEST(LossyChannel, RandomLossFollowsItsRate) {
  for (double rate : {0.0, 0.01, 0.05, 0.2, 1.0}) {
    SCOPED_TRACE(rate);
    LossyLinkConfig config;
    config.loss_rate = rate;
    config.seed = 9;
    const Outcome r = run(config, 100000);
    // At rate 0.2 the standard deviation over 100000 datagrams is about 0.0013, so 0.005 leaves
    // close to four of them.
    EXPECT_NEAR(static_cast<double>(r.stats.dropped) / 100000.0, rate, 0.005);
    EXPECT_EQ(r.stats.delivered + r.stats.dropped, 100000u);
    EXPECT_EQ(r.out.size(), r.stats.delivered);
  }
}

TEST(LossyChannel, BurstsDropRunsOfConsecutiveDatagrams) {
  LossyLinkConfig config;
  config.burst_rate = 0.002;
  config.burst_min = 2;
  config.burst_max = 6;
  const Outcome r = run(config, 100000);
  ASSERT_GT(r.stats.burst_dropped, 0u);
  std::size_t bursts = 0;
  for (std::size_t i = 0; i < r.fates.size();) {
    if (r.fates[i] != LossyFate::BurstDropped) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < r.fates.size() && r.fates[j] == LossyFate::BurstDropped) ++j;
    EXPECT_GE(j - i, 2u);
    EXPECT_LE(j - i, 12u);  // two bursts may touch
    ++bursts;
    i = j;
  }
  // 100000 datagrams at 0.002 give about 200 burst starts; the wide margin allows for chance and
  // for bursts that touch and count as one.
  EXPECT_NEAR(static_cast<double>(bursts), 200.0, 60.0);
}

TEST(LossyChannel, HeldDatagramsArriveBehindLaterOnes) {
  LossyLinkConfig config;
  config.reorder_rate = 1.0;
  config.reorder_depth = 3;
  config.max_held = 1;
  const Outcome r = run(config, 10);
  // 0 is held and fills the only slot, so 1, 2 and 3 pass; that is the depth of 3, and 0 follows.
  // 4 goes the same way behind 5, 6 and 7. 8 is held, 9 passes, and the flush lets 8 out.
  EXPECT_EQ(r.out, (std::vector<std::uint32_t>{1, 2, 3, 0, 5, 6, 7, 4, 9, 8}));
  EXPECT_EQ(r.stats.reordered, 3u);
  // Without a flush the last held one stays.
  EXPECT_EQ(run(config, 10, false).out.size(), 9u);
}

TEST(LossyChannel, DuplicatesAndFilters) {
  LossyLinkConfig config;
  config.duplicate_rate = 1.0;
  config.drop_if = [](base::ByteView d) { return number_of(d) % 2 == 1; };
  const Outcome r = run(config, 6);
  EXPECT_EQ(r.out, (std::vector<std::uint32_t>{0, 0, 2, 2, 4, 4}));
  EXPECT_EQ(r.stats.filtered, 3u);
  EXPECT_EQ(r.stats.duplicated, 3u);
  // Three odd datagrams report one fate each and three even ones report two each: 3 + 6 = 9.
  EXPECT_EQ(r.fates.size(), 9u);
}

TEST(LossyPair, CarriesDatagramsBothWaysThroughBoundedInboxes) {
  LossyLinkConfig small;
  small.inbox_limit = 3;
  // The first config governs what a sends, so its limit of 3 bounds the inbox of b. A send into a
  // full inbox still succeeds; the loss shows only in the counter.
  auto [a, b] = make_lossy_pair(small, LossyLinkConfig{});
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(a->send(numbered(i)));
  EXPECT_EQ(b->pending(), 3u);
  EXPECT_EQ(a->stats().overflowed, 2u);
  std::array<std::uint8_t, 2> tiny{};
  auto got = b->recv(tiny, 0ns);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 2u);  // cut to the buffer
  std::array<std::uint8_t, 16> buffer{};
  // Starts at 1 because the short read used up datagram 0 whole, its last two bytes included. 3
  // and 4 were the ones that found the inbox full.
  for (std::uint32_t i = 1; i < 3; ++i) {
    got = b->recv(buffer, 0ns);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(number_of(buffer), i);
  }
  got = b->recv(buffer, 2ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  ASSERT_TRUE(b->send(numbered(42)));
  got = a->recv(buffer, 1s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(number_of(buffer), 42u);
}

TEST(LossyPair, AHostEndSendsOnlyAfterConfirmingAPeer) {
  auto [host, device] = make_lossy_pair({}, {}, true, false);
  EXPECT_EQ(host->send(numbered(1)).error(), TransportError::no_client_address());
  host->confirm_peer();  // nothing received yet
  EXPECT_EQ(host->send(numbered(1)).error(), TransportError::no_client_address());
  ASSERT_TRUE(device->send(numbered(2)));
  std::array<std::uint8_t, 16> buffer{};
  ASSERT_TRUE(host->recv(buffer, 0ns));
  // Receiving alone does not open the way; the confirmation must come after it.
  EXPECT_FALSE(host->send(numbered(1)));
  host->confirm_peer();
  EXPECT_TRUE(host->send(numbered(1)));
  // The early call that had no effect is counted too.
  EXPECT_EQ(host->confirmations(), 2u);
}

TEST(LossyPair, SendingToADroppedEndIsClosed) {
  auto [a, b] = make_lossy_pair({}, {});
  b.reset();
  EXPECT_EQ(a->send(numbered(1)).error(), TransportError::closed());
}

TEST(LossyTransport, DecoratesAnyTransport) {
  auto inner = std::make_unique<test::FakeSink>();
  // Taken before the move; the sink lives on inside lossy, so the pointer stays good for the whole
  // test.
  test::FakeSink* sink = inner.get();
  LossyLinkConfig config;
  config.drop_if = [](base::ByteView d) { return number_of(d) == 1; };
  config.reorder_rate = 1.0;
  config.max_held = 1;
  config.reorder_depth = 1;
  LossyTransport lossy(std::move(inner), config);
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(lossy.send(numbered(i)));
  ASSERT_TRUE(lossy.flush());
  std::vector<std::uint32_t> order;
  for (const auto& d : sink->take_sent()) order.push_back(number_of(d));
  // 0 is held, 1 is filtered and does not count as passing, 2 passes and releases 0, 3 is held
  // until the flush.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 0, 3}));
  EXPECT_EQ(lossy.stats().filtered, 1u);

  // recv and confirm_peer go straight through; the inner send's failure comes back.
  sink->deliver(numbered(7));
  std::array<std::uint8_t, 8> buffer{};
  auto got = lossy.recv(buffer, 0ns);
  ASSERT_TRUE(got && *got);
  lossy.confirm_peer();
  EXPECT_EQ(sink->confirms(), 1);
  sink->fail_after(0, TransportError::closed());
  EXPECT_TRUE(lossy.send(numbered(9)));  // held back: nothing sent yet
  EXPECT_EQ(lossy.flush().error(), TransportError::closed());
}

}  // namespace
}  // namespace lumaro::transport
