/*
 * Drives the simulated devices through the facility's interface and reads the outcome back from
 * the table behind it or from the thread's last error. The table is one per process, so the
 * fixture clears it before and after each of its tests. The tests cover the limits at creation,
 * the checks at injection as a contact goes down, moves and lifts, and planned failures. The last
 * test stands apart and fixes the texts made from error codes.
 */
#include "lumaro/platform/pointer_input_sim.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace lumaro::platform::win32;

namespace lumaro::platform::pointer_input::sim {
namespace {

// The type is set twice, on the record and in its pointer info. The location keeps its default,
// since these tests look at ids and flags only.
PointerTypeInfo touch(std::uint32_t id, std::uint32_t flags) {
  PointerTypeInfo r;
  r.type = PT_TOUCH;
  r.touch_info.pointer_info.pointer_type = PT_TOUCH;
  r.touch_info.pointer_info.pointer_id = id;
  r.touch_info.pointer_info.pointer_flags = flags;
  return r;
}

// DOWN, MOVE and UP each carry exactly one transition flag, so one of them alone passes that check
// and two joined do not.
constexpr std::uint32_t DOWN = POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr std::uint32_t MOVE = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr std::uint32_t UP = POINTER_FLAG_UP;

class PointerInputSimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.reset(); }
  void TearDown() override { sim.reset(); }
  // The same table that api works on, so what goes in through api can be read here.
  PointerInputSim& sim = PointerInputSim::instance();
  std::shared_ptr<PointerInputApi> api = sim_pointer_input();
};

TEST_F(PointerInputSimTest, CreationChecksTypeCountAndMode) {
  struct Case {
    std::uint32_t type, count, mode;
    bool made;
  };
  // Pairs on both sides of each limit: a touch device takes 256 contacts but not 0 or 257, a pen
  // takes 1 but not 2, and feedback modes 1 and 3 pass where 0 and 4 fail.
  const Case cases[] = {{PT_TOUCH, 10, 1, true},   {PT_TOUCH, 256, 3, true}, {PT_TOUCH, 0, 1, false},
                        {PT_TOUCH, 257, 1, false}, {PT_PEN, 1, 1, true},     {PT_PEN, 2, 1, false},
                        {PT_POINTER, 1, 1, false}, {PT_TOUCH, 10, 0, false}, {PT_TOUCH, 10, 4, false}};
  for (const auto& c : cases) {
    const SyntheticPointerDevice d = api->create_synthetic_pointer_device(c.type, c.count, c.mode);
    EXPECT_EQ(d != 0, c.made) << c.type << " " << c.count << " " << c.mode;
    // Read after a refusal only, because a successful creation leaves the old error.
    if (!c.made) {
      EXPECT_EQ(api->get_last_error(), ERROR_INVALID_PARAMETER);
    }
  }
}

TEST_F(PointerInputSimTest, InjectionChecksWhatTheSystemChecks) {
  const SyntheticPointerDevice d = api->create_synthetic_pointer_device(PT_TOUCH, 2, POINTER_FEEDBACK_DEFAULT);
  ASSERT_NE(d, 0u);
  struct Case {
    const char* what;
    std::vector<PointerTypeInfo> records;
    Win32Error error;
  };
  PointerTypeInfo pen_record;
  pen_record.type = PT_PEN;
  pen_record.pen_info.pointer_info.pointer_type = PT_PEN;
  pen_record.pen_info.pointer_info.pointer_flags = POINTER_FLAG_UPDATE;
  // The order is part of the test, since all cases run on one device. Four refused frames holding
  // a down of 0 come before "a down", which succeeds only if they changed no contact. From there 0
  // is down until "a cancel", and the move after it is refused again.
  const Case cases[] = {
      {"no records", {}, ERROR_INVALID_PARAMETER},
      {"more than the device takes", {touch(0, DOWN), touch(1, DOWN), touch(2, DOWN)}, ERROR_INVALID_PARAMETER},
      {"a pen record on a touch device", {pen_record}, ERROR_INVALID_PARAMETER},
      {"one id twice", {touch(0, DOWN), touch(0, MOVE)}, ERROR_INVALID_PARAMETER},
      {"no transition", {touch(0, POINTER_FLAG_INRANGE)}, ERROR_INVALID_PARAMETER},
      {"two transitions", {touch(0, DOWN | UP)}, ERROR_INVALID_PARAMETER},
      {"a move before the down", {touch(0, MOVE)}, ERROR_INVALID_PARAMETER},
      {"an up before the down", {touch(0, UP)}, ERROR_INVALID_PARAMETER},
      {"a down", {touch(0, DOWN)}, ERROR_SUCCESS},
      {"a second down", {touch(0, DOWN)}, ERROR_INVALID_PARAMETER},
      {"a move beside an unknown up", {touch(0, MOVE), touch(1, UP)}, ERROR_INVALID_PARAMETER},
      {"a move", {touch(0, MOVE)}, ERROR_SUCCESS},
      {"a cancel", {touch(0, UP | POINTER_FLAG_CANCELED)}, ERROR_SUCCESS},
      {"a move after the lift", {touch(0, MOVE)}, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api->inject_synthetic_pointer_input(d, c.records), c.error == ERROR_SUCCESS) << c.what;
    // The logged call gives the outcome of successes too, which the last error does not.
    EXPECT_EQ(sim.injections().back().error, c.error) << c.what;
  }
  api->destroy_synthetic_pointer_device(d);
  const auto down = touch(0, DOWN);
  EXPECT_FALSE(api->inject_synthetic_pointer_input(d, std::span(&down, 1)));
  EXPECT_EQ(api->get_last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(PointerInputSimTest, InjectedFailuresAndTheLastErrorArePerThread) {
  const SyntheticPointerDevice d = api->create_synthetic_pointer_device(PT_TOUCH, 10, POINTER_FEEDBACK_DEFAULT);
  // Two failures are planned, so of the three equal downs below the first two are denied and the
  // third is taken. The third could not pass if a denied down had put contact 0 down.
  sim.fail_inject(PT_TOUCH, ERROR_ACCESS_DENIED, 2);
  const auto down = touch(0, DOWN);
  EXPECT_FALSE(api->inject_synthetic_pointer_input(d, std::span(&down, 1)));
  EXPECT_EQ(api->get_last_error(), ERROR_ACCESS_DENIED);
  // Starts at 1 so that the check shows the thread really wrote ERROR_SUCCESS, the starting value
  // of its own last error.
  Win32Error other = 1;
  std::thread([&] { other = api->get_last_error(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_FALSE(api->inject_synthetic_pointer_input(d, std::span(&down, 1)));
  EXPECT_TRUE(api->inject_synthetic_pointer_input(d, std::span(&down, 1)));
  // Three calls are in the log, but only the taken one counts here.
  EXPECT_EQ(sim.accepted_records().size(), 1u);

  sim.reset();
  EXPECT_FALSE(api->inject_synthetic_pointer_input(d, std::span(&down, 1)));  // old handles stay invalid
  EXPECT_EQ(api->get_last_error(), ERROR_INVALID_HANDLE);
}

TEST(Win32ErrorText, GivesTheMessageAndTheHresult) {
  // The number is 0x80070000 with the code in the low 16 bits: 87 is 0x57 and gives 0x80070057.
  EXPECT_EQ(win32::win32_error_hresult_text(ERROR_INVALID_PARAMETER), "The parameter is incorrect. (0x80070057)");
  EXPECT_EQ(win32::win32_error_hresult_text(ERROR_ACCESS_DENIED), "Access is denied. (0x80070005)");
  // 1460 is 0x5B4. A code without a message gives the number alone, with no brackets.
  EXPECT_EQ(win32::win32_error_hresult_text(1460), "0x800705B4");
  // Success is not put into the 0x8007 range; it stays 0.
  EXPECT_EQ(win32::win32_error_hresult_text(0), "The operation completed successfully. (0x00000000)");
}

}  // namespace
}  // namespace lumaro::platform::pointer_input::sim
