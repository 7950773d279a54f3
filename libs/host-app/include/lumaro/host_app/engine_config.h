// EngineConfig: where the engine listens, which ports devices use, how long each time-limited
// step waits, the hint texts of the two most common problems, and the optional platform services
// the engine may use. Built once per engine start from EngineConfig::make and the embedding app's
// changes, then copied to every thread that needs it and never changed; a copy duplicates texts
// and lists and shares the services.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/host_app/network_watcher.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/usbmux/usbmux_watcher.h"

namespace lumaro::host_app {

inline constexpr std::string_view DEFAULT_FIREWALL_HINT = "Check that the firewall allows KIVO on this network.";
inline constexpr std::string_view DEFAULT_USB_PROMPT_HINT = "Unlock the device and accept the USB prompt on it.";
inline constexpr std::uint16_t DEVICE_PORT = 47803;
inline constexpr std::uint16_t CONTROL_LISTEN_PORT = 47800;
inline constexpr std::uint16_t MUX_LISTEN_PORT = 47801;

// The USB device instance ids whose cable set-up is recorded on this computer.
using CableSetupRecords = std::function<std::vector<std::string>()>;

struct EngineConfig {
  transport::DiscoveryConfig discovery;
  std::string firewall_hint{DEFAULT_FIREWALL_HINT};
  std::string usb_prompt_hint{DEFAULT_USB_PROMPT_HINT};
  // None: the broadcast targets on port 47803.
  std::optional<std::vector<sockaddr_storage>> discovery_targets;
  // None: settings are neither read nor written.
  std::optional<std::filesystem::path> settings_path;
  std::chrono::nanoseconds search_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds search_window = std::chrono::seconds(1);
  std::chrono::nanoseconds invitation_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds waiting_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds reconnect_window = std::chrono::seconds(20);
  std::chrono::nanoseconds pairing_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds install_timeout = std::chrono::seconds(75);
  // None: no usbmux watcher.
  std::optional<usbmux::UsbmuxSettings> usbmux = usbmux::UsbmuxSettings{};
  sockaddr_storage listen = transport::ipv4_socket_address(INADDR_ANY, CONTROL_LISTEN_PORT);
  // None: no stream listener.
  std::optional<sockaddr_storage> mux_listen = transport::ipv4_socket_address(INADDR_LOOPBACK, MUX_LISTEN_PORT);
  std::shared_ptr<transport::Keyring> keyring;
  NetworkWatcherFactory network_watcher;  // empty: no "network-watch" thread
  std::shared_ptr<dns_sd::DnsSd> dns_sd;  // none: no DNS-SD advertisement or browsing
  CableSetupRecords cable_setup_records;  // empty: nothing is recorded
  std::uint16_t device_port = DEVICE_PORT;  // where invitations go; searches always use 47803
  bool cable_streams = true;
  bool discovery_enabled = true;

  // Every default, with `discovery` and `keyring` as given.
  static EngineConfig make(transport::DiscoveryConfig discovery, std::shared_ptr<transport::Keyring> keyring);
};

// The discovery settings of this computer: its cleaned host name ("Lumaro host" when nothing is
// left), the name's FNV-1a id, no language, the responder on 0.0.0.0:47802.
transport::DiscoveryConfig discovery_defaults();

}  // namespace lumaro::host_app
