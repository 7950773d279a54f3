/*
 * Tests the USB watcher body and the choice of bus against simulated phones. The first test runs a
 * real watcher thread, follows its messages to the engine's command channel and sends a connect
 * request back. The second sets LM_SIM_ROOT and plugs a phone in through the folder it names.
 */
#include "lumaro/desktop/engine_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lumaro/platform/usb_sim.h"
#include "lumaro/platform/usb_sim_root.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

TEST(UsbWatcherBodyTest, APhoneOnTheBusReachesTheEngineAsACableDevice) {
  auto bus = std::make_shared<platform::usb::sim::SimUsbContext>();
  platform::usb::sim::SimAndroidPhone phone(bus);
  bus->plug(phone.phone());
  auto [commands, receiver] = base::make_channel<host_app::EngineCommand>();
  auto clients = std::make_shared<host_core::CableClientChannel>();
  auto watcher = host_app::start_usb_watcher(clients, 7, commands, usb_watcher_body(bus));
  ASSERT_NE(watcher, nullptr);
  std::shared_ptr<host_app::CableRequests> requests;
  std::optional<std::vector<host_app::CableDevice>> devices;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The request handle and the device list are separate messages, so the loop accepts them in
  // either order and keeps the first list. One deadline covers the whole wait, and a silent
  // watcher fails the test after ten seconds instead of hanging it.
  while (!requests || !devices) {
    auto got = receiver.recv_until(until);
    ASSERT_TRUE(got);
    if (auto* ready = std::get_if<host_app::command::UsbWatcherReady>(&*got)) requests = ready->requests;
    if (auto* found = std::get_if<host_app::command::UsbDevices>(&*got); found && !devices) devices = found->devices;
  }
  const auto phone_row = std::ranges::find(*devices, std::string("R58M12345"), &host_app::CableDevice::cable_id);
  ASSERT_NE(phone_row, devices->end());
  EXPECT_EQ(phone_row->usb_serial, "R58M12345");
  EXPECT_EQ(phone_row->status, host_app::CABLE_READY);
  EXPECT_FALSE(phone.started()) << "the phone switches only when asked";
  EXPECT_TRUE(requests->connect("R58M12345"));
  // The request crosses to the watcher's thread and is picked up before a later scan, so the
  // result has to be polled for.
  const auto switched_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!phone.started() && std::chrono::steady_clock::now() < switched_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(phone.started());
  watcher.reset();  // the stop ends the loop within its sleep slice
  EXPECT_FALSE(requests->connect("R58M12345"));
}

}  // namespace
}  // namespace lumaro::desktop

namespace lumaro::desktop {
namespace {

// With LM_SIM_ROOT the app watches the simulated computer's bus, where other programs plug phones.
TEST(DesktopUsbBusTest, TheSimulatedComputersBusWithASimRoot) {
  test_support::TempFolder root("lm-desktop-usb");
  ASSERT_EQ(::setenv("LM_SIM_ROOT", root.path().c_str(), 1), 0);
  // The variable is needed only during this call. It is removed before the next assertion, so a
  // failure there cannot leave it set for other tests.
  auto bus = desktop_usb_bus();
  ::unsetenv("LM_SIM_ROOT");
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(bus->list_devices()->empty());
  // Plugged in after the bus was made and found empty, so the next listing has to notice the
  // change.
  ASSERT_TRUE(platform::usb::sim::plug_sim_phone(root.path().string(), {"R58M12345", 3, 0, 2}));
  auto listed = bus->list_devices();
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().serial_number, "R58M12345");
}

}  // namespace
}  // namespace lumaro::desktop
