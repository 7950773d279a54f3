// The USB bus of the simulated computer at a root folder (LM_SIM_ROOT), shared by every program
// that uses that root, as its display driver is. The bus is the file {root}/usb.state: one line
// per plugged Android phone, written whole (replaced under {root}/usb.lock) by whoever plugs or
// unplugs one (lumaro-sim-usb, a test). A line reads
//
//   android serial=R58M12345 port=3 app=47900 version=2
//
// SimRootUsbContext is the bus as the program that watches USB sees it: at every device list it
// re-reads the file and plugs a scripted SimAndroidPhone for each new line (on bus "1" at that
// port) and unplugs the phone (or the accessory it became) of each line that went. The phone's
// app, the far end of its accessory's bulk pair, is reached by the device's side on TCP
// 127.0.0.1:{app}: one connection at a time; a new connection drops what the computer sent before
// it. As with a phone's app that closes its accessory, the computer does not see a connection
// end: the session it holds runs on to its own time-outs, and bytes of a new connection sent
// before then reach that session. One program watches a root's bus at a time: each one that does
// plays its phones itself.
//
// Errors: texts ("cannot read {file}: {reason}", "{file} line {n}: {what}", ...). The context is
// safe on any thread; its app listeners' threads end when it is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/platform/usb_sim.h"

namespace lumaro::platform::usb::sim {

inline constexpr std::string_view SIM_USB_STATE_FILE = "usb.state";
inline constexpr std::string_view SIM_USB_LOCK_FILE = "usb.lock";

struct SimBusPhone {
  std::string serial;          // a USB serial (printable ASCII, no spaces)
  std::uint8_t port = 3;       // its port on the root hub of bus 1
  std::uint16_t app_port = 0;  // where its app listens on 127.0.0.1; 0: nowhere
  std::uint16_t version = 2;   // the accessory protocol version it answers; 0: none
  bool operator==(const SimBusPhone&) const = default;
};

std::string sim_bus_line(const SimBusPhone& phone);
// The phones of a state file's text; every line must read exactly.
std::expected<std::vector<SimBusPhone>, std::string> parse_sim_bus(std::string_view text);

// The phones plugged into the bus of `root` (none when it has no state file).
std::expected<std::vector<SimBusPhone>, std::string> read_sim_bus(const std::string& root);
// Plugs `phone` in, in place of a phone with the same serial; refused when another phone sits in
// its port.
std::expected<void, std::string> plug_sim_phone(const std::string& root, const SimBusPhone& phone);
// Unplugs the phone with `serial`; false when none was plugged.
std::expected<bool, std::string> unplug_sim_phone(const std::string& root, std::string_view serial);

class SimRootUsbContext final : public UsbContext {
 public:
  explicit SimRootUsbContext(std::string root);
  ~SimRootUsbContext() override;
  SimRootUsbContext(const SimRootUsbContext&) = delete;
  SimRootUsbContext& operator=(const SimRootUsbContext&) = delete;

  std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices() override;
  std::expected<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceInfo& device) override;

 private:
  struct Plugged;
  void sync();

  const std::string root_;
  const std::shared_ptr<SimUsbContext> bus_ = std::make_shared<SimUsbContext>();
  std::mutex mutex_;
  std::string last_text_;                                         // guarded by mutex_
  std::map<std::string, std::unique_ptr<Plugged>> plugged_;       // by serial; guarded by mutex_
  std::vector<std::unique_ptr<Plugged>> gone_;  // unplugged, kept while a handle is open; guarded by mutex_
};

}  // namespace lumaro::platform::usb::sim
