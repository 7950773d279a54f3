/*
 * Checks how report entries become lines and exit codes, and how StepContext reports, runs or
 * withholds changes. Each StepContext test builds a Fixture whose context writes into the
 * fixture's report and acts on its fake computer, so the assertions can read both afterwards. The
 * record cases each get a new fixture, since entries and the stored record would carry over.
 */
#include "lumaro/windows_setup/report.h"

#include <gtest/gtest.h>

#include "lumaro/windows_setup/fake_computer.h"

namespace lumaro::windows_setup {
namespace {

// All 20 bytes are equal, so tp(0x0A) sorts before tp(0x0B) and its text is 0A twenty times.
Thumbprint tp(std::uint8_t b) {
  Thumbprint t;
  t.bytes.fill(b);
  return t;
}

// ctx works on pc and report, so both are declared before it: members are initialized in
// declaration order. pc serves for both of the first two arguments.
struct Fixture {
  FakeComputer pc;
  Report report;
  StepContext ctx{pc, pc, report, false};
};

TEST(Report, ExitCodeFromLevelsAndRestart) {
  Report r;
  EXPECT_EQ(r.exit_code(), 0);
  r.push(ReportLevel::Warn, "w");
  r.push(ReportLevel::Dry, "d");
  // Neither a warning nor a dry entry raises the code. The steps below show a restart giving 3 and
  // then a failure overriding it with 1.
  EXPECT_EQ(r.exit_code(), 0);
  r.restart_needed = true;
  EXPECT_EQ(r.exit_code(), 3);
  r.push(ReportLevel::Fail, "f");
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.lines(), "[WARN] w\n[DRY] d\n[FAIL] f\n");
}

TEST(StepContext, ChangeGate) {
  Fixture f;
  f.ctx.dry_run = true;
  int calls = 0;
  auto dry = f.ctx.change("remove x", [&]() -> SetupResult<bool> { ++calls; return true; });
  ASSERT_TRUE(dry);
  EXPECT_FALSE(*dry);  // a dry change answers no restart
  EXPECT_EQ(calls, 0);
  f.ctx.dry_run = false;
  auto real = f.ctx.change("remove y", [&]() -> SetupResult<bool> {
    ++calls;
    return setup_failure("refused");
  });
  EXPECT_FALSE(real);
  EXPECT_EQ(calls, 1);
  // The INFO line stands before the operation, also when it fails; judging is the caller's.
  EXPECT_EQ(f.report.lines(), "[DRY] would remove x\n[INFO] remove y\n");
  EXPECT_FALSE(f.report.restart_needed);
}

TEST(StepContext, RestartNeededNotesEveryCall) {
  Fixture f;
  f.ctx.restart_needed(false, "a");
  EXPECT_TRUE(f.report.entries.empty());
  f.ctx.restart_needed(true, "device removal");
  f.ctx.restart_needed(true, "device removal");
  EXPECT_TRUE(f.report.restart_needed);
  EXPECT_EQ(f.report.lines(), "[WARN] Windows needs a restart to finish: device removal\n"
                              "[WARN] Windows needs a restart to finish: device removal\n");
}

TEST(StepContext, RecordCertificates) {
  const Thumbprint a = tp(0x0A), b = tp(0x0B);
  const std::string loc(certificate_record_location);
  struct Case {
    std::vector<Thumbprint> keep;
    std::vector<std::string> current;
    std::string lines;
    std::vector<std::string> after;
  };
  // The cases in order: equal after sorting and dropping the duplicate, so no write; the same
  // items in another order, so a rewrite; an emptied list, which deletes; nothing before or after;
  // and lower-case text, rewritten in upper case.
  const Case cases[] = {
      {{b, a, b}, {a.text(), b.text()}, "", {a.text(), b.text()}},
      {{b, a, b},
       {b.text(), a.text()},
       "[INFO] record the driver-signing certificates " + a.text() + ", " + b.text() + " in " + loc + "\n",
       {a.text(), b.text()}},
      {{}, {a.text()}, "[INFO] delete the record of driver-signing certificates (" + loc + ")\n", {}},
      {{}, {}, "", {}},
      {{a}, {std::string(40, 'a')}, "[INFO] record the driver-signing certificates " + a.text() + " in " + loc + "\n",
       {a.text()}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.pc.certificate_record = c.current;
    f.ctx.record_certificates(c.keep, c.current);
    EXPECT_EQ(f.report.lines(), c.lines);
    EXPECT_EQ(f.pc.certificate_record, c.after);
  }
  Fixture dry;
  dry.ctx.dry_run = true;
  dry.pc.certificate_record = {a.text()};
  dry.ctx.record_certificates({}, dry.pc.certificate_record);
  EXPECT_EQ(dry.report.lines(), "[DRY] would delete the record of driver-signing certificates (" + loc + ")\n");
  EXPECT_EQ(dry.pc.certificate_record.size(), 1u);

  Fixture failing;
  failing.pc.fail("write_certificate_record", "cannot write it (error 5)");
  const std::vector<Thumbprint> only_a = {a};
  failing.ctx.record_certificates(only_a, {});
  // The INFO entry comes first, so the failure is the last entry; the fake's error text follows
  // the location.
  EXPECT_EQ(failing.report.entries.back().text, "cannot write " + loc + ": cannot write it (error 5)");
  EXPECT_EQ(failing.report.exit_code(), 1);
}

}  // namespace
}  // namespace lumaro::windows_setup
