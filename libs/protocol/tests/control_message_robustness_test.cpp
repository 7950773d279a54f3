// Seeded random and mutated inputs through the control-message decoders: nothing crashes, and every
// input that decodes re-encodes to the very same bytes (a decoder that lets through what the
// encoder would write differently is too lax).
#include <gtest/gtest.h>

#include <random>

#include "lumaro/protocol/control_message.h"
#include "message_samples.h"

namespace lumaro::protocol {
namespace {

// A fixed seed makes failures repeatable, and each test adds its own offset to get a different
// sequence. The distributions are left to the standard library, so an iteration number names the
// same input only with the same library.
constexpr std::uint64_t SEED = 0x4C4D4F4E0006;

// The one field the decoder reads without keeping: the reserved bit 1 of Accept's features byte.
// Such an input re-encodes to its canonical form.
std::optional<base::Bytes> canonical_form(base::ByteView input) {
  // One type byte, then version 2, epoch 4, port 2, codec 1, width 2, height 2, frame rate 4,
  // orientation 2 and features 1, which makes 20. A new Accept field must change this sum.
  constexpr std::size_t ACCEPT_WITH_FEATURES = 1 + 20;
  // The size is compared first, so an empty input never reaches input[0].
  if (input.size() != ACCEPT_WITH_FEATURES || input[0] != 2 || (input.back() & 2) == 0) return std::nullopt;
  base::Bytes canon(input.begin(), input.end() - 1);
  // Features 3 re-encodes as 1. Features 2 loses the byte altogether, since the encoder does not
  // write a 0.
  if (input.back() & 1) canon.push_back(1);
  return canon;
}

// Counts how many inputs got past the decoder, so that a test can tell when its inputs are all
// refused and prove little.
struct Stats {
  std::size_t inputs = 0;
  std::size_t decoded = 0;
};

// Decodes `input` directly and as a frame followed by another frame; checks the re-encoding.
void check_input(base::ByteView input, Stats& stats) {
  ++stats.inputs;
  auto m = decode_message(input);
  if (m) {
    ++stats.decoded;
    base::Bytes again;
    auto enc = encode_message(*m, again);
    ASSERT_TRUE(enc.has_value()) << message_name(*m) << ": " << enc.error().text();
    const auto canon = canonical_form(input);
    const base::Bytes expected = canon ? *canon : base::Bytes(input.begin(), input.end());
    ASSERT_EQ(again, expected) << message_name(*m);
    // Comparing values as well as bytes covers the canonical case, where the bytes differ from the
    // input but the message must not.
    auto back = decode_message(again);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, *m);
  }

  // Prefix 2, type 4, reason 3. Finding it whole afterwards shows that the frame before it took
  // neither too much nor too little.
  const base::Bytes trailer = {0, 0, 0, 2, 4, 3};  // Goodbye(DeviceTimedOut)
  test::Wire w;
  // The prefix counts the body only, not its own 4 bytes.
  w.u32(input.size());
  w.bytes.insert(w.bytes.end(), input.begin(), input.end());
  w.bytes.insert(w.bytes.end(), trailer.begin(), trailer.end());
  base::Bytes buffer = w.bytes;
  auto framed = decode_framed(buffer);
  // A length of 0 or above the limit is refused from the prefix alone. With the buffer left as it
  // was, the trailer cannot be reached, so the check ends here.
  if (input.empty() || input.size() > MAX_CONTROL_FRAME) {
    ASSERT_FALSE(framed.has_value());
    ASSERT_EQ(buffer, w.bytes);  // a bad prefix takes nothing
    return;
  }
  // The frame is taken even when its body does not decode, so one bad message does not block the
  // next.
  ASSERT_EQ(buffer, trailer);
  if (m) {
    // The outer result tells of errors; the inner optional is empty while a frame is incomplete.
    // Both need a value before the message can be read.
    ASSERT_TRUE(framed.has_value() && framed->has_value());
    ASSERT_EQ(**framed, *m);
  } else {
    ASSERT_FALSE(framed.has_value());
    ASSERT_EQ(framed.error(), m.error());
  }
  auto next = decode_framed(buffer);
  ASSERT_TRUE(next.has_value() && next->has_value());
  ASSERT_EQ(**next, ControlMessage{Goodbye{GoodbyeReason::DeviceTimedOut}});
  ASSERT_TRUE(buffer.empty());
}

// Makes damaged inputs from good ones. All its choices come from one engine, so adding or
// reordering a draw changes every later input of the test.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Hands out the engine itself, not a copy: what corpus draws from it moves the mutator's
  // sequence on.
  std::mt19937_64& rng() { return rng_; }

  // Returns 0 to n - 1. Without the test for 0, n - 1 would wrap to the largest size. The 0
  // returned then is no valid index, so callers check for an empty buffer first.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

  base::Bytes random_bytes(std::size_t max_len) {
    // The length may be anything from 0 to max_len, both included.
    base::Bytes b(below(max_len + 1));
    for (auto& x : b) x = byte();
    return b;
  }

  // One to three mutations of `in`; `other` is used for splicing.
  base::Bytes mutate(base::Bytes in, const base::Bytes& other) {
    static constexpr std::uint8_t interesting8[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 31, 32,
                                                     33, 63, 64, 65, 0x7E, 0x7F, 0x80, 0x81, 0xC2, 0xFE, 0xFF};
    static constexpr std::uint32_t interesting[] = {0,     1,     2,     4,      999,    1000,   4032,  4036,
                                                    4095,  4096,  8192,  8193,   9000,   9001,   35999, 36000,
                                                    0x7FFF, 0x8000, 0xDCD8, 0xFFFF, 480000, 480001, 0xFFFFFFFF};
    // Mutations build on each other and may cancel out, so the result can equal the input. That
    // does no harm, as check_input holds for valid messages too.
    for (std::size_t n = 1 + below(3); n-- > 0;) {
      switch (below(11)) {
        case 0:  // bit flips
          for (std::size_t k = 1 + below(3); k-- > 0 && !in.empty();) in[below(in.size())] ^= 1u << below(8);
          break;
        case 1:
          if (!in.empty()) in[below(in.size())] = byte();
          break;
        case 2:
          if (!in.empty()) in[below(in.size())] = interesting8[below(std::size(interesting8))];
          break;
        case 3:  // truncation
          // This can leave nothing, which is why other cases test for an empty buffer before
          // indexing.
          in.resize(below(in.size() + 1));
          break;
        case 4: {  // insertion
          const auto extra = random_bytes(8);
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)), extra.begin(), extra.end());
          break;
        }
        case 5:  // deletion
          if (!in.empty()) {
            const std::size_t at = below(in.size());
            // The length is capped by what lies behind the start: with 10 bytes and a start at 8,
            // one or two are removed.
            const std::size_t len = 1 + below(std::min<std::size_t>(8, in.size() - at));
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len));
          }
          break;
        case 6:  // duplicated range: lengths and counts no longer match
          if (!in.empty()) {
            const std::size_t at = below(in.size());
            const std::size_t len = 1 + below(std::min<std::size_t>(40, in.size() - at));
            // The range is copied out first because a vector must not insert from its own
            // elements.
            base::Bytes copy(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len));
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
          }
          break;
        case 7:  // another type byte over the same body
          if (!in.empty()) in[0] = static_cast<std::uint8_t>(below(21));
          break;
        case 8:  // length and count fields: a boundary value over 1, 2 or 4 bytes
          if (in.size() > 1) {
            const std::size_t width = std::size_t{1} << below(3);
            // Starting at 1 keeps the type byte, so the changed number reaches the same decoder.
            const std::size_t at = 1 + below(in.size() - 1);
            const std::uint32_t v = interesting[below(std::size(interesting))];
            for (std::size_t i = 0; i < width && at + i < in.size(); ++i) {
              // Writes the low bytes of the value, highest first, and stops at the end of the
              // buffer. 4096 over two bytes gives 0x10 0x00, over one byte just 0x00.
              in[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
            }
          }
          break;
        case 9: {  // splice with another message
          const std::size_t keep = below(in.size() + 1);
          const std::size_t from = below(other.size() + 1);
          // Keeps a random head of this message and adds a random tail of the other; either may be
          // empty. As `in` is a copy, this works even when both came from the same seed.
          in.resize(keep);
          in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
          break;
        }
        default: {  // appended bytes
          const auto extra = random_bytes(4);
          in.insert(in.end(), extra.begin(), extra.end());
          break;
        }
      }
    }
    return in;
  }

 private:
  std::mt19937_64 rng_;
};

// Returns the encodings of the fixed samples and of 400 random messages, as starting points for
// mutation.
std::vector<base::Bytes> corpus(std::mt19937_64& rng) {
  std::vector<base::Bytes> out;
  auto add = [&](const ControlMessage& m) {
    base::Bytes b;
    EXPECT_TRUE(encode_message(m, b).has_value()) << message_name(m);
    out.push_back(std::move(b));
  };
  for (const auto& m : test::sample_messages()) add(m);
  for (int i = 0; i < 400; ++i) add(test::random_message(rng));
  return out;
}

TEST(ControlMessageRobustness, RandomValidMessagesRoundTrip) {
  std::mt19937_64 rng(SEED);
  // One slot more than the highest type, so a type number is its own index and slot 0 stays
  // unused.
  std::vector<std::size_t> per_type(MAX_MESSAGE_TYPE + 1);
  for (int i = 0; i < 10000; ++i) {
    const ControlMessage m = test::random_message(rng);
    ++per_type[message_type(m)];
    base::Bytes bytes;
    auto enc = encode_message(m, bytes);
    ASSERT_TRUE(enc.has_value()) << message_name(m) << ": " << enc.error().text();
    auto back = decode_message(bytes);
    ASSERT_TRUE(back.has_value()) << message_name(m) << ": " << back.error().text();
    ASSERT_EQ(*back, m) << message_name(m);
    auto framed = encode_framed(m);
    ASSERT_TRUE(framed.has_value());
    // decode_framed takes the frame out of the buffer it is given, which is why the buffer must be
    // empty at the end.
    auto unframed = decode_framed(*framed);
    ASSERT_TRUE(unframed.has_value() && unframed->has_value());
    ASSERT_EQ(**unframed, m);
    ASSERT_TRUE(framed->empty());
  }
  // Fails if the generator never produces some type, for instance one added without a random
  // sample. The cast prints the type as a number and not as a character.
  for (std::uint8_t t = 1; t <= MAX_MESSAGE_TYPE; ++t) EXPECT_GT(per_type[t], 0u) << int(t);
}

TEST(ControlMessageRobustness, MutatedEncodingsOfEveryType) {
  Mutator mut(SEED + 1);
  const auto seeds = corpus(mut.rng());
  Stats stats;
  // Sized for every value a byte can have, as the index comes straight from the input.
  std::vector<std::size_t> decoded_per_type(256);
  for (int i = 0; i < 120000; ++i) {
    const base::Bytes& base = seeds[mut.below(seeds.size())];
    const base::Bytes input = mut.mutate(base, seeds[mut.below(seeds.size())]);
    // check_input returns nothing, so the change in this count tells whether the input decoded.
    const std::size_t before = stats.decoded;
    check_input(input, stats);
    // A failed ASSERT leaves only check_input and not this test, so the loop has to look for it
    // and stop.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "iteration " << i << ", input of " << input.size() << " bytes, type "
                    << (input.empty() ? -1 : int(input[0]));
      return;
    }
    if (stats.decoded > before) ++decoded_per_type[input[0]];
  }
  // The property only bites when mutated inputs still decode: make sure they do, for every type.
  EXPECT_GT(stats.decoded, stats.inputs / 20);
  for (std::uint8_t t = 1; t <= MAX_MESSAGE_TYPE; ++t) EXPECT_GT(decoded_per_type[t], 0u) << int(t);
}

TEST(ControlMessageRobustness, RandomBytes) {
  Mutator mut(SEED + 2);
  Stats stats;
  for (int i = 0; i < 30000; ++i) {
    // Every tenth input may have up to 5000 bytes, the others up to 80.
    base::Bytes input = mut.random_bytes(i % 10 == 0 ? 5000 : 80);
    // Three in four inputs get a type from 1 to MAX_MESSAGE_TYPE, so that their bytes get to a
    // body decoder; the rest keep a random type.
    if (!input.empty() && mut.below(4) != 0) input[0] = static_cast<std::uint8_t>(1 + mut.below(MAX_MESSAGE_TYPE));
    check_input(input, stats);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(stats.inputs, 30000u);
}

// Streams of frames, some with broken prefixes, taken apart as a receiver would: every call either
// waits (buffer untouched), refuses a bad prefix (buffer untouched) or takes exactly one frame.
TEST(ControlMessageRobustness, FramedStreams) {
  Mutator mut(SEED + 3);
  const auto seeds = corpus(mut.rng());
  std::size_t frames = 0;
  for (int stream = 0; stream < 3000; ++stream) {
    base::Bytes buffer;
    for (std::size_t n = 1 + mut.below(6); n-- > 0;) {
      base::Bytes msg = seeds[mut.below(seeds.size())];
      // About half the messages are mutated. One may end up empty, which gives a prefix of 0 that
      // must be refused.
      if (mut.below(2)) msg = mut.mutate(msg, seeds[mut.below(seeds.size())]);
      test::Wire w;
      w.u32(msg.size());
      // About one prefix in twenty has a single bit flipped. Later frames may then be cut at other
      // places than they were built, so the checks below go by the prefix found in the buffer, not
      // by the messages put in.
      if (mut.below(20) == 0) w.bytes[mut.below(4)] ^= static_cast<std::uint8_t>(1u << mut.below(8));
      buffer.insert(buffer.end(), w.bytes.begin(), w.bytes.end());
      buffer.insert(buffer.end(), msg.begin(), msg.end());
    }
    if (mut.below(3) == 0) buffer.resize(mut.below(buffer.size() + 1));  // stream cut short

    for (int guard = 0; guard < 64; ++guard) {
      const base::Bytes before = buffer;
      auto r = decode_framed(buffer);
      // An unchanged buffer means waiting or refusal, because a taken frame removes at least 5
      // bytes: the prefix and one byte of body.
      if (buffer == before) {
        if (r.has_value()) {
          ASSERT_FALSE(r->has_value());
          const std::uint32_t prefix = before.size() >= 4 ? base::load_be<std::uint32_t>(std::span<const std::uint8_t, 4>(before.data(), 4)) : 0;
          // Waiting is right only with an incomplete prefix or fewer body bytes than it announces.
          // The first test also keeps the subtraction from wrapping.
          ASSERT_TRUE(before.size() < 4 || before.size() - 4 < prefix);
        } else {
          const std::uint32_t prefix = base::load_be<std::uint32_t>(std::span<const std::uint8_t, 4>(before.data(), 4));
          ASSERT_TRUE(prefix == 0 || prefix > MAX_CONTROL_FRAME) << prefix;
        }
        // Another call would see the same bytes and give the same answer.
        break;
      }
      const std::uint32_t prefix = base::load_be<std::uint32_t>(std::span<const std::uint8_t, 4>(before.data(), 4));
      ASSERT_EQ(buffer.size(), before.size() - 4 - prefix);
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), before.begin() + 4 + prefix));
      // Decoding the same bytes without the frame must give the same message or the same error, so
      // framing adds no verdict of its own.
      auto direct = decode_message(base::ByteView(before).subspan(4, prefix));
      ASSERT_EQ(direct.has_value(), r.has_value());
      if (direct) {
        ASSERT_EQ(*direct, **r);
      } else {
        ASSERT_EQ(direct.error(), r.error());
      }
      // Counts frames taken, whether or not their body decoded.
      ++frames;
    }
  }
  // With 3000 streams, this asks for more than one frame per stream on average.
  EXPECT_GT(frames, 3000u);
}

}  // namespace
}  // namespace lumaro::protocol
