// Random and mutated inputs through the datagram decoder: it never crashes, and whatever it
// accepts encodes back to exactly the bytes it came from.
#include "lumaro/protocol/media_datagram.h"

#include <gtest/gtest.h>

#include <random>

namespace lumaro::protocol {
namespace {

using base::Bytes;

// Source of random datagrams and byte strings, driven by one engine. A fixed seed repeats the run
// with the same standard library, but the standard does not fix how uniform_int_distribution maps
// engine output, so another library may draw other inputs. Adding or removing a draw shifts
// everything that follows.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Both ends are included, and lo must not exceed hi.
  std::uint64_t any(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  template <class T>
  T any() {
    // Keeps the low bits of a 64-bit draw. A cast to bool would give true for anything but zero,
    // which is why flags are drawn with chance instead.
    return static_cast<T>(any(0, ~std::uint64_t{0}));
  }
  bool chance(int percent) { return any(0, 99) < static_cast<std::uint64_t>(percent); }

  // A valid datagram of a random kind; payload bytes go into `storage`.
  MediaDatagram valid(Bytes& storage) {
    const auto epoch = any<std::uint32_t>();
    switch (any(1, 9)) {
      case 1: {
        const auto count = static_cast<std::uint16_t>(any(1, MAX_FRAGMENTS));
        fill(storage, any(1, MAX_FRAGMENT_PAYLOAD));
        return Fragment{epoch, any<std::uint32_t>(), chance(50), any<std::uint64_t>(),
                        static_cast<std::uint16_t>(any(0, count - 1)), count, storage};
      }
      case 2: {
        Nack n{.epoch = epoch, .frame_number = any<std::uint32_t>(), .ranges = {}};
        const auto ranges = any(1, MAX_NACK_RANGES);
        for (std::uint64_t i = 0; i < ranges; ++i) {
          const auto first = static_cast<std::uint16_t>(any(0, MAX_FRAGMENTS - 1));
          // The range must end within MAX_FRAGMENTS, so the latest possible start leaves a count
          // of exactly 1.
          n.ranges.push_back({first, static_cast<std::uint16_t>(any(1, MAX_FRAGMENTS - first))});
        }
        return n;
      }
      case 3:
        return KeyframeRequest{epoch};
      case 4:
        return Probe{epoch, any<std::uint32_t>(), any<std::uint64_t>()};
      case 5:
        return ProbeAnswer{epoch, any<std::uint32_t>(), any<std::uint64_t>(), any<std::uint64_t>(),
                           any<std::uint64_t>()};
      case 6: {
        ReceiverReport r;
        r.epoch = epoch;
        r.report_number = any<std::uint32_t>();
        r.interval_us = static_cast<std::uint32_t>(any(1, MAX_REPORT_INTERVAL_US));
        r.bytes_received = any<std::uint32_t>();
        r.fragments_expected = any<std::uint32_t>();
        r.fragments_lost = static_cast<std::uint32_t>(any(0, r.fragments_expected));
        r.delay_samples = chance(20) ? 0 : any<std::uint16_t>();
        // Tests the stored count rather than the outcome of chance, because the 16-bit draw can be
        // 0 as well, and a report without samples may not carry delays.
        if (r.delay_samples != 0) {
          const auto a = any<std::int32_t>();
          const auto b = any<std::int32_t>();
          r.lowest_delay_us = std::min(a, b);
          r.highest_delay_us = std::max(a, b);
        }
        r.round_trip_us = static_cast<std::uint32_t>(any(0, MAX_ROUND_TRIP_US));
        r.frame_timeout_ms = static_cast<std::uint16_t>(any(1, MAX_FRAME_TIMEOUT_MS));
        return r;
      }
      case 7: {
        const auto count = static_cast<std::uint16_t>(any(2, MAX_FRAGMENTS));
        // The group cannot exceed the frame, and the start drawn below leaves room for it: a count
        // of 2 forces group 2 and start 0.
        const auto group = static_cast<std::uint16_t>(any(2, std::min<std::uint64_t>(64, count)));
        fill(storage, MAX_FRAGMENT_PAYLOAD);
        return Parity{epoch, any<std::uint32_t>(), count, static_cast<std::uint16_t>(any(0, count - group)), group,
                      any<std::uint16_t>(), storage};
      }
      case 8:
        return PointerUpdate{epoch, any<std::uint32_t>(), any<std::uint64_t>(), chance(50), any<std::uint16_t>(),
                             any<std::uint16_t>(), any<std::uint16_t>()};
      default:
        return DisplayReport{epoch, any<std::uint32_t>(), any<std::uint32_t>(), any<std::uint32_t>()};
    }
  }

  // Flips, overwrites, cuts or extends the bytes; sometimes several times.
  void mutate(Bytes& b) {
    const auto rounds = any(1, 4);
    for (std::uint64_t i = 0; i < rounds; ++i) {
      switch (any(0, 5)) {
        case 0:
          // On an empty buffer b.size() - 1 would wrap to the largest value and the index would be
          // out of range. An earlier cut can have emptied it.
          if (!b.empty()) b[any(0, b.size() - 1)] ^= static_cast<std::uint8_t>(1u << any(0, 7));
          break;
        case 1:
          if (!b.empty()) b[any(0, b.size() - 1)] = any<std::uint8_t>();
          break;
        case 2:
          if (!b.empty()) b.resize(any(0, b.size() - 1));
          break;
        case 3:
          b.resize(b.size() + any(1, 8), any<std::uint8_t>());
          break;
        case 4:
          if (!b.empty()) b[0] = static_cast<std::uint8_t>(any(0, 11));
          break;
        default:
          // Small values in a random field position: counts, indexes and versions near their edges.
          if (b.size() > 5) b[any(5, b.size() - 1)] = static_cast<std::uint8_t>(any(0, 2));
          break;
      }
    }
  }

  Bytes random_bytes() {
    Bytes b;
    fill(b, any(0, MAX_DATAGRAM + 4));
    // A plain random byte names one of the nine kinds only 9 times in 256, so most inputs would
    // stop at the kind check.
    if (!b.empty() && chance(80)) b[0] = static_cast<std::uint8_t>(any(1, 9));
    return b;
  }

 private:
  void fill(Bytes& storage, std::uint64_t n) {
    storage.resize(n);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // One 64-bit draw serves eight bytes, lowest byte first; for n = 10 the second draw supplies
      // the last two.
      if (i % 8 == 0) bits = rng_();
      storage[i] = static_cast<std::uint8_t>(bits >> (8 * (i % 8)));
    }
  }

  std::mt19937_64 rng_;
};

TEST(MediaDatagramRobustness, RandomAndMutatedInputs) {
  Generator gen(0x4c4d4447);
  Bytes storage;
  Bytes input;
  Bytes again;
  std::size_t decoded = 0;
  std::size_t per_kind[10] = {};
  constexpr int ROUNDS = 120000;
  for (int i = 0; i < ROUNDS; ++i) {
    if (i % 4 == 0) {
      input = gen.random_bytes();
    } else {
      ASSERT_TRUE(encode_datagram(gen.valid(storage), input));
      // Of every four rounds one is random, one valid and unchanged, and two mutated.
      if (i % 4 != 1) gen.mutate(input);
    }
    auto d = decode_datagram(input);
    if (!d) continue;
    ++decoded;
    ++per_kind[datagram_kind(*d)];
    // The decoded payload is a view into `input`, so the encoder, which clears its output first,
    // needs a separate buffer.
    auto enc = encode_datagram(*d, again);
    ASSERT_TRUE(enc) << "round " << i << ": " << enc.error().text();
    ASSERT_EQ(again, input) << "round " << i;
  }
  // The mix must actually reach every kind's accepting path.
  EXPECT_GT(decoded, static_cast<std::size_t>(ROUNDS / 4));
  for (int k = 1; k <= 9; ++k) EXPECT_GT(per_kind[k], 100u) << "kind " << k;
}

}  // namespace
}  // namespace lumaro::protocol
