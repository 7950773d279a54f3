/*
 * Checks the pure routines behind the trust steps and the editing of the cable record, using fixed
 * values and no computer, fake or real. Text forms are mostly compared whole, so a change in
 * wording, digit case or padding fails here. Tables of cases pair an input with its expected
 * result, and a refused parse shows as an empty optional. The cable test carries one record
 * through several calls, so their order matters.
 */
#include "lumaro/windows_setup/setup_trust.h"

#include <gtest/gtest.h>

#include "lumaro/windows_setup/setup_system.h"

namespace lumaro::windows_setup {
namespace {

Thumbprint tp(std::uint8_t b) {
  Thumbprint t;
  t.bytes.fill(b);
  return t;
}

TEST(Thumbprint, TextAndDiagnosticForms) {
  Thumbprint t = tp(0x5A);
  // The first byte shows zero padding in the text, 01, and none in the diagnostic, 1; 0x5A is 90
  // in decimal.
  t.bytes[0] = 1;
  std::string expected = "01";
  for (int i = 0; i < 19; ++i) expected += "5A";
  EXPECT_EQ(t.text(), expected);
  EXPECT_TRUE(t.diagnostic().starts_with("Thumbprint([1, 90, 90,"));
  EXPECT_EQ(Thumbprint::parse(std::string(40, 'a')), tp(0xAA));
  // 39 digits fail on length, while 39 digits and a g have the right length and fail on the last
  // character.
  EXPECT_FALSE(Thumbprint::parse(std::string(39, 'a')));
  EXPECT_FALSE(Thumbprint::parse(std::string(39, 'a') + "g"));
  EXPECT_EQ(CatalogSigner::unsigned_catalog().diagnostic(), "Unsigned");
  EXPECT_EQ(CatalogSigner::signed_by(tp(0)).diagnostic(), "Signed(" + tp(0).diagnostic() + ")");
}

TEST(CatalogTrust, TextAndParse) {
  EXPECT_EQ(CatalogTrust::not_trusted(0x800B0109).text(), "not-trusted 0x800B0109");
  EXPECT_EQ(CatalogTrust::trusted_by(tp(0xAB)).text(), "trusted " + tp(0xAB).text());

  // 40 digits of mixed case, so the accepted line shows that parsing ignores the case of digits.
  const std::string mixed = "aB" + std::string(38, 'c');
  struct Case {
    std::string line;
    std::optional<CatalogTrust> parsed;
  };
  // The first three lines are accepted: outer white space is trimmed, 0X works and one plus sign
  // may follow the prefix. The others fail in turn on a digit too few, a digit too many, a second
  // blank, an absent 0x, no digits, a value above 32 bits and a capital T.
  const Case cases[] = {
      {"  trusted " + mixed + " \r", CatalogTrust::trusted_by(*Thumbprint::parse(mixed))},
      {"not-trusted 0X800b0109", CatalogTrust::not_trusted(0x800B0109)},
      {"not-trusted 0x+1", CatalogTrust::not_trusted(1)},
      {"trusted " + std::string(39, 'a'), std::nullopt},
      {"trusted " + std::string(41, 'a'), std::nullopt},
      {"trusted  " + std::string(40, 'a'), std::nullopt},
      {"not-trusted 800B0109", std::nullopt},
      {"not-trusted 0x", std::nullopt},
      {"not-trusted 0x1FFFFFFFF", std::nullopt},
      {"Trusted " + std::string(40, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CatalogTrust::parse(c.line), c.parsed) << c.line;
}

TEST(CertificateRequest, ForTime) {
  struct Case {
    std::int64_t now;
    std::string name;
    UtcDateTime not_before, not_after;
  };
  // The first three fall on a leap day whose year plus 30 has no 29 February, so the end moves to
  // the 28th. For 0 and -5 the time and the start are both held at 1970-01-01.
  const Case cases[] = {
      // 2024-02-29 10:05:59 UTC
      {1709201159, "Lumaro driver signing 2024-02-29 10:05 UTC", {2024, 2, 28, 10, 5, 59}, {2054, 2, 28, 10, 5, 59}},
      {951782400, "Lumaro driver signing 2000-02-29 00:00 UTC", {2000, 2, 28, 0, 0, 0}, {2030, 2, 28, 0, 0, 0}},
      {1835395200, "Lumaro driver signing 2028-02-29 00:00 UTC", {2028, 2, 28, 0, 0, 0}, {2058, 2, 28, 0, 0, 0}},
      {0, "Lumaro driver signing 1970-01-01 00:00 UTC", {1970, 1, 1, 0, 0, 0}, {2000, 1, 1, 0, 0, 0}},
      {-5, "Lumaro driver signing 1970-01-01 00:00 UTC", {1970, 1, 1, 0, 0, 0}, {2000, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CertificateRequest r = CertificateRequest::for_time(c.now);
    EXPECT_EQ(r.common_name, c.name);
    EXPECT_EQ(r.organization, "Quelmark");
    EXPECT_EQ(r.not_before, c.not_before) << c.now;
    EXPECT_EQ(r.not_after, c.not_after) << c.now;
  }
}

TEST(CertificateRecord, ParseSplitAndCheck) {
  const std::string lower(40, 'a');
  // Both spellings of AA give one thumbprint, and the empty string is rejected rather than
  // skipped.
  ParsedCertificateRecord parsed =
      parse_certificate_record(std::vector<std::string>{lower, std::string(40, 'A'), "not a thumbprint", ""});
  EXPECT_EQ(parsed.thumbprints, std::vector<Thumbprint>{tp(0xAA)});
  EXPECT_EQ(parsed.rejected, (std::vector<std::string>{"not a thumbprint", ""}));

  const std::vector<Thumbprint> recorded = {tp(0xA), tp(0xB)};
  // 0xC is needed but not recorded, so it appears in neither list.
  NeededSplit split = split_needed(recorded, std::vector<Thumbprint>{tp(0xB), tp(0xC)});
  EXPECT_EQ(split.remove, std::vector<Thumbprint>{tp(0xA)});
  EXPECT_EQ(split.keep, std::vector<Thumbprint>{tp(0xB)});
  split = split_needed(recorded, std::nullopt);
  EXPECT_TRUE(split.remove.empty());
  EXPECT_EQ(split.keep, recorded);

  EXPECT_TRUE(check_trusted_by(CatalogTrust::trusted_by(tp(1)), tp(1)));
  EXPECT_EQ(check_trusted_by(CatalogTrust::not_trusted(0x800B0109), tp(1)).error().text(),
            "the catalog is still not trusted after its certificate was added (0x800B0109)");
  EXPECT_EQ(check_trusted_by(CatalogTrust::trusted_by(tp(2)), tp(1)).error().text(),
            "the catalog is signed by " + tp(2).text() + ", not by the new certificate " + tp(1).text());

  CertificateFacts own{"Lumaro driver signing 2026-01-01 00:00 UTC", "Quelmark", true};
  EXPECT_TRUE(own.is_own());
  EXPECT_FALSE((CertificateFacts{own.common_name, "Quelmark", false}.is_own()));
  EXPECT_FALSE((CertificateFacts{"Lumaro driver signing", "Quelmark", true}.is_own()));
  EXPECT_EQ(CertificateFacts({"a\"b", "", false}).diagnostic(),
            "CertificateFacts { common_name: \"a\\\"b\", organization: \"\", self_issued: false }");
}

TEST(CableRecord, AddForgetAndLists) {
  CableRecord r;
  EXPECT_TRUE(r.add("USB\\VID_1&PID_2\\A", "USB\\VID_1&PID_2&MI_01\\N"));
  EXPECT_FALSE(r.add("usb\\vid_1&pid_2\\a", "USB\\VID_1&PID_2&MI_01\\n"));  // ids ignore ASCII case
  EXPECT_FALSE(r.add("USB\\VID_1&PID_2\\A", "USB\\VID_1&PID_2\\a"));        // node == device: no pair
  EXPECT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.nodes.size(), 1u);

  // A stored pair without "/" reads as a pair of equal ids: a device, never a node.
  CableRecord read{{}, {{"USB\\X\\1", "USB\\X\\1"}, {"USB\\Y\\2", "USB\\Y&MI_00\\3"}}};
  // The device list is empty here, so both ids come from the pairs.
  EXPECT_EQ(read.device_ids(), (std::vector<std::string>{"USB\\X\\1", "USB\\Y\\2"}));
  EXPECT_TRUE(read.nodes_of("USB\\X\\1").empty());
  EXPECT_EQ(read.nodes_of("usb\\y\\2"), std::vector<std::string>{"USB\\Y&MI_00\\3"});

  // With keep false and nothing remaining, both the pair and the device go.
  r.forget("USB\\VID_1&PID_2\\A", false, {});
  EXPECT_TRUE(r.empty());
  CableRecord kept{{}, {{"D", "N1"}, {"D", "N2"}}};
  const std::vector<std::string> remaining = {"N2"};
  // keep is false, but N2 remains, so only the N1 pair goes, and D is put in the device list,
  // which started empty.
  kept.forget("D", false, remaining);
  EXPECT_EQ(kept.devices, std::vector<std::string>{"D"});
  EXPECT_EQ(kept.nodes, (std::vector<CableNode>{{"D", "N2"}}));
}

}  // namespace
}  // namespace lumaro::windows_setup
