/*
 * Turns the entries that steps push into labelled lines and a process exit code, and gives steps
 * shared ways to note a restart or rewrite the certificate record. A failed record write becomes a
 * Fail entry rather than a return value, so it shows up later in exit_code. In a dry run the
 * record is left alone and the intended action is reported instead.
 */
#include "lumaro/windows_setup/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {

std::string_view level_label(ReportLevel level) {
  switch (level) {
    case ReportLevel::Ok: return "[OK]";
    case ReportLevel::Info: return "[INFO]";
    case ReportLevel::Warn: return "[WARN]";
    case ReportLevel::Fail: return "[FAIL]";
    case ReportLevel::Dry: return "[DRY]";
  }
  return "[INFO]";
}

int Report::exit_code() const {
  bool failed = std::ranges::any_of(entries, [](const ReportEntry& e) { return e.level == ReportLevel::Fail; });
  // A failure outranks a pending restart: with both present the answer is 1, not 3.
  if (failed) return 1;
  return restart_needed ? 3 : 0;
}

std::string Report::lines() const {
  std::string out;
  for (const ReportEntry& e : entries) out += fmt::format("{} {}\n", level_label(e.level), e.text);
  return out;
}

void StepContext::restart_needed(bool needed, std::string_view what) {
  if (!needed) return;
  report.restart_needed = true;
  report.push(ReportLevel::Warn, fmt::format("Windows needs a restart to finish: {}", what));
}

void StepContext::record_certificates(std::span<const Thumbprint> thumbprints, std::span<const std::string> current) {
  std::vector<Thumbprint> sorted(thumbprints.begin(), thumbprints.end());
  std::ranges::sort(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::string> texts;
  for (const Thumbprint& t : sorted) texts.push_back(t.text());
  // The comparison is exact, so a stored list with the same thumbprints in another order, in lower
  // case or with a duplicate is rewritten in the sorted upper-case form.
  if (std::ranges::equal(texts, current)) return;

  std::string location = trust.record_location();
  std::string action =
      texts.empty() ? fmt::format("delete the record of driver-signing certificates ({})", location)
                    : fmt::format("record the driver-signing certificates {} in {}", join(texts, ", "), location);
  if (dry_run) {
    report.push(ReportLevel::Dry, "would " + action);
    return;
  }
  report.push(ReportLevel::Info, std::move(action));
  if (auto written = trust.write_certificate_record(texts); !written) {
    report.push(ReportLevel::Fail, fmt::format("cannot write {}: {}", location, written.error()));
  }
}

}  // namespace lumaro::windows_setup
