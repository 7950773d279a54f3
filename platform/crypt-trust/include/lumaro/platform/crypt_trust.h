// Certificates, signing keys, catalog signatures and the machine's certificate stores of the
// sandbox, shaped after the calls the setup helper makes of CNG key storage (NCrypt*),
// CryptoAPI (CertStrToNameW, CryptEncodeObjectEx, CertCreateSelfSignCertificate, certificate
// context properties, CryptQueryObject and CryptMsgGetParam, the system stores), mssign32
// (SignerSignEx3) and wintrust (WinVerifyTrust). Built on OpenSSL.
//
// A catalog is a DER PKCS#7 signed-data message whose content lists the package's files with
// their SHA-256 hashes ("<file name> <hex>" lines); an unsigned catalog has no signer. A system
// store is the folder {root}/certificates/LocalMachine/{name}, one "{SHA-1}.cer" (DER) per
// certificate and its friendly name in "{SHA-1}.name". The trust decision: a catalog whose one
// signature verifies and whose signer is a self-signed certificate in the Root store, or is
// issued by one, is trusted; a self-signed signer outside Root gives CERT_E_UNTRUSTEDROOT, another
// signer without a trusted issuer CERT_E_CHAINING, no signer TRUST_E_NOSIGNATURE, a signature
// that does not verify TRUST_E_BAD_DIGEST.
//
// Paths are Windows paths of the sandbox (a path without a drive letter is a local one).
// Errors are HRESULTs (a Win32 number turned into facility 7) except where a call is said to
// give GetLastError's number. Every call named in the comments can be failed through the
// sandbox's FaultTable under that name. Objects are plain values; the class keeps no state
// besides its sandbox. Not synchronised beyond what the file system gives.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/platform/sandbox.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::crypt_trust {

using win32::HResult;
using Sha1 = std::array<std::uint8_t, 20>;
using Bytes = std::vector<std::uint8_t>;

// An encoded certificate (a certificate context).
struct Certificate {
  Bytes der;
  bool operator==(const Certificate&) const = default;
};

struct CivilTime {
  std::uint16_t year = 1970;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct Extension {
  std::string oid;  // "2.5.29.15"
  bool critical = false;
  Bytes value;      // the encoded extension value
};

// A CNG key: properties until it is finalized, then an RSA key pair in memory only.
class Key {
 public:
  Key();
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  bool finalized() const;

 private:
  friend class CryptSandbox;
  struct State;
  std::unique_ptr<State> state_;
};

// What CryptQueryObject and CryptMsgGetParam read of a PKCS#7 signed message.
struct CatalogMessage {
  std::uint32_t signer_count = 0;
  std::vector<Certificate> certificates;  // the message's own certificate store
  Bytes signer_issuer;                    // signer 0's issuer name (DER) and serial
  Bytes signer_serial;
};

// The end of WinVerifyTrust: its result and, when trusted, the signer's chain (leaf first).
struct TrustState {
  HResult result = 0;
  std::vector<Certificate> chain;
};

struct Store {
  std::string folder;
  std::string name;
  bool read_only = false;
};

class CryptSandbox {
 public:
  explicit CryptSandbox(sandbox::Sandbox& sandbox);

  // NCryptOpenStorageProvider, NCryptCreatePersistedKey, NCryptSetProperty (its name: "Length",
  // "Export Policy", "Key Usage"; the fault "NCryptSetProperty:{name}"), NCryptFinalizeKey.
  std::expected<void, HResult> open_storage_provider(std::string_view name);
  std::expected<Key, HResult> create_persisted_key(std::string_view algorithm);
  std::expected<void, HResult> set_key_property(Key& key, std::string_view name, std::uint32_t value);
  std::expected<void, HResult> finalize_key(Key& key);

  // CertStrToNameW of an X.500 text of CN= and O= attributes, values in double quotes.
  std::expected<Bytes, HResult> encode_name(std::string_view x500);
  // CryptEncodeObjectEx of a key usage bit string (one byte; faults "CryptEncodeObjectEx:KeyUsage")
  // and of an enhanced key usage list ("CryptEncodeObjectEx:EnhancedKeyUsage").
  std::expected<Bytes, HResult> encode_key_usage(std::uint8_t bits, std::uint8_t unused_bits);
  std::expected<Bytes, HResult> encode_enhanced_key_usage(const std::vector<std::string>& oids);
  // CertCreateSelfSignCertificate with SHA-256 and RSA; its error is GetLastError's number.
  std::expected<Certificate, std::uint32_t> create_self_sign_certificate(const Key& key, const Bytes& subject,
                                                                         CivilTime not_before, CivilTime not_after,
                                                                         const std::vector<Extension>& extensions);
  // CertGetCertificateContextProperty: CERT_SHA1_HASH_PROP_ID (its bytes, whose length a fault
  // code 0 of "CertGetCertificateContextProperty:Sha1Length" cuts to 19), and
  // CERT_KEY_PROV_INFO_PROP_ID (never set here: CRYPT_E_NOT_FOUND; a fault code 0 of
  // "CertGetCertificateContextProperty:KeyProvInfo" answers that it is set).
  std::expected<Bytes, HResult> sha1_property(const Certificate& certificate);
  std::expected<void, HResult> key_prov_info_property(const Certificate& certificate);
  // CertSetCertificateContextProperty(CERT_KEY_CONTEXT_PROP_ID): the fault only; the key stays
  // with the caller.
  std::expected<void, HResult> attach_key(const Certificate& certificate, const Key& key);

  // SignerSignEx3: signs the catalog file in place with the certificate and its key (SHA-256,
  // no attributes, no time stamp); the catalog keeps its content.
  std::expected<void, HResult> sign_file(std::string_view path, const Certificate& certificate, const Key& key);

  // CryptQueryObject of a PKCS#7 signed file and CryptMsgGetParam of its signer count
  // ("CryptMsgGetParam:SignerCount") and of signer 0's issuer and serial
  // ("CryptMsgGetParam:SignerCertInfo"); CertFindCertificateInStore(CERT_FIND_SUBJECT_CERT).
  std::expected<CatalogMessage, HResult> query_catalog(std::string_view path);
  std::expected<std::uint32_t, HResult> get_signer_count(const CatalogMessage& message);
  std::expected<void, HResult> get_signer_cert_info(const CatalogMessage& message);
  std::optional<Certificate> find_subject_certificate(const CatalogMessage& message);

  // WinVerifyTrust with the generic verify action; the fault "WinVerifyTrust" gives its result.
  TrustState verify_trust(std::string_view path);

  // The system stores: CertOpenStore of an existing local-machine store, CertFindCertificateInStore
  // by SHA-1, CertAddEncodedCertificateToStore(CERT_STORE_ADD_NEW; CRYPT_E_EXISTS when held),
  // CertSetCertificateContextProperty(CERT_FRIENDLY_NAME_PROP_ID), CertDeleteCertificateFromStore.
  std::expected<Store, HResult> open_store(std::string_view name, bool read_only);
  std::optional<Certificate> find_by_sha1(const Store& store, const Sha1& sha1);
  std::expected<Certificate, HResult> add_encoded_certificate(const Store& store, const Bytes& der);
  std::expected<void, HResult> set_friendly_name(const Store& store, const Certificate& certificate,
                                                 std::string_view name);
  std::expected<void, HResult> delete_certificate(const Store& store, const Certificate& certificate);
  std::string friendly_name(const Store& store, const Certificate& certificate);

  // CertCompareCertificateName of subject and issuer, and CertGetNameStringW(CERT_NAME_ATTR_TYPE)
  // of a subject attribute ("2.5.4.3", "2.5.4.10"); empty when the subject lacks it.
  bool subject_is_issuer(const Certificate& certificate);
  std::string subject_attribute(const Certificate& certificate, std::string_view oid);

  sandbox::Sandbox& sandbox() { return sandbox_; }

 private:
  std::string store_folder(std::string_view name) const;
  sandbox::Sandbox& sandbox_;
};

// The SHA-1 of a certificate's encoding, as Windows keeps it.
Sha1 sha1_of(const Certificate& certificate);
std::string sha1_text(const Sha1& sha1);  // 40 upper-case hexadecimal digits

// Catalogs of a package folder: the content lists each named file with its SHA-256. False when a
// file cannot be read or the catalog cannot be written.
bool write_unsigned_catalog(const std::string& catalog_path, const std::string& folder,
                            const std::vector<std::string>& file_names);
// Whether every file the catalog's content lists has the listed hash in `folder`
// (TRUST_E_BAD_DIGEST otherwise; CRYPT_E_NO_MATCH for a file that is no catalog).
std::expected<void, HResult> check_catalog_files(const std::string& catalog_path, const std::string& folder);
// The file names the catalog's content lists.
std::vector<std::string> catalog_file_names(const std::string& catalog_path);

}  // namespace lumaro::platform::crypt_trust
