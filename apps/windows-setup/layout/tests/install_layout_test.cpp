/*
 * Checks the path builders, path comparison, INF catalog test and multi-string conversion on
 * values in memory, with no files or registry. Two helpers turn literals into the byte vectors
 * that the parsers take. Expected results are written out in full, so a changed folder or INF name
 * in the package table fails here as well.
 */
#include "lumaro/windows_setup/install_layout.h"

#include <gtest/gtest.h>

namespace lumaro::windows_setup {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// `mark` puts FF FE first, which is how inf_names_catalog tells UTF-16 from UTF-8; registry data
// is built without it. Each unit goes out low byte first.
std::vector<std::uint8_t> utf16le(std::u16string_view s, bool mark) {
  std::vector<std::uint8_t> out;
  if (mark) out = {0xFF, 0xFE};
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(InstallLayout, PathsBelowTheInstallFolder) {
  const std::string f = "C:\\Program Files\\Lumaro";
  EXPECT_EQ(accessory_inf_path(f), "C:\\Program Files\\Lumaro\\drivers\\aoa-winusb\\aoa-winusb.inf");
  EXPECT_EQ(display_inf_path(f), "C:\\Program Files\\Lumaro\\drivers\\idd\\LumaroIdd.inf");
  EXPECT_EQ(local_signing_folder(f, display_package()), "C:\\Program Files\\Lumaro\\drivers\\local-signing\\idd");
  EXPECT_EQ(host_program_path("C:\\"), "C:\\lumaro-cast.exe");
  ASSERT_EQ(driver_packages().size(), 2u);
  EXPECT_EQ(driver_packages()[0].label, "USB accessory driver");
  EXPECT_EQ(driver_packages()[1].hardware_id, display_hardware_id);
  EXPECT_EQ(file_name_of("C:\\Windows\\INF\\oem3.inf"), "oem3.inf");
  EXPECT_EQ(file_name_of("/drives/c/lumaro.exe"), "lumaro.exe");
  EXPECT_EQ(file_name_of("lumaro.exe"), "lumaro.exe");
  EXPECT_EQ(file_name_of("C:\\Lumaro\\"), "");
}

TEST(InstallLayout, SamePathFoldsSeparatorsAndCaseOnly) {
  EXPECT_TRUE(same_path("C:/Program Files/X/lumaro.exe", "c:\\program files\\x\\LUMARO.EXE"));
  // A "." component is not resolved, so two spellings of one file count as different paths.
  EXPECT_FALSE(same_path("C:\\Program Files\\X\\lumaro.exe", "C:\\Program Files\\X\\.\\lumaro.exe"));
  EXPECT_TRUE(same_path("C:\\Ünïcode\\Ä.exe", "c:\\üNÏCODE\\ä.exe"));  // not only ASCII
  EXPECT_EQ(normalize_path("C:\\a\xff"), "c:\\a\xef\xbf\xbd");
}

TEST(InstallLayout, InfNamesCatalog) {
  struct Case {
    std::vector<std::uint8_t> content;
    bool names;
  };
  // The misses show the limits: the value must match whole (cat2, trailing comment), and the line
  // must begin with the key, so a leading ";" or a missing key fails.
  const Case cases[] = {
      {bytes_of("[Version]\r\nCatalogFile = lumaroidd.cat\r\n"), true},
      {bytes_of("catalogfile.NTamd64=LUMAROIDD.CAT"), true},
      {utf16le(u"[Version]\r\nCatalogFile=lumaroidd.cat\r\n", true), true},
      {bytes_of("CatalogFile=lumaroidd.cat2\n"), false},
      {bytes_of(";CatalogFile=lumaroidd.cat\n"), false},
      {bytes_of("CatalogFile=lumaroidd.cat ; comment\n"), false},
      {bytes_of("=lumaroidd.cat\nCatalog=lumaroidd.cat\n"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inf_names_catalog(c.content, "lumaroidd.cat"), c.names)
        << std::string(c.content.begin(), c.content.end());
  }
}

TEST(InstallLayout, MultiSz) {
  using V = std::vector<std::string>;
  // The length is given because a literal with embedded zeros would otherwise be cut at the first
  // one.
  EXPECT_EQ(parse_multi_sz(utf16le(std::u16string(u"A\0B\0\0", 5), false)), (V{"A", "B"}));
  EXPECT_EQ(parse_multi_sz(utf16le(std::u16string(u"A\0\0B\0\0", 6), false)), (V{"A"}));
  EXPECT_EQ(parse_multi_sz({}), V{});
  auto unterminated = utf16le(std::u16string(u"A\0BC", 4), false);
  unterminated.push_back('x');  // no final 0 units, and an odd last byte that is ignored
  EXPECT_EQ(parse_multi_sz(unterminated), (V{"A", "BC"}));
  EXPECT_EQ(build_multi_sz(V{"A", "B"}), utf16le(std::u16string(u"A\0B\0\0", 5), false));
  EXPECT_EQ(build_multi_sz(V{}).size(), 2u);
  const V round = {"Root\\LumaroIdd", "ü"};
  EXPECT_EQ(parse_multi_sz(build_multi_sz(round)), round);
}

}  // namespace
}  // namespace lumaro::windows_setup
