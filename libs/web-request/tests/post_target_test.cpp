/*
 * Runs parse_post_url over two tables, one of addresses it must split and one of addresses it must
 * refuse. The accepted rows compare the whole PostTarget, so a wrong port or path shows up as well
 * as a wrong host. The refused rows compare the exact text, which pins down the order of the
 * checks.
 */
#include "lumaro/web_request/post_target.h"

#include <gtest/gtest.h>

namespace lumaro::web_request {
namespace {

struct Accepted {
  const char* url;
  bool allow_local;
  PostTarget target;
};

TEST(ParsePostUrl, AcceptedAddresses) {
  const Accepted cases[] = {
      {"https://example.com", false, {"example.com", 443, "/", true}},
      {"https://example.com/", false, {"example.com", 443, "/", true}},
      {"https://example.com:8443/a/b?x=1&y=2", false, {"example.com", 8443, "/a/b?x=1&y=2", true}},
      {"https://example.com:+443/p", false, {"example.com", 443, "/p", true}},
      {"https://example.com:00080", false, {"example.com", 80, "/", true}},
      {"https://:0", false, {"", 0, "/", true}},
      {"https://h:1:65535/", false, {"h:1", 65535, "/", true}},  // cut at the last ":"
      {"https://Ex%41mple.COM/%20", false, {"Ex%41mple.COM", 443, "/%20", true}},
      {"https://a/b@c", false, {"a", 443, "/b@c", true}},  // "@" only matters in the authority
      {"http://127.0.0.1:9000/track?v=1", true, {"127.0.0.1", 9000, "/track?v=1", false}},
      {"http://127.0.0.1:9000", true, {"127.0.0.1", 9000, "/", false}},
      {"https://127.0.0.1:9000/x", true, {"127.0.0.1", 9000, "/x", true}},
  };
  for (const auto& c : cases) {
    auto target = parse_post_url(c.url, c.allow_local);
    // Ends the test on a refusal, since reading *target below would be undefined without a value.
    ASSERT_TRUE(target) << c.url << ": " << target.error().text();
    EXPECT_EQ(*target, c.target) << c.url;
  }
}

struct Refused {
  const char* url;
  bool allow_local;
  std::string_view text;
};

// The rows follow the order of the checks: prefix, characters, host, port. Of the ports, 65536 is
// one above the largest allowed, and the row of twenty nines is refused at its fifth digit, where
// 99999 passes the limit.
TEST(ParsePostUrl, RefusedAddressesInRuleOrder) {
  // These are named strings because the table keeps only pointers from c_str(), which must stay
  // valid while the loop runs. This one has its space in the host, the others in the path, as the
  // whole address is checked.
  const std::string nbsp = "https://a\u00a0b/";
  const std::string ideographic = "https://a/\u3000";
  const std::string next_line = "https://a/\u0085";
  // U+009F is the last of the control characters from U+007F on.
  const std::string control_c1 = "https://a/\u009f";
  // The NUL is added to a std::string, as a plain literal read through a pointer would end before
  // it.
  const std::string nul = std::string("https://a/") + '\0';
  const Refused cases[] = {
      {"", false, ONLY_HTTPS},
      {"https:/", false, ONLY_HTTPS},              // shorter than 8 bytes
      {"HTTPS://example.com", false, ONLY_HTTPS},
      {"http://example.com", true, ONLY_HTTPS},
      {"http://127.0.0.1:80/", false, ONLY_HTTPS},  // local form needs the flag
      {"http://127.0.0.1/", true, ONLY_HTTPS},      // no ":" after the loopback address
      {"http://localhost:80/", true, ONLY_HTTPS},
      {"https://a b/", false, BAD_CHARACTERS},
      {"https://a/\tb", false, BAD_CHARACTERS},
      {"https://a/b\r\n", false, BAD_CHARACTERS},
      {"https://a/\x7f", false, BAD_CHARACTERS},
      {nbsp.c_str(), false, BAD_CHARACTERS},
      {ideographic.c_str(), false, BAD_CHARACTERS},
      {next_line.c_str(), false, BAD_CHARACTERS},
      {control_c1.c_str(), false, BAD_CHARACTERS},
      {"https://a/\xff", false, BAD_CHARACTERS},    // not UTF-8
      {"https://a/b#top", false, BAD_CHARACTERS},
      {"https://user@a b/", false, BAD_CHARACTERS},  // characters before host and port
      {"http://127.0.0.1:x y/", true, BAD_CHARACTERS},
      {"https://", false, NO_HOST},
      {"https:///path", false, NO_HOST},
      {"https://user@example.com/", false, NO_HOST},
      {"https://user:pw@example.com:99/", false, NO_HOST},
      {"https://example.com:/x", false, BAD_PORT},
      {"https://example.com:65536/", false, BAD_PORT},
      {"https://example.com:-1/", false, BAD_PORT},
      {"https://example.com:-0/", false, BAD_PORT},
      {"https://example.com:+/", false, BAD_PORT},
      {"https://example.com:++1/", false, BAD_PORT},
      {"https://example.com:99999999999999999999/", false, BAD_PORT},
      {"https://example.com:8a/", false, BAD_PORT},
      {"https://[::1]/", false, BAD_PORT},         // brackets are not interpreted
      {"http://127.0.0.1:/x", true, BAD_PORT},
      {"http://127.0.0.1:80a/x", true, BAD_PORT},
      {"http://127.0.0.1:1:2/x", true, BAD_PORT},
  };
  for (const auto& c : cases) {
    auto target = parse_post_url(c.url, c.allow_local);
    ASSERT_FALSE(target) << c.url;
    EXPECT_EQ(target.error().text(), c.text) << c.url;
  }
  // Kept out of the table, whose const char* would drop the NUL; passed as a string, all 11 bytes
  // reach the parser.
  auto with_nul = parse_post_url(nul, false);  // a NUL inside the text
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().text(), BAD_CHARACTERS);
}

}  // namespace
}  // namespace lumaro::web_request
