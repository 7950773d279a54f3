#include "lumaro/platform/usb_sim_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/usb_watcher.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::platform::usb::sim {
namespace {

using namespace std::chrono_literals;

// A loopback port where nothing listens right now.
std::uint16_t free_port() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), len), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len), 0);
  return ntohs(address.sin_port);
}

TEST(SimUsbBus, StateLinesReadExactly) {
  const SimBusPhone phone{"R58M12345", 4, 47900, 1};
  EXPECT_EQ(sim_bus_line(phone), "android serial=R58M12345 port=4 app=47900 version=1");
  EXPECT_EQ(parse_sim_bus(sim_bus_line(phone) + "\n\nandroid serial=B port=5\n"),
            (std::vector<SimBusPhone>{phone, SimBusPhone{"B", 5, 0, 2}}));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"ipad serial=A", "usb.state line 1: not an android line"},
      {"android port=3", "usb.state line 1: no serial"},
      {"android serial=A\nandroid serial=B port=0", "usb.state line 2: bad port `0`"},
      {"android serial=A app=65536", "usb.state line 1: bad app `65536`"},
      {"android serial=A colour=red", "usb.state line 1: unknown key `colour`"},
      {"android serial=A version", "usb.state line 1: `version` is not key=value"},
      {"android serial=\x01", "usb.state line 1: bad serial `\x01`"},
  };
  for (const Case& c : refused) {
    auto parsed = parse_sim_bus(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(SimUsbBus, PlugAndUnplugKeepOnePhonePerSerialAndPort) {
  test_support::TempFolder root("lm-sim-usb");
  const std::string folder = root.path().string();
  EXPECT_EQ(read_sim_bus(folder), std::vector<SimBusPhone>{});
  ASSERT_TRUE(plug_sim_phone(folder, SimBusPhone{"A", 3, 0, 2}));
  ASSERT_TRUE(plug_sim_phone(folder, SimBusPhone{"B", 4, 0, 2}));
  ASSERT_TRUE(plug_sim_phone(folder, SimBusPhone{"A", 5, 0, 2}));  // replugged elsewhere
  auto taken = plug_sim_phone(folder, SimBusPhone{"C", 4, 0, 2});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "port 4 holds B");
  EXPECT_FALSE(plug_sim_phone(folder, SimBusPhone{"with space", 6, 0, 2}));
  EXPECT_EQ(read_sim_bus(folder), (std::vector<SimBusPhone>{{"B", 4, 0, 2}, {"A", 5, 0, 2}}));
  EXPECT_EQ(unplug_sim_phone(folder, "B"), true);
  EXPECT_EQ(unplug_sim_phone(folder, "B"), false);
  EXPECT_EQ(read_sim_bus(folder), (std::vector<SimBusPhone>{{"A", 5, 0, 2}}));
}

// A phone plugged in through the root's file (as another program plugs it) is switched by the
// watcher over the root's bus, and its app, reached on its TCP port, carries an LMUX session; a
// later connection carries the next session, without what the host sent after the first left.
TEST(SimUsbBus, APhonePluggedThroughTheRootIsSwitchedAndItsAppReachesTheHost) {
  test_support::TempFolder root("lm-sim-usb");
  const std::string folder = root.path().string();
  const std::uint16_t app_port = free_port();
  SimRootUsbContext bus(folder);
  EXPECT_TRUE(bus.list_devices()->empty());
  ASSERT_TRUE(plug_sim_phone(folder, SimBusPhone{"R58M12345", 3, app_port, 2}));

  std::mutex mu;
  std::condition_variable handed;
  std::vector<std::pair<std::string, transport::MuxStream>> streams;
  std::vector<usb_host::UsbDeviceRow> rows;
  std::atomic<bool> stop{false};
  UsbWatcherInputs inputs;
  inputs.settings = UsbWatcherSettings::make(255);
  inputs.bus = &bus;
  inputs.streams = [&](const std::string& name, transport::MuxStream stream) {
    std::lock_guard lock(mu);
    streams.emplace_back(name, std::move(stream));
    handed.notify_all();
    return true;
  };
  inputs.log = [](std::string_view) {};
  inputs.report = [&](const std::vector<usb_host::UsbDeviceRow>& r) { rows = r; };
  inputs.stop = &stop;
  auto loop = std::make_unique<UsbWatcherLoop>(std::move(inputs));
  // Set before the loop goes, also after a failed assertion: its link thread ends only then.
  struct StopFirst {
    std::atomic<bool>& stop;
    ~StopFirst() { stop = true; }
  } stop_first{stop};
  for (int i = 0; i < 3; ++i) loop->scan();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].accessory);
  EXPECT_EQ(rows[0].serial, "R58M12345");
  EXPECT_EQ(rows[0].label, "usb SAMSUNG Galaxy Tab (18d1:2d01, bus 1 port [3])");

  auto address = test_device::socket_address("127.0.0.1", app_port);
  ASSERT_TRUE(address);
  // One session: the device's side connects to the app and says Goodbye, which the host's side
  // of the stream handed over receives.
  std::optional<test_device::MuxPeer> device;
  std::optional<transport::MuxLink> host;
  const auto open_session = [&] {
    auto peer = test_device::connect_mux(*address);
    ASSERT_TRUE(peer) << peer.error().text();
    device.emplace(std::move(*peer));
    std::optional<transport::MuxStream> stream;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(handed.wait_for(lock, 10s, [&] { return !streams.empty(); }));
      EXPECT_EQ(streams.front().first, rows[0].label);
      stream = std::move(streams.front().second);
      streams.clear();
    }
    auto link = transport::MuxLink::start(std::move(*stream));
    ASSERT_TRUE(link) << link.error().text();
    host.emplace(std::move(*link));
    ASSERT_TRUE(device->control->send(protocol::Goodbye{}));
    auto received = host->recv_control(5s);
    ASSERT_TRUE(received && *received);
  };
  ASSERT_NO_FATAL_FAILURE(open_session());

  // The app leaves; the host writes once more, then lets its session go.
  device.reset();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(host->send_control(protocol::Goodbye{}));
  host.reset();
  ASSERT_NO_FATAL_FAILURE(open_session());
  // The stale Goodbye, before this session's preamble, would have broken the device's side.
  ASSERT_TRUE(host->send_control(protocol::Reject{}));
  auto answer = device->control->recv(5s);
  ASSERT_TRUE(answer && *answer) << (answer ? "nothing" : answer.error().text());
  EXPECT_TRUE(std::holds_alternative<protocol::Reject>(**answer));
  host.reset();
  device.reset();

  // Unplugged by the file: the accessory leaves the bus.
  ASSERT_EQ(unplug_sim_phone(folder, "R58M12345"), true);
  loop->scan();
  EXPECT_TRUE(rows.empty());
  stop = true;
  loop.reset();
}

}  // namespace
}  // namespace lumaro::platform::usb::sim
