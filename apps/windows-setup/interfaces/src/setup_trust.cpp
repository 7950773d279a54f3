/*
 * Converts thumbprints and trust verdicts to and from text, and computes the dates, lists and
 * checks that the signing steps need. The routines keep no state and touch neither the stores nor
 * the registry, so they work alike for each SetupTrust implementation. CatalogTrust::text and
 * parse form a pair: a verdict printed by one is read back by the other. The names that for_time
 * writes are the ones is_own recognizes, so the two must change together.
 */
#include "lumaro/windows_setup/setup_trust.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

// -1 marks a character that is no hexadecimal digit; callers test for it before combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string Thumbprint::text() const {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

std::string Thumbprint::diagnostic() const { return fmt::format("Thumbprint([{}])", fmt::join(bytes, ", ")); }

std::optional<Thumbprint> Thumbprint::parse(std::string_view text) {
  // The length test also keeps the index 2 * i + 1, at most 39, inside the text.
  if (text.size() != 40) return std::nullopt;
  Thumbprint t;
  for (std::size_t i = 0; i < 20; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    t.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return t;
}

std::string CatalogSigner::diagnostic() const {
  return signer ? fmt::format("Signed({})", signer->diagnostic()) : std::string("Unsigned");
}

std::string CatalogTrust::text() const {
  return trusted ? "trusted " + signer.text() : fmt::format("not-trusted 0x{:08X}", code);
}

std::optional<CatalogTrust> CatalogTrust::parse(std::string_view line) {
  line = trim(line);
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view word = line.substr(0, blank);
  // Just one blank is skipped. With two blanks before 40 digits the value is 41 characters long,
  // and the thumbprint parse fails.
  std::string_view value = line.substr(blank + 1);
  if (word == "trusted") {
    auto t = Thumbprint::parse(value);
    if (!t) return std::nullopt;
    return trusted_by(*t);
  }
  if (word != "not-trusted") return std::nullopt;
  if (value.size() < 2 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return std::nullopt;
  value.remove_prefix(2);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t code = 0;
  for (char c : value) {
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    code = code * 16 + static_cast<unsigned>(v);
    // Testing after each digit keeps the 64-bit sum from overflowing however long the input is,
    // and leading zeros are accepted. 0x1FFFFFFFF fails at its ninth digit.
    if (code > 0xFFFFFFFFull) return std::nullopt;
  }
  return not_trusted(static_cast<std::uint32_t>(code));
}

bool CertificateFacts::is_own() const {
  // The prefix ends in a blank, so the bare words with nothing after them do not match.
  return self_issued && organization == "Quelmark" && common_name.starts_with("Lumaro driver signing ");
}

std::string CertificateFacts::diagnostic() const {
  return fmt::format("CertificateFacts {{ common_name: {}, organization: {}, self_issued: {} }}", quoted(common_name),
                     quoted(organization), self_issued);
}

std::string_view store_text(MachineStore store) {
  return store == MachineStore::Root ? "LocalMachine\\Root" : "LocalMachine\\TrustedPublisher";
}

std::string_view store_name(MachineStore store) { return store == MachineStore::Root ? "Root" : "TrustedPublisher"; }

UtcDateTime utc_from_unix(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date.
  std::int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last, and 719468 is the number of days
  // from 0000-03-01 to 1970-01-01. An era is 400 years, or 146097 days. For 2024-02-29, days is
  // 19782 and z is 739250, giving era 5, doe 8765, yoe 23, doy 365 and mp 11; so the day is 29,
  // the month 2 and the year 2000 + 23 + 1.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return UtcDateTime{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                     static_cast<std::uint8_t>(day),   static_cast<std::uint8_t>(rest / 3600),
                     static_cast<std::uint8_t>(rest % 3600 / 60), static_cast<std::uint8_t>(rest % 60)};
}

CertificateRequest CertificateRequest::for_time(std::int64_t now) {
  std::int64_t t = now > 0 ? now : 0;
  UtcDateTime made = utc_from_unix(t);
  CertificateRequest r;
  r.common_name = fmt::format("Lumaro driver signing {:04}-{:02}-{:02} {:02}:{:02} UTC", made.year, made.month,
                              made.day, made.hour, made.minute);
  r.organization = "Quelmark";
  // Validity starts a day early, so a clock running up to a day behind still falls inside it; near
  // 1970 the start is held at 0.
  r.not_before = utc_from_unix(t - 86400 > 0 ? t - 86400 : 0);
  r.not_after = made;
  r.not_after.year = static_cast<std::uint16_t>(made.year + 30);
  // 2024-02-29 plus 30 years would be 2054-02-29, a date that does not exist, so the day becomes
  // 28.
  if (r.not_after.month == 2 && r.not_after.day == 29 && !is_leap(r.not_after.year)) r.not_after.day = 28;
  return r;
}

ParsedCertificateRecord parse_certificate_record(std::span<const std::string> strings) {
  ParsedCertificateRecord out;
  for (const std::string& s : strings) {
    if (auto t = Thumbprint::parse(s)) {
      out.thumbprints.push_back(*t);
    } else {
      out.rejected.push_back(s);
    }
  }
  std::ranges::sort(out.thumbprints);
  // std::unique drops only equal neighbours, so the sort must come first.
  out.thumbprints.erase(std::unique(out.thumbprints.begin(), out.thumbprints.end()), out.thumbprints.end());
  return out;
}

NeededSplit split_needed(std::span<const Thumbprint> recorded, const std::optional<std::vector<Thumbprint>>& needed) {
  NeededSplit out;
  for (const Thumbprint& t : recorded) {
    // An absent set keeps everything, while a present but empty set removes everything.
    bool is_needed = !needed || std::ranges::find(*needed, t) != needed->end();
    (is_needed ? out.keep : out.remove).push_back(t);
  }
  for (auto* list : {&out.remove, &out.keep}) {
    std::ranges::sort(*list);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return out;
}

SetupResult<void> check_trusted_by(const CatalogTrust& trust, const Thumbprint& expected) {
  // The verdict is tested first because not_trusted leaves the signer zeroed, and comparing that
  // signer would hide the result code behind the wrong message.
  if (!trust.trusted) {
    return setup_failure(
        fmt::format("the catalog is still not trusted after its certificate was added (0x{:08X})", trust.code));
  }
  if (trust.signer != expected) {
    return setup_failure(fmt::format("the catalog is signed by {}, not by the new certificate {}", trust.signer.text(),
                                     expected.text()));
  }
  return {};
}

}  // namespace lumaro::windows_setup
