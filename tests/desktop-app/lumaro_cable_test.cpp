// The desktop app's cables, through the real program: a scripted Android phone that another
// program plugs into the simulated computer's USB bus, and an iPad that a fake usbmux service
// reports, each appear as a cable row, pair and stream with the test device on the far end of
// the cable, and then are one row with the paired device, found by their USB serial. In the
// fixture of app_fixture.h, with a simulated computer of each test's own.
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "lumaro/base/json.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/fake_usbmux_service.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
using lumaro::base::JsonValue;
using lumaro::test_support::read_file_text;
using lumaro::test_support::spawn_process;
using lumaro::test_support::wait_exit_code;

using namespace lumaro::desktop_app_test;

constexpr std::uint16_t PHONE_APP_PORT = 47900;  // the simulated phone's app
constexpr std::uint16_t IPAD_APP_PORT = 47910;   // the bridge to the iPad's app tunnels
constexpr std::uint16_t USBMUX_PORT = 27015;     // the app's usbmux service address

// The app state's device entry that has a connection `id`, as JavaScript.
std::string device_with(const std::string& id) {
  return "JSON.parse(await window.__LUMARO_SHELL__.core.invoke('get_state')).devices.find(d => "
         "d.connections.some(c => c.id === '" + id + "'))";
}

// Pumps bytes both ways between two sockets until either side closes.
void pump(int a, int b) {
  std::uint8_t buffer[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 20000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      const int to = i == 0 ? b : a;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    }
  }
}

// The iPad's app: each tunnel that the fake usbmux service opens to it is joined to the next
// connection of the test device on 127.0.0.1:IPAD_APP_PORT.
class IpadApp {
 public:
  explicit IpadApp(lumaro::test_support::FakeUsbmuxService& service) : service_(service) {
    listener_ = lumaro::base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address = lumaro::test_support::loopback(IPAD_APP_PORT);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      throw std::runtime_error("ipad app: listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~IpadApp() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      lumaro::base::UniqueFd device(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!device.valid()) continue;
      try {
        lumaro::base::UniqueFd tunnel = service_.take_tunnel(std::chrono::seconds(30));
        pump(device.get(), tunnel.get());
      } catch (const std::exception&) {
      }
    }
  }

  lumaro::test_support::FakeUsbmuxService& service_;
  lumaro::base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LumaroCables : public AppFixture {
 protected:
  LumaroCables() { extra_env_ = {"LM_SIM_ROOT=" + sim_root()}; }

  std::string sim_root() const { return (root_ / "sim").string(); }

  // Opens the pairing window; its six digits.
  static std::string pairing_code(Hook& hook) {
    if (!click_button(hook, "Pair a new device")) return {};
    const JsonValue code = hook.wait_in_page(
        "(document.querySelector('[aria-label^=\"Pairing code\"]')?.textContent ?? '').replace(/\\D/g, '')");
    return code.is_string() ? *code.as_string() : std::string();
  }

  static bool connect(Hook& hook, const std::string& id) {
    return hook.wait_in_page("await window.__LUMARO_SHELL__.core.invoke('connect', {id: '" + id + "'})") ==
           JsonValue(true);
  }

  // The test device against the far end of a cable: `pair` with the code, or `stream`.
  int device(const std::vector<std::string>& args, std::uint16_t port) {
    std::vector<std::string> argv = {LUMARO_TEST_DEVICE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string extra : {"--host", "127.0.0.1", "--lmux", "--identity"}) argv.push_back(extra);
    argv.push_back((root_ / "device.bin").string());
    argv.insert(argv.begin() + 2, {"--port", std::to_string(port)});
    const pid_t pid = spawn_process(argv, {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, root_ / "device.out");
    return wait_exit_code(pid, 90s).value_or(-1);
  }

  // Waits up to 30 s for the engine's log to hold the line `line`.
  bool wait_for_log_line(const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logs().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Pairs over the cable of `id` once `ready` (JavaScript) holds after the connect: the device
  // joins the paired devices.
  void pair_over_cable(Hook& hook, const std::string& id, std::uint16_t port, const std::string& ready) {
    const auto explain = [&] { return logs() + read_file_text(root_ / "device.out"); };
    const std::string code = pairing_code(hook);
    ASSERT_EQ(code.size(), 6u) << explain();
    ASSERT_TRUE(connect(hook, id)) << explain();
    ASSERT_EQ(hook.wait_in_page(ready), JsonValue(true)) << explain();
    ASSERT_EQ(device({"pair", "--code", code}, port), 0) << explain();
    EXPECT_EQ(hook.wait_in_page("JSON.parse(await window.__LUMARO_SHELL__.core.invoke('get_state')).paired.length === 1"),
              JsonValue(true))
        << explain();
  }

  // Streams over the cable of `id` (its link open), then checks that the cable row is the paired
  // device, learnt by its USB serial: one row with the cable, during and after the session.
  void stream_and_merge(Hook& hook, const std::string& id, std::uint16_t port, const std::string& serial) {
    const auto explain = [&] { return logs() + read_file_text(root_ / "stream.out"); };
    const pid_t stream = spawn_process({LUMARO_TEST_DEVICE_PROGRAM, "stream", "--host", "127.0.0.1", "--port",
                                        std::to_string(port), "--lmux", "--identity", (root_ / "device.bin").string(),
                                        "--seconds", "8"},
                                       {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, root_ / "stream.out");
    ASSERT_GT(stream, 0);
    track(stream);
    const std::string state = "JSON.parse(await window.__LUMARO_SHELL__.core.invoke('get_state'))";
    EXPECT_EQ(hook.wait_in_page("(s => s.state === 'streaming' && s.link)(" + state + ".session)"), JsonValue("usb"))
        << explain();
    // The one row of the device: the cable's, with the paired device in it.
    const std::string merged = "(s => s.devices.length === 1 && s.paired.length === 1 && s.devices[0].pairedId === "
                               "s.paired[0].id && s.devices[0].connections.some(c => c.id === '" + id + "'))(" +
                               state + ")";
    EXPECT_EQ(hook.wait_in_page(merged), JsonValue(true)) << explain();
    EXPECT_TRUE(wait_for_log_line(" is the device with USB serial " + serial)) << explain();

    // The device decodes the video to its end and says Goodbye; the row stays the paired device.
    EXPECT_EQ(wait_exit_code(stream, 60s), 0) << explain();
    std::erase(running_, stream);
    std::smatch decoded;
    const std::string out = read_file_text(root_ / "stream.out");
    ASSERT_TRUE(std::regex_search(out, decoded, std::regex(R"(frames (\d+) decoded)"))) << explain();
    EXPECT_GT(std::stoul(decoded[1].str()), 0u) << out;
    EXPECT_EQ(hook.wait_in_page(state + ".session.state === 'idle'"), JsonValue(true)) << explain();
    EXPECT_EQ(hook.wait_in_page(merged), JsonValue(true)) << explain();
  }
};

TEST_F(LumaroCables, AnAndroidPhonePluggedInByAnotherProgramPairsAndStreamsOverAccessoryMode) {
  auto hook = open_app();
  ASSERT_TRUE(hook);
  // Another program plugs the phone into the simulated computer's bus.
  const pid_t plug = spawn_process({LUMARO_SIM_USB_PROGRAM, "plug", "android", "--serial", "R58M12345", "--app-port",
                                    std::to_string(PHONE_APP_PORT)},
                                   {"PATH=/usr/bin:/bin", "LM_SIM_ROOT=" + sim_root()}, root_ / "plug.out");
  ASSERT_EQ(wait_exit_code(plug, 30s), 0) << read_file_text(root_ / "plug.out");
  const std::string id = "connect:usb:R58M12345";
  ASSERT_EQ(hook->wait_in_page("(d => d && d.name)(" + device_with(id) + ")"), JsonValue("SAMSUNG Galaxy Tab"))
      << logs();
  // The connect switches it to accessory mode; its link is open once the row says so.
  pair_over_cable(*hook, id, PHONE_APP_PORT,
                  "(d => !!d && d.detail.includes('connected by cable'))(" + device_with(id) + ")");
  // The accessory link stays open, and the computer cannot see that the pairing program left: the
  // host lets that session go once no Hello came in time. Only then does the link look for the
  // start of the next session, so the stream starts after it.
  ASSERT_TRUE(wait_for_log_line("session: handshake with usb SAMSUNG Galaxy Tab (18d1:2d01, bus 1 port [3]): "
                                "the client sent no Hello in time"))
      << logs();
  stream_and_merge(*hook, id, PHONE_APP_PORT, "R58M12345");
}

TEST_F(LumaroCables, AnIpadOnAFakeUsbmuxServicePairsAndStreams) {
  lumaro::test_support::FakeUsbmuxService service(USBMUX_PORT);
  IpadApp app(service);
  auto hook = open_app();
  ASSERT_TRUE(hook);
  ASSERT_TRUE(service.wait_for_watchers(1, std::chrono::seconds(60))) << read_file_text(output());
  lumaro::usbmux::UsbmuxDevice ipad;
  ipad.device_id = 7;
  ipad.udid = "00008120-0042";
  ipad.connection = "USB";
  ipad.product_id = 0x12AB;
  service.push(lumaro::test_support::FakeUsbmuxService::attached(ipad));
  const std::string id = "connect:usb:usbmux:00008120-0042";
  ASSERT_TRUE(hook->wait_in_page("!!(" + device_with(id) + ")") == JsonValue(true)) << logs();
  // The connect dials the iPad's app through the service; its tunnel waits for the test device.
  const std::string waiting =
      "JSON.parse(await window.__LUMARO_SHELL__.core.invoke('get_state')).session.state === 'waiting'";
  pair_over_cable(*hook, id, IPAD_APP_PORT, waiting);
  // Each connect dials one tunnel; the pairing's ended with its program.
  ASSERT_TRUE(connect(*hook, id)) << logs();
  ASSERT_EQ(hook->wait_in_page(waiting), JsonValue(true)) << logs();
  stream_and_merge(*hook, id, IPAD_APP_PORT, "00008120-0042");
}

}  // namespace

int main(int argc, char** argv) { return run_in_private_network(argc, argv); }
