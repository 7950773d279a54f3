/*
 * Tests DatagramSealer over fake links held in memory, so that each datagram can be altered,
 * repeated, reordered or dropped between two sealers with matching keys. A datagram sealed on the
 * device lands in its link's sent list; the test moves it into the host link's inbox, and the host
 * opens it from there. The links also count receives and peer confirmations, which shows how often
 * the sealer asks and when it passes a confirmation on. Further tests cover the replay window, the
 * end of the send counter, concurrent senders and the CryptoStats counters.
 */
#include "lumaro/transport/datagram_sealer.h"

#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;

// What the fake link saw and will deliver; shared with the test after the sealer owns the link.
struct LinkState {
  // The link's methods hold this mutex, while tests touch the fields directly, which works only
  // when no other thread is using the link.
  std::mutex mutex;
  std::deque<base::Bytes> inbox;
  std::vector<base::Bytes> sent;
  // Once set, each receive returns this error, even if the inbox still has datagrams.
  std::optional<TransportError> recv_error;
  int recv_calls = 0;
  int confirms = 0;
};

class FakeLink final : public DatagramTransport {
 public:
  explicit FakeLink(std::shared_ptr<LinkState> state) : state_(std::move(state)) {}

  std::expected<void, TransportError> send(base::ByteView datagram) override {
    std::lock_guard lock(state_->mutex);
    state_->sent.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  // Ignores the time-out and answers at once, so tests with long time-outs do not really wait.
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    std::lock_guard lock(state_->mutex);
    ++state_->recv_calls;
    if (state_->recv_error) return std::unexpected(*state_->recv_error);
    if (state_->inbox.empty()) return std::nullopt;
    base::Bytes d = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    // Cuts a long datagram to the buffer as a UDP socket does, with no other sign of the cut than
    // a full buffer.
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return n;
  }
  void confirm_peer() override {
    std::lock_guard lock(state_->mutex);
    ++state_->confirms;
  }

 private:
  std::shared_ptr<LinkState> state_;
};

base::SecretBytes key(std::uint8_t fill) { return base::SecretBytes::from(base::Bytes(32, fill)); }

// A host sealer and the device sealer that talks to it, each over its own fake link.
struct SealerPair {
  // The links must be declared before the sealers: members are initialised in declaration order,
  // and the sealers use them.
  std::shared_ptr<LinkState> host_link = std::make_shared<LinkState>();
  std::shared_ptr<LinkState> device_link = std::make_shared<LinkState>();
  // The first key seals and the second opens, so the two sides hold the same keys in opposite
  // order.
  DatagramSealer host{std::make_unique<FakeLink>(host_link), ChannelKeys{key(1), key(2)}};
  DatagramSealer device{std::make_unique<FakeLink>(device_link), ChannelKeys{key(2), key(1)}};

  // Seals `plain` on the device and gives the datagram it put on the wire.
  base::Bytes device_datagram(base::ByteView plain) {
    EXPECT_TRUE(device.seal(plain).has_value());
    return device_link->sent.back();
  }
  void deliver(base::Bytes datagram) { host_link->inbox.push_back(std::move(datagram)); }
  // One open on the host with a zero time-out: the plain bytes, or nothing.
  std::optional<base::Bytes> host_open() {
    // Larger than the longest plain datagram of 1176 bytes, so nothing is cut here.
    std::array<std::uint8_t, 2048> buf{};
    auto r = host.open(buf, 0ns);
    EXPECT_TRUE(r.has_value());
    if (!r || !r->has_value()) return std::nullopt;
    return base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
  }
  CryptoStats::Snapshot host_stats() const { return CryptoStats::snapshot({"dev", PublicKey(), false, host.stats()}); }
};

base::Bytes datagram_with_counter(SealerPair& p, std::uint64_t counter) {
  // The next seal uses exactly this counter, so a test can jump ahead, go back or repeat one.
  p.device.set_send_counter_for_testing(counter);
  return p.device_datagram(base::as_bytes("frame"));
}

TEST(DatagramSealer, RoundTripStartsAtCounterZero) {
  SealerPair p;
  const base::Bytes wire = p.device_datagram(base::as_bytes("hello"));
  // The overhead is 24 bytes: the 8-byte counter in front and a 16-byte tag at the end. Five plain
  // bytes thus give 29 on the wire, with the body at offsets 8 to 12.
  ASSERT_EQ(wire.size(), 5 + SEALED_DATAGRAM_OVERHEAD);
  EXPECT_EQ(base::Bytes(wire.begin(), wire.begin() + 8), base::Bytes(8, 0));
  EXPECT_NE(base::Bytes(wire.begin() + 8, wire.begin() + 13), base::Bytes(base::as_bytes("hello").begin(), base::as_bytes("hello").end()));
  p.deliver(wire);
  EXPECT_EQ(p.host_open(), base::Bytes(base::as_bytes("hello").begin(), base::as_bytes("hello").end()));
  const auto s = p.host_stats();
  EXPECT_EQ(s.opened, 1u);
  EXPECT_EQ(s.opened_bytes, 5u);
  const auto d = CryptoStats::snapshot({"dev", PublicKey(), false, p.device.stats()});
  EXPECT_EQ(d.sealed, 1u);
  EXPECT_EQ(d.sealed_bytes, 5u);
}

TEST(DatagramSealer, PlainLengthMustBe1To1176) {
  SealerPair p;
  // 0 and 1177 lie just outside the allowed range, and both give the same kind of error.
  for (std::size_t n : {std::size_t{0}, MAX_PLAIN_DATAGRAM + 1}) {
    auto r = p.device.seal(base::Bytes(n, 7));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TransportError::from_protocol(protocol::ProtocolError::too_long(n, 1176)));
  }
  EXPECT_TRUE(p.device_link->sent.empty());
  const base::Bytes wire = p.device_datagram(base::Bytes(MAX_PLAIN_DATAGRAM, 7));
  EXPECT_EQ(wire.size(), 1200u);
  EXPECT_EQ(wire[7], 0);  // the refused datagrams used no counter
  p.deliver(wire);
  EXPECT_EQ(p.host_open()->size(), MAX_PLAIN_DATAGRAM);
}

TEST(DatagramSealer, FlippedBitIsRejectedAndTheNextGenuineOneOpens) {
  SealerPair p;
  // With 8 plain bytes the counter is at offsets 0 to 7, the body at 8 to 15 and the tag at 16 to
  // 31, so 20 and 28 both hit the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{20}, std::size_t{28}}) {  // counter, body, tag
    base::Bytes wire = p.device_datagram(base::as_bytes("payload!"));
    base::Bytes forged = wire;
    // At offset 0 this adds 2^58 to the counter. If a forged counter moved the replay window
    // before the tag was checked, the genuine datagram after it would be refused as too old.
    forged[at] ^= 0x04;
    p.deliver(forged);
    EXPECT_EQ(p.host_open(), std::nullopt) << at;
    p.deliver(wire);
    EXPECT_TRUE(p.host_open().has_value()) << at;
  }
  const auto s = p.host_stats();
  EXPECT_EQ(s.rejected, 4u);
  EXPECT_EQ(s.replayed, 0u);
  EXPECT_EQ(s.opened, 4u);
}

TEST(DatagramSealer, OpenWritesOnlyTheAuthenticPlainBytesCutToTheBuffer) {
  SealerPair p;
  const base::ByteView plain = base::as_bytes("0123456789");
  base::Bytes forged = p.device_datagram(plain);
  forged.back() ^= 1;
  p.deliver(forged);
  for (int i = 0; i < 3; ++i) p.deliver(p.device_datagram(plain));
  struct Case {
    std::size_t buffer;
    std::optional<std::size_t> copied;
  };
  // The forgery gives nothing; a buffer of the exact size and a short one get the plain bytes,
  // and nothing past them is written.
  for (const Case c : {Case{16, std::nullopt}, Case{10, 10}, Case{4, 4}, Case{12, 10}}) {
    // Filled with 0xee, so a write past the copied bytes would show.
    base::Bytes buffer(c.buffer, 0xee);
    auto r = p.host.open(buffer, 0ns);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->has_value(), c.copied.has_value()) << c.buffer;
    const std::size_t n = c.copied.value_or(0);
    EXPECT_EQ(base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
              base::Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n)));
    if (c.copied) {
      EXPECT_EQ(base::Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end()),
                base::Bytes(c.buffer - n, 0xee));
    }
  }
  // Three datagrams of 10 bytes each: the count takes the full plain length, although only 10, 4
  // and 10 bytes were copied out.
  EXPECT_EQ(p.host_stats().opened_bytes, 30u);
}

TEST(DatagramSealer, ReplayIsCountedAsReplayedNotRejected) {
  SealerPair p;
  const base::Bytes wire = p.device_datagram(base::as_bytes("once"));
  p.deliver(wire);
  p.deliver(wire);
  EXPECT_TRUE(p.host_open().has_value());
  EXPECT_EQ(p.host_open(), std::nullopt);
  const auto s = p.host_stats();
  EXPECT_EQ(s.opened, 1u);
  EXPECT_EQ(s.replayed, 1u);
  EXPECT_EQ(s.rejected, 0u);
}

TEST(DatagramSealer, ReplayWindowByCounter) {
  // One datagram sealed with the given counter, and whether the host must accept it. The steps of
  // a case share one window, so their order matters.
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    // The window covers the newest counter and the 4095 below it. After 5000, 904 is 4096 behind
    // and refused, while 905 is 4095 behind and accepted once. After a move from 101 to 4196, 101
    // is still inside and must be remembered as seen, 102 is inside and new, and 100 has fallen
    // out.
    std::vector<Step> steps;
  } cases[] = {
      {"first at 5000: 904 too old, 905 once", {{5000, true}, {904, false}, {905, true}, {905, false}}},
      {"reordered within the window", {{10, true}, {12, true}, {11, true}, {0, true}, {12, false}, {11, false}}},
      {"jump of exactly the window clears it", {{1, true}, {4097, true}, {1, false}, {2, true}}},
      {"jump beyond the window", {{3, true}, {10000, true}, {5904, false}, {5905, true}, {3, false}}},
      {"a move of 4095 keeps the old bit of the newest old counter",
       {{100, true}, {101, true}, {4196, true}, {100, false}, {101, false}, {102, true}}},
  };
  for (const auto& c : cases) {
    SealerPair p;
    for (const Step& s : c.steps) {
      p.deliver(datagram_with_counter(p, s.counter));
      EXPECT_EQ(p.host_open().has_value(), s.accepted) << c.name << ", counter " << s.counter;
    }
  }
}

TEST(DatagramSealer, WrongSizesAreRejectedWithoutDecryption) {
  SealerPair p;
  // 24 bytes hold a counter and a tag but no plain text, and 1201 is one above the largest sealed
  // size.
  p.deliver(base::Bytes(24, 0));
  p.deliver(base::Bytes(1201, 0));
  p.deliver(base::Bytes(5000, 0));  // cut to 1201 by the link
  std::array<std::uint8_t, 64> buf{};
  auto r = p.host.open(buf, 1s);  // the fake link answers at once when it has nothing
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
  const auto s = p.host_stats();
  EXPECT_EQ(s.rejected, 3u);
  // No time was counted for opening, which shows that the size check comes before any decryption.
  EXPECT_EQ(s.open_nanos, 0u);
  EXPECT_EQ(p.host_link->recv_calls, 4);  // three bad ones, then nothing within the time-out
}

TEST(DatagramSealer, OneOpenSkipsBadDatagramsUntilAGoodOne) {
  SealerPair p;
  const base::Bytes good = p.device_datagram(base::as_bytes("good"));
  p.deliver(base::Bytes(3, 0));
  // 40 bytes is an allowed size, so this one is refused only when its tag is checked, unlike the
  // 3-byte one before it.
  p.deliver(base::Bytes(40, 0xee));
  p.deliver(good);
  std::array<std::uint8_t, 2> small{};
  auto r = p.host.open(small, 1s);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 2u);  // cut to the caller's buffer
  EXPECT_EQ(small[0], 'g');
  EXPECT_EQ(p.host_link->recv_calls, 3);
}

TEST(DatagramSealer, ZeroTimeOutStillAsksTheLinkAndErrorsPassThrough) {
  SealerPair p;
  EXPECT_EQ(p.host_open(), std::nullopt);
  // The zero time-out is passed on as one question to the link, not answered without asking.
  EXPECT_EQ(p.host_link->recv_calls, 1);
  p.host_link->recv_error = TransportError::closed();
  std::array<std::uint8_t, 16> buf{};
  auto r = p.host.open(buf, 10ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::closed());
}

// Without a time-out one open takes one datagram from the link; with one, forged datagrams are
// skipped until the deadline, each later round asking the link for what is left of it.
TEST(DatagramSealer, TheDeadlineEndsTheSkipping) {
  SealerPair p;
  p.deliver(base::Bytes(40, 0xee));
  p.deliver(p.device_datagram(base::as_bytes("good")));
  // The forged datagram uses up the single receive of this call, so the good one stays in the
  // inbox for the next.
  EXPECT_EQ(p.host_open(), std::nullopt);
  EXPECT_EQ(p.host_link->recv_calls, 1);
  EXPECT_EQ(p.host_open(), (base::Bytes{'g', 'o', 'o', 'd'}));

  // Hands out a forged datagram of allowed size on each call, without end, so only the sealer's
  // own deadline can stop the loop. It notes each time-out it was asked for.
  struct ForgeryLink final : DatagramTransport {
    std::vector<std::chrono::nanoseconds>* asked;
    explicit ForgeryLink(std::vector<std::chrono::nanoseconds>* a) : asked(a) {}
    std::expected<void, TransportError> send(base::ByteView) override { return {}; }
    RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
      asked->push_back(timeout);
      // If the deadline were ignored, this would end the loop with an error and fail the test
      // instead of hanging it.
      if (asked->size() > 10'000'000) return std::unexpected(TransportError::closed());  // never ends
      std::fill_n(buffer.begin(), 40, std::uint8_t{0xee});
      return std::size_t{40};
    }
    void confirm_peer() override {}
  };
  // Declared before the sealer, whose link keeps a pointer to it, so it is destroyed after the
  // sealer.
  std::vector<std::chrono::nanoseconds> asked;
  DatagramSealer sealer(std::make_unique<ForgeryLink>(&asked), ChannelKeys{key(1), key(2)});
  std::array<std::uint8_t, 64> buf{};
  auto r = sealer.open(buf, 20ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked.front(), 20ms);
  for (std::size_t i = 1; i < asked.size(); ++i) {
    // Equal values are allowed because two rounds can read the same clock time. A zero must not be
    // asked for, as the open has to end once nothing is left.
    EXPECT_LE(asked[i], asked[i - 1]) << i;
    EXPECT_GT(asked[i], 0ns) << i;
  }
  EXPECT_EQ(CryptoStats::snapshot({"dev", PublicKey(), false, sealer.stats()}).rejected, asked.size());
}

TEST(DatagramSealer, ConfirmPeerOnlyAfterAnAuthenticDatagram) {
  SealerPair p;
  // Nothing has been opened yet, so the call must not reach the link.
  p.host.confirm_peer();
  EXPECT_EQ(p.host_link->confirms, 0);
  p.deliver(p.device_datagram(base::as_bytes("real")));
  ASSERT_TRUE(p.host_open().has_value());
  p.host.confirm_peer();
  EXPECT_EQ(p.host_link->confirms, 1);

  base::Bytes forged = p.device_datagram(base::as_bytes("fake"));
  forged.back() ^= 1;
  p.deliver(forged);
  EXPECT_EQ(p.host_open(), std::nullopt);
  // The good datagram has already been confirmed, and a forged one gives no ground for another
  // confirmation.
  p.host.confirm_peer();
  EXPECT_EQ(p.host_link->confirms, 1);

  p.deliver(base::Bytes(p.device_link->sent.front()));  // a replay moves nothing either
  EXPECT_EQ(p.host_open(), std::nullopt);
  p.host.confirm_peer();
  EXPECT_EQ(p.host_link->confirms, 1);
}

TEST(DatagramSealer, SendCounterExhaustion) {
  SealerPair p;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The highest value itself is not used: max - 1, ending in 0xfe, is the last counter sent, and
  // the next seal fails instead of wrapping to 0, which would repeat a nonce under the same key.
  p.device.set_send_counter_for_testing(max - 1);
  const base::Bytes last = p.device_datagram(base::as_bytes("last"));
  EXPECT_EQ(base::Bytes(last.begin(), last.begin() + 8), (base::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
  auto r = p.device.seal(base::as_bytes("none"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::closed());
  // The refused seal put nothing on the link.
  EXPECT_EQ(p.device_link->sent.size(), 1u);
  p.deliver(last);
  EXPECT_TRUE(p.host_open().has_value());  // the highest usable counter still opens
}

TEST(DatagramSealer, ConcurrentSendersGetDistinctCounters) {
  SealerPair p;
  constexpr int THREADS = 4;
  constexpr int EACH = 200;
  {
    // The jthreads join at the end of this block, so the sent list is read only after all senders
    // have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&p] {
        for (int i = 0; i < EACH; ++i) ASSERT_TRUE(p.device.seal(base::as_bytes("x")).has_value());
      });
    }
  }
  std::set<base::Bytes> counters;
  // The first 8 bytes are the counter, and a set keeps equal ones once, so the size reaches 800
  // only if no counter was used twice.
  for (const auto& d : p.device_link->sent) counters.emplace(d.begin(), d.begin() + 8);
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(THREADS * EACH));
  // 800 counters fit in the window of 4096, so each one opens in whatever order the threads sent
  // them.
  for (const auto& d : p.device_link->sent) p.deliver(d);  // out of order, all within the window
  int opened = 0;
  while (p.host_open()) ++opened;
  EXPECT_EQ(opened, THREADS * EACH);
}

TEST(CryptoStats, DescribeAndSnapshot) {
  auto stats = std::make_shared<CryptoStats>();
  const PublicKey key(*parse_hex_key("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  const CryptoStats::Handle handle{"Tablet", key, true, stats};
  // With nothing counted yet, the averages must print as 0.00 instead of dividing by zero.
  EXPECT_EQ(CryptoStats::describe(handle),
            "Tablet (300c-9c96-03b9-2a4b): 0 datagrams sealed (0.00 us each, 0.0 ms in all), 0 opened (0.00 us each), "
            "0 rejected, 0 replayed");
  CryptoStats::add(stats->sealed, 4);
  // 10,000 ns over 4 datagrams is 2.50 us each, and the total of 0.01 ms prints as 0.0. Likewise
  // 4,500 ns over 3 opened gives 1.50 us.
  CryptoStats::add(stats->seal_nanos, 10'000);
  CryptoStats::add(stats->opened, 3);
  CryptoStats::add(stats->open_nanos, 4'500);
  CryptoStats::add(stats->rejected, 2);
  CryptoStats::add(stats->replayed, 1);
  EXPECT_EQ(CryptoStats::describe(handle),
            "Tablet (300c-9c96-03b9-2a4b): 4 datagrams sealed (2.50 us each, 0.0 ms in all), 3 opened (1.50 us each), "
            "2 rejected, 1 replayed");
  const auto snap = CryptoStats::snapshot(handle);
  EXPECT_EQ(snap.fingerprint, "300c-9c96-03b9-2a4b");
  EXPECT_TRUE(snap.paired_now);
  EXPECT_EQ(snap.sealed, 4u);
  EXPECT_EQ(snap.open_nanos, 4500u);
}

TEST(CryptoStats, AddsSaturate) {
  // Adding 1 gives max - 1, which still fits. Adding 10 more would wrap round to 8, so the counter
  // must stop at the maximum.
  std::atomic<std::uint64_t> c{std::numeric_limits<std::uint64_t>::max() - 2};
  CryptoStats::add(c, 1);
  EXPECT_EQ(c.load(), std::numeric_limits<std::uint64_t>::max() - 1);
  CryptoStats::add(c, 10);
  EXPECT_EQ(c.load(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace lumaro::transport
