/*
 * Decides for each driver package whether it is installed as shipped, signed on this PC or
 * skipped, and later removes signing certificates that are no longer needed. Unsigned packages
 * that may be signed here are copied and signed together with one new certificate, which is then
 * added to the Root and TrustedPublisher machine stores. Its thumbprint is recorded before that,
 * so a later run can find and remove it. The outcome travels in LocalSigningResult: mark_installed
 * must be called for each package that was installed, and remove_signing_certificates runs after
 * old packages are deleted.
 */
#include "lumaro/windows_setup/local_signing.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/windows_setup/driver_store.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

constexpr MachineStore both_stores[] = {MachineStore::Root, MachineStore::TrustedPublisher};

// Rejected values are only reported. They are not among the parsed thumbprints, so they disappear
// the next time the record is written.
void warn_rejected(StepContext& ctx, std::string_view location, const ParsedCertificateRecord& parsed) {
  for (const std::string& v : parsed.rejected) {
    ctx.report.push(ReportLevel::Warn, fmt::format("{}: ignored a value that is not a thumbprint: {}", location, quoted(v)));
  }
}

std::vector<std::string> texts_of(std::span<const Thumbprint> thumbprints) {
  std::vector<std::string> out;
  for (const Thumbprint& t : thumbprints) out.push_back(t.text());
  return out;
}

// The signing run for the packages of L, after the first pass; an error text on failure.
SetupResult<void> sign_copies(StepContext& ctx, std::string_view folder, std::span<const DriverPackage* const> list,
                              LocalSigningResult& result) {
  // All copies are made before anything is signed, so a failed copy ends the run without a
  // certificate. Signing works on the copies and leaves the shipped folders as they are.
  for (const DriverPackage* p : list) {
    std::string source = shipped_package_folder(folder, *p);
    std::string target = local_signing_folder(folder, *p);
    auto copied = ctx.change(fmt::format("copy the {} package from {} to {} to sign it there", p->label, source, target),
                             [&] { return ctx.system.copy_package_folder(source, target, p->files); });
    if (!copied) return setup_failure(fmt::format("cannot copy the package: {}", copied.error()));
  }

  // One certificate signs all the catalogs in a single call, so the packages succeed or fail
  // together.
  std::vector<std::string> catalogs;
  for (const DriverPackage* p : list) catalogs.push_back(join_path(local_signing_folder(folder, *p), p->catalog_name));
  std::uint64_t now = ctx.trust.now();
  CertificateRequest request = CertificateRequest::for_time(static_cast<std::int64_t>(now));
  std::string sentence = fmt::format(
      "create a single-use code-signing certificate \"{}\" (O={}, RSA 3072, valid until {:04}-{:02}-{:02}) whose "
      "private key exists only in memory, sign {} with it (SHA-256, no timestamp), and destroy the key",
      request.common_name, request.organization, request.not_after.year, request.not_after.month,
      request.not_after.day, join(catalogs, " and "));
  std::string location = ctx.trust.record_location();

  // Returns before signing, so new_certificate stays empty in a dry run. The steps after this
  // block can call the system directly, with an Info line in place of ctx.change.
  if (ctx.dry_run) {
    ctx.report.push(ReportLevel::Dry, "would " + sentence);
    ctx.report.push(ReportLevel::Dry,
                    "would check the signature with WinVerifyTrust (expected: signed, from a root not trusted yet)");
    ctx.report.push(ReportLevel::Dry, fmt::format("would record the new certificate's thumbprint in {}", location));
    for (MachineStore store : both_stores) {
      ctx.report.push(ReportLevel::Dry,
                      fmt::format("would add the new certificate (public certificate only) to {}", store_text(store)));
    }
    ctx.report.push(ReportLevel::Dry,
                    "would check with WinVerifyTrust that the catalog is now trusted and signed by the new certificate");
    return {};
  }

  ctx.report.push(ReportLevel::Info, sentence);
  auto signed_cert = ctx.trust.sign_catalog(request, catalogs);
  if (!signed_cert) return setup_failure(fmt::format("cannot sign: {}", signed_cert.error()));
  const SignedCertificate& cert = *signed_cert;
  const Thumbprint t = cert.thumbprint;
  // Set before the checks, because each later step can fail and the caller needs the thumbprint to
  // clean up.
  result.new_certificate = t;
  ctx.report.push(ReportLevel::Ok,
                  fmt::format("signed by \"{}\" ({}); its private key is destroyed", cert.common_name, t.text()));

  // Before any trust is added, each catalog must name the new certificate as its signer and must
  // fail for exactly one reason: an untrusted root. Any other code means the signature has a
  // different problem, which adding the certificate would not settle.
  for (const std::string& k : catalogs) {
    auto signer = ctx.trust.catalog_signer(k);
    if (!signer) return std::unexpected(signer.error());
    if (signer->signer != t) {
      return setup_failure(
          fmt::format("{} is not signed by the new certificate after signing ({})", k, signer->diagnostic()));
    }
    auto trust = ctx.trust.verify_catalog(k);
    if (!trust) return std::unexpected(trust.error());
    // The certificate is in no store yet, so trust at this point must come from somewhere else and
    // the result cannot be relied on.
    if (trust->trusted) {
      return setup_failure(fmt::format(
          "the catalog was trusted (signer {}) before its new certificate was added; refusing to add trust",
          trust->signer.text()));
    }
    if (trust->code != cert_e_untrustedroot) {
      return setup_failure(
          fmt::format("the signed catalog does not verify (0x{:08X}), so its certificate is not trusted", trust->code));
    }
  }
  ctx.report.push(ReportLevel::Ok, "the signature is well formed (WinVerifyTrust: a root that is not trusted yet)");

  // The record is written before the stores are changed. If a later step fails, the certificate is
  // already listed and can be found again; the other way round it could stay in a store with
  // nothing naming it.
  auto record = ctx.trust.read_certificate_record();
  if (!record) return setup_failure(fmt::format("cannot read {}: {}", location, record.error()));
  ParsedCertificateRecord parsed = parse_certificate_record(*record);
  warn_rejected(ctx, location, parsed);
  std::vector<Thumbprint> recorded = parsed.thumbprints;
  recorded.push_back(t);
  // std::unique drops only neighbouring duplicates, so the list is sorted first: B, A, B plus C
  // becomes A, B, C.
  std::ranges::sort(recorded);
  recorded.erase(std::unique(recorded.begin(), recorded.end()), recorded.end());
  ctx.report.push(ReportLevel::Info, fmt::format("record the new certificate's thumbprint {} in {}", t.text(), location));
  if (auto written = ctx.trust.write_certificate_record(texts_of(recorded)); !written) {
    return std::unexpected(written.error());
  }

  for (MachineStore store : both_stores) {
    ctx.report.push(ReportLevel::Info, fmt::format("add the new certificate {} (public certificate only) to {}",
                                                   t.text(), store_text(store)));
    if (auto added = ctx.trust.add_certificate(store, cert); !added) return std::unexpected(added.error());
  }
  // Reads both stores back, since a successful add alone does not prove that the certificate is
  // there. It must also be recognised as Lumaro's own, or later cleanup would leave it alone.
  for (MachineStore store : both_stores) {
    auto facts = ctx.trust.find_certificate(store, t);
    if (!facts) return std::unexpected(facts.error());
    if (!*facts || !(*facts)->is_own()) {
      std::string shown = *facts ? fmt::format("Some({})", (*facts)->diagnostic()) : std::string("None");
      return setup_failure(fmt::format("{} does not hold the new certificate ({})", store_text(store), shown));
    }
  }

  for (const std::string& k : catalogs) {
    auto answer = ctx.trust.verify_catalog(k);
    if (!answer) return std::unexpected(answer.error());
    CatalogTrust a = *answer;
    // Sums the requested sleeps, not measured time, which is why the message says "about".
    std::uint32_t waited = 0;
    auto untrusted_root = [&] { return !a.trusted && a.code == cert_e_untrustedroot; };
    // Windows may need a moment to honour a new root, so only that one code is waited for; any
    // other answer ends the loop at once. With a step of 200 and a limit of 500, for example, it
    // would check again after 200, 400 and 600 ms.
    while (untrusted_root() && waited < trust_wait_limit_ms) {
      ctx.system.sleep_ms(trust_wait_step_ms);
      waited += trust_wait_step_ms;
      auto again = ctx.trust.verify_catalog(k);
      if (!again) return std::unexpected(again.error());
      a = *again;
    }
    if (waited != 0 && a.trusted) {
      ctx.report.push(ReportLevel::Info, fmt::format("Windows trusted the new certificate after about {} ms", waited));
    }
    if (untrusted_root()) {
      // A fresh process does not share what this one may have cached about trust. If it gives a
      // verdict, that verdict replaces the local one, for better or worse; an empty answer leaves
      // the local one standing.
      auto fresh = ctx.trust.verify_catalog_in_new_process(k);
      if (!fresh) return std::unexpected(fresh.error());
      if (*fresh) {
        std::string verdict = (*fresh)->trusted
                                  ? std::string("trusts it")
                                  : fmt::format("does not trust it either (0x{:08X})", (*fresh)->code);
        ctx.report.push(ReportLevel::Warn,
                        fmt::format("this process still distrusts the new certificate after {} ms; a new process {}",
                                    waited, verdict));
        a = **fresh;
      }
    }
    // The last verdict decides, and it is checked against this certificate's thumbprint, not just
    // for being trusted.
    if (auto checked = check_trusted_by(a, t); !checked) return checked;
  }
  ctx.report.push(ReportLevel::Ok,
                  fmt::format("the locally signed catalog is trusted (WinVerifyTrust), signed by {}", t.text()));
  return {};
}

}  // namespace

// Returns a pointer into packages, so it must not be kept after that list changes or the result is
// gone. nullptr means the package was never considered.
const PackageSource* LocalSigningResult::source_of(const DriverPackage& package) const {
  for (const auto& [p, source] : packages) {
    if (p == package) return &source;
  }
  return nullptr;
}

// Stores the package with the thumbprint that its copy in the driver store should carry, which the
// cleanup compares against. Skipped packages are ignored, as are locally signed ones without a new
// certificate (a dry run) and shipped ones without a hardware ID, so no older copies of these are
// replaced.
void LocalSigningResult::mark_installed(const DriverPackage& package) {
  const PackageSource* source = source_of(package);
  if (source == nullptr) return;
  if (source->kind == PackageSource::Kind::LocallySigned) {
    if (new_certificate) installed.push_back({package, *new_certificate});
  } else if (source->kind == PackageSource::Kind::Shipped && package.hardware_id) {
    installed.push_back({package, source->signer});
  }
}

// Each package ends up with exactly one entry in result.packages; those signed here come after the
// others. An existing signature always wins over local signing, and an unsigned package is signed
// only if its signing_rule is 0.
LocalSigningResult sign_packages_locally(StepContext& ctx, std::string_view install_folder,
                                         std::span<const DriverPackage> packages) {
  LocalSigningResult result;
  std::vector<const DriverPackage*> to_sign;
  for (const DriverPackage& p : packages) {
    std::string catalog = join_path(shipped_package_folder(install_folder, p), p.catalog_name);
    if (!ctx.system.is_file(catalog)) {
      ctx.report.push(ReportLevel::Fail,
                      fmt::format("{}: cannot read the catalog's signature: {} is missing", p.label, catalog));
      result.packages.emplace_back(p, PackageSource::skipped());
      continue;
    }
    auto signer = ctx.trust.catalog_signer(catalog);
    if (!signer) {
      ctx.report.push(ReportLevel::Fail, fmt::format("{}: cannot read the catalog's signature: {}", p.label, signer.error()));
      result.packages.emplace_back(p, PackageSource::skipped());
    } else if (signer->signer) {
      ctx.report.push(ReportLevel::Info, fmt::format("{}: its catalog is signed (by {}); installed as shipped", p.label,
                                                     signer->signer->text()));
      result.packages.emplace_back(
          p, PackageSource{PackageSource::Kind::Shipped,
                           join_path(shipped_package_folder(install_folder, p), p.inf_name), *signer->signer});
    } else if (p.signing_rule == 0) {
      // Points into the caller's span, which has to stay alive until this method returns.
      to_sign.push_back(&p);
    } else {
      ctx.report.push(ReportLevel::Warn,
                      fmt::format("{} skipped: its catalog {} is not signed, and this package is not signed on this PC "
                                  "yet (docs/driver-local-signing.md)",
                                  p.label, catalog));
      result.packages.emplace_back(p, PackageSource::skipped());
    }
  }
  if (to_sign.empty()) return result;

  // Set before the attempt so that the signing folder is cleaned up even when signing fails.
  result.signing_attempted = true;
  auto outcome = sign_copies(ctx, install_folder, to_sign, result);
  for (const DriverPackage* p : to_sign) {
    if (outcome) {
      // The signer is left empty here; mark_installed takes the thumbprint from new_certificate
      // instead.
      result.packages.emplace_back(
          *p, PackageSource{PackageSource::Kind::LocallySigned,
                            join_path(local_signing_folder(install_folder, *p), p->inf_name), {}});
    } else {
      ctx.report.push(ReportLevel::Fail,
                      fmt::format("{}: local signing failed, not installed: {}", p->label, outcome.error()));
      result.packages.emplace_back(*p, PackageSource::skipped());
    }
  }
  return result;
}

// Collects the recorded certificates plus the optional extra one, finds out which signers the
// driver store still relies on, and removes the rest from both stores. Certificates that are still
// needed or could not be removed stay in the record. Package names in deleted count as gone even
// if the store still lists them.
void remove_signing_certificates(StepContext& ctx, const std::optional<Thumbprint>& also,
                                 std::span<const std::string> deleted) {
  std::string location = ctx.trust.record_location();
  auto record = ctx.trust.read_certificate_record();
  std::vector<Thumbprint> candidates;
  if (!record) {
    ctx.report.push(ReportLevel::Fail, fmt::format("cannot read {}: {}; the certificates it names are left in place",
                                                   location, record.error()));
  } else {
    ParsedCertificateRecord parsed = parse_certificate_record(*record);
    warn_rejected(ctx, location, parsed);
    candidates = parsed.thumbprints;
  }
  // Added even if the record was unreadable, so this run's own certificate can still be removed.
  if (also) candidates.push_back(*also);
  if (candidates.empty()) {
    // The record holds values but no valid thumbprint, so it is updated with an empty list.
    if (record && !record->empty()) ctx.record_certificates({}, *record);
    return;
  }

  // An empty list means no certificate is needed; nullopt means the answer is unknown. They must
  // not be mixed up: the first allows every candidate to be removed, the second none.
  std::optional<std::vector<Thumbprint>> needed = std::vector<Thumbprint>{};
  // Covers all known driver packages, not just those of this run, because an older certificate may
  // still back another package.
  for (const DriverPackage& package : driver_packages()) {
    auto listed = ctx.system.list_driver_packages(package.inf_name);
    if (!listed) {
      ctx.report.push(ReportLevel::Warn, fmt::format("cannot list the packages {}, so no certificate is removed: {}",
                                                     package.inf_name, listed.error()));
      needed.reset();
      break;
    }
    bool unknown = false;
    for (const std::string& name : *listed) {
      if (std::ranges::find(deleted, name) != deleted.end()) continue;
      auto signer = store_package_signer(ctx, package, name);
      // One unreadable signer makes the whole answer unknown, as it might be any of the
      // candidates.
      if (!signer) {
        ctx.report.push(ReportLevel::Warn, fmt::format("cannot read the signature of {}, so no certificate is removed: {}",
                                                       name, signer.error()));
        unknown = true;
        break;
      }
      if (signer->signer) needed->push_back(*signer->signer);
    }
    if (unknown) {
      needed.reset();
      break;
    }
  }

  NeededSplit split = split_needed(candidates, needed);
  for (const Thumbprint& t : split.remove) {
    bool all_done = true;
    // The reverse of the order in which the certificate was added. Both stores are tried even if
    // the first one fails.
    for (MachineStore store : {MachineStore::TrustedPublisher, MachineStore::Root}) {
      auto facts = ctx.trust.find_certificate(store, t);
      if (!facts) {
        ctx.report.push(ReportLevel::Fail,
                        fmt::format("cannot look for {} in {}: {}", t.text(), store_text(store), facts.error()));
        all_done = false;
        continue;
      }
      // Already absent counts as done, so a repeated run can finish a partial removal.
      if (!*facts) continue;
      const CertificateFacts& f = **facts;
      // A thumbprint in the record is not enough to delete a certificate. A foreign one stays in
      // its store, and since all_done is unchanged it also leaves the record.
      if (!f.is_own()) {
        ctx.report.push(ReportLevel::Warn,
                        fmt::format("{} holds a certificate {} (\"{}\", O={}) that was not made by Lumaro; left alone, "
                                    "and dropped from the record",
                                    store_text(store), t.text(), f.common_name, quoted(f.organization)));
        continue;
      }
      auto removed = ctx.change(fmt::format("remove the driver-signing certificate {} (\"{}\") from {}", t.text(),
                                            f.common_name, store_text(store)),
                                [&] { return ctx.trust.delete_certificate(store, t); });
      if (!removed) {
        ctx.report.push(ReportLevel::Fail,
                        fmt::format("cannot remove {} from {}: {}", t.text(), store_text(store), removed.error()));
        all_done = false;
      }
    }
    // If TrustedPublisher succeeds but Root fails, the thumbprint goes back into the list so the
    // next run tries again.
    if (!all_done) split.keep.push_back(t);
  }
  // Skipped when the record could not be read, because writing would replace contents that were
  // never seen.
  if (record) ctx.record_certificates(split.keep, *record);
}

}  // namespace lumaro::windows_setup
