/*
 * Acts out Windows key, certificate, catalog and store calls with OpenSSL objects and plain files.
 * A signing run goes from create_persisted_key through set_key_property and finalize_key to
 * create_self_sign_certificate, then sign_file, which needs a catalog that write_unsigned_catalog
 * has already made. query_catalog and verify_trust read the file afresh, and verify_trust looks
 * for the signer or its issuer in the Root store. Store files are named by the SHA-1 of the
 * encoding, so the bytes alone find a certificate again. A method's main fault is taken first,
 * ahead of its argument checks.
 */
#include "lumaro/platform/crypt_trust.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace lumaro::platform::crypt_trust {

namespace fs = std::filesystem;
using namespace win32;

// Owns the key pair. pkey stays null until finalize_key fills it, and EVP_PKEY_free accepts null,
// so a key that was never finalized is destroyed the same way.
struct Key::State {
  // In bits; 0 means that no length was set, and finalize_key then uses 2048.
  std::uint32_t length = 0;
  bool finalized = false;
  EVP_PKEY* pkey = nullptr;
  ~State() { EVP_PKEY_free(pkey); }
};

Key::Key() : state_(std::make_unique<State>()) {}
// The destructor and the moves are defined here because unique_ptr must see the complete State to
// delete it; the header only declares it.
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
// A moved-from key has no state and counts as not finalized.
bool Key::finalized() const { return state_ && state_->finalized; }

namespace {

// Win32 error numbers in facility 7: 0x80070000 plus 2 for a file that is not found, and plus 5
// below for denied access.
constexpr HResult kFileNotFound = 0x80070002;
constexpr HResult kAccessDenied = 0x80070005;

// The free function is part of the type, so the deleter holds no data and the pointers stay the
// size of a raw one. F must return void, which is why BioPtr uses BIO_free_all: BIO_free returns
// an int.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// No value means that the file did not open; an empty file gives an empty vector.
std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes to a neighbour file and renames it over the target, so that a reader finds the old
// content or the new one and not a half-written file. The inner block closes the stream, and so
// flushes it, before the rename.
bool write_file(const std::string& path, const Bytes& bytes) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

// Null when the bytes do not parse. d2i moves the pointer it is given, so it gets a local copy.
X509Ptr decode(const Certificate& c) {
  const unsigned char* p = c.der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
}

// The first i2d call only measures and the second one writes. The second moves p past the end, so
// p is separate from the vector's own pointer. A failure gives an empty encoding.
Certificate encode(X509* x) {
  Certificate c;
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return c;
  c.der.resize(static_cast<std::size_t>(n));
  unsigned char* p = c.der.data();
  i2d_X509(x, &p);
  return c;
}

// Sets error only when it returns null: kFileNotFound for a file that cannot be opened,
// CRYPT_E_NO_MATCH for anything but signed data. The parse must end exactly at the file's last
// byte, so a valid message with bytes after it is refused too.
Pkcs7Ptr read_pkcs7(const std::string& path, HResult& error) {
  const auto bytes = read_file(path);
  if (!bytes) {
    error = kFileNotFound;
    return nullptr;
  }
  const unsigned char* p = bytes->data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes->size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p != bytes->data() + bytes->size()) {
    error = CRYPT_E_NO_MATCH;
    return nullptr;
  }
  return p7;
}

// The signed content's bytes.
std::optional<Bytes> content_of(PKCS7* p7) {
  PKCS7* inner = p7->d.sign ? p7->d.sign->contents : nullptr;
  // Signed data may also have no embedded content or content of another type; callers get no value
  // for both.
  if (!inner || !PKCS7_type_is_data(inner) || !inner->d.data) return std::nullopt;
  const ASN1_OCTET_STRING* s = inner->d.data;
  return Bytes(s->data, s->data + s->length);
}

Bytes encode_pkcs7(PKCS7* p7) {
  Bytes out;
  const int n = i2d_PKCS7(p7, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_PKCS7(p7, &p);
  return out;
}

ASN1_TIME* to_asn1(const CivilTime& t) {
  // X.509 writes years 1950 to 2049 with two digits (UTCTime) and others with four
  // (GeneralizedTime). So 2 January 2049 at midnight becomes 490102000000Z, and the same day in
  // 2050 becomes 20500102000000Z.
  const std::string text = t.year >= 2050 || t.year < 1950
                               ? fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour,
                                             t.minute, t.second)
                               : fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", t.year % 100, t.month, t.day,
                                             t.hour, t.minute, t.second);
  // The caller frees the result. It is null for fields that form no valid time, such as month 13.
  ASN1_TIME* a = ASN1_TIME_new();
  if (a && ASN1_TIME_set_string(a, text.c_str()) != 1) {
    ASN1_TIME_free(a);
    return nullptr;
  }
  return a;
}

// Lower case, in contrast to sha1_text. Catalog digests are compared as text, so writer and
// checker both have to come through here.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// The catalog content: "<name> <sha256>" lines.
std::vector<std::pair<std::string, std::string>> listed_files(const Bytes& content) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(std::string(content.begin(), content.end()));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the last blank, so that a file name may contain blanks: "my driver.sys ab12" gives
    // "my driver.sys" and "ab12". A line without a blank is skipped.
    const auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    out.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  return out;
}

std::optional<std::string> sha256_file(const std::string& path) {
  const auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes->data(), bytes->size(), digest);
  return hex(digest, sizeof digest);
}

}  // namespace

// Hashes the whole encoding, signature included, so a certificate made again for the same key and
// subject gets another hash through its new serial.
Sha1 sha1_of(const Certificate& certificate) {
  Sha1 out{};
  SHA1(certificate.der.data(), certificate.der.size(), out.data());
  return out;
}

// Names the files of a store, so a change of letter case would lose existing entries on a
// case-sensitive file system.
std::string sha1_text(const Sha1& sha1) {
  std::string s;
  for (auto b : sha1) s += fmt::format("{:02X}", b);
  return s;
}

CryptSandbox::CryptSandbox(sandbox::Sandbox& sandbox) : sandbox_(sandbox) {}

std::expected<void, HResult> CryptSandbox::open_storage_provider(std::string_view name) {
  if (auto f = sandbox_.faults().take("NCryptOpenStorageProvider")) return std::unexpected(*f);
  if (name != "Microsoft Software Key Storage Provider") return std::unexpected(NTE_BAD_KEYSET);
  return {};
}

// No key pair exists yet; it is generated in finalize_key, once the length is known.
std::expected<Key, HResult> CryptSandbox::create_persisted_key(std::string_view algorithm) {
  if (auto f = sandbox_.faults().take("NCryptCreatePersistedKey")) return std::unexpected(*f);
  if (algorithm != "RSA") return std::unexpected(E_INVALIDARG);
  return Key();
}

// The property name is part of the fault's name, so a test can fail one property and let the
// others pass. Properties are refused after finalizing, when the pair is already generated. Only
// "Length" has an effect; other names are accepted and not kept.
std::expected<void, HResult> CryptSandbox::set_key_property(Key& key, std::string_view name, std::uint32_t value) {
  if (auto f = sandbox_.faults().take(fmt::format("NCryptSetProperty:{}", name))) return std::unexpected(*f);
  if (key.finalized()) return std::unexpected(E_UNEXPECTED);
  if (name == "Length") key.state_->length = value;
  return {};
}

std::expected<void, HResult> CryptSandbox::finalize_key(Key& key) {
  if (auto f = sandbox_.faults().take("NCryptFinalizeKey")) return std::unexpected(*f);
  const std::uint32_t bits = key.state_->length == 0 ? 2048 : key.state_->length;
  EVP_PKEY* pkey = EVP_RSA_gen(bits);
  if (!pkey) return std::unexpected(E_FAIL);
  key.state_->pkey = pkey;
  key.state_->finalized = true;
  return {};
}

// Reads key=value pairs from left to right and appends each to the name. Any key other than CN or
// O fails the whole call.
std::expected<Bytes, HResult> CryptSandbox::encode_name(std::string_view x500) {
  if (auto f = sandbox_.faults().take("CertStrToNameW")) return std::unexpected(*f);
  NamePtr name(X509_NAME_new());
  std::size_t i = 0;
  while (i < x500.size()) {
    while (i < x500.size() && (x500[i] == ' ' || x500[i] == ',')) ++i;
    const auto eq = x500.find('=', i);
    // Ends the loop after a trailing comma or blank as well, since no further pair follows.
    if (eq == std::string_view::npos) break;
    const std::string key(x500.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < x500.size() && x500[i] == '"') {
      ++i;
      while (i < x500.size()) {
        // A doubled quote inside a quoted value stands for one quote: the text "a ""b""" gives a
        // "b". This test must come before the one for the closing quote, or the value would end at
        // the first of the two.
        if (x500[i] == '"' && i + 1 < x500.size() && x500[i + 1] == '"') {
          value += '"';
          i += 2;
        } else if (x500[i] == '"') {
          ++i;
          break;
        } else {
          value += x500[i++];
        }
      }
    } else {
      // An unquoted value runs up to the next comma or the end, so a comma in a value needs the
      // quotes.
      const auto comma = x500.find(',', i);
      value = std::string(x500.substr(i, comma == std::string_view::npos ? x500.size() - i : comma - i));
      i = comma == std::string_view::npos ? x500.size() : comma;
    }
    if (key != "CN" && key != "O") return std::unexpected(CRYPT_E_NO_MATCH);
    // Position -1 with set 0 appends the attribute as a component of its own, which keeps the
    // order of the text. Order matters, as names are compared component by component.
    if (X509_NAME_add_entry_by_txt(name.get(), key.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return std::unexpected(E_INVALIDARG);
    }
  }
  Bytes out(static_cast<std::size_t>(i2d_X509_NAME(name.get(), nullptr)));
  unsigned char* p = out.data();
  i2d_X509_NAME(name.get(), &p);
  return out;
}

std::expected<Bytes, HResult> CryptSandbox::encode_key_usage(std::uint8_t bits, std::uint8_t unused_bits) {
  if (auto f = sandbox_.faults().take("CryptEncodeObjectEx:KeyUsage")) return std::unexpected(*f);
  ASN1_BIT_STRING* s = ASN1_BIT_STRING_new();
  const unsigned char byte = bits;
  ASN1_BIT_STRING_set(s, const_cast<unsigned char*>(&byte), 1);
  // Without these flags OpenSSL works out the unused bits itself by dropping trailing zeros.
  // BITS_LEFT makes it use the count in the low three bits instead: bits 0x80 with 7 unused
  // encodes as 03 02 07 80.
  s->flags &= ~0x07L;
  s->flags |= ASN1_STRING_FLAG_BITS_LEFT | (unused_bits & 0x07);
  Bytes out(static_cast<std::size_t>(i2d_ASN1_BIT_STRING(s, nullptr)));
  unsigned char* p = out.data();
  i2d_ASN1_BIT_STRING(s, &p);
  ASN1_BIT_STRING_free(s);
  return out;
}

std::expected<Bytes, HResult> CryptSandbox::encode_enhanced_key_usage(const std::vector<std::string>& oids) {
  if (auto f = sandbox_.faults().take("CryptEncodeObjectEx:EnhancedKeyUsage")) return std::unexpected(*f);
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  // The 1 makes OpenSSL read the text as a dotted number only, not as a known name.
  for (const auto& o : oids) sk_ASN1_OBJECT_push(eku, OBJ_txt2obj(o.c_str(), 1));
  Bytes out(static_cast<std::size_t>(i2d_EXTENDED_KEY_USAGE(eku, nullptr)));
  unsigned char* p = out.data();
  i2d_EXTENDED_KEY_USAGE(eku, &p);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}

// The same name serves as subject and issuer and the key signs its own certificate, so
// subject_is_issuer holds for the result.
std::expected<Certificate, std::uint32_t> CryptSandbox::create_self_sign_certificate(
    const Key& key, const Bytes& subject, CivilTime not_before, CivilTime not_after,
    const std::vector<Extension>& extensions) {
  if (auto f = sandbox_.faults().take("CertCreateSelfSignCertificate")) return std::unexpected(*f);
  if (!key.finalized()) return std::unexpected(0x80090026u);  // NTE_INVALID_HANDLE
  const unsigned char* p = subject.data();
  NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
  if (!name) return std::unexpected(static_cast<std::uint32_t>(CRYPT_E_ASN1_BADTAG));
  X509Ptr x(X509_new());
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so that the serial needs no leading zero byte to stay positive in DER: a
  // first byte of F3 becomes 73, and the number fits in 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_set_subject_name(x.get(), name.get());
  X509_set_issuer_name(x.get(), name.get());
  ASN1_TIME* nb = to_asn1(not_before);
  ASN1_TIME* na = to_asn1(not_after);
  // Evaluated into a flag first, so that both times are freed before the error return. The setters
  // copy the times, and freeing null does nothing.
  const bool times = nb && na && X509_set1_notBefore(x.get(), nb) == 1 && X509_set1_notAfter(x.get(), na) == 1;
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  if (!times) return std::unexpected(static_cast<std::uint32_t>(E_INVALIDARG));
  X509_set_pubkey(x.get(), key.state_->pkey);
  for (const auto& e : extensions) {
    ASN1_OBJECT* oid = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, e.value.data(), static_cast<int>(e.value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, e.critical ? 1 : 0, value);
    // X509_add_ext stores a copy, so the extension and its parts are freed whether or not it was
    // added.
    const bool added = ext && X509_add_ext(x.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
    if (!added) return std::unexpected(static_cast<std::uint32_t>(E_INVALIDARG));
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(x.get(), key.state_->pkey, EVP_sha256()) <= 0) return std::unexpected(static_cast<std::uint32_t>(E_FAIL));
  return encode(x.get());
}

std::expected<Bytes, HResult> CryptSandbox::sha1_property(const Certificate& certificate) {
  if (auto f = sandbox_.faults().take("CertGetCertificateContextProperty:Sha1")) return std::unexpected(*f);
  const Sha1 h = sha1_of(certificate);
  Bytes out(h.begin(), h.end());
  // Leaves 19 of the 20 bytes, for callers that must check the length of the hash.
  if (sandbox_.faults().take("CertGetCertificateContextProperty:Sha1Length")) out.pop_back();
  return out;
}

std::expected<void, HResult> CryptSandbox::key_prov_info_property(const Certificate&) {
  if (auto f = sandbox_.faults().take("CertGetCertificateContextProperty:KeyProvInfo")) {
    // Code 0 is not an error here: it makes the property appear to be set.
    if (*f == 0) return {};
    return std::unexpected(*f);
  }
  return std::unexpected(CRYPT_E_NOT_FOUND);
}

std::expected<void, HResult> CryptSandbox::attach_key(const Certificate&, const Key&) {
  if (auto f = sandbox_.faults().take("CertSetCertificateContextProperty:KeyContext")) return std::unexpected(*f);
  return {};
}

// Rebuilds the message from the old catalog's content, so signatures already in the file are not
// carried over.
std::expected<void, HResult> CryptSandbox::sign_file(std::string_view path, const Certificate& certificate,
                                                     const Key& key) {
  if (auto f = sandbox_.faults().take("SignerSignEx3")) return std::unexpected(*f);
  const std::string file = sandbox_.local(path);
  HResult error = 0;
  Pkcs7Ptr old = read_pkcs7(file, error);
  if (!old) return std::unexpected(error);
  const auto content = content_of(old.get());
  if (!content) return std::unexpected(CRYPT_E_NO_MATCH);
  X509Ptr x = decode(certificate);
  if (!x || !key.finalized()) return std::unexpected(E_INVALIDARG);
  // The BIO reads from content without copying it, so content has to stay alive and unchanged
  // until signing is done.
  BioPtr in(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
  Pkcs7Ptr p7(PKCS7_sign(x.get(), key.state_->pkey, nullptr, in.get(),
                         PKCS7_BINARY | PKCS7_NOATTR | PKCS7_NOSMIMECAP | PKCS7_PARTIAL));
  if (!p7) return std::unexpected(E_FAIL);
  // SHA-256 for the one signer, then the content.
  if (!PKCS7_sign_add_signer(p7.get(), x.get(), key.state_->pkey, EVP_sha256(), PKCS7_NOATTR | PKCS7_BINARY)) {
    return std::unexpected(E_FAIL);
  }
  BioPtr again(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
  if (PKCS7_final(p7.get(), again.get(), PKCS7_BINARY | PKCS7_NOATTR) != 1) return std::unexpected(E_FAIL);
  // The file is touched only once the new message is complete, so a failed signing leaves the old
  // catalog in place.
  if (!write_file(file, encode_pkcs7(p7.get()))) return std::unexpected(kAccessDenied);
  return {};
}

// Copies what it reads into plain values, so the result outlives the OpenSSL message. An unsigned
// catalog is no error: it gives a count of 0 and an empty issuer and serial.
std::expected<CatalogMessage, HResult> CryptSandbox::query_catalog(std::string_view path) {
  if (auto f = sandbox_.faults().take("CryptQueryObject")) return std::unexpected(*f);
  HResult error = 0;
  Pkcs7Ptr p7 = read_pkcs7(sandbox_.local(path), error);
  if (!p7) return std::unexpected(error);
  CatalogMessage m;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  m.signer_count = signers ? static_cast<std::uint32_t>(sk_PKCS7_SIGNER_INFO_num(signers)) : 0;
  // The certificate list is optional in signed data, so the pointer may be null.
  if (STACK_OF(X509)* certs = p7->d.sign->cert) {
    for (int i = 0; i < sk_X509_num(certs); ++i) m.certificates.push_back(encode(sk_X509_value(certs, i)));
  }
  if (m.signer_count > 0) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    X509_NAME* issuer = si->issuer_and_serial->issuer;
    m.signer_issuer.resize(static_cast<std::size_t>(i2d_X509_NAME(issuer, nullptr)));
    unsigned char* p = m.signer_issuer.data();
    i2d_X509_NAME(issuer, &p);
    const ASN1_INTEGER* serial = si->issuer_and_serial->serial;
    // Takes the serial's bytes as OpenSSL holds them; find_subject_certificate compares the same
    // form.
    m.signer_serial.assign(serial->data, serial->data + serial->length);
  }
  return m;
}

std::expected<std::uint32_t, HResult> CryptSandbox::get_signer_count(const CatalogMessage& message) {
  if (auto f = sandbox_.faults().take("CryptMsgGetParam:SignerCount")) return std::unexpected(*f);
  return message.signer_count;
}

// Only answers whether signer 0 exists; its issuer and serial are already in the message.
std::expected<void, HResult> CryptSandbox::get_signer_cert_info(const CatalogMessage& message) {
  if (auto f = sandbox_.faults().take("CryptMsgGetParam:SignerCertInfo")) return std::unexpected(*f);
  if (message.signer_count == 0) return std::unexpected(CRYPT_E_NOT_FOUND);
  return {};
}

// A signer is identified by its issuer name and serial, not by its subject, so both must match.
// Certificates that do not decode are passed over. Any fault code means not found, as the call has
// no error to return.
std::optional<Certificate> CryptSandbox::find_subject_certificate(const CatalogMessage& message) {
  if (sandbox_.faults().take("CertFindCertificateInStore:Subject")) return std::nullopt;
  for (const auto& c : message.certificates) {
    X509Ptr x = decode(c);
    if (!x) continue;
    X509_NAME* issuer = X509_get_issuer_name(x.get());
    Bytes name(static_cast<std::size_t>(i2d_X509_NAME(issuer, nullptr)));
    unsigned char* p = name.data();
    i2d_X509_NAME(issuer, &p);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    if (name == message.signer_issuer && Bytes(serial->data, serial->data + serial->length) == message.signer_serial) {
      return c;
    }
  }
  return std::nullopt;
}

// Decides in stages: the file must be signed data, have a signer, carry a signature that fits its
// content, and lead to the Root store. The first stage that fails gives the result.
TrustState CryptSandbox::verify_trust(std::string_view path) {
  TrustState state;
  if (auto f = sandbox_.faults().take("WinVerifyTrust")) {
    // The code is returned as it is, so a fault code 0 reports success with an empty chain.
    state.result = *f;
    return state;
  }
  HResult error = 0;
  Pkcs7Ptr p7 = read_pkcs7(sandbox_.local(path), error);
  if (!p7) {
    // A file that is no PKCS#7 message counts as unsigned, while a missing file keeps its own
    // error.
    state.result = error == CRYPT_E_NO_MATCH ? TRUST_E_NOSIGNATURE : error;
    return state;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) == 0) {
    state.result = TRUST_E_NOSIGNATURE;
    return state;
  }
  const auto content = content_of(p7.get());
  BioPtr in(content ? BIO_new_mem_buf(content->data(), static_cast<int>(content->size())) : nullptr);
  X509_STORE* none = X509_STORE_new();
  // NOVERIFY leaves out the check of the signer's certificate chain, so an empty store is enough.
  // This call settles only whether the signature fits the content; trust is decided below.
  const int ok = PKCS7_verify(p7.get(), nullptr, none, in.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
  X509_STORE_free(none);
  if (ok != 1) {
    state.result = TRUST_E_BAD_DIGEST;
    return state;
  }
  // The returned stack is the caller's, but its certificates still belong to p7. That is why only
  // the stack is freed, with sk_X509_free and not a pop_free.
  STACK_OF(X509)* found = PKCS7_get0_signers(p7.get(), nullptr, 0);
  X509* leaf = found && sk_X509_num(found) > 0 ? sk_X509_value(found, 0) : nullptr;
  if (!leaf) {
    sk_X509_free(found);
    state.result = TRUST_E_NOSIGNATURE;
    return state;
  }
  const Certificate leaf_c = encode(leaf);
  sk_X509_free(found);
  const auto root = open_store("Root", true);
  state.chain.push_back(leaf_c);
  if (subject_is_issuer(leaf_c)) {
    // A Root store that failed to open counts as one that does not hold the certificate.
    state.result = root && find_by_sha1(*root, sha1_of(leaf_c)) ? 0 : CERT_E_UNTRUSTEDROOT;
  } else {
    state.result = CERT_E_CHAINING;
    std::error_code ec;
    if (root) {
      X509Ptr lx = decode(leaf_c);
      // The Root folder may not exist, as open_store does not require it. With ec the iterator is
      // then empty instead of throwing, and the result stays CERT_E_CHAINING.
      for (const auto& entry : fs::directory_iterator(root->folder, ec)) {
        // Passes over the friendly names and any .new file left by an unfinished write.
        if (entry.path().extension() != ".cer") continue;
        const auto bytes = read_file(entry.path().string());
        if (!bytes) continue;
        Certificate issuer{*bytes};
        X509Ptr ix = decode(issuer);
        // X509_check_issued compares names and key identifiers without checking the signature, so
        // X509_verify must confirm that this key signed the leaf.
        if (ix && X509_check_issued(ix.get(), lx.get()) == X509_V_OK &&
            X509_verify(lx.get(), X509_get0_pubkey(ix.get())) == 1) {
          state.chain.push_back(issuer);
          state.result = 0;
          break;
        }
      }
    }
  }
  // The leaf was added before the decision, so the chain is emptied again when the signer is not
  // trusted.
  if (state.result != 0) state.chain.clear();
  return state;
}

std::string CryptSandbox::store_folder(std::string_view name) const {
  return sandbox_.root() + "/certificates/LocalMachine/" + std::string(name);
}

// The fault's name contains the store's name, so one store can fail while others open. Nothing is
// created here; a missing Root or TrustedPublisher folder is made by the first certificate added.
std::expected<Store, HResult> CryptSandbox::open_store(std::string_view name, bool read_only) {
  if (auto f = sandbox_.faults().take(fmt::format("CertOpenStore:{}", name))) return std::unexpected(*f);
  // The machine has the system stores it was set up with; these two always exist.
  if (name != "Root" && name != "TrustedPublisher" && !fs::is_directory(store_folder(name))) {
    return std::unexpected(kFileNotFound);
  }
  return Store{store_folder(name), std::string(name), read_only};
}

// Looks the file up by name, without a scan of the folder.
std::optional<Certificate> CryptSandbox::find_by_sha1(const Store& store, const Sha1& sha1) {
  const auto bytes = read_file(store.folder + "/" + sha1_text(sha1) + ".cer");
  if (!bytes) return std::nullopt;
  return Certificate{*bytes};
}

// The bytes must parse as a certificate before anything is written. A certificate already held is
// left untouched and gives CRYPT_E_EXISTS.
std::expected<Certificate, HResult> CryptSandbox::add_encoded_certificate(const Store& store, const Bytes& der) {
  if (auto f = sandbox_.faults().take(fmt::format("CertAddEncodedCertificateToStore:{}", store.name))) {
    return std::unexpected(*f);
  }
  if (store.read_only) return std::unexpected(kAccessDenied);
  Certificate c{der};
  if (!decode(c)) return std::unexpected(CRYPT_E_ASN1_BADTAG);
  const std::string file = store.folder + "/" + sha1_text(sha1_of(c)) + ".cer";
  std::error_code ec;
  if (fs::exists(file, ec)) return std::unexpected(CRYPT_E_EXISTS);
  fs::create_directories(store.folder, ec);
  if (!write_file(file, der)) return std::unexpected(kAccessDenied);
  return c;
}

// The name goes in a file beside the certificate with the same SHA-1 base, which lets
// delete_certificate find both.
std::expected<void, HResult> CryptSandbox::set_friendly_name(const Store& store, const Certificate& certificate,
                                                             std::string_view name) {
  if (auto f = sandbox_.faults().take("CertSetCertificateContextProperty:FriendlyName")) return std::unexpected(*f);
  if (!write_file(store.folder + "/" + sha1_text(sha1_of(certificate)) + ".name", Bytes(name.begin(), name.end()))) {
    return std::unexpected(kAccessDenied);
  }
  return {};
}

// Empty when no name was set.
std::string CryptSandbox::friendly_name(const Store& store, const Certificate& certificate) {
  const auto bytes = read_file(store.folder + "/" + sha1_text(sha1_of(certificate)) + ".name");
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::expected<void, HResult> CryptSandbox::delete_certificate(const Store& store, const Certificate& certificate) {
  if (auto f = sandbox_.faults().take(fmt::format("CertDeleteCertificateFromStore:{}", store.name))) {
    return std::unexpected(*f);
  }
  if (store.read_only) return std::unexpected(kAccessDenied);
  // A fault code 0 leaves the certificate where it is, as a store that ignores the delete.
  if (auto f = sandbox_.faults().take("CertDeleteCertificateFromStore:Keep")) return {};
  const std::string base = store.folder + "/" + sha1_text(sha1_of(certificate));
  std::error_code ec;
  // Removing a file that is not there is no error, so deleting a certificate the store lacks
  // succeeds.
  fs::remove(base + ".cer", ec);
  if (ec) return std::unexpected(kAccessDenied);
  // The certificate is already gone at this point, so a failure to remove its name is not
  // reported.
  fs::remove(base + ".name", ec);
  return {};
}

// False as well for bytes that do not decode.
bool CryptSandbox::subject_is_issuer(const Certificate& certificate) {
  X509Ptr x = decode(certificate);
  return x && X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())) == 0;
}

std::string CryptSandbox::subject_attribute(const Certificate& certificate, std::string_view oid) {
  X509Ptr x = decode(certificate);
  if (!x) return {};
  ASN1_OBJECT* obj = OBJ_txt2obj(std::string(oid).c_str(), 1);
  // -1 starts the search at the first entry, so the first value counts if the attribute occurs
  // twice.
  const int at = X509_NAME_get_index_by_OBJ(X509_get_subject_name(x.get()), obj, -1);
  ASN1_OBJECT_free(obj);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(x.get()), at));
  unsigned char* utf8 = nullptr;
  // Converts from whatever string type the certificate uses. OpenSSL allocates the buffer, so it
  // is released with OPENSSL_free after the copy.
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// All files are hashed before the catalog is written, so an unreadable one leaves an existing
// catalog as it was.
bool write_unsigned_catalog(const std::string& catalog_path, const std::string& folder,
                            const std::vector<std::string>& file_names) {
  std::string content;
  for (const auto& name : file_names) {
    const auto digest = sha256_file(folder + "/" + name);
    if (!digest) return false;
    content += name + " " + *digest + "\n";
  }
  Pkcs7Ptr p7(PKCS7_new());
  PKCS7_set_type(p7.get(), NID_pkcs7_signed);
  // Creates the inner data object that the next statement fills; without it contents would be
  // null.
  PKCS7_content_new(p7.get(), NID_pkcs7_data);
  ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size()));
  return write_file(catalog_path, encode_pkcs7(p7.get()));
}

// Compares file hashes only and does not look at the signature, which is verify_trust's part.
std::expected<void, HResult> check_catalog_files(const std::string& catalog_path, const std::string& folder) {
  HResult error = 0;
  Pkcs7Ptr p7 = read_pkcs7(catalog_path, error);
  if (!p7) return std::unexpected(error);
  const auto content = content_of(p7.get());
  if (!content) return std::unexpected(CRYPT_E_NO_MATCH);
  for (const auto& [name, digest] : listed_files(*content)) {
    // A listed file that cannot be read has no digest and differs from the listed one, so it also
    // gives TRUST_E_BAD_DIGEST.
    if (sha256_file(folder + "/" + name) != digest) return std::unexpected(TRUST_E_BAD_DIGEST);
  }
  return {};
}

// An unreadable catalog and one that lists nothing both give an empty list.
std::vector<std::string> catalog_file_names(const std::string& catalog_path) {
  std::vector<std::string> out;
  HResult error = 0;
  Pkcs7Ptr p7 = read_pkcs7(catalog_path, error);
  if (!p7) return out;
  if (const auto content = content_of(p7.get())) {
    for (auto& [name, digest] : listed_files(*content)) out.push_back(name);
  }
  return out;
}

}  // namespace lumaro::platform::crypt_trust
