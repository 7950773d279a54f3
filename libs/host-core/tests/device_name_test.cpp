/*
 * Checks how a raw device name becomes a readable one, and when it is left alone. clean_name uses
 * the same cleaning as clean_name_chars, but only when no explicit name is given.
 */
#include "lumaro/host_core/device_name.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

TEST(DeviceName, CleanNameChars) {
  struct Case {
    std::string_view raw;
    std::string_view cleaned;
  };
  using namespace std::string_view_literals;
  // In the first row underscores become spaces, "ACME" and "NOTEPAD" are re-cased, and the
  // repeated first word is dropped. A repeat goes only at the start and only if another word
  // follows. The split literals stop a hex escape from swallowing the next letter, and the sv
  // suffix keeps the bytes after the NUL.
  const Case cases[] = {
      {"ACME_ACME_NOTEPAD_X12", "Acme Notepad X12"},
      {"ACME_SM_T870", "Acme SM T870"},
      {"Slate  7\tPro", "Slate 7 Pro"},
      {"ACME Slate", "ACME Slate"},
      {"ACME NOTEPAD", "ACME NOTEPAD"},  // no underscore: no re-casing
      {"Acme acme", "Acme acme"},
      {"Acme acme Tab", "Acme Tab"},
      {"Tab Acme acme", "Tab Acme acme"},
      {"ACME_acme_Tab", "Acme Tab"},
      {"__  \x01\x1f\x7f _", ""},
      {"", ""},
      {"\xC3\x89" "CRAN_X", "\xC3\x89" "CRAN X"},          // ÉCRAN keeps its case
      {"NOTE_PAD1_ABCD", "Note PAD1 Abcd"},                  // a digit keeps the case
      {"  lead\x0btrail\r\n", "lead trail"},
      {"Tab\xC2\x85X\xC2\xA0Y\xE3\x80\x80Z", "Tab X Y Z"},   // U+0085, U+00A0, U+3000
      {"A\xC2\x9B" "B", "A B"},                               // C1 control U+009B
      {"Tab\xE2\x80\x8BX", "Tab\xE2\x80\x8BX"},              // U+200B is not white space
      {"Bad\xFFName", "Bad\xEF\xBF\xBDName"},                // invalid UTF-8 becomes U+FFFD
      {"Cut\xE2\x80", "Cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Nul\0Byte"sv, "Nul Byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name_chars(c.raw), c.cleaned) << c.raw;
}

TEST(DeviceName, ExplicitNameWins) {
  EXPECT_EQ(clean_name("my_TABLET", "ACME_TABLET"), "my_TABLET");
  EXPECT_EQ(clean_name(std::nullopt, "ACME_TABLET"), "Acme Tablet");
  // An empty explicit name still counts as given, so the raw name does not replace it.
  EXPECT_EQ(clean_name("", "ACME_TABLET"), "");
}

TEST(DeviceName, CapitalizeShouting) {
  EXPECT_EQ(capitalize_shouting("ACME"), "Acme");
  // Three capitals are left alone; re-casing starts at four.
  EXPECT_EQ(capitalize_shouting("ACM"), "ACM");
  EXPECT_EQ(capitalize_shouting("ACMe"), "ACMe");
  EXPECT_EQ(capitalize_shouting("X123"), "X123");
}

}  // namespace
}  // namespace lumaro::host_core
