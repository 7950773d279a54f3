#include "lumaro/base/ascii.h"

#include <gtest/gtest.h>

namespace lumaro::base {
namespace {

TEST(Ascii, OnlyLettersOfAsciiChangeCase) {
  EXPECT_EQ(ascii_lower("ROOT\\LumaroIdd_1-Z"), "root\\lumaroidd_1-z");
  EXPECT_EQ(ascii_upper("oem12.inf"), "OEM12.INF");
  EXPECT_EQ(ascii_lower("\xC3\x89@[`{"), "\xC3\x89@[`{");  // UTF-8 bytes and the neighbours of A-Z, a-z
  EXPECT_EQ(ascii_upper("\xC3\xA9@[`{"), "\xC3\xA9@[`{");
}

TEST(Ascii, ComparesWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"USB\\VID_04E8", "usb\\vid_04e8", true}, {"", "", true},       {"a", "ab", false},
      {"@", "`", false},                        {"[", "{", false},    {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(ascii_istarts_with("CatalogFile=x.cat", "catalogfile"));
  EXPECT_FALSE(ascii_istarts_with("Cat", "catalog"));
  EXPECT_TRUE(ascii_iends_with("LUMAROIDD.CAT", ".cat"));
  EXPECT_FALSE(ascii_iends_with("cat", "x.cat"));
}

}  // namespace
}  // namespace lumaro::base
