/*
 * Starts a separate child program that crashes in a chosen way, then checks the record file it
 * left and how the process ended. The child is needed because the faults under test end the
 * process. crash_child runs one mode and gathers the output, the exit and the parsed record, and
 * module_of maps a recorded address back to the module that holds it. The tests of the overlong
 * path, of module_at and of capture_stack crash nothing and call the library directly in the test
 * process.
 */
#include "lumaro/platform/crash_handler.h"

#include <signal.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lumaro/crash_report/crash_event.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::platform::crash_handler {
namespace {

using crash_report::CrashRecord;
using test_support::run_child;
using test_support::TempFolder;


// The file's presence and its content are kept apart: a file that exists but does not parse gives
// written true and an empty record.
struct Crash {
  test_support::ChildResult child;
  std::optional<CrashRecord> record;
  bool written = false;
  bool old_written = false;  // at the path of a replaced installation
};

// Passes mode, record path and release to the child as its arguments. The file is read and parsed
// before the function returns, so the result does not depend on the folder.
Crash crash_child(const std::string& mode, const std::string& release = "0.1.2") {
  TempFolder folder("lm-crash");
  const auto path = folder / "crash-pending.bin";
  Crash crash;
  crash.child = run_child(LM_CRASH_CHILD, {mode, path.string(), release}, {std::string(test_support::CHILD_WITHOUT_SANITIZER_SIGNALS)});
  std::ifstream in(path, std::ios::binary);
  crash.written = static_cast<bool>(in);
  crash.old_written = std::filesystem::exists(path.string() + ".old");
  // The extra parentheses around the first iterator keep this a variable; without them it would
  // declare a function. A file that did not open yields no bytes.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  crash.record = crash_report::read_crash_record(bytes);
  return crash;
}

// The range is half open: with base 0x1000 and size 0x200, 0x11ff is inside (0x1ff < 0x200) and
// 0x1200 is not. Comparing the difference avoids an overflow of base + size, and the first test
// keeps the subtraction from wrapping. The pointer refers into the record, so the record must
// outlive it.
const CrashRecord::Module* module_of(const CrashRecord& record, std::uint64_t address) {
  for (const auto& m : record.modules) {
    if (m.base <= address && address - m.base < m.size) return &m;
  }
  return nullptr;
}

TEST(NativeCrashHandler, AFaultIsRecordedWithItsStackAndModules) {
  const auto crash = crash_child("segv");
  ASSERT_TRUE(crash.record) << crash.child.output;
  const auto& r = *crash.record;
  EXPECT_EQ(r.release, "0.1.2");
  EXPECT_EQ(r.kind, crash_report::CRASH_KIND_SIGNAL);
  EXPECT_EQ(r.arch, native_crash_arch());
  EXPECT_EQ(r.code, 11u);
  // The page written to, not the instruction.
  EXPECT_EQ(fmt::format("fault at {:#x}\n", r.address), crash.child.output);
  // A lower bound in seconds since the epoch; a zero or a time since boot would fail it.
  EXPECT_GT(r.time, 1'700'000'000u);
  ASSERT_GE(r.frames.size(), 3u);  // fault, main, the C library's start
  const auto* own = module_of(r, r.frames[0]);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->name, "lm_crash_child");
  EXPECT_NE(own->id, (std::array<std::uint8_t, 16>{}));  // the GNU build-id
  EXPECT_EQ(own->age, 0u);
  EXPECT_TRUE(crash_report::native_crash_text(r).starts_with("native crash in lm_crash_child+0x"))
      << crash_report::native_crash_text(r);
  // Every frame of the walk falls in a module, and each module is listed once.
  for (auto frame : r.frames) EXPECT_NE(module_of(r, frame), nullptr) << std::hex << frame;
  // Compares each pair of modules once by base address, as two entries for one module would share
  // it.
  for (std::size_t i = 0; i < r.modules.size(); ++i) {
    for (std::size_t j = i + 1; j < r.modules.size(); ++j) EXPECT_NE(r.modules[i].base, r.modules[j].base);
  }
}

// The record has its own signal numbers: SIGBUS is 7 and SIGSYS 31 on x86-64 Linux, but they are
// stored as 10 and 12. SIGABRT (6) and SIGSEGV (11) are the same in both.
TEST(NativeCrashHandler, SignalsAreNumberedAsTheEventTableNamesThem) {
  struct Case {
    std::string mode;
    std::uint32_t code;
    std::string type;
  };
  for (const auto& c : {Case{"bus", 10, "SIGBUS"}, Case{"abort", 6, "SIGABRT"}}) {
    const auto crash = crash_child(c.mode);
    ASSERT_TRUE(crash.record) << c.mode;
    EXPECT_EQ(crash.record->code, c.code) << c.mode;
    EXPECT_EQ(crash_report::crash_exception_type(crash.record->kind, crash.record->code), c.type);
  }
  EXPECT_EQ(record_signal_number(SIGBUS), 10u);
  EXPECT_EQ(record_signal_number(SIGSYS), 12u);
  EXPECT_EQ(record_signal_number(SIGSEGV), 11u);
}

// A longer walk is cut at 64 frames and the record stays readable; it is not dropped.
TEST(NativeCrashHandler, ADeepStackKeepsSixtyFourFrames) {
  const auto crash = crash_child("deep");
  ASSERT_TRUE(crash.record);
  EXPECT_EQ(crash.record->frames.size(), 64u);
}

// With its stack used up, a thread can run a signal handler only on an alternate stack, and Linux
// keeps that setting per thread. The main thread's alternate stack would not help here.
TEST(NativeCrashHandler, AStackOverflowOnAStartedThreadIsRecordedNamedOrNot) {
  for (const char* mode : {"thread-overflow", "unnamed-thread-overflow"}) {
    SCOPED_TRACE(mode);
    const auto crash = crash_child(mode);
    ASSERT_TRUE(crash.record) << crash.child.output;
    EXPECT_EQ(crash.record->code, 11u);
    EXPECT_EQ(crash.record->frames.size(), 64u);
    const auto* own = module_of(*crash.record, crash.record->frames[0]);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->name, "lm_crash_child");
  }
}

// The library is not yet loaded at installation, so a module list taken only at that time would
// miss the faulting frame.
TEST(NativeCrashHandler, ALibraryLoadedAfterInstallationIsAModule) {
  const auto crash = crash_child("library");
  ASSERT_TRUE(crash.record) << crash.child.output;
  const auto* library = module_of(*crash.record, crash.record->frames[0]);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->name, "liblm_crash_child_library.so");
  EXPECT_NE(library->id, (std::array<std::uint8_t, 16>{}));
}

// The signal must still be what ends the child, so that a parent process sees the same status as
// without the handler.
TEST(NativeCrashHandler, TheProcessEndsAsItWouldWithout) {
  const auto segv = crash_child("segv");
  EXPECT_EQ(segv.child.signal, SIGSEGV);
  const auto aborted = crash_child("abort");
  EXPECT_EQ(aborted.child.signal, SIGABRT);
}

TEST(NativeCrashHandler, AnEarlierHandlerComesFirstAndOnlyWhatEndsTheProcessIsRecorded) {
  const struct {
    const char* mode;
    int signal;     // the child's end: a signal, or
    int exit_code;  // its exit code
    bool recorded;
  } cases[] = {
      {"chain", 0, 42, false},             // it ended the process its own way
      {"chain-default", SIGSEGV, 0, true},  // the default action came back
      {"ignored", 0, 0, false},            // a raised signal that was ignored before
      {"abort-handler", SIGABRT, 0, true},  // abort() goes on after a handler returns
  };
  for (const auto& c : cases) {
    const auto crash = crash_child(c.mode);
    EXPECT_EQ(crash.child.signal, c.signal) << c.mode << "\n" << crash.child.output;
    // A child ended by a signal has no exit code of its own, so the code is compared only for a
    // normal exit.
    if (c.signal == 0) {
      EXPECT_EQ(crash.child.exit_code, c.exit_code) << c.mode;
    }
    EXPECT_EQ(crash.written, c.recorded) << c.mode;
    if (c.recorded) {
      EXPECT_TRUE(crash.record) << c.mode;
    }
  }
}

// Any file that opens counts as written, so even an empty one would fail this test.
TEST(NativeCrashHandler, DisarmedItWritesNothing) {
  const auto crash = crash_child("disarmed");
  EXPECT_FALSE(crash.written);
  EXPECT_NE(crash.child.exit_code, 4);
}

TEST(NativeCrashHandler, ALaterInstallationReplacesPathAndRelease) {
  const auto crash = crash_child("moved");
  ASSERT_TRUE(crash.record);
  EXPECT_EQ(crash.record->release, "0.1.2");
  EXPECT_FALSE(crash.old_written);
}

// "installed" must be the last line of output, which shows that the child ran on past the
// recovered fault and then left normally.
TEST(NativeCrashHandler, AFaultAnEarlierHandlerRecoversFromIsNoCrash) {
  const auto crash = crash_child("again");
  EXPECT_TRUE(crash.child.output.ends_with("\ninstalled\n")) << crash.child.output;
  EXPECT_EQ(crash.child.exit_code, 0);
  EXPECT_FALSE(crash.written);
}

// libunwind can also supply the functions that C++ exceptions unwind with, so its name must not
// show up in what the child prints after its catch.
TEST(NativeCrashHandler, ExceptionsKeepTheirUnwinder) {
  const auto crash = crash_child("exceptions");
  EXPECT_EQ(crash.child.exit_code, 0);
  EXPECT_TRUE(crash.child.output.starts_with("caught ")) << crash.child.output;
  EXPECT_EQ(crash.child.output.find("libunwind"), std::string::npos) << crash.child.output;
}

// 40 characters are cut to 32. The byte 0xff cannot occur in UTF-8, and it empties the whole text
// instead of being cut off the end.
TEST(NativeCrashHandler, ReleaseTextsAreCutOrDropped) {
  EXPECT_EQ(crash_child("segv", std::string(40, 'a')).record->release, std::string(32, 'a'));
  EXPECT_EQ(crash_child("segv", "0.1.2\xff").record->release, "");
}

// The link has to exist before the child starts, so this calls run_child itself; crash_child makes
// its own folder. Both the target's text and the link must survive.
TEST(NativeCrashHandler, ALinkAtTheRecordPathIsNotFollowed) {
  TempFolder folder("lm-crash-link");
  const auto target = folder / "elsewhere";
  { std::ofstream(target) << "kept"; }
  const auto path = folder / "crash-pending.bin";
  std::filesystem::create_symlink(target, path);
  const auto child = run_child(LM_CRASH_CHILD, {"segv", path.string(), "0.1.2"}, {std::string(test_support::CHILD_WITHOUT_SANITIZER_SIGNALS)});
  EXPECT_NE(child.exit_code, 0);
  EXPECT_EQ(test_support::read_file_text(target), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(NativeCrashHandler, AnOverlongPathIsRefused) {
  const auto installed = install_native_crash_handler(std::string(1024, 'a'), "0.1.2");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the data folder's path is too long");
}

// libc's file name carries a version suffix, so only its start is compared. Address 8 lies in the
// lowest page, where no module is mapped.
TEST(NativeCrashHandler, ModuleAtNamesTheProgramAndItsLibraries) {
  const auto own = module_at(reinterpret_cast<std::uint64_t>(&module_at));
  ASSERT_TRUE(own);
  EXPECT_EQ(crash_report::parsed_module(*own).name, "lm_crash_handler_tests");
  const auto libc = module_at(reinterpret_cast<std::uint64_t>(&::getpid));
  ASSERT_TRUE(libc);
  EXPECT_TRUE(crash_report::parsed_module(*libc).name.starts_with("libc.so")) << crash_report::parsed_module(*libc).name;
  EXPECT_FALSE(module_at(8));
}

// Frame 0 is the caller, not capture_stack itself. GoogleTest builds the test's class name from
// the test name, so the name is found inside the function's text.
TEST(NativeCrashHandler, CaptureStackNamesItsCallers) {
  const auto frames = capture_stack();
  ASSERT_GE(frames.size(), 2u);
  ASSERT_TRUE(frames[0].function);
  EXPECT_NE(frames[0].function->find("CaptureStackNamesItsCallers"), std::string::npos) << *frames[0].function;
}

}  // namespace
}  // namespace lumaro::platform::crash_handler
