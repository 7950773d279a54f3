/*
 * Signs a driver catalog in the sandbox, moves its certificate in and out of the machine stores,
 * and checks what the trust layer then says. sign_display_catalog returns the thumbprint and
 * leaves the certificate in last_, which the tests hand to add_certificate, so signing has to come
 * before last_ is used. A verdict such as not-trusted is a value, while an error result means that
 * the question could not be answered. Two tables set one fault per case and compare the full error
 * text, so changed wording in the trust layer shows up here.
 */
#include <fstream>

#include "lumaro/platform/registry_sim.h"
#include "lumaro/platform/win32.h"
#include "sandbox_computer.h"

namespace lumaro::windows_setup::test {
namespace {

using WindowsTrustTest = SandboxComputer;

TEST_F(WindowsTrustTest, AShippedCatalogIsUnsignedUntilSignedHere) {
  // Unsigned is an answer and not a failure: the result has a value, and that value says so.
  auto before = trust_.catalog_signer(kDisplayCatalog);
  ASSERT_TRUE(before.has_value()) << before.error().text();
  EXPECT_EQ(*before, CatalogSigner::unsigned_catalog());

  const Thumbprint t = sign_display_catalog();
  auto after = trust_.catalog_signer(kDisplayCatalog);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(*after, CatalogSigner::signed_by(t));
}

TEST_F(WindowsTrustTest, AFileThatIsNoCatalogFailsInTheWindowsErrorForm) {
  // The INF exists but is a text file, so no catalog can be read from it; 0x80092009 is
  // CRYPT_E_NO_MATCH.
  const std::string path = "C:\\Program Files\\Lumaro\\drivers\\idd\\LumaroIdd.inf";
  auto signer = trust_.catalog_signer(path);
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().text(), "cannot read " + path +
                                       " as a catalog: Cannot find the requested object. (0x80092009) (0x80092009)");
}

// One signed catalog gets three verdicts while only the Root store changes between them. The
// verdict therefore follows the store's present content, and TrustedPublisher is not needed for
// it.
TEST_F(WindowsTrustTest, TheNewSignerIsTrustedOnlyOnceItIsInTheRootStore) {
  const Thumbprint t = sign_display_catalog();
  auto fresh = trust_.verify_catalog(kDisplayCatalog);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  EXPECT_EQ(fresh->text(), "not-trusted 0x800B0109");

  ASSERT_TRUE(trust_.add_certificate(MachineStore::Root, last_).has_value());
  auto trusted = trust_.verify_catalog(kDisplayCatalog);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->text(), "trusted " + t.text());

  ASSERT_TRUE(trust_.delete_certificate(MachineStore::Root, t).has_value());
  EXPECT_EQ(trust_.verify_catalog(kDisplayCatalog)->text(), "not-trusted 0x800B0109");
}

// 0x800B0100 is TRUST_E_NOSIGNATURE, distinct from the 0x800B0109 that a signed catalog with an
// unknown root gets.
TEST_F(WindowsTrustTest, AnUnsignedCatalogIsNotTrustedWithoutSignature) {
  auto trust = trust_.verify_catalog(kDisplayCatalog);
  ASSERT_TRUE(trust.has_value());
  EXPECT_EQ(trust->text(), "not-trusted 0x800B0100");
}

TEST_F(WindowsTrustTest, AChangedPackageFileBreaksNoSignatureButTheStoreRefusesIt) {
  // The signature covers the catalog; the catalog covers the files.
  sign_display_catalog();
  // Both stores are filled so that the signer cannot be the reason for the refusal below; that
  // leaves the changed file.
  ASSERT_TRUE(trust_.add_certificate(MachineStore::Root, last_).has_value());
  ASSERT_TRUE(trust_.add_certificate(MachineStore::TrustedPublisher, last_).has_value());
  // Opening truncates the file, so its hash no longer fits the one in the catalog. The temporary
  // stream closes here, before the package is added.
  std::ofstream(local("C:\\Program Files\\Lumaro\\drivers\\idd\\LumaroIdd.dll")) << "changed";
  EXPECT_TRUE(trust_.verify_catalog(kDisplayCatalog)->trusted);
  auto added = system_.add_driver_package(kDisplayInf);
  ASSERT_FALSE(added.has_value());
  // 0x80096010 is TRUST_E_BAD_DIGEST. Just the code is searched for, so the rest of the text may
  // vary.
  EXPECT_NE(added.error().text().find("(0x80096010)"), std::string::npos) << added.error().text();
}

TEST_F(WindowsTrustTest, StoresFindAddAndDeleteTheOwnCertificate) {
  const Thumbprint t = sign_display_catalog();
  // Not found is a successful look-up with an empty inner value; the outer level is kept for
  // failures such as a store that cannot be opened.
  auto missing = trust_.find_certificate(MachineStore::TrustedPublisher, t);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(trust_.add_certificate(MachineStore::TrustedPublisher, last_).has_value());
  auto facts = trust_.find_certificate(MachineStore::TrustedPublisher, t);
  ASSERT_TRUE(facts.has_value() && facts->has_value());
  EXPECT_TRUE((*facts)->is_own());
  EXPECT_EQ((*facts)->organization, "Quelmark");
  EXPECT_EQ((*facts)->common_name, last_.common_name);

  // Adding is strict and deleting is lenient: a second add of the same certificate fails with
  // CRYPT_E_EXISTS, while deleting an absent one succeeds. Code that may run twice has to look
  // before it adds.
  auto again = trust_.add_certificate(MachineStore::TrustedPublisher, last_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(),
            "cannot add the certificate to LocalMachine\\TrustedPublisher: The object or property already exists. "
            "(0x80092005) (0x80092005)");

  ASSERT_TRUE(trust_.delete_certificate(MachineStore::TrustedPublisher, t).has_value());
  EXPECT_TRUE(trust_.delete_certificate(MachineStore::TrustedPublisher, t).has_value()) << "absent is success";
}

TEST_F(WindowsTrustTest, ACertificateThatStaysAfterItsDeleteIsReported) {
  const Thumbprint t = sign_display_catalog();
  ASSERT_TRUE(trust_.add_certificate(MachineStore::Root, last_).has_value());
  // The fault leaves the certificate in place without an error code, so delete_certificate can
  // notice it only by looking in the store again after the delete.
  faults().inject("CertDeleteCertificateFromStore:Keep", 0);
  auto deleted = trust_.delete_certificate(MachineStore::Root, t);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().text(), t.text() + " is still in LocalMachine\\Root");
}

TEST_F(WindowsTrustTest, EveryFailurePointOfSigningHasItsText) {
  const std::string catalogs[] = {std::string(kDisplayCatalog)};
  struct Case {
    const char* op;
    std::uint32_t code;
    std::string text;
  };
  // Rows roughly follow one signing, from opening the key provider to reading the thumbprint.
  // Small Win32 codes come out as HRESULTs: 87 is 0x57 and prints as 0x80070057, while 0x80090016
  // already has that form and stays. 0x80090009 has no message here, so the number takes its
  // place. KeyProvInfo has two rows: with code 0 the certificate names a key container, with code
  // 5 the check itself fails, and signing stops in both.
  const Case cases[] = {
      {"NCryptOpenStorageProvider", 0x80090016,
       "cannot open the Microsoft Software Key Storage Provider: Keyset does not exist (0x80090016) (0x80090016)"},
      {"NCryptCreatePersistedKey", 5, "cannot create the signing key: Access is denied. (0x80070005) (0x80070005)"},
      {"NCryptSetProperty:Length", 0x80090009, "cannot set the key's length: 0x80090009 (0x80090009)"},
      {"NCryptSetProperty:Export Policy", 87,
       "cannot set the key's export policy: The parameter is incorrect. (0x80070057) (0x80070057)"},
      {"NCryptSetProperty:Key Usage", 87,
       "cannot set the key's usage: The parameter is incorrect. (0x80070057) (0x80070057)"},
      {"NCryptFinalizeKey", 8,
       "cannot generate the signing key: Not enough memory resources are available to process this command. "
       "(0x80070008) (0x80070008)"},
      {"CertStrToNameW", 0x80092009,
       "cannot encode the certificate's name: Cannot find the requested object. (0x80092009) (0x80092009)"},
      {"CryptEncodeObjectEx:KeyUsage", 0x8009310B, "cannot encode the key usage: ASN1 bad tag value met. (0x8009310B) (0x8009310B)"},
      {"CryptEncodeObjectEx:EnhancedKeyUsage", 0x8009310B,
       "cannot encode the extended key usage: ASN1 bad tag value met. (0x8009310B) (0x8009310B)"},
      {"CertCreateSelfSignCertificate", 0x80090026, "cannot create the certificate (error 0x80090026)"},
      {"CertGetCertificateContextProperty:KeyProvInfo", 0,
       "the new certificate names a key container; refusing to sign with it"},
      {"CertGetCertificateContextProperty:KeyProvInfo", 5,
       "cannot check that the new certificate names no key container: Access is denied. (0x80070005) (0x80070005)"},
      {"CertSetCertificateContextProperty:KeyContext", 87,
       "cannot attach the key to the certificate: The parameter is incorrect. (0x80070057) (0x80070057)"},
      {"SignerSignEx3", 5,
       "cannot sign " + std::string(kDisplayCatalog) + ": Access is denied. (0x80070005) (0x80070005)"},
      {"CertGetCertificateContextProperty:Sha1", 0x80092004,
       "cannot read the certificate's thumbprint: Cannot find object or property. (0x80092004) (0x80092004)"},
      {"CertGetCertificateContextProperty:Sha1Length", 0, "unexpected thumbprint length 19"},
  };
  for (const Case& c : cases) {
    // Without this, a fault that its own case did not reach could strike in a later one.
    faults().clear();
    faults().inject(c.op, c.code);
    // A fixed time instead of the clock, so that each case asks for a certificate for the same
    // moment.
    auto signed_cert = trust_.sign_catalog(CertificateRequest::for_time(1'800'000'000), catalogs);
    ASSERT_FALSE(signed_cert.has_value()) << c.op;
    EXPECT_EQ(signed_cert.error().text(), c.text) << c.op;
  }
}

TEST_F(WindowsTrustTest, CatalogReadingFailurePointsHaveTheirTexts) {
  // Signed before any fault is set; an unsigned catalog would have no signer for the rows below to
  // fail on.
  sign_display_catalog();
  const std::string path(kDisplayCatalog);
  struct Case {
    const char* op;
    std::string text;
  };
  // Each row gets code 5, but the last text shows none: a signer's certificate that is not found
  // is told as a fact about the catalog.
  const Case cases[] = {
      {"CryptMsgGetParam:SignerCount", "cannot count the catalog's signers: Access is denied. (0x80070005) (0x80070005)"},
      {"CryptMsgGetParam:SignerCertInfo", "cannot read the catalog's signer: Access is denied. (0x80070005) (0x80070005)"},
      {"CertFindCertificateInStore:Subject", path + ": the signer's certificate is not in the catalog"},
  };
  for (const Case& c : cases) {
    faults().clear();
    faults().inject(c.op, 5);
    auto signer = trust_.catalog_signer(path);
    ASSERT_FALSE(signer.has_value()) << c.op;
    EXPECT_EQ(signer.error().text(), c.text);
  }
  faults().clear();
  // The signer is read once the chain is trusted, so the certificate must be in Root for the next
  // fault to be reached. A trusted answer carries the signer's thumbprint, and without one the
  // result is an error instead.
  ASSERT_TRUE(trust_.add_certificate(MachineStore::Root, last_).has_value());
  faults().inject("WTHelperGetProvSignerFromChain", 0);
  auto trust = trust_.verify_catalog(path);
  ASSERT_FALSE(trust.has_value());
  EXPECT_EQ(trust.error().text(), path + ": trusted, but its signer could not be read");
  faults().inject("CertOpenStore:Root", 5);
  auto opened = trust_.find_certificate(MachineStore::Root, last_.thumbprint);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "cannot open LocalMachine\\Root: Access is denied. (0x80070005) (0x80070005)");
}

TEST_F(WindowsTrustTest, TheCertificateRecordSharesTheProductKeyWithTheCableRecord) {
  EXPECT_TRUE(trust_.read_certificate_record()->empty()) << "never written";
  ASSERT_TRUE(trust_.write_certificate_record(std::vector<std::string>{}).has_value()) << "nothing to delete";
  const std::vector<std::string> strings{"AB", "CD"};
  ASSERT_TRUE(trust_.write_certificate_record(strings).has_value());
  EXPECT_EQ(*trust_.read_certificate_record(), strings);
  // One device and no nodes: the empty node list is not stored, which is why the key counts 1
  // value further down and not 2.
  CableRecord cable{{"USB\\VID_1&PID_2\\X"}, {}};
  ASSERT_TRUE(system_.write_cable_record(cable).has_value());

  ASSERT_TRUE(trust_.write_certificate_record(std::vector<std::string>{}).has_value());
  auto key = layers_.registry->query_key(platform::registry::Hive::LocalMachine, "SOFTWARE\\Quelmark\\Lumaro");
  ASSERT_TRUE(key.has_value()) << "the cable record's value keeps the key";
  EXPECT_EQ(key->values, 1u);
  // This was the last value, so the product key and its parent go with it. Emptying the
  // certificate record could not do that while the cable value remained.
  ASSERT_TRUE(system_.write_cable_record(CableRecord{}).has_value());
  EXPECT_FALSE(layers_.registry->query_key(platform::registry::Hive::LocalMachine, "SOFTWARE\\Quelmark").has_value());

  // A plain string where the record expects a list of strings: 1630 is ERROR_UNSUPPORTED_TYPE, so
  // the value is refused and not read as a list with one entry.
  ASSERT_TRUE(platform::registry::sim::set_string(root_, platform::registry::Hive::LocalMachine,
                                                  "SOFTWARE\\Quelmark\\Lumaro", "DriverSigningCertificates", "x"));
  auto wrong_type = trust_.read_certificate_record();
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().text(),
            "cannot read HKLM\\SOFTWARE\\Quelmark\\Lumaro\\DriverSigningCertificates (error 1630)");
}

}  // namespace
}  // namespace lumaro::windows_setup::test
