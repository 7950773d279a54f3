// The desktop app's helpers over the platform layers, each a small function with its own rules:
// registry reads with RegGetValue's growing buffer, the USB devices set up for the cable, the
// network monitor that tells the engine which networks are connected, the computer's names for
// the report scrubber, the address test of open_url and the licence and notices documents.
//
// Every function works on the calling thread and keeps no state, except NetworkListMonitor,
// which keeps its monitor between calls and is polled from one thread (the engine's
// "network-watch").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/desktop/app_records.h"
#include "lumaro/host_app/network_watcher.h"
#include "lumaro/platform/network_monitor.h"
#include "lumaro/platform/registry.h"

namespace lumaro::desktop {

using platform::registry::Hive;
using platform::registry::Registry;
using platform::win32::Win32Error;

inline constexpr std::uint32_t REGISTRY_FIRST_BUFFER_UNITS = 260;
inline constexpr std::uint32_t REGISTRY_MAX_RETRY_UNITS = 32767;
inline constexpr std::string_view LUMARO_MACHINE_KEY = "SOFTWARE\\Quelmark\\Lumaro";
inline constexpr std::string_view CABLE_DEVICES_VALUE = "UsbCableDevices";

// A system error, or a value too long to read ("the value is too long").
struct RegistryReadError {
  std::optional<Win32Error> code;
  std::string text() const;
  bool operator==(const RegistryReadError&) const = default;
};

// The value's UTF-16 data, none for ERROR_FILE_NOT_FOUND, or the error. The buffer starts at 260
// units and grows on ERROR_MORE_DATA to the size asked for plus one unit, while it holds at most
// 32767 units.
std::expected<std::optional<std::u16string>, RegistryReadError> read_registry_value(Registry& registry, Hive hive,
                                                                                    std::string_view key,
                                                                                    std::string_view value,
                                                                                    std::uint32_t flags);
// A REG_SZ up to its first NUL, with unpaired surrogates as U+FFFD.
std::expected<std::optional<std::string>, RegistryReadError> read_registry_text(Registry& registry, Hive hive,
                                                                               std::string_view key,
                                                                               std::string_view value);
// HKLM\SOFTWARE\Quelmark\Lumaro UsbCableDevices: the non-empty strings in order; empty on any
// error or when the value is missing.
std::vector<std::string> read_cable_set_up_devices(Registry& registry);

inline constexpr std::string_view WINDOWS_VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// "Windows" without a build; else "Windows 11" above build 21999 (else "Windows 10"), the display
// version when it is not blank, and " (build {build}[.{revision}])".
std::string windows_name(std::optional<std::uint32_t> build, std::optional<std::uint32_t> revision,
                         std::optional<std::string> display_version);

// The version facts from CurrentBuildNumber (a decimal text, "+" allowed), UBR and DisplayVersion
// under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion; each unreadable one is unknown.
WindowsFacts windows_facts(Registry& registry, std::optional<std::string> language);

// The version text that crash reports and usage events carry: "10.0.{build}", or "unknown".
std::string windows_version_text(const WindowsFacts& facts);

// The engine's network watcher over the platform's monitor: categories 1 (private) and 2 (domain)
// kept, every other one public; internet when IPv4 or IPv6 internet connectivity is flagged. A
// failure drops the monitor (the next call makes a new one) and reads
// "the Network List Manager failed: {error}".
class NetworkListMonitor final : public host_app::NetworkWatcher {
 public:
  using MonitorFactory = std::function<std::unique_ptr<platform::network_monitor::NetworkMonitor>()>;
  explicit NetworkListMonitor(MonitorFactory factory) : factory_(std::move(factory)) {}

  std::expected<std::vector<host_app::NetworkInfo>, std::string> connected_networks() override;

 private:
  MonitorFactory factory_;
  std::unique_ptr<platform::network_monitor::NetworkMonitor> monitor_;
};

// The factory the engine configuration takes: a NetworkListMonitor over `factory`'s monitors.
host_app::NetworkWatcherFactory network_watcher_factory(NetworkListMonitor::MonitorFactory factory);

// GetComputerNameEx kinds.
enum class ComputerNameKind : std::uint8_t {
  NetBios = 0,
  DnsHostname = 1,
  DnsFullyQualified = 3,
  PhysicalNetBios = 4,
  PhysicalDnsHostname = 5,
  PhysicalDnsFullyQualified = 7,
};
inline constexpr std::size_t MAX_COMPUTER_NAME_UNITS = 1024;

using ComputerNameSource = std::function<std::expected<std::u16string, Win32Error>(ComputerNameKind)>;

// This computer's names from its host name: NetBIOS kinds the first label in ASCII capitals cut
// to 15 characters, host-name kinds the first label, fully qualified kinds the whole name.
ComputerNameSource system_computer_names();

// The names of the six kinds in order, skipping an empty one, one above 1024 units and one that
// cannot be read; duplicates stay.
std::vector<std::string> computer_names(const ComputerNameSource& source = system_computer_names());

// The address test of open_url: 8 to 2048 bytes beginning with "https://", a host part that is
// not empty and holds no "@", and no white space, control character or backslash anywhere.
bool is_https_link(std::string_view address);

// "licence" (LICENSE.txt) or "notices" (THIRD-PARTY-NOTICES.txt) from the executable's folder (or
// Contents/Resources beside a Contents/MacOS folder), without leading byte-order marks and with
// CRLF as LF. Errors: "no document named \"...\"", "cannot read {file}: {error}".
std::expected<std::string, std::string> read_document(std::string_view name, const std::filesystem::path& folder);

}  // namespace lumaro::desktop
