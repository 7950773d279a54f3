/*
 * Checks that an Event signal is consumed by one wait or stays until reset, and that wait_any
 * returns the lowest signalled index, or nothing on timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumaro/platform/iddcx.h"

namespace lumaro::platform::iddcx {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, AutoResetSignalWakesOneWaitAndManualResetStays) {
  Event automatic(false);
  automatic.set();
  EXPECT_TRUE(automatic.wait(0ns));
  EXPECT_FALSE(automatic.wait(0ns));

  Event manual(true);
  manual.set();
  EXPECT_TRUE(manual.wait(0ns));
  EXPECT_TRUE(manual.wait(0ns));
  manual.reset();
  EXPECT_FALSE(manual.wait(1ms));
}

TEST(EventTest, WaitAnyGivesTheFirstSignalledOrNothing) {
  Event stop, frame;
  Event* both[] = {&stop, &frame};
  EXPECT_FALSE(Event::wait_any(both, 2ms).has_value());
  frame.set();
  EXPECT_EQ(Event::wait_any(both, 0ns), 1u);
  stop.set();
  // The wait above consumed frame's signal, so it is set again; index 0 then wins and leaves frame
  // signalled for index 1.
  frame.set();
  EXPECT_EQ(Event::wait_any(both, 0ns), 0u);
  EXPECT_EQ(Event::wait_any(both, 0ns), 1u);

  // A signal from another thread wakes a waiting caller.
  std::thread setter([&] {
    std::this_thread::sleep_for(5ms);
    frame.set();
  });
  // Ten seconds only bounds a failure; the signal normally ends this wait after about 5ms.
  EXPECT_EQ(Event::wait_any(both, 10s), 1u);
  setter.join();
}

}  // namespace
}  // namespace lumaro::platform::iddcx
