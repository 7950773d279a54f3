// SetupTrust: the table of operations through which the setup steps read catalog signatures,
// make and use the single-use driver-signing certificate, check catalogs as Windows trusts them,
// keep that certificate in the machine stores and keep the record of the certificates added;
// with its records and the pure routines the steps share.
//
// Implementations: the real Windows-shaped one (the platform layer), the simulated computer of
// `plan` and the fakes of the tests. Called from the step's one thread. Every fallible
// operation answers its value or one error text. An implementation that changes nothing may
// refuse sign_catalog, add_certificate, delete_certificate, write_certificate_record and
// verify_catalog with an error.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/windows_setup/setup_result.h"

namespace lumaro::windows_setup {

// The SHA-1 hash Windows keeps for a certificate. Ordered by its bytes.
struct Thumbprint {
  std::array<std::uint8_t, 20> bytes{};

  // 40 upper-case hexadecimal digits.
  std::string text() const;
  // "Thumbprint([1, 2, ...])" with the bytes in decimal.
  std::string diagnostic() const;
  // Exactly 40 hexadecimal digits of either case; nothing otherwise.
  static std::optional<Thumbprint> parse(std::string_view text);
  auto operator<=>(const Thumbprint&) const = default;
};

// What a catalog says about its signer, without a trust decision.
struct CatalogSigner {
  std::optional<Thumbprint> signer;  // absent: Unsigned

  static CatalogSigner unsigned_catalog() { return {}; }
  static CatalogSigner signed_by(const Thumbprint& t) { return {t}; }
  bool is_signed() const { return signer.has_value(); }
  // "Unsigned" or "Signed(Thumbprint([...]))".
  std::string diagnostic() const;
  bool operator==(const CatalogSigner&) const = default;
};

// The outcome of WinVerifyTrust for one catalog.
struct CatalogTrust {
  bool trusted = false;
  Thumbprint signer;       // Trusted: the signing (leaf) certificate
  std::uint32_t code = 0;  // NotTrusted: the result code, such as 0x800B0109

  static CatalogTrust trusted_by(const Thumbprint& t) { return {true, t, 0}; }
  static CatalogTrust not_trusted(std::uint32_t c) { return {false, {}, c}; }
  // "trusted <40 digits>" or "not-trusted 0x<8 upper-case digits>": the verify-catalog answer.
  std::string text() const;
  // Reads one answer line; nothing when it is not one.
  static std::optional<CatalogTrust> parse(std::string_view line);
  bool operator==(const CatalogTrust&) const = default;
};

inline constexpr std::uint32_t cert_e_untrustedroot = 0x800B0109;

// What the steps know of a certificate found in a store.
struct CertificateFacts {
  std::string common_name;   // first CN of the subject; empty when absent
  std::string organization;  // first O of the subject; empty when absent
  bool self_issued = false;  // subject equals issuer

  // Made by this system: self-issued, O=Quelmark, CN starting "Lumaro driver signing ".
  bool is_own() const;
  // "CertificateFacts { common_name: "…", organization: "…", self_issued: true }".
  std::string diagnostic() const;
  bool operator==(const CertificateFacts&) const = default;
};

enum class MachineStore : std::uint8_t { Root, TrustedPublisher };
// "LocalMachine\Root" or "LocalMachine\TrustedPublisher".
std::string_view store_text(MachineStore store);
// The name the store is opened by: "Root" or "TrustedPublisher".
std::string_view store_name(MachineStore store);

struct UtcDateTime {
  std::uint16_t year = 1970;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const UtcDateTime&) const = default;
};
// The civil UTC time of a Unix time (seconds; values below 0 count as 0).
UtcDateTime utc_from_unix(std::int64_t seconds);

// What sign_catalog needs to make the certificate.
struct CertificateRequest {
  std::string common_name;
  std::string organization;
  UtcDateTime not_before;
  UtcDateTime not_after;

  // The request for a certificate made at that Unix time.
  static CertificateRequest for_time(std::int64_t now);
  bool operator==(const CertificateRequest&) const = default;
};

// What sign_catalog hands back: the public certificate only.
struct SignedCertificate {
  std::vector<std::uint8_t> der;
  std::string common_name;
  Thumbprint thumbprint;
};

// The table, in its fixed slot order (comments give the slot).
class SetupTrust {
 public:
  virtual ~SetupTrust() = default;

  // Whole seconds since 1970-01-01 UTC; 0 when the clock is earlier. Never fails.
  virtual std::uint64_t now() = 0;                                                           // 0
  virtual SetupResult<CatalogSigner> catalog_signer(std::string_view catalog_path) = 0;      // 1
  // Makes a certificate whose key lives only in this call and signs the catalogs in order,
  // stopping at the first failure.
  virtual SetupResult<SignedCertificate> sign_catalog(const CertificateRequest& request,
                                                      std::span<const std::string> catalog_paths) = 0;  // 2
  // An untrusted or unsigned catalog is NotTrusted; an error means no check could be made.
  virtual SetupResult<CatalogTrust> verify_catalog(std::string_view catalog_path) = 0;       // 3
  // The same check in a fresh process; nothing when no usable answer came.
  virtual SetupResult<std::optional<CatalogTrust>> verify_catalog_in_new_process(std::string_view catalog_path) = 0;  // 4
  // Never changes the store; nothing when the store lacks the certificate.
  virtual SetupResult<std::optional<CertificateFacts>> find_certificate(MachineStore store,
                                                                        const Thumbprint& thumbprint) = 0;  // 5
  virtual SetupResult<void> add_certificate(MachineStore store, const SignedCertificate& certificate) = 0;  // 6
  // A certificate the store lacks is deleted successfully.
  virtual SetupResult<void> delete_certificate(MachineStore store, const Thumbprint& thumbprint) = 0;  // 7
  virtual std::string record_location() = 0;                                                 // 8
  // The stored strings unchanged (not validated); empty when the value or key is absent.
  virtual SetupResult<std::vector<std::string>> read_certificate_record() = 0;               // 9
  // An empty list deletes the value.
  virtual SetupResult<void> write_certificate_record(std::span<const std::string> strings) = 0;  // 10
};

// The certificate record's location text.
inline constexpr std::string_view certificate_record_location =
    "HKLM\\SOFTWARE\\Quelmark\\Lumaro\\DriverSigningCertificates";

// The record's strings split into sorted distinct thumbprints and the strings that are not
// thumbprints, in the order read.
struct ParsedCertificateRecord {
  std::vector<Thumbprint> thumbprints;
  std::vector<std::string> rejected;
};
ParsedCertificateRecord parse_certificate_record(std::span<const std::string> strings);

// Recorded thumbprints to remove (not needed) and to keep (needed), each sorted. With the
// needed set unknown nothing is removed.
struct NeededSplit {
  std::vector<Thumbprint> remove;
  std::vector<Thumbprint> keep;
};
NeededSplit split_needed(std::span<const Thumbprint> recorded,
                         const std::optional<std::vector<Thumbprint>>& needed);

// Success when the trust is Trusted by the expected thumbprint; otherwise the error text.
SetupResult<void> check_trusted_by(const CatalogTrust& trust, const Thumbprint& expected);

}  // namespace lumaro::windows_setup
