/*
 * Pins the wire form of message types 9 to 15, which carry the secure handshake, sealed data and
 * pairing, and the name rule that several of them share. The tests build bytes by hand with Wire
 * and list the outcome expected for each, so a layout change shows up even when encoder and
 * decoder change together. Encoders are checked by comparing bytes or the error text. Inputs with
 * two faults also fix which check runs first.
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


// Builds only the start of an Introduce: type 12, an 8-byte device id and the flags. Callers
// append the SPAKE2 bytes, if any, and then the name.
Wire introduce(std::uint64_t flags) { return std::move(Wire{}.u8(12).u64(0x1122334455667788).u8(flags)); }

// Adds a one-byte length, counted in bytes, and the text. It checks nothing, so tests can also
// build names that must be refused.
Wire named(Wire w, std::string_view name) { return std::move(w.u8(name.size()).text(name)); }

TEST(AuthMessages, SecureHello) {
  const auto body = [](std::string_view magic, std::uint64_t version, std::size_t n) {
    return Wire{}.u8(9).text(magic).u16(version).fill(n).bytes;
  };
  // The sizes in the case names leave out the type byte: 4 bytes of magic, 2 of version and 32
  // more make 38.
  run({
      {"38 bytes", body("LMON", 6, 32), "ok"},
      {"37 bytes", body("LMON", 6, 31), TRUNCATED},
      {"39 bytes", body("LMON", 6, 33), TRAILING},
      {"other magic", body("LMOF", 6, 32), ProtocolError::bad_magic().text()},
      {"version 7", body("LMON", 7, 32), ProtocolError::unsupported_version(7).text()},
  });
  base::Bytes out;
  ASSERT_TRUE(encode_message(SecureHello{}, out).has_value());
  EXPECT_EQ(out, Wire{}.u8(9).text("LMON").u16(6).fill(32, 0).bytes);
}

TEST(AuthMessages, HandshakeAndSealedLengths) {
  const auto body = [](std::uint8_t type, std::size_t n) { return Wire{}.u8(type).fill(n).bytes; };
  // Both ends of each range are tried: 1 to 128 bytes for a handshake, 17 to 4095 for sealed data.
  // Too short is an invalid field, too long has its own error, and neither count includes the type
  // byte.
  run({
      {"handshake 1", body(10, 1), "ok"},
      {"handshake 128", body(10, 128), "ok"},
      {"handshake 0", body(10, 0), field_error("handshake")},
      {"handshake 129", body(10, 129), ProtocolError::too_long(129, 128).text()},
      {"sealed 16", body(11, 16), field_error("sealed")},
      {"sealed 17", body(11, 17), "ok"},
      {"sealed 4095", body(11, 4095), "ok"},
      {"sealed 4096", body(11, 4096), ProtocolError::too_long(4096, 4095).text()},
      {"sealed 0", body(11, 0), field_error("sealed")},
  });
  // The encoder has to apply the same limits, or it could send what the peer's decoder refuses.
  EXPECT_EQ(encode_outcome(Handshake{}), field_error("handshake"));
  EXPECT_EQ(encode_outcome(Handshake{test::pattern(129)}), ProtocolError::too_long(129, 128).text());
  EXPECT_EQ(encode_outcome(Sealed{test::pattern(16)}), field_error("sealed"));
  EXPECT_EQ(encode_outcome(Sealed{test::pattern(4096)}), ProtocolError::too_long(4096, 4095).text());
}

TEST(AuthMessages, IntroduceDecoding) {
  // Bit 0 of the flags means paired and bits 1 and 2 hold the method, so 6 asks for method 3,
  // which is refused, and 8 is an unknown bit. Only method 1 puts 33 SPAKE2 bytes before the name.
  // In the stray case the first 5 is taken as the name length and the next five bytes as control
  // characters, hence the name error. A length of 65 is refused before any text is read, so it
  // does not count as truncation.
  run({
      {"method 0", named(introduce(0), "phone").bytes, "ok"},
      {"flags 1: no SPAKE2 message", named(introduce(1), "phone").bytes, "ok"},
      {"flags 4: no SPAKE2 message", named(introduce(4), "phone").bytes, "ok"},
      {"flags 2 with a SPAKE2 message", named(introduce(2).fill(33), "phone").bytes, "ok"},
      {"flags 3 with a SPAKE2 message", named(introduce(3).fill(33), "phone").bytes, "ok"},
      {"flags 8", named(introduce(8), "phone").bytes, field_error("introduce flags")},
      {"flags 6", named(introduce(6), "phone").bytes, field_error("pairing method")},
      {"flags 7", named(introduce(7), "phone").bytes, field_error("pairing method")},
      {"flags 2, 32 bytes follow", introduce(2).fill(32).bytes, TRUNCATED},
      {"flags 4 with a stray SPAKE2 message", named(introduce(4).fill(33, 5), "phone").bytes, field_error("device name")},
      {"no flags", Wire{}.u8(12).u64(1).bytes, TRUNCATED},
      {"short device id", Wire{}.u8(12).u32(1).bytes, TRUNCATED},
      {"name of 64 bytes", named(introduce(0), std::string(64, 'x')).bytes, "ok"},
      {"length 65 before any text", introduce(0).u8(65).bytes, field_error("device name")},
      {"length 0", introduce(0).u8(0).bytes, field_error("device name")},
      {"length beyond the bytes", introduce(0).u8(5).text("abc").bytes, TRUNCATED},
      {"not UTF-8", named(introduce(0), "ab\xFF").bytes, field_error("device name")},
      {"newline", named(introduce(0), "my\nphone").bytes, field_error("device name")},
      {"byte after the name", named(introduce(0), "phone").u8(0).bytes, TRAILING},
  });
  // Flags 3 is paired plus method 1. The fill of 0x5A shows that the 33 bytes end up in spake2 and
  // that the name is read from behind them.
  auto m = decode_message(named(introduce(3).fill(33, 0x5A), "Pad"));
  ASSERT_TRUE(m.has_value());
  const Introduce& i = std::get<Introduce>(*m);
  EXPECT_EQ(i.device_id, 0x1122334455667788u);
  EXPECT_EQ(i.method, PairingMethod::Code);
  EXPECT_TRUE(i.paired);
  Spake2Message expected;
  expected.fill(0x5A);
  EXPECT_EQ(i.spake2, expected);
  EXPECT_EQ(i.device_name, "Pad");
}

TEST(AuthMessages, IntroduceEncoding) {
  base::Bytes out;
  ASSERT_TRUE(encode_message(Introduce{0x1122334455667788, PairingMethod::CodeFree, true, {}, "phone"}, out));
  // Flags 5 is 1 for paired plus 4 for method 2, CodeFree.
  EXPECT_EQ(out, named(introduce(5), "phone").bytes);  // no SPAKE2 message outside method 1
  // An empty name, a name of 65 bytes and one with a tab are refused on the way out too.
  EXPECT_EQ(encode_outcome(Introduce{1, PairingMethod::None, false, {}, ""}), field_error("device name"));
  EXPECT_EQ(encode_outcome(Introduce{1, PairingMethod::None, false, {}, std::string(65, 'a')}), field_error("device name"));
  EXPECT_EQ(encode_outcome(Introduce{1, PairingMethod::None, false, {}, "a\tb"}), field_error("device name"));
}

TEST(AuthMessages, AuthStatus) {
  // Type 15, status, flags and an 8-byte number, with the host name still to be added. The 9 comes
  // back as the third member in the comparison below.
  const auto status = [](std::uint64_t s, std::uint64_t flags) { return Wire{}.u8(15).u8(s).u8(flags).u64(9); };
  // Fields are judged in wire order, each as soon as it is read: status 5 with flags 2 reports the
  // status, and flags 2 with nothing behind it reports the flags and not truncation.
  run({
      {"accepted", named(status(1, 0), "host").bytes, "ok"},
      {"pairing closed, code free", named(status(4, 1), "host").bytes, "ok"},
      {"status 0", named(status(0, 0), "host").bytes, field_error("auth status")},
      {"status 5", named(status(5, 0), "host").bytes, field_error("auth status")},
      {"status before flags", named(status(5, 2), "host").bytes, field_error("auth status")},
      {"flags 2", named(status(1, 2), "host").bytes, field_error("auth flags")},
      {"flags 2, nothing after", Wire{}.u8(15).u8(1).u8(2).bytes, field_error("auth flags")},
      {"bad host name", named(status(1, 0), "\x7F").bytes, field_error("host name")},
      {"host name length 65", status(1, 0).u8(65).bytes, field_error("host name")},
      {"no host name", status(1, 0).bytes, TRUNCATED},
      {"byte after the name", named(status(1, 0), "h").u8(1).bytes, TRAILING},
  });
  auto m = decode_message(named(status(3, 1), "desk"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<AuthStatus>(*m), (AuthStatus{AuthStatusCode::WrongCode, true, 9, "desk"}));
  EXPECT_EQ(encode_outcome(AuthStatus{AuthStatusCode::Accepted, false, 1, ""}), field_error("host name"));
  EXPECT_EQ(auth_status_name(AuthStatusCode::PairingRequired), "PairingRequired");
}

TEST(AuthMessages, PairingMessagesAreExactSizes) {
  // These bodies have a fixed size and no length field, so one byte fewer is truncation and one
  // byte more is trailing data.
  run({
      {"answer 65", Wire{}.u8(13).fill(65).bytes, "ok"},
      {"answer 64", Wire{}.u8(13).fill(64).bytes, TRUNCATED},
      {"answer 66", Wire{}.u8(13).fill(66).bytes, TRAILING},
      {"confirm 32", Wire{}.u8(14).fill(32).bytes, "ok"},
      {"confirm 31", Wire{}.u8(14).fill(31).bytes, TRUNCATED},
      {"confirm 33", Wire{}.u8(14).fill(33).bytes, TRAILING},
  });
}

// The table walks the edges of the rule. U+0085 and U+009F (C2 85, C2 9F) are control characters
// and fail, while U+00A0 (C2 A0), just past them, passes. The last entries are not valid UTF-8: ED
// A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000.
TEST(NameCheck, Rules) {
  struct NameCase {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a", true},
      {"", false},
      {"tab\there", false},
      {"nul\0x", false},
      {"del\x7F", false},
      {"next line \xC2\x85", false},
      {"U+009F \xC2\x9F", false},
      {"no-break\xC2\xA0space", true},
      {"emoji \xF0\x9F\x98\x80", true},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", true},
      {"spaces are fine", true},
      {"overlong \xC0\xAF", false},
      {"surrogate \xED\xA0\x80", false},
      {"cut sequence \xE2\x82", false},
      {"stray continuation \x80", false},
      {"above U+10FFFF \xF4\x90\x80\x80", false},
  };
  // Built from the literal alone, the string ends at the NUL and would be the valid name "nul";
  // the explicit length keeps all 5 characters. The index is tied to the table's order, so an
  // entry added above it must move it too.
  cases[5].name = std::string("nul\0x", 5);
  for (const auto& c : cases) {
    auto r = check_name(c.name, "peer name");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // The caller's label comes back in the error, which lets one check serve both device and
      // host names.
      EXPECT_EQ(r.error(), ProtocolError::invalid_field("peer name"));
    }
  }
  // 64 bytes made of multi-byte characters pass; one more byte does not.
  std::string sixteen_emoji;
  // Each emoji takes 4 bytes, so 16 of them make 64.
  for (int i = 0; i < 16; ++i) sixteen_emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(check_name(sixteen_emoji, "host name").has_value());
  EXPECT_FALSE(check_name(sixteen_emoji + "a", "host name").has_value());
}

}  // namespace
}  // namespace lumaro::protocol
