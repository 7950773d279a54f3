// Test support: the own driver's fake end on simulated device interfaces, joined to the
// simulated computer so that each monitor the driver adds arrives as a display target of the
// own driver's family (friendly name from the request), and a pool over it on a fake clock that
// runs scheduled changes of the computer on the way.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lumaro/idd/fake_idd_device.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/virtual_display/idd_connection.h"
#include "lumaro/virtual_monitor/virtual_monitor_pool.h"

namespace lumaro::virtual_monitor::test {

namespace sim = platform::sim;
namespace dio = platform::device_io;

// A desk monitor and the own driver's adapter, which starts without monitors.
inline constexpr const char* kDesk = R"(
adapter description="GPU" luid=0x10:0 sources=2
output name="\\\\.\\DISPLAY1" width=1920 height=1080 friendly_name="Desk"
adapter description="Lumaro IDD" luid=0x20:0 sources=4
)";

inline constexpr std::uint16_t kVdl = 0x588C;

// How a monitor that the driver adds shows up on the computer.
enum class Arrival { Shown, OffDesktop, Never };

// The fake driver end; after each request the computer's monitors follow the driver's.
class JoinedDriverEnd final : public dio::sim::SimDriverEnd {
 public:
  JoinedDriverEnd(std::shared_ptr<idd::fake::FakeIddDevice> fake, std::shared_ptr<sim::SimComputer> computer)
      : fake_(std::move(fake)), computer_(std::move(computer)) {}

  Arrival arrival = Arrival::Shown;

  platform::win32::NtStatus create(dio::sim::FileObjectId file) override { return fake_->create(file); }
  dio::sim::SimIoResult device_control(dio::sim::FileObjectId file, std::uint32_t code,
                                       std::span<const std::uint8_t> input, std::span<std::uint8_t> output) override {
    auto result = fake_->device_control(file, code, input, output);
    sync();
    return result;
  }
  void cleanup(dio::sim::FileObjectId file) override {
    fake_->cleanup(file);
    sync();
  }
  // The computer's monitor of driver monitor `id`.
  std::optional<sim::MonitorId> monitor_of(std::uint32_t id) const {
    std::lock_guard lock(mu_);
    auto it = placed_.find(id);
    if (it == placed_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void sync() {
    std::lock_guard lock(mu_);
    const auto monitors = fake_->monitors();
    for (const auto& m : monitors) {
      if (placed_.contains(m.id) || skipped_.contains(m.id)) continue;
      if (arrival == Arrival::Never) {
        skipped_.insert(m.id);
        continue;
      }
      sim::MonitorSpec arriving;
      arriving.device_name = u"\\\\.\\DISPLAY" + sim::utf16_from_utf8(std::to_string(10 + m.id));
      const std::int32_t left = 1920 + 8000 * arrivals_++;
      arriving.rect = {left, 0, left + static_cast<std::int32_t>(m.request.width),
                   static_cast<std::int32_t>(m.request.height)};
      arriving.attached = arrival == Arrival::Shown;
      arriving.refresh_mhz = m.request.refresh_millihertz;
      const auto& name = m.request.name;
      arriving.friendly_name.assign(name.begin(), std::find(name.begin(), name.end(), u'\0'));
      arriving.edid_manufacturer_id = kVdl;
      placed_[m.id] = computer_->add_monitor(1, arriving);
    }
    for (auto it = placed_.begin(); it != placed_.end();) {
      const bool kept = std::any_of(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == it->first; });
      if (kept) {
        ++it;
      } else {
        computer_->remove_monitor(it->second);
        it = placed_.erase(it);
      }
    }
  }

  std::shared_ptr<idd::fake::FakeIddDevice> fake_;
  std::shared_ptr<sim::SimComputer> computer_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, sim::MonitorId> placed_;
  std::set<std::uint32_t> skipped_;
  std::int32_t arrivals_ = 0;  // each arrival to the right of the last, overlapping none
};

inline platform::win32::Guid driver_class() {
  const idd::Guid& g = idd::kInterfaceClass;
  return {g.data1, g.data2, g.data3, g.data4};
}

inline const std::u16string kDriverPath = u"\\\\?\\ROOT#DISPLAY#0000#{7c6f2a41-3b8e-4d52-9a1f-5e2c8b7d4a10}";

// A simulated computer with the own driver installed, and a pool over it.
class PoolFixture : public ::testing::Test {
 protected:
  PoolFixture() {
    auto loaded = sim::load_scenario(kDesk);
    EXPECT_TRUE(loaded.has_value());
    computer_ = *loaded;
    sim::SimComputer::install(computer_);
    display_ = platform::display_config::sim::sim_display_config(computer_);
    end_ = std::make_shared<JoinedDriverEnd>(fake_, computer_);
    io_->add_interface(driver_class(), kDriverPath, end_);
  }
  ~PoolFixture() override {
    pool_.reset();
    sim::SimComputer::install(nullptr);
  }

  std::unique_ptr<VirtualDriver> own_driver() {
    auto opened = open_virtual_driver(cli::VirtualDriverChoice::Ours, io_);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }
  VirtualMonitorPool& make_pool(std::unique_ptr<VirtualDriver> driver = nullptr, PoolSettings settings = {}) {
    if (!driver) driver = own_driver();
    pool_ = std::make_unique<VirtualMonitorPool>(std::move(driver), settings, log_.sink(), display_, clock_);
    return *pool_;
  }
  std::vector<std::string> lines() { return log_.lines(); }
  std::vector<std::string> lines_with(std::string_view part) { return log_.lines_with(part); }
  // The driver's monitor of `id` on the computer.
  sim::MonitorId on_computer(std::uint32_t id) {
    auto m = end_->monitor_of(id);
    EXPECT_TRUE(m.has_value());
    return m.value_or(0);
  }

  std::shared_ptr<sim::SimComputer> computer_;
  std::shared_ptr<platform::display_config::DisplayConfigApi> display_;
  std::shared_ptr<idd::fake::FakeIddDevice> fake_ = std::make_shared<idd::fake::FakeIddDevice>();
  std::shared_ptr<JoinedDriverEnd> end_;
  std::shared_ptr<dio::sim::SimDeviceIo> io_ = std::make_shared<dio::sim::SimDeviceIo>();
  test_support::FakeClock clock_;
  test_support::LogLines log_;
  std::unique_ptr<VirtualMonitorPool> pool_;
};

inline MonitorRequest panel(std::uint16_t w, std::uint16_t h, std::uint32_t mhz = 60000,
                            std::optional<protocol::PhysicalSize> mm = std::nullopt) {
  MonitorRequest r;
  r.width = w;
  r.height = h;
  r.refresh_mhz = mhz;
  r.physical_size = mm;
  return r;
}

}  // namespace lumaro::virtual_monitor::test
