/*
 * Checks the account code's text helpers against fixed tables: email checking and normalising, hex
 * and percent forms, chunked HTTP bodies and the words for error kinds. The helpers are called
 * directly on literals, so the tests need no service and share no state.
 */
#include "lumaro/account/account_text.h"

#include <gtest/gtest.h>

#include "lumaro/account/account_error.h"

namespace lumaro::account {
namespace {

// Borrows the characters without a copy, so the text behind s must outlive the view.
base::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(AccountTextTest, EmailCheck) {
  // 251 letters and the 4 bytes of "@b.c" make 255, one too many; dropping a letter gives the
  // longest address that passes.
  std::string long_local(251, 'a');
  struct Case {
    std::string email;
    bool valid;
  } cases[] = {
      {"ann@example.com", true},
      {"  Ann@Example.COM \t", true},
      {"\u00a0ann@example.com\u3000", true},
      {long_local + "@b.c", false},                 // 255 bytes
      {long_local.substr(1) + "@b.c", true},        // 254 bytes
      {"ann@example.", false},
      {"ann@.example", false},
      {"ann@example", false},
      {"@example.com", false},
      {"ann@b@example.com", false},
      {"an n@example.com", false},
      {"ann\u2003x@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.email), c.valid) << c.email;
  EXPECT_EQ(normalise_email("  Ann@Example.COM \n"), "ann@example.com");
  EXPECT_EQ(normalise_email("\u00a0\u00c4NN@\u03a3\u00c9.Example.com"), "\u00e4nn@\u03c3\u00e9.example.com");
  // 0xff starts no valid UTF-8 sequence: it is kept as it is, and the letters around it are still
  // lower-cased.
  EXPECT_EQ(normalise_email("A\xff@B.c"), "a\xff@b.c");
}

TEST(AccountTextTest, HexAndPercentForms) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(to_hex({}), "");
  // A space becomes %20 rather than a plus sign, and the unreserved marks ~ - . _ stay as they
  // are.
  EXPECT_EQ(percent_encode("a+b/c=d e~-._Z9"), "a%2Bb%2Fc%3Dd%20e~-._Z9");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
}

TEST(AccountTextTest, ChunkedBodies) {
  struct Case {
    std::string_view body;
    // Sizes are hexadecimal, so "A" announces 10 bytes. A leading plus, text after a semicolon,
    // trailers and a missing last blank line are accepted; a body without its size-0 chunk is not.
    std::optional<std::string_view> decoded;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;name=value\r\nhello\r\n0\r\n", "hello"},
      {"3\r\nabc\r\n+2\r\nde\r\n0\r\ntrailer: x\r\n\r\n", "abcde"},
      {"A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"5\r\nhello\r\n", std::nullopt},      // no size-0 chunk
      {"5\r\nhel", std::nullopt},            // cut inside a chunk
      {"g\r\nhello\r\n0\r\n", std::nullopt},  // a letter beyond f
      {"-5\r\nhello\r\n0\r\n", std::nullopt},
      {"\r\nhello\r\n0\r\n", std::nullopt},
      {"10000000000000000\r\nx\r\n0\r\n", std::nullopt},  // beyond 64 bits
      {"5 hello", std::nullopt},              // no line end
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_chunked_body(view(c.body));
    ASSERT_EQ(got.has_value(), c.decoded.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded);
    }
  }
}

TEST(AccountTextTest, ErrorWordsKeepTheirOrder) {
  EXPECT_EQ(word(AuthError::network), "network");
  EXPECT_EQ(word(AuthError::unknown), "unknown");
  // Pins the number as well as the word, so an enumerator inserted earlier in the list makes this
  // fail.
  EXPECT_EQ(static_cast<int>(AuthError::notConfigured), 7);
  EXPECT_EQ(word(LinkError::emailUnverified), "emailUnverified");
  EXPECT_EQ(static_cast<int>(LinkError::error), 9);
  // Takes each value to its word and back; an enumerator added at the end is covered only if the
  // bound is raised.
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(auth_error_from_word(word(AuthError(i))), AuthError(i));
  for (int i = 0; i <= 9; ++i) EXPECT_EQ(link_error_from_word(word(LinkError(i))), LinkError(i));
  EXPECT_EQ(auth_error_from_word("Network"), std::nullopt);
}

}  // namespace
}  // namespace lumaro::account
