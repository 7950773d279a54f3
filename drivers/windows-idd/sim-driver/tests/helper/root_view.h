// What a process on a simulated-computer root sees of a monitor named by its EDID: an active
// path to a target of that name in the display configuration, and a DXGI output of its GDI name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::idd::test {

// Without a NUL, find gives npos and substr keeps the whole text, so a name that fills its array
// is still read right.
inline std::u16string until_nul(std::u16string_view units) { return std::u16string(units.substr(0, units.find(u'\0'))); }

// Goes from the EDID name to the GDI name by way of the active paths, then looks for that GDI name
// among the DXGI outputs. A failed query counts as not seen.
inline bool sees(const std::shared_ptr<platform::sim::SimComputer>& computer, std::u16string_view name) {
  namespace dc = platform::display_config;
  auto api = dc::sim::sim_display_config(computer);
  std::uint32_t path_count = 0;
  std::uint32_t mode_count = 0;
  if (api->get_display_config_buffer_sizes(dc::QDC_ALL_PATHS, path_count, mode_count) != 0) return false;
  std::vector<dc::PathInfo> paths(path_count);
  std::vector<dc::ModeInfo> modes(mode_count);
  if (api->query_display_config(dc::QDC_ALL_PATHS, paths, path_count, modes, mode_count) != 0) return false;
  std::u16string gdi;
  // Ends at the first active path whose target has the name, as gdi is then no longer empty; a
  // second monitor of the same name is not looked at.
  for (std::uint32_t i = 0; i < path_count && gdi.empty(); ++i) {
    // Bit 0 of the flags marks an active path; QDC_ALL_PATHS lists inactive ones too.
    if ((paths[i].flags & 1) == 0) continue;
    dc::TargetDeviceName target;
    target.header.adapter_id = paths[i].target_info.adapter_id;
    target.header.id = paths[i].target_info.id;
    if (api->get_target_name(target) != 0) return false;
    if (until_nul({target.monitor_friendly_device_name.data(), 64}) != name) continue;
    dc::SourceDeviceName source;
    source.header.adapter_id = paths[i].source_info.adapter_id;
    source.header.id = paths[i].source_info.id;
    if (api->get_source_name(source) != 0) return false;
    gdi = until_nul({source.view_gdi_device_name.data(), source.view_gdi_device_name.size()});
  }
  if (gdi.empty()) return false;
  auto factory = platform::graphics::sim::create_sim_factory(computer);
  if (!factory || !*factory) return false;
  // Neither loop has a count: a failed enum_outputs moves on to the next adapter, and a failed
  // enum_adapters1 ends the search.
  for (std::uint32_t a = 0;; ++a) {
    auto adapter = (*factory)->enum_adapters1(a);
    if (!adapter || !*adapter) return false;
    for (std::uint32_t o = 0;; ++o) {
      auto output = (*adapter)->enum_outputs(o);
      if (!output || !*output) break;
      auto desc = (*output)->get_desc();
      if (desc && until_nul({desc->device_name.data(), desc->device_name.size()}) == gdi) return true;
    }
  }
}

}  // namespace lumaro::idd::test
