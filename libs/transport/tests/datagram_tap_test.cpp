/*
 * Checks that the datagram tap is invisible to the transport it wraps while it feeds a sink with
 * link figures. Calls go through the tap into a fake transport that records them and gives preset
 * answers. What the tap reports lands in a fake sink, and the flags and the sample slot are shared
 * with the test. Time comes from a variable the tests advance by hand, so window lengths and
 * delays are exact and nothing sleeps. The last test drives the counting class directly, with no
 * tap around it.
 */
#include "lumaro/transport/datagram_tap.h"

#include <gtest/gtest.h>

#include <vector>

#include "lumaro/protocol/media_datagram.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using TimePoint = LiveStats::TimePoint;

// The wrapped transport: records what passes and answers as told.
struct FakeTransport final : DatagramTransport {
  std::vector<Bytes> sent;
  std::vector<std::size_t> recv_sizes;
  std::vector<std::chrono::nanoseconds> recv_timeouts;
  int confirms = 0;
  // Stays in force for later sends until reset, and a failing send leaves nothing in `sent`.
  std::optional<TransportError> send_failure;
  // By default a receive succeeds with an empty optional, so ASSERT_TRUE on the result passes
  // although no datagram came.
  RecvResult recv_answer = std::optional<std::size_t>{};

  std::expected<void, TransportError> send(base::ByteView d) override {
    if (send_failure) return std::unexpected(*send_failure);
    sent.emplace_back(d.begin(), d.end());
    return {};
  }
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    recv_sizes.push_back(buffer.size());
    recv_timeouts.push_back(timeout);
    return recv_answer;
  }
  void confirm_peer() override { ++confirms; }
};

struct FakeSink final : EngineSink {
  std::vector<std::pair<TapIdentity, LinkRates>> rates;
  std::vector<std::pair<TapIdentity, LinkSample>> samples;
  void send_link_rates(const TapIdentity& id, const LinkRates& r) override { rates.emplace_back(id, r); }
  void send_link_sample(const TapIdentity& id, const LinkSample& s) override { samples.emplace_back(id, s); }
};

// Builds one encoded media fragment. The frame number is 2 in every call, so tests mark the end of
// a frame through index and count alone: index 2 of 3 is a last fragment, index 0 of 2 is not.
Bytes fragment(std::uint16_t index, std::uint16_t count, std::uint64_t pts_us, std::size_t payload_len = 100) {
  const Bytes payload(payload_len, 0x42);
  Bytes out;
  EXPECT_TRUE(protocol::encode_datagram(
      protocol::Fragment{.epoch = 1, .frame_number = 2, .keyframe = false, .presentation_time_us = pts_us,
                         .fragment_index = index, .fragment_count = count, .payload = payload},
      out));
  return out;
}

const Bytes NOT_A_DATAGRAM{0x00, 0x01, 0x02};

// The tap owns the fake transport; `inner` is a plain pointer into it and is valid only while
// `tap` lives. The clock lambda reads `now` through `this`, so assigning `now` moves the tap's
// time. `tap` is declared last and is therefore destroyed before the members it refers to.
class TapTest : public ::testing::Test {
 protected:
  TapTest() {
    // Gives the identity the bytes 1, 2, 3 and so on, so a report carrying a default identity
    // would fail the comparison.
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i + 1);
    auto inner_owned = std::make_unique<FakeTransport>();
    inner = inner_owned.get();
    tap = std::make_unique<DatagramTap>(std::move(inner_owned),
                                        TapShared{identity, watch, seen, sink, slot}, [this] { return now; });
  }

  TapIdentity identity{};
  TimePoint start = TimePoint{} + 1000s;
  TimePoint now = start;
  std::shared_ptr<std::atomic<bool>> watch = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::shared_ptr<LatestSlot> slot = std::make_shared<LatestSlot>();
  FakeTransport* inner = nullptr;
  std::unique_ptr<DatagramTap> tap;
};

TEST_F(TapTest, PassesEveryCallThroughUnchanged) {
  // The mix holds a media fragment, undecodable bytes, an empty datagram and a 2000-byte one: the
  // tap must forward what it cannot parse.
  const std::vector<Bytes> datagrams = {fragment(0, 1, 0), NOT_A_DATAGRAM, Bytes{}, Bytes(2000, 7)};
  for (const auto& d : datagrams) ASSERT_TRUE(tap->send(d));
  EXPECT_EQ(inner->sent, datagrams);

  Bytes buf(64);
  inner->recv_answer = std::optional<std::size_t>{12};
  auto got = tap->recv(buf, 5ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::size_t>{12});
  EXPECT_EQ(inner->recv_sizes, std::vector<std::size_t>{64});
  EXPECT_EQ(inner->recv_timeouts, std::vector<std::chrono::nanoseconds>{5ms});

  inner->recv_answer = std::unexpected(TransportError::closed());
  EXPECT_EQ(tap->recv(buf, 1ms), RecvResult(std::unexpected(TransportError::closed())));

  tap->confirm_peer();
  EXPECT_EQ(inner->confirms, 1);

  inner->send_failure = TransportError::no_client_address();
  auto failed = tap->send(fragment(0, 1, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), TransportError::no_client_address());
}

// Covers both directions. The receive that raises the flag returns no datagram, so the call itself
// counts, not its outcome.
TEST_F(TapTest, SeenIsRaisedOnlyWhileWatched) {
  Bytes buf(8);
  ASSERT_TRUE(tap->send(fragment(0, 1, 0)));
  ASSERT_TRUE(tap->recv(buf, 0ns));
  EXPECT_FALSE(seen->load());

  watch->store(true);
  ASSERT_TRUE(tap->recv(buf, 0ns));
  EXPECT_TRUE(seen->load());

  // Cleared by hand so that the send below is the one thing that can raise it again.
  seen->store(false);
  inner->send_failure = TransportError::closed();
  (void)tap->send(NOT_A_DATAGRAM);
  EXPECT_TRUE(seen->load()) << "a send raises the flag even when it fails";
}

TEST_F(TapTest, OneShotSampleIsHandedOverOnce) {
  ASSERT_TRUE(tap->send(fragment(0, 1, 0)));
  EXPECT_TRUE(sink->samples.empty()) << "nothing in the slot yet";

  // Twelve different values, so two swapped fields would show in the comparison.
  const LinkSample sample{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  slot->put(sample);
  ASSERT_TRUE(tap->send(NOT_A_DATAGRAM));
  EXPECT_TRUE(sink->samples.empty()) << "only a media datagram takes the sample";
  EXPECT_FALSE(slot->is_done());

  ASSERT_TRUE(tap->send(fragment(0, 1, 0)));
  ASSERT_EQ(sink->samples.size(), 1u);
  EXPECT_EQ(sink->samples[0].first, identity);
  EXPECT_EQ(sink->samples[0].second, sample);
  EXPECT_TRUE(slot->is_done());

  slot->put(LinkSample{});
  ASSERT_TRUE(tap->send(fragment(0, 1, 0)));
  EXPECT_EQ(sink->samples.size(), 1u) << "a done slot gives nothing more";
}

// Taking from an empty slot must not finish it, or a sample put later would be lost. Once a value
// has been taken, a further put has no effect on what take returns.
TEST(LatestSlot, TakeEmptiesAndFinishesOnlyWithAValue) {
  LatestSlot slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_FALSE(slot.is_done());
  slot.put(LinkSample{7});
  slot.put(LinkSample{8});  // the latest value wins
  EXPECT_EQ(slot.take(), LinkSample{8});
  EXPECT_TRUE(slot.is_done());
  slot.put(LinkSample{9});
  EXPECT_EQ(slot.take(), std::nullopt);
}

TEST_F(TapTest, RatesAtMostOnceASecond) {
  // Two frames: 3 + 1 fragments. Frame one's last fragment is sent 40 ms after its
  // presentation time, frame two's 10 ms after.
  now = start + 100ms;
  // These two fragments carry presentation time 0, already 100 ms old. They must not enter the
  // mean delay, which is taken at a frame's last fragment: 140 ms minus 100 ms gives 40 ms.
  ASSERT_TRUE(tap->send(fragment(0, 3, 0)));
  ASSERT_TRUE(tap->send(fragment(1, 3, 0)));
  now = start + 140ms;
  ASSERT_TRUE(tap->send(fragment(2, 3, 100'000)));
  // One millisecond short of the window, so no rates may appear yet.
  now = start + 999ms;
  ASSERT_TRUE(tap->send(fragment(0, 1, 989'000)));
  ASSERT_TRUE(tap->send(NOT_A_DATAGRAM));  // not counted
  EXPECT_TRUE(sink->rates.empty());

  inner->send_failure = TransportError::closed();
  // The window is now long enough, yet a failed send must not close it either. The successful send
  // that follows at the same instant does.
  now = start + 1000ms;
  ASSERT_FALSE(tap->send(fragment(0, 1, 0)));
  EXPECT_TRUE(sink->rates.empty()) << "a failed send counts nothing";
  inner->send_failure.reset();

  // Sent at exactly one second: counted, then the rates of the whole second.
  ASSERT_TRUE(tap->send(fragment(0, 1, 2'000'000)));  // presentation time ahead: no delay
  ASSERT_EQ(sink->rates.size(), 1u);
  EXPECT_EQ(sink->rates[0].first, identity);
  const LinkRates& r = sink->rates[0].second;
  // Five datagrams count: three of frame one, one of frame two and the one just sent. The
  // undecodable and the failed send are left out.
  const double bytes = 5.0 * (protocol::FRAGMENT_HEADER_LEN + 100);
  EXPECT_TRUE(r.any_frame);
  EXPECT_DOUBLE_EQ(r.frames_per_second, 3.0);
  EXPECT_DOUBLE_EQ(r.megabits_per_second, bytes * 8 / 1e6);
  EXPECT_DOUBLE_EQ(r.mean_delay_ms, (40.0 + 10.0 + 0.0) / 3);

  // The new window began at 1000 ms, so this is 999 ms into it and still too early.
  now = start + 1999ms;
  ASSERT_TRUE(tap->send(fragment(0, 2, 0)));
  EXPECT_EQ(sink->rates.size(), 1u);
  now = start + 2500ms;
  ASSERT_TRUE(tap->send(fragment(0, 2, 0)));
  ASSERT_EQ(sink->rates.size(), 2u);
  const LinkRates& second = sink->rates[1].second;
  // Index 0 of 2 ends no frame, so the mean delay must come out as 0 and not as a division by
  // zero. The bit rate is divided by the real window, 2500 - 1000 ms = 1.5 s, not by a nominal
  // second.
  EXPECT_FALSE(second.any_frame);
  EXPECT_DOUBLE_EQ(second.frames_per_second, 0.0);
  EXPECT_DOUBLE_EQ(second.mean_delay_ms, 0.0);
  EXPECT_DOUBLE_EQ(second.megabits_per_second, 2.0 * (protocol::FRAGMENT_HEADER_LEN + 100) * 8 / 1.5 / 1e6);
}

// Separates the two time bases. The send happens 301 s after the origin and is stamped 300.98 s,
// hence 20 ms of delay. The rate window opens at construction, 1 s earlier; measured from the
// origin it would give 1/301 frames per second. The null flags and slot show that the tap works
// without them.
TEST(DatagramTapOrigin, DelaysCountFromTheMediaOriginAndRatesFromTheStart) {
  const TimePoint origin = TimePoint{} + 500s;
  TimePoint now = origin + 300s;  // the session starts long after the media clock's origin
  auto sink = std::make_shared<FakeSink>();
  DatagramTap tap(std::make_unique<FakeTransport>(), TapShared{{}, nullptr, nullptr, sink, nullptr},
                  [&now] { return now; }, origin);
  now += 1s;
  ASSERT_TRUE(tap.send(fragment(0, 1, 300'980'000)));  // presented 20 ms before it is sent
  ASSERT_EQ(sink->rates.size(), 1u);
  EXPECT_DOUBLE_EQ(sink->rates[0].second.frames_per_second, 1.0);
  EXPECT_DOUBLE_EQ(sink->rates[0].second.mean_delay_ms, 20.0);
}

// Parity adds bytes but no frame, while undecodable input adds nothing.
TEST(LiveStats, CountsOnlyWhatDecodes) {
  const TimePoint t0{};
  LiveStats stats(t0);
  Bytes parity_payload(protocol::MAX_FRAGMENT_PAYLOAD, 0);
  Bytes parity;
  ASSERT_TRUE(protocol::encode_datagram(
      protocol::Parity{.epoch = 0, .frame_number = 0, .fragment_count = 4, .first = 0, .group_size = 4,
                       .length_parity = 0, .payload = parity_payload},
      parity));
  stats.count_datagram(parity, parity.size(), 0);
  stats.count_datagram(NOT_A_DATAGRAM, NOT_A_DATAGRAM.size(), 0);
  Bytes bad_fragment = fragment(0, 1, 0);
  // The fragment is otherwise well formed, so this one byte is what makes decoding fail.
  bad_fragment[9] = 2;  // flags
  stats.count_datagram(bad_fragment, bad_fragment.size(), 0);

  // A call that comes too early returns nothing and must keep the counts and the window start,
  // which the next call needs.
  EXPECT_EQ(stats.take_rates(t0 + 999ms), std::nullopt);
  auto rates = stats.take_rates(t0 + 2s);
  ASSERT_TRUE(rates);
  EXPECT_FALSE(rates->any_frame);
  // The parity datagram's 1171 bytes over 2 s give 0.004684 megabits per second. Taking the rates
  // resets the bytes, so the next window reads 0.
  EXPECT_DOUBLE_EQ(rates->megabits_per_second, 1171.0 * 8 / 2 / 1e6);
  auto empty = stats.take_rates(t0 + 3s);
  ASSERT_TRUE(empty);
  EXPECT_DOUBLE_EQ(empty->megabits_per_second, 0.0);
}

}  // namespace
}  // namespace lumaro::transport
