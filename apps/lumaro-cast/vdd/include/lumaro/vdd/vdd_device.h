// The host's link to the outside Virtual Display Driver: one PING/PONG exchange per call on its
// message-mode pipe, its folder from the registry, its settings file read as elements and texts,
// the host's lock and record files, and VddDevice, the pool's backend over them.
//
// Threads: calls run on the thread that holds the host's source lock (or a command's thread);
// the link keeps no pipe open between calls and has no lock of its own. VddDevice holds the
// vdd-host.lock lock for its whole life. Every failure is a text.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/platform/named_pipe.h"
#include "lumaro/platform/registry.h"
#include "lumaro/platform/xml_reader.h"
#include "lumaro/vdd/vdd_link.h"
#include "lumaro/vdd/vdd_monitor.h"
#include "lumaro/vdd/vdd_settings.h"
#include "lumaro/virtual_monitor/virtual_monitor_pool.h"

namespace lumaro::vdd {

inline constexpr std::string_view VDD_PIPE_NAME = "\\\\.\\pipe\\HRWVirtualDisplayPipe";
inline constexpr std::string_view VDD_REGISTRY_KEY = "SOFTWARE\\Harlowe\\VirtualDisplayDriver";
inline constexpr std::string_view VDD_REGISTRY_VALUE = "VDDPATH";
inline constexpr std::string_view VDD_DEFAULT_FOLDER = "C:\\VirtualDisplayDriver";
inline constexpr std::size_t VDD_ANSWER_BYTES = 512;
inline constexpr std::size_t VDD_MAX_ANSWERS = 16;
inline constexpr std::size_t VDD_MAX_SETTINGS_BYTES = 1048576;
inline constexpr std::size_t VDD_MAX_SETTINGS_ITEMS = 100000;

// What the link works with on this computer.
struct VddSystem {
  std::shared_ptr<platform::registry::Registry> registry;
  std::shared_ptr<platform::named_pipe::NamedPipes> pipes;
  std::function<std::filesystem::path(std::string_view windows_path)> local_path;  // a Windows path's file
  std::optional<std::filesystem::path> app_folder;  // %LOCALAPPDATA%\LumaroApp; none without it
  std::chrono::milliseconds answer_window{1000};     // how long one exchange collects answers
  const platform::xml::XmlLite* xml = &platform::xml::xml_lite();  // reads the settings file
};

// One exchange on a fresh connection: the command, then every answer message (at most 16) until
// the server closes the pipe or the answer window ends.
std::expected<std::vector<base::Bytes>, std::string> vdd_command(const VddSystem& system, base::ByteView command);
std::expected<void, std::string> ping_vdd(const VddSystem& system);

struct VddSettingsRead {
  std::string folder;  // as the registry names it
  SettingsFile file{SettingsFile::Absent{}};
};
std::expected<VddSettingsRead, std::string> read_vdd_settings(const VddSystem& system);

// "{folder}\vdd_settings.xml", or "VDD's built-in list (there is no {that path})".
std::string vdd_settings_source(const VddSettings& settings, std::string_view folder);

class VddDevice final : public virtual_monitor::VirtualDriver, public VddSettingsReport {
 public:
  VddDevice(VddSystem system, VddPaths paths, std::string folder, VddSettings settings)
      : system_(std::move(system)), paths_(std::move(paths)), folder_(std::move(folder)), settings_(std::move(settings)) {}

  std::expected<virtual_monitor::MonitorSetup, virtual_monitor::DriverError> setup_for(
      const virtual_monitor::MonitorRequest& request) const override;
  std::expected<std::uint32_t, virtual_monitor::DriverError> add(const virtual_monitor::MonitorSetup& setup) override;
  std::expected<void, virtual_monitor::DriverError> remove(std::uint32_t) override { return {}; }
  std::expected<std::uint32_t, base::TextError> limit() const override { return 1; }
  std::expected<std::string, base::TextError> status_text() const override;
  std::expected<void, base::TextError> write_record(bool attached) override;
  bool record_exists() const override { return vdd_record_exists(paths_); }
  bool is_outside() const override { return true; }

  const VddSettings& settings() const override { return settings_; }
  std::string settings_source() const override { return vdd_settings_source(settings_, folder_); }
  const std::string& folder() const { return folder_; }

 private:
  const VddSystem system_;
  VddPaths paths_;
  const std::string folder_;
  const VddSettings settings_;
};

// Pings the driver, takes the lock, reads and parses the settings: the backend, NotAnswering
// (not installed), or Failed. A failure leaves no lock held.
virtual_monitor::OutsideOpenOutcome open_vdd(const VddSystem& system);

}  // namespace lumaro::vdd
