// A fake computer with a shipped install folder, and a helper that runs one step on it into a
// fresh report.
#pragma once

#include <string>

#include "lumaro/windows_setup/fake_computer.h"
#include "lumaro/windows_setup/report.h"

namespace lumaro::windows_setup {

inline const std::string test_folder = "C:\\Program Files\\Lumaro";

struct StepRun {
  Report report;
  int exit_code() const { return report.exit_code(); }
  std::string lines() const { return report.lines(); }
  bool has(ReportLevel level, std::string_view text) const {
    for (const ReportEntry& e : report.entries) {
      if (e.level == level && e.text == text) return true;
    }
    return false;
  }
  int count(ReportLevel level) const {
    int n = 0;
    for (const ReportEntry& e : report.entries) n += e.level == level ? 1 : 0;
    return n;
  }
};

template <class Step>
StepRun run_step(FakeComputer& pc, Step&& step, bool dry_run = false) {
  StepRun run;
  StepContext ctx{pc, pc, run.report, dry_run};
  step(ctx);
  return run;
}

inline FakeComputer shipped_computer() {
  FakeComputer pc;
  pc.add_install_folder(test_folder);
  return pc;
}

}  // namespace lumaro::windows_setup
