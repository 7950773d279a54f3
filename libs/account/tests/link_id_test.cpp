/*
 * Pins down which texts count as a link id, an approval code or an emulator setting. Base64url is
 * the base layer: a link id is two such parts joined by a dot, and approval input is either a link
 * id or six digits. Text that breaks a rule yields no value.
 */
#include "lumaro/account/link_id.h"

#include <gtest/gtest.h>

#include "lumaro/account/firebase_config.h"

namespace lumaro::account {
namespace {

// 16 and 32 bytes in canonical unpadded base64url.
const std::string kRequestId = "AAECAwQFBgcICQoLDA0ODw";
const std::string kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";

TEST(LinkIdTest, Base64url) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, which are "-" and "_", the
  // two characters that differ from plain base64.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(base64url_encode(std::span(bytes, 3)), "-_-_");
  EXPECT_EQ(base64url_encode(std::span(bytes, 4)), "-_-_AA");
  EXPECT_EQ(base64url_encode({}), "");
  // Five characters leave one over after a group of four, and its six bits can't fill a byte.
  EXPECT_FALSE(base64url_decode("abcde"));
  auto six = base64url_decode("-_-_AA");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->size(), 4u);
  EXPECT_FALSE(base64url_decode("AA=="));
  EXPECT_FALSE(base64url_decode("AA+/"));
  EXPECT_TRUE(is_canonical_base64url("AA", 1));
  EXPECT_FALSE(is_canonical_base64url("AB", 1));  // unused bits set
  EXPECT_FALSE(is_canonical_base64url("AAA", 1));
}

// The page prefix is optional but case-sensitive, and white space around the text is ignored.
TEST(LinkIdTest, ParseLinkId) {
  const std::string bare = kRequestId + "." + kSecret;
  const LinkId id{kRequestId, kSecret};
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {bare, true},
      {std::string(kLinkPagePrefix) + bare, true},
      {" \t" + std::string(kLinkPagePrefix) + bare + "\n", true},
      {"HTTPS://kivo.example.com/link#" + bare, false},
      {kRequestId.substr(1) + "." + kSecret, false},        // 21 characters
      {kRequestId + "A." + kSecret, false},                 // 23 characters
      {kRequestId + "==." + kSecret, false},
      {kRequestId.substr(0, 21) + "x." + kSecret, false},   // unused bits set
      {kRequestId + kSecret, false},
      {bare + ".x", false},
  };
  for (const auto& c : cases) {
    auto got = parse_link_id(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, id);
    }
  }
  EXPECT_EQ(id.text(), bare);
}

TEST(LinkIdTest, ApprovalInput) {
  EXPECT_EQ(parse_approval_input("123 456"), ApprovalInput{std::string("123456")});
  EXPECT_EQ(parse_approval_input(" 12-34-56\n"), ApprovalInput{std::string("123456")});
  EXPECT_EQ(parse_approval_input("12\u200334 56"), ApprovalInput{std::string("123456")});
  EXPECT_EQ(parse_approval_input("1234567"), std::nullopt);
  EXPECT_EQ(parse_approval_input("12345a"), std::nullopt);
  EXPECT_EQ(parse_approval_input(std::string(kLinkPagePrefix) + kRequestId + "." + kSecret),
            ApprovalInput{(LinkId{kRequestId, kSecret})});
  EXPECT_EQ(strip_code_spacing("a-b c\td"), "abcd");
}

// An unset variable gives no ports, an empty one the default pair. Ports run from 1 to 65535,
// digits only.
TEST(LinkIdTest, EmulatorVariableFormat) {
  EXPECT_EQ(parse_emulator_ports(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_emulator_ports(""), (EmulatorPorts{9390, 5390}));
  EXPECT_EQ(parse_emulator_ports("9099,5001"), (EmulatorPorts{9099, 5001}));
  for (std::string_view bad : {"9099", "9099,", ",5001", "0,5001", "65536,1", "+1,2", "1, 2", "a,b", "1,2,3"}) {
    EXPECT_EQ(parse_emulator_ports(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace lumaro::account
