// The step report and the context every setup step receives.
//
// Steps never print while they run: they append levelled lines to the Report, which the entry
// prints afterwards and turns into the exit code. Every change a step makes goes through
// StepContext::change, which in a dry run only reports it. Single-threaded: one step, one
// report, one context for the length of one call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumaro/windows_setup/setup_system.h"
#include "lumaro/windows_setup/setup_trust.h"

namespace lumaro::windows_setup {

enum class ReportLevel : std::uint8_t { Ok = 0, Info = 1, Warn = 2, Fail = 3, Dry = 4 };

// "[OK]", "[INFO]", "[WARN]", "[FAIL]" or "[DRY]".
std::string_view level_label(ReportLevel level);

struct ReportEntry {
  ReportLevel level = ReportLevel::Info;
  std::string text;  // without a line end
  bool operator==(const ReportEntry&) const = default;
};

struct Report {
  std::vector<ReportEntry> entries;
  bool restart_needed = false;

  void push(ReportLevel level, std::string text) { entries.push_back({level, std::move(text)}); }
  // 1 with any FAIL entry, else 3 when a restart is needed, else 0.
  int exit_code() const;
  // "{label} {text}" per entry, each with a line end (without the exit code line).
  std::string lines() const;
};

// Borrowed parts of one step call; the install folder is handed beside it.
struct StepContext {
  SetupSystem& system;
  SetupTrust& trust;
  Report& report;
  bool dry_run = false;

  // The change gate. In a dry run: DRY "would {action}", nothing called, `dry_answer` returned
  // (restart flags default to false, counts to 0, texts to empty). Otherwise: INFO {action},
  // then the operation's own result, which the caller judges.
  template <class Op, class R = std::invoke_result_t<Op>>
  R change(std::string_view action, Op&& operation, R dry_answer = R{}) {
    if (dry_run) {
      report.push(ReportLevel::Dry, "would " + std::string(action));
      return dry_answer;
    }
    report.push(ReportLevel::Info, std::string(action));
    return std::forward<Op>(operation)();
  }

  // With needed: sets the report's restart flag and writes
  // WARN "Windows needs a restart to finish: {what}". Without: nothing.
  void restart_needed(bool needed, std::string_view what);

  // Rewrites the certificate record to the sorted distinct thumbprints, only when that list
  // differs from the current strings (exactly, in order); deletes it for an empty list.
  void record_certificates(std::span<const Thumbprint> thumbprints, std::span<const std::string> current);
};

}  // namespace lumaro::windows_setup
