#include "lumaro/vdd/vdd_monitor.h"

#include <fmt/format.h>

#include <variant>

#include "lumaro/display_topology/display_topology.h"

namespace lumaro::vdd {

std::expected<virtual_monitor::MonitorSetup, std::string> vdd_monitor_mode(
    const VddSettings& settings, std::string_view folder, const virtual_monitor::MonitorRequest& request) {
  if (settings.monitor_count != 1) {
    return std::unexpected(fmt::format(
        "VDD is set up for {} monitors in {}\\{}; the host uses VDD only with one "
        "(<monitors><count>1</count></monitors>), so it never takes over a monitor another program set up",
        settings.monitor_count, folder, VDD_SETTINGS_FILE_NAME));
  }
  const auto chosen = choose_vdd_mode(settings.modes, request.width, request.height, request.refresh_mhz);
  if (const auto* none = std::get_if<NoVddMode>(&chosen)) {
    return std::unexpected(fmt::format(
        "VDD's settings list no {} mode the host can use for a {}x{} panel; add a <resolution> of {}x{} to {} and "
        "restart VDD's device",
        none->panel_width < none->panel_height ? "portrait" : "landscape", none->panel_width, none->panel_height,
        none->panel_width, none->panel_height, VDD_SETTINGS_FILE_NAME));
  }
  const auto& mode = std::get<ChosenVddMode>(chosen);
  virtual_monitor::MonitorSetup setup;
  setup.name = std::string(display_topology::OUTSIDE_DRIVER_MONITOR_NAME);
  setup.mode = {mode.width, mode.height, mode.refresh_mhz};
  setup.number = 1;
  return setup;
}

}  // namespace lumaro::vdd
