// The Windows display topology of the host's virtual monitors: finds a monitor among the display
// paths by its name, extends the desktop onto it (to the right of the other displays), takes it
// off the desktop, and tells whether Windows shows the desktop on it and DXGI lists it.
//
// Every operation works on one family of monitors: the own display driver's (names from their
// EDID, manufacturer "VDL") or, with `on_outside_driver`, the outside Virtual Display Driver's
// (manufacturer "HRW", product 0x1337, always named "VDD by HRW"). Names compare as exact bytes.
//
// No state: each operation reads the configuration afresh through `api`, since Windows and the
// user may change it at any time, and validates before it applies. Calls are synchronous on the
// caller's thread; failures are texts (base::TextError), refusals of a plan a TopologyRefusal.
// The `plan_*` functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/platform/display_config.h"

namespace lumaro::display_topology {

using base::TextError;

// The paths and modes of one read, each trimmed to the count that the read returned.
struct DisplayTopology {
  std::vector<platform::display_config::PathInfo> paths;
  std::vector<platform::display_config::ModeInfo> modes;
};

// A display target: its adapter and its target id.
struct TargetKey {
  platform::win32::Luid adapter;
  std::uint32_t id = 0;
  bool operator==(const TargetKey&) const = default;
};

// One monitor of the chosen family as Windows lists it.
struct ListedMonitor {
  std::string name;
  std::optional<std::string> source_name;  // the GDI name of the source showing the desktop on it
  TargetKey target;
  bool duplicate = false;  // shares its source with, or overlaps, another active display
  bool operator==(const ListedMonitor&) const = default;
};

struct MonitorMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
};

enum class TargetModeChoice : std::uint8_t { Exact, ChosenByWindows };

// "Exact" or "ChosenByWindows".
std::string_view choice_name(TargetModeChoice choice);

struct TopologyPlan {
  std::vector<platform::display_config::PathInfo> paths;
  std::vector<platform::display_config::ModeInfo> modes;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t source_id = 0;
};

struct TopologyRefusal {
  enum class Kind : std::uint8_t { NoPath, NoFreeSource, BadModeIndex, OutsideDesktop, LastDisplay };
  Kind kind = Kind::NoPath;
  std::uint32_t index = 0;       // BadModeIndex: the index a path refers to
  std::uint32_t mode_count = 0;  // BadModeIndex: the modes there are

  std::string text() const;
  bool operator==(const TopologyRefusal&) const = default;
};

// Whether Windows shows the desktop on a monitor and DXGI lists it, in the order of the tests.
struct MonitorState {
  enum class Kind : std::uint8_t { NotListed, NotExtended, Duplicate, NotInDxgi, Shown };
  Kind kind = Kind::NotListed;
  std::string source_name;  // Shown: the monitor's GDI source name
  bool operator==(const MonitorState&) const = default;
};

// A new configuration that leaves a monitor out (plan_take_off).
struct TakeOffPlan {
  std::vector<platform::display_config::PathInfo> paths;
  std::vector<platform::display_config::ModeInfo> modes;
};

struct StreamedSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const StreamedSize&) const = default;
};

// The name that the outside driver's monitor is listed under.
inline constexpr std::string_view OUTSIDE_DRIVER_MONITOR_NAME = "VDD by HRW";

// SetDisplayConfig flags of the operations.
inline constexpr std::uint32_t VALIDATE_FLAGS = 0x460;
inline constexpr std::uint32_t APPLY_SAVED_FLAGS = 0x6A0;
inline constexpr std::uint32_t APPLY_UNSAVED_FLAGS = 0x4A0;

// Every path and mode (QDC_ALL_PATHS), read again up to three times while the configuration
// changes between sizing and reading.
std::expected<DisplayTopology, TextError> query_display_config(platform::display_config::DisplayConfigApi& api);

// The family's monitors in path order, one entry per target.
std::expected<std::vector<ListedMonitor>, TextError> read_display_names(platform::display_config::DisplayConfigApi& api,
                                                                        bool on_outside_driver,
                                                                        const DisplayTopology& topology);

std::expected<std::vector<ListedMonitor>, TextError> read_listed_monitors(
    platform::display_config::DisplayConfigApi& api, bool on_outside_driver);

// The entry of that name; an error when several carry it.
std::expected<std::optional<ListedMonitor>, TextError> find_listed_monitor(const std::vector<ListedMonitor>& list,
                                                                           std::string_view name);

std::expected<void, TextError> set_display_config(platform::display_config::DisplayConfigApi& api,
                                                  const std::vector<platform::display_config::PathInfo>& paths,
                                                  const std::vector<platform::display_config::ModeInfo>& modes,
                                                  std::uint32_t flags);

// The other active displays unchanged plus one path for the monitor, to the right of them.
std::expected<TopologyPlan, TopologyRefusal> plan_topology(const DisplayTopology& topology, const TargetKey& target,
                                                           const MonitorMode& mode, TargetModeChoice choice);

// The other active displays without the monitor; nothing when no active path leads to it.
std::expected<std::optional<TakeOffPlan>, TopologyRefusal> plan_take_off(const DisplayTopology& topology,
                                                                         const TargetKey& target);

// A report text ("extended at (...) ..."), or an error text.
std::expected<std::string, TextError> extend_monitor(platform::display_config::DisplayConfigApi& api,
                                                     bool on_outside_driver, std::string_view name,
                                                     const MonitorMode& mode);

// A report text ("taken off the desktop", ...), or an error text.
std::expected<std::string, TextError> take_off_desktop(platform::display_config::DisplayConfigApi& api,
                                                       bool on_outside_driver, std::string_view name);

std::expected<MonitorState, TextError> find_monitor_output(platform::display_config::DisplayConfigApi& api,
                                                           bool on_outside_driver, std::string_view name);

// The desktop size of the listed DXGI output with this GDI name, each side in 2..8192.
std::expected<StreamedSize, TextError> check_streamed_monitor(std::string_view gdi_name);

}  // namespace lumaro::display_topology
