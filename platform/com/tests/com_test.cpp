/*
 * Exercises the apartment and start counts, the injected failures and the failure texts through
 * the public functions. Counts outlive a test, so the tests balance their own successful calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lumaro/platform/com.h"
#include "lumaro/platform/com_sim.h"

namespace lumaro::platform::com {
namespace {

class Com : public ::testing::Test {
 protected:
  // Injected failures are process-wide, so one left unused would otherwise answer a call in a
  // later test.
  ~Com() override { sim::clear_failures(); }
};

TEST_F(Com, EachThreadHasItsOwnApartment) {
  EXPECT_EQ(co_initialize_ex(COINIT_MULTITHREADED), win32::S_OK);
  EXPECT_EQ(co_initialize_ex(COINIT_MULTITHREADED), win32::S_FALSE);
  EXPECT_EQ(co_initialize_ex(COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  // The refused call was not counted, so two calls need balancing, not three.
  EXPECT_EQ(apartment_depth(), 2u);
  // Runs while this thread still holds its multithreaded apartment; shared state would answer
  // RPC_E_CHANGED_MODE here.
  std::thread other([] {
    EXPECT_EQ(co_initialize_ex(COINIT_APARTMENTTHREADED), win32::S_OK);
    co_uninitialize();
    EXPECT_EQ(apartment_depth(), 0u);
  });
  other.join();
  co_uninitialize();
  co_uninitialize();
  EXPECT_EQ(apartment_depth(), 0u);
  // Left entirely, the thread may enter the other kind.
  EXPECT_EQ(co_initialize_ex(COINIT_APARTMENTTHREADED), win32::S_OK);
  co_uninitialize();
}

TEST_F(Com, MediaFoundationCountsItsStarts) {
  EXPECT_EQ(mf_startup(0x10070, MFSTARTUP_FULL), MF_E_BAD_STARTUP_VERSION);
  EXPECT_EQ(mf_startup(MF_VERSION, MFSTARTUP_FULL), win32::S_OK);
  EXPECT_EQ(mf_start_count(), 1u);
  EXPECT_EQ(mf_shutdown(), win32::S_OK);
  EXPECT_EQ(mf_shutdown(), win32::MF_E_SHUTDOWN);
}

TEST_F(Com, InjectedFailuresComeAfterTheSkippedCalls) {
  // Skip 1 lets the first call through and fails the second.
  sim::fail(sim::ComCall::CoInitializeEx, win32::E_OUTOFMEMORY, 1);
  EXPECT_EQ(co_initialize_ex(COINIT_MULTITHREADED), win32::S_OK);
  EXPECT_EQ(co_initialize_ex(COINIT_MULTITHREADED), win32::E_OUTOFMEMORY);
  // The failed call left the depth at 1, so one co_uninitialize balances it.
  EXPECT_EQ(apartment_depth(), 1u);
  co_uninitialize();
  sim::fail(sim::ComCall::MFStartup, win32::E_FAIL);
  EXPECT_EQ(mf_startup(MF_VERSION, MFSTARTUP_FULL), win32::E_FAIL);
  EXPECT_EQ(mf_start_count(), 0u);
}

TEST_F(Com, FailureTexts) {
  EXPECT_EQ(co_initialize_failure_text(RPC_E_CHANGED_MODE),
            "COM is already initialised in another apartment on this thread");
  EXPECT_EQ(co_initialize_failure_text(win32::E_OUTOFMEMORY),
            "CoInitializeEx failed: " + win32::hresult_text(win32::E_OUTOFMEMORY));
  EXPECT_EQ(mf_startup_failure_text(win32::E_FAIL), "MFStartup failed: " + win32::hresult_text(win32::E_FAIL));
}

}  // namespace
}  // namespace lumaro::platform::com
