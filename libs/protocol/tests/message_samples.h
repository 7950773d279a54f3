// Test helpers for the control-message codec: a byte builder, valid sample messages of every type,
// and a generator of random valid messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/protocol/control_message.h"

namespace lumaro::protocol::test {

// Chainable big-endian byte builder for hand-made wire inputs.
struct Wire {
  // Nothing here checks the result, so a test can build malformed messages as easily as valid
  // ones.
  base::Bytes bytes;

  // The fixed-width writers take 64-bit values and keep just the low bytes that fit: u16(0x10203)
  // appends 02 03.
  Wire& u8(std::uint64_t v) { return put(v, 1); }
  Wire& u16(std::uint64_t v) { return put(v, 2); }
  Wire& u32(std::uint64_t v) { return put(v, 4); }
  Wire& u64(std::uint64_t v) { return put(v, 8); }
  Wire& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Wire& fill(std::size_t n, std::uint8_t v = 0xAB) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
  // Goes from the highest of the n bytes down to the lowest: put(0x0102, 2) shifts by 8 and pushes
  // 01, then by 0 and pushes 02. n must not exceed 8, since shifting a 64-bit value by 64 is
  // undefined.
  Wire& put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Being implicit, the conversion lets a finished Wire go straight into decode_outcome.
  operator base::ByteView() const { return bytes; }
};

// "ok", or the error's text: tables compare against the exact texts.
inline std::string decode_outcome(base::ByteView bytes) {
  // The decoded message is dropped, so an "ok" row proves acceptance but says nothing about the
  // field values.
  auto m = decode_message(bytes);
  return m ? std::string("ok") : m.error().text();
}

// Mirrors decode_outcome, so one expected text can serve both directions.
inline std::string encode_outcome(const ControlMessage& m) {
  base::Bytes out;
  auto r = encode_message(m, out);
  return r ? std::string("ok") : r.error().text();
}

// Taking the text from ProtocolError keeps the tables valid when the wording around the field name
// changes; the name itself must still match the codec's.
inline std::string field_error(std::string_view field) { return ProtocolError::invalid_field(field).text(); }
// Tests compare cuts at different lengths with this one string, which works while the text is the
// same wherever the input ends. Both constants are built at program start, so static initializers
// in other source files should not rely on them.
inline const std::string TRUNCATED = ProtocolError::truncated(0).text();
inline const std::string TRAILING = ProtocolError::trailing_bytes().text();

// One row of a decoding table: the bytes and the expected outcome text.
struct Case {
  const char* what;
  base::Bytes bytes;
  std::string outcome;
};

// EXPECT_EQ lets the remaining rows run after a failure, and the what text tells which row failed.
inline void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.bytes), c.outcome) << c.what;
}

// Byte i is seed + 7 * i modulo 256, so pattern(4) is 1, 8, 15, 22. As 7 is odd, the sequence
// repeats only after 256 bytes, which makes most shifted or misplaced data visible in a
// comparison.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Valid messages of every type, small and at their limits.
inline std::vector<ControlMessage> sample_messages() {
  std::vector<ControlMessage> out;
  // The Hello samples use the ends of the ranges in random_message: 1 and 8192 for the sides, 1000
  // and 480000 for the third field, 1 and 4095 for the physical size. That last part is optional,
  // so both forms appear.
  out.push_back(Hello{{1920, 1080, 60000, DecoderSet{3}, false, std::nullopt}});
  out.push_back(Hello{{8192, 1, 480000, DecoderSet{7}, true, std::nullopt}});
  out.push_back(Hello{{2560, 1600, 120000, DecoderSet{1}, false, PhysicalSize{250, 160}}});
  out.push_back(Hello{{1, 8192, 1000, DecoderSet{4}, true, PhysicalSize{4095, 1}}});
  // The second field reaches its ends, 1 and 65535; zero is left out here and in random_message.
  out.push_back(Accept{0xDEADBEEF, 47801, VideoCodec::hevc, 1920, 1080, 60000, {Orientation::landscape, false}, {}});
  out.push_back(Accept{0, 1, VideoCodec::av1, 1080, 1920, 480000, {Orientation::portrait, true}, {true}});
  out.push_back(Accept{7, 65535, VideoCodec::h264, 8192, 1, 1000, {Orientation::landscape, true}, {false}});
  out.push_back(Reject{PROTOCOL_VERSION, RejectReason::Busy});
  // The first field need not equal PROTOCOL_VERSION: 0 and 0xFFFF are valid as well.
  out.push_back(Reject{0xFFFF, RejectReason::NoCommonCodec});
  out.push_back(Reject{0, RejectReason::UnsupportedVersion});
  out.push_back(Goodbye{GoodbyeReason::Ended});
  out.push_back(Goodbye{GoodbyeReason::Other});
  out.push_back(InputStatus{true});
  out.push_back(InputStatus{false});
  out.push_back(InputCapabilities{10, std::nullopt});
  out.push_back(InputCapabilities{0, PenCapabilities{true, true, true, true, true, true, 4096}});
  out.push_back(InputCapabilities{5, PenCapabilities{false, true, false, true, false, false, 0}});
  {
    // Equal times are valid, hence 100, 100, 250. Contact ids differ within a sample but return in
    // later ones: id 0 goes down, moves, then goes up.
    TouchFrame f;
    f.samples.push_back({100, {{0, TouchPhase::down, 10, 20, 5}}});
    f.samples.push_back({100, {{0, TouchPhase::move, 11, 21, 0}, {1, TouchPhase::down, 0xFFFF, 0, 0xFFFF}}});
    f.samples.push_back({250, {{0, TouchPhase::up, 12, 22, 1}, {1, TouchPhase::cancel, 1, 2, 3}}});
    out.push_back(f);
  }
  {
    TouchFrame f;  // the largest: 32 samples of 10 contacts
    for (std::uint64_t i = 0; i < MAX_INPUT_SAMPLES; ++i) {
      TouchSample s{i * 1000, {}};
      for (std::uint8_t c = 0; c < MAX_TOUCH_CONTACTS; ++c) {
        // Ids of c * 25 run from 0 to 225, so ten contacts stay distinct and still fit in one
        // byte.
        s.contacts.push_back({static_cast<std::uint8_t>(c * 25), TouchPhase::move, c, static_cast<std::uint16_t>(i), 9});
      }
      f.samples.push_back(s);
    }
    out.push_back(f);
  }
  {
    PenFrame f;
    // The samples reach both limits of the signed fields, -9000 and 9000, and the upper limit
    // 35999 of the field after them. In the button braces the second flag is set only together
    // with the third.
    f.samples.push_back({5, PenPhase::hover, 1, 2, 0, -9000, 9000, 0, {}});
    f.samples.push_back({5, PenPhase::down, 3, 4, 65535, 9000, -9000, 35999, {true, false, false}});
    f.samples.push_back({9, PenPhase::move, 5, 6, 100, 0, 0, 100, {false, true, true}});
    f.samples.push_back({10, PenPhase::up, 5, 6, 0, -1, 1, 1, {true, true, true}});
    f.samples.push_back({11, PenPhase::leave, 0, 0, 0, 0, 0, 0, {false, false, true}});
    out.push_back(f);
  }
  {
    PenFrame f;
    for (std::uint64_t i = 0; i < MAX_INPUT_SAMPLES; ++i) {
      f.samples.push_back({i, PenPhase::move, 1, 1, 1, 1, 1, 1, {}});
    }
    out.push_back(f);
  }
  {
    SecureHello h;
    auto p = pattern(NOISE_FIRST_MESSAGE_LEN, 3);
    // std::copy does not grow its destination, so the pattern must be no longer than the field.
    // The same goes for the spake2 and mac copies below.
    std::copy(p.begin(), p.end(), h.message.begin());
    out.push_back(h);
  }
  // The Handshake lengths include both ends, 1 and MAX_HANDSHAKE_MESSAGE; the Sealed ones are the
  // two ends of their range.
  out.push_back(Handshake{pattern(1)});
  out.push_back(Handshake{pattern(96)});
  out.push_back(Handshake{pattern(MAX_HANDSHAKE_MESSAGE)});
  out.push_back(Sealed{pattern(MIN_SEALED_BOX)});
  out.push_back(Sealed{pattern(MAX_SEALED_BOX)});
  {
    Introduce i{0x0102030405060708, PairingMethod::Code, false, {}, "Pixel 8"};
    auto p = pattern(SPAKE2_MESSAGE_LEN, 9);
    std::copy(p.begin(), p.end(), i.spake2.begin());
    out.push_back(i);
  }
  out.push_back(Introduce{42, PairingMethod::None, true, {}, "a"});
  out.push_back(Introduce{~0ull, PairingMethod::CodeFree, false, {}, std::string(MAX_PEER_NAME_LEN, 'n')});
  // Covers two-byte and four-byte UTF-8 sequences. When editing, split the literal before a digit
  // or a letter from a to f that follows a hex escape, or it is read as part of the escape.
  out.push_back(Introduce{7, PairingMethod::Code, true, {}, "Tablette d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80"});
  {
    PairingAnswer a;
    auto p = pattern(SPAKE2_MESSAGE_LEN, 4);
    std::copy(p.begin(), p.end(), a.spake2.begin());
    // Seeds 4 and 200 give the two fields different content, so swapping them would show in a
    // comparison.
    auto q = pattern(CONFIRMATION_MAC_LEN, 200);
    std::copy(q.begin(), q.end(), a.mac.begin());
    out.push_back(a);
  }
  {
    PairingConfirm c;
    auto q = pattern(CONFIRMATION_MAC_LEN, 77);
    std::copy(q.begin(), q.end(), c.mac.begin());
    out.push_back(c);
  }
  out.push_back(AuthStatus{AuthStatusCode::Accepted, false, 99, "desk"});
  out.push_back(AuthStatus{AuthStatusCode::PairingRequired, true, 0, "Lumaro host"});
  out.push_back(AuthStatus{AuthStatusCode::WrongCode, false, ~0ull, std::string(MAX_PEER_NAME_LEN, 'h')});
  out.push_back(AuthStatus{AuthStatusCode::PairingClosed, false, 1, "\xE6\x9D\xB1\xE4\xBA\xAC"});
  out.push_back(TurnRequest{{Orientation::portrait, true}});
  out.push_back(TurnRequest{{Orientation::landscape, false}});
  out.push_back(OrientationReport{Orientation::portrait});
  out.push_back(OrientationReport{Orientation::landscape});
  out.push_back(PointerShapeChunk{1, 16, 16, 0, 15, 1920, 1080, 0, pattern(1024)});
  // The largest image has 256 * 256 * 4 = 262144 bytes, and this offset makes a full chunk end
  // exactly there. The samples around it each carry a whole image: 16 * 16 * 4 = 1024 bytes and 1
  // * 1 * 4 = 4.
  out.push_back(PointerShapeChunk{65535, 256, 256, 255, 255, 8192, 8192, 262144 - MAX_POINTER_CHUNK, pattern(MAX_POINTER_CHUNK)});
  out.push_back(PointerShapeChunk{0, 1, 1, 0, 0, 1, 1, 0, pattern(4)});
  return out;
}

// A random message that the encoder accepts, of a random type.
inline ControlMessage random_message(std::mt19937_64& rng) {
  // Both ends are inclusive and lo must not exceed hi. Randomness comes from the caller's rng
  // alone, so the same seed with the same standard library repeats the same messages.
  auto num = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
  auto u16 = [&](std::uint64_t lo = 0, std::uint64_t hi = 0xFFFF) { return static_cast<std::uint16_t>(num(lo, hi)); };
  auto flag = [&] { return num(0, 1) == 1; };
  auto blob = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(num(0, 255));
    return v;
  };
  auto name = [&] {
    static const std::vector<std::string> pieces = {"a", "Z", " ", "-", "\xC3\xA9", "\xC2\xA0", "\xE6\x9D\xB1",
                                                    "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
    std::string s;
    // The target counts bytes, not characters. Whole pieces are appended until one would pass it,
    // so no UTF-8 sequence is cut. With a target of 1 and a two-byte first piece, s stays empty,
    // hence the "x" fallback.
    const std::size_t target = num(1, MAX_PEER_NAME_LEN);
    while (true) {
      const std::string& p = pieces[num(0, pieces.size() - 1)];
      if (s.size() + p.size() > target) break;
      s += p;
    }
    return s.empty() ? std::string("x") : s;
  };
  auto orientation = [&] { return flag() ? Orientation::landscape : Orientation::portrait; };

  // The default branch builds the pointer chunk, so a higher MAX_MESSAGE_TYPE needs its own case
  // first; otherwise the new number yields a PointerShapeChunk too.
  switch (num(1, MAX_MESSAGE_TYPE)) {
    case 1: {
      // Braced initializers are evaluated left to right, so the draws follow field order and stay
      // repeatable.
      DisplayDescription d{u16(1, 8192), u16(1, 8192), static_cast<std::uint32_t>(num(1000, 480000)),
                           DecoderSet{static_cast<std::uint8_t>(num(1, 7))}, flag(), std::nullopt};
      if (flag()) d.physical_size = PhysicalSize{u16(1, 4095), u16(1, 4095)};
      return Hello{d};
    }
    case 2:
      return Accept{static_cast<std::uint32_t>(num(0, 0xFFFFFFFF)), u16(1), static_cast<VideoCodec>(num(0, 2)),
                    u16(1, 8192), u16(1, 8192), static_cast<std::uint32_t>(num(1000, 480000)),
                    {orientation(), flag()}, {flag()}};
    case 3: return Reject{u16(), static_cast<RejectReason>(num(1, 4))};
    case 4: return Goodbye{static_cast<GoodbyeReason>(num(1, 4))};
    case 5: return InputStatus{flag()};
    case 6: {
      InputCapabilities c{static_cast<std::uint8_t>(num(0, 10)), std::nullopt};
      if (flag()) {
        PenCapabilities p{flag(), flag(), flag(), flag(), flag(), flag(), 0};
        // The level count stays 0 unless pressure is set.
        if (p.pressure) p.pressure_levels = u16();
        c.pen = p;
      }
      return c;
    }
    case 7: {
      TouchFrame f;
      std::uint64_t t = num(0, 1u << 20);
      // The count is drawn once and then counted down, giving 1 to MAX_INPUT_SAMPLES samples.
      for (std::uint64_t i = num(1, MAX_INPUT_SAMPLES); i-- > 0;) {
        // Each time is 0 to 3 above the previous one, so times can repeat but do not go back.
        TouchSample s{t += num(0, 3), {}};
        std::vector<std::uint8_t> ids;
        for (std::uint64_t c = num(1, MAX_TOUCH_CONTACTS); c-- > 0;) {
          std::uint8_t id;
          // Redraws until the id is new in this sample; with at most 10 contacts and 256 ids, a
          // free one always exists.
          do id = static_cast<std::uint8_t>(num(0, 255));
          while (std::find(ids.begin(), ids.end(), id) != ids.end());
          ids.push_back(id);
          s.contacts.push_back({id, static_cast<TouchPhase>(num(0, 3)), u16(), u16(), u16()});
        }
        f.samples.push_back(s);
      }
      return f;
    }
    case 8: {
      PenFrame f;
      std::uint64_t t = num(0, 1u << 20);
      for (std::uint64_t i = num(1, MAX_INPUT_SAMPLES); i-- > 0;) {
        PenButtons b{flag(), false, flag()};
        // The eraser flag may be set only when inverted is, so it is decided after the other two.
        b.eraser = b.inverted && flag();
        // The signed fields shift a draw of 0 to 18000 down by 9000, giving -9000 to 9000.
        f.samples.push_back({t += num(0, 3), static_cast<PenPhase>(num(0, 4)), u16(), u16(), u16(),
                             static_cast<std::int16_t>(static_cast<std::int64_t>(num(0, 18000)) - 9000),
                             static_cast<std::int16_t>(static_cast<std::int64_t>(num(0, 18000)) - 9000),
                             u16(0, 35999), b});
      }
      return f;
    }
    case 9: {
      SecureHello h;
      auto b = blob(NOISE_FIRST_MESSAGE_LEN);
      std::copy(b.begin(), b.end(), h.message.begin());
      return h;
    }
    case 10: return Handshake{blob(num(1, MAX_HANDSHAKE_MESSAGE))};
    // About one box in four is drawn from the full size range; the others stop at 200 bytes, which
    // keeps most messages small.
    case 11: return Sealed{blob(num(0, 3) == 0 ? num(MIN_SEALED_BOX, MAX_SEALED_BOX) : num(MIN_SEALED_BOX, 200))};
    case 12: {
      Introduce i{num(0, ~0ull), static_cast<PairingMethod>(num(0, 2)), flag(), {}, name()};
      // Only the Code method gets spake2 bytes; for the others the field stays zeroed.
      if (i.method == PairingMethod::Code) {
        auto b = blob(SPAKE2_MESSAGE_LEN);
        std::copy(b.begin(), b.end(), i.spake2.begin());
      }
      return i;
    }
    case 13: {
      PairingAnswer a;
      auto b = blob(SPAKE2_MESSAGE_LEN + CONFIRMATION_MAC_LEN);
      std::copy(b.begin(), b.begin() + SPAKE2_MESSAGE_LEN, a.spake2.begin());
      std::copy(b.begin() + SPAKE2_MESSAGE_LEN, b.end(), a.mac.begin());
      return a;
    }
    case 14: {
      PairingConfirm c;
      auto b = blob(CONFIRMATION_MAC_LEN);
      std::copy(b.begin(), b.end(), c.mac.begin());
      return c;
    }
    case 15: return AuthStatus{static_cast<AuthStatusCode>(num(0, 3)), flag(), num(0, ~0ull), name()};
    case 16: return TurnRequest{{orientation(), flag()}};
    case 17: return OrientationReport{orientation()};
    default: {
      PointerShapeChunk c;
      c.shape_id = u16();
      c.width = u16(1, 256);
      c.height = u16(1, 256);
      // The hot spot must lie inside the image, so its largest value is one below the side; sides
      // start at 1, so this cannot wrap.
      c.hot_x = u16(0, c.width - 1u);
      c.hot_y = u16(0, c.height - 1u);
      c.desktop_width = u16(1, 8192);
      c.desktop_height = u16(1, 8192);
      const std::uint64_t pixels = std::uint64_t{c.width} * c.height;
      // Length and offset are drawn in pixels and multiplied by 4, which keeps both aligned. For
      // 10 x 10 and a length of 40 pixels, the offset is at most 60 pixels: 240 + 160 = 400 bytes,
      // the exact end of the image.
      const std::uint64_t len = num(1, std::min<std::uint64_t>(pixels, MAX_POINTER_CHUNK / 4));
      c.offset = static_cast<std::uint32_t>(num(0, pixels - len) * 4);
      c.data = blob(len * 4);
      return c;
    }
  }
}

}  // namespace lumaro::protocol::test
