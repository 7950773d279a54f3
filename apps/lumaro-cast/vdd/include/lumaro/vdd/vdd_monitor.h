// The outside driver's monitor for one device: the listed mode that suits the device's panel, as
// the MonitorSetup the pool asks the outside backend for; and what that backend shows of its
// settings to the status command. Pure computation; no I/O, no state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lumaro/vdd/vdd_settings.h"
#include "lumaro/virtual_monitor/virtual_driver.h"

namespace lumaro::vdd {

inline constexpr std::string_view VDD_SETTINGS_FILE_NAME = "vdd_settings.xml";

// The monitor for `request` from the settings of the driver in `folder`, or the text of why the
// host cannot use it (a driver set up for several monitors, or no listed mode that suits).
std::expected<virtual_monitor::MonitorSetup, std::string> vdd_monitor_mode(const VddSettings& settings,
                                                                           std::string_view folder,
                                                                           const virtual_monitor::MonitorRequest& request);

// Implemented by the outside driver's backend beside VirtualDriver: the settings it read and the
// text of where they come from (the settings file's path, or the built-in list).
class VddSettingsReport {
 public:
  virtual ~VddSettingsReport() = default;
  virtual const VddSettings& settings() const = 0;
  virtual std::string settings_source() const = 0;
};

}  // namespace lumaro::vdd
