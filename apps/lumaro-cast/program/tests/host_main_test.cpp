// host_main in this process, where COM and Media Foundation can be made to fail: one "error:"
// line with exit code 1, COM and Media Foundation left as they were found.

#include "lumaro/cast_program/host_main.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lumaro/platform/com.h"
#include "lumaro/platform/com_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::cast_program {
namespace {

namespace com = platform::com;

// Calls host_main inside the test process, so environment variables, simulated COM failures and
// the thread's apartment outlive a test unless it puts them back.
class HostMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LM_USER_KEY_DIR", (folder_ / "user-key").c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  void TearDown() override {
    // Also runs after an assertion has ended a test early, so a simulated failure cannot reach the
    // next test.
    com::sim::clear_failures();
    ::unsetenv("LM_USER_KEY_DIR");
  }

  // host_main on `list-paired` over a keys file of the test's own; its exit code and standard error.
  std::pair<int, std::string> list_paired() {
    const std::vector<std::string> args = {"lumaro-cast", "list-paired", "--keys-file",
                                           (folder_ / "host-keys.bin").string()};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams must be captured before this call and both captures ended after it: GoogleTest
    // allows one capture per stream at a time, so one left open would break the next call.
    const int code = host_main(args);
    std::string err = ::testing::internal::GetCapturedStderr();
    (void)::testing::internal::GetCapturedStdout();
    return {code, err};
  }

  test_support::TempFolder folder_{"lm-host-main"};
};

// Drops one final line break, then takes what follows the last one left: "a\nb\n" gives "b".
// Without any break, rfind returns npos, and npos + 1 wraps to 0, which gives the whole text.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST_F(HostMainTest, StartUpFailuresEndWithOneErrorLine) {
  struct Case {
    std::string name;
    com::sim::ComCall call;
    com::HResult code;
    std::string text;
  };
  const com::HResult out_of_memory = static_cast<com::HResult>(0x8007000E);
  const Case cases[] = {
      {"CoInitializeEx", com::sim::ComCall::CoInitializeEx, out_of_memory,
       com::co_initialize_failure_text(out_of_memory)},
      {"MFStartup", com::sim::ComCall::MFStartup, out_of_memory, com::mf_startup_failure_text(out_of_memory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::sim::fail(c.call, c.code);
    const auto [code, err] = list_paired();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(last_line(err), "error: " + c.text);
    // Equal first and last positions mean the prefix occurs once; that it occurs at all is checked
    // just above.
    EXPECT_EQ(err.find("error: "), err.rfind("error: ")) << err;
    // In the MFStartup case this shows that COM is not left initialised when a later step of the
    // start fails.
    EXPECT_EQ(com::apartment_depth(), 0u);
    EXPECT_EQ(com::mf_start_count(), 0u);
    // Cleared every round; otherwise the CoInitializeEx failure would still be active when
    // MFStartup is tried.
    com::sim::clear_failures();
  }
}

// A thread cannot change its apartment type once it is set, so entering a single-threaded
// apartment first makes host_main's own initialisation fail.
TEST_F(HostMainTest, ComInAnotherApartment) {
  ASSERT_EQ(com::co_initialize_ex(com::COINIT_APARTMENTTHREADED), platform::win32::S_OK);
  const auto [code, err] = list_paired();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(last_line(err), "error: COM is already initialised in another apartment on this thread");
  EXPECT_EQ(com::apartment_depth(), 1u);  // the caller's apartment stays
  EXPECT_EQ(com::mf_start_count(), 0u);
  // Balances the test's own co_initialize_ex; without it, later tests on this thread would start
  // inside this apartment.
  com::co_uninitialize();
}

TEST_F(HostMainTest, ShutsDownWhatItStarted) {
  // A failing MFShutdown does not change the exit code.
  for (bool shutdown_fails : {false, true}) {
    SCOPED_TRACE(shutdown_fails);
    if (shutdown_fails) com::sim::fail(com::sim::ComCall::MFShutdown, static_cast<com::HResult>(0x80004005));
    const auto [code, err] = list_paired();
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err.find("error: "), std::string::npos) << err;
    // Must hold in both rounds: a failed MFShutdown must not keep host_main from leaving COM.
    EXPECT_EQ(com::apartment_depth(), 0u);
    com::sim::clear_failures();
  }
}

}  // namespace
}  // namespace lumaro::cast_program
