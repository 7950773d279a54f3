/*
 * Turns a snapshot of the simulated computer's adapters and monitors into the path and mode arrays
 * of the Windows display configuration calls, and turns arrays handed back by a client into
 * monitor placements. The reading calls build their whole answer afresh through list_paths, so a
 * query made after an apply sees the new layout. Mode indices in the paths point into the mode
 * array of the same answer, so the two arrays must stay together. Every operation takes its
 * injected fault before it checks its arguments. set_display_config finishes all its checks before
 * it touches the computer, so a refused configuration changes no monitor.
 */
#include "lumaro/platform/display_config_sim.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;

namespace lumaro::platform::display_config::sim {

namespace {

// Set in the status of an active path's source; list_paths gives the source of an inactive path 0.
constexpr std::uint32_t SOURCE_IN_USE = 0x1;
constexpr std::uint32_t TARGET_IN_USE = 0x1;
// Any bit outside this set makes set_display_config refuse the call. SDC_ALLOW_CHANGES is
// accepted, but it does not alter how the paths are handled.
constexpr std::uint32_t KNOWN_SDC_FLAGS = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VALIDATE | SDC_APPLY |
                                          SDC_SAVE_TO_DATABASE | SDC_ALLOW_CHANGES;

win32::Luid to_platform(win32::Luid l) { return l; }

// Describes a signal without blanking, the total size being the active size, so the rates follow
// from the picture alone. 1920 x 1080 at 60000 mHz gives a pixel rate of 124416000 and a line rate
// of 64800000/1000, which is 64.8 kHz.
VideoSignalInfo signal_for(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_mhz) {
  VideoSignalInfo s;
  // Widened to 64 bits before multiplying: the product for 1920 x 1080 at 60000 mHz is already
  // 124416000000, far beyond 32 bits.
  s.pixel_rate = std::uint64_t{width} * height * refresh_mhz / 1000;
  const std::uint64_t h_sync = std::uint64_t{height} * refresh_mhz;
  // Keeps millihertz precision while the numerator fits 32 bits, otherwise falls back to whole
  // hertz: 4320 lines at 1000000 mHz make 4320000000, which is reported as 4320000/1.
  s.h_sync_freq = h_sync <= UINT32_MAX ? DisplayRational{static_cast<std::uint32_t>(h_sync), 1000}
                                       : DisplayRational{static_cast<std::uint32_t>(h_sync / 1000), 1};
  s.v_sync_freq = {refresh_mhz, 1000};
  s.active_size = {width, height};
  s.total_size = {width, height};
  s.video_standard = 0x000100FF;
  s.scan_line_ordering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return s;
}

// millihertz of a rational in hertz; nothing for a zero denominator or a rate beyond 32 bits.
std::optional<std::uint32_t> millihertz(DisplayRational r) {
  if (r.denominator == 0) return std::nullopt;
  // Truncates, so 60000/1001 becomes 59940.
  const std::uint64_t mhz = std::uint64_t{r.numerator} * 1000 / r.denominator;
  // A rate below one millihertz, such as 0/1, also counts as no rate.
  if (mhz == 0 || mhz > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(mhz);
}

template <std::size_t N>
void copy_name(std::array<char16_t, N>& field, std::u16string_view text) {
  // Clearing first keeps the tail of a longer earlier name out of the field; a name longer than
  // the field is cut to its N UTF-16 units.
  field.fill(0);
  std::copy_n(text.begin(), std::min(text.size(), N), field.begin());
}

// The configuration that QueryDisplayConfig reports for one snapshot.
struct Listing {
  std::vector<PathInfo> paths;
  // Only active paths own modes, so the whole array goes with either query flag.
  std::vector<ModeInfo> modes;
  // The first `active` entries of `paths` are the active ones, so an active-only query is a prefix
  // of the full one.
  std::size_t active = 0;
};

// Walks the adapters twice, because every active path, on whichever adapter, has to precede the
// first inactive one. Each monitor of the snapshot must have a target id, since it is dereferenced
// here without a check.
Listing list_paths(const std::vector<AdapterSnapshot>& adapters) {
  Listing out;
  for (const AdapterSnapshot& a : adapters) {
    const platform::win32::Luid luid = to_platform(a.spec.luid);
    // Starts empty for each adapter, since source ids are unique only within their adapter.
    std::map<std::uint32_t, std::uint32_t> source_modes;  // source id -> mode index
    for (const auto& [id, m] : a.monitors) {
      // A source id beyond the adapter's count is treated as no source. The test for `active` in
      // the second pass must stay the same as this one, or a monitor would be listed twice on one
      // source or miss a source.
      if (!m.attached || !m.source_id || *m.source_id >= a.source_count) continue;
      const std::uint32_t w = rect_width(m.rect);
      const std::uint32_t h = rect_height(m.rect);
      auto it = source_modes.find(*m.source_id);
      // The first monitor on a source creates its mode and clones reuse the index. Two clones
      // starting an empty list yield modes 0 (source), 1 and 2 (targets), and both paths have
      // source index 0. The source's size and position therefore come from the first clone's rect.
      if (it == source_modes.end()) {
        out.modes.push_back(ModeInfo::source(
            *m.source_id, luid,
            SourceMode{w, h, DISPLAYCONFIG_PIXELFORMAT_32BPP,
                       PointL{std::min(m.rect.left, m.rect.right), std::min(m.rect.top, m.rect.bottom)}}));
        it = source_modes.emplace(*m.source_id, static_cast<std::uint32_t>(out.modes.size() - 1)).first;
      }
      // Pushed after any new source mode, so that the last index is the target mode when the path
      // records it below.
      out.modes.push_back(ModeInfo::target(*m.target_id, luid, signal_for(w, h, m.refresh_mhz)));
      PathInfo p;
      p.source_info = {luid, *m.source_id, it->second, SOURCE_IN_USE};
      p.target_info.adapter_id = luid;
      p.target_info.id = *m.target_id;
      p.target_info.mode_info_idx = static_cast<std::uint32_t>(out.modes.size() - 1);
      p.target_info.output_technology = m.output_technology;
      p.target_info.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
      p.target_info.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
      p.target_info.refresh_rate = {m.refresh_mhz, 1000};
      p.target_info.scan_line_ordering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
      p.target_info.target_available = 1;
      p.target_info.status_flags = TARGET_IN_USE;
      p.flags = DISPLAYCONFIG_PATH_ACTIVE;
      out.paths.push_back(p);
    }
  }
  // Must be taken between the passes, while the list holds active paths only.
  out.active = out.paths.size();
  for (const AdapterSnapshot& a : adapters) {
    const platform::win32::Luid luid = to_platform(a.spec.luid);
    for (const auto& [id, m] : a.monitors) {
      const bool active = m.attached && m.source_id && *m.source_id < a.source_count;
      // A detached monitor gets a path for every source of its adapter, an attached one for every
      // source but its own. With two sources that is two paths and one path.
      for (std::uint32_t s = 0; s < a.source_count; ++s) {
        if (active && *m.source_id == s) continue;
        PathInfo p;
        p.source_info = {luid, s, DISPLAYCONFIG_PATH_MODE_IDX_INVALID, 0};
        p.target_info.adapter_id = luid;
        p.target_info.id = *m.target_id;
        p.target_info.output_technology = m.output_technology;
        p.target_info.target_available = 1;
        out.paths.push_back(p);
      }
    }
  }
  return out;
}

// Holds nothing but the computer, and each call takes its own snapshot. If the layout changes
// between the size call and the query, the query answers for the new layout and may find the
// buffers too small.
class SimDisplayConfig final : public DisplayConfigApi {
 public:
  // `computer` null: the process's current computer at each call.
  explicit SimDisplayConfig(std::shared_ptr<SimComputer> computer) : computer_(std::move(computer)) {}

  Win32Error get_display_config_buffer_sizes(std::uint32_t flags, std::uint32_t& path_count,
                                             std::uint32_t& mode_count) override {
    auto c = computer();
    if (auto fault = c->take_fault("GetDisplayConfigBufferSizes")) return static_cast<Win32Error>(*fault);
    if (flags != QDC_ALL_PATHS && flags != QDC_ONLY_ACTIVE_PATHS) return ERROR_INVALID_PARAMETER;
    const Listing l = list_paths(c->snapshot());
    // The counts are written only on this success path; a refused call leaves the caller's values
    // alone.
    path_count = static_cast<std::uint32_t>(flags == QDC_ALL_PATHS ? l.paths.size() : l.active);
    mode_count = static_cast<std::uint32_t>(l.modes.size());
    return ERROR_SUCCESS;
  }

  Win32Error query_display_config(std::uint32_t flags, std::span<PathInfo> paths, std::uint32_t& path_count,
                                  std::span<ModeInfo> modes, std::uint32_t& mode_count) override {
    auto c = computer();
    if (auto fault = c->take_fault("QueryDisplayConfig")) return static_cast<Win32Error>(*fault);
    if (flags != QDC_ALL_PATHS && flags != QDC_ONLY_ACTIVE_PATHS) return ERROR_INVALID_PARAMETER;
    const Listing l = list_paths(c->snapshot());
    const std::size_t n_paths = flags == QDC_ALL_PATHS ? l.paths.size() : l.active;
    // Capacity is judged by the spans; the two counts are outputs only and their incoming values
    // are not read. Nothing is written when either array is too small.
    if (n_paths > paths.size() || l.modes.size() > modes.size()) return ERROR_INSUFFICIENT_BUFFER;
    std::copy_n(l.paths.begin(), n_paths, paths.begin());
    std::copy(l.modes.begin(), l.modes.end(), modes.begin());
    path_count = static_cast<std::uint32_t>(n_paths);
    mode_count = static_cast<std::uint32_t>(l.modes.size());
    return ERROR_SUCCESS;
  }

  Win32Error get_target_name(TargetDeviceName& request) override {
    auto c = computer();
    // The fault is held rather than returned at once: a nonzero code ends the call here, while
    // code 0 takes effect only once the target is found, so an unknown target still fails.
    auto fault = c->take_fault("DisplayConfigGetDeviceInfo.target_name");
    if (fault && *fault != 0) return static_cast<Win32Error>(*fault);
    if (request.header.type != DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME || request.header.size != 420) {
      return ERROR_INVALID_PARAMETER;
    }
    for (const AdapterSnapshot& a : c->snapshot()) {
      if (to_platform(a.spec.luid) != request.header.adapter_id) continue;
      for (const auto& [id, m] : a.monitors) {
        if (m.target_id != request.header.id) continue;
        // Everything but the header is reset, so a request used again keeps no fields of an
        // earlier answer.
        const DeviceInfoHeader header = request.header;
        request = TargetDeviceName{};
        request.header = header;
        if (fault) return ERROR_SUCCESS;
        // The friendly name counts as coming from the EDID only when the ids are valid and the
        // name is not empty. The name itself is copied below in either case.
        request.flags = (m.edid_ids_valid ? TARGET_NAME_EDID_IDS_VALID : 0) |
                        (m.edid_ids_valid && !m.friendly_name.empty() ? TARGET_NAME_FRIENDLY_NAME_FROM_EDID : 0);
        request.output_technology = m.output_technology;
        if (m.edid_ids_valid) {
          request.edid_manufacture_id = m.edid_manufacturer_id;
          request.edid_product_code_id = m.edid_product_code_id;
        }
        request.connector_instance = 1;
        copy_name(request.monitor_friendly_device_name, m.friendly_name);
        // Built from the product code, the monitor id and the target id, so two monitors of one
        // model get different paths. Product 0x4C31 on target 7 gives "\\?\DISPLAY#SIM4C31#", the
        // monitor id, then "&7".
        copy_name(request.monitor_device_path,
                  utf16_from_utf8(fmt::format("\\\\?\\DISPLAY#SIM{:04X}#{}&{:x}", m.edid_product_code_id, id,
                                              *m.target_id)));
        return ERROR_SUCCESS;
      }
    }
    return ERROR_INVALID_PARAMETER;
  }

  Win32Error get_source_name(SourceDeviceName& request) override {
    auto c = computer();
    auto fault = c->take_fault("DisplayConfigGetDeviceInfo.source_name");
    if (fault && *fault != 0) return static_cast<Win32Error>(*fault);
    if (request.header.type != DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME || request.header.size != 84) {
      return ERROR_INVALID_PARAMETER;
    }
    for (const AdapterSnapshot& a : c->snapshot()) {
      if (to_platform(a.spec.luid) != request.header.adapter_id) continue;
      if (request.header.id >= a.source_count) return ERROR_INVALID_PARAMETER;
      // Name for a source that no attached monitor shows. Source 1 of adapter id 1 gets 100 + 64 +
      // 1, hence DISPLAY165; the step of 64 keeps adapters apart as long as each has at most 64
      // sources.
      std::u16string name = utf16_from_utf8(fmt::format("\\\\.\\DISPLAY{}", 100 + a.id * 64 + request.header.id));
      for (const auto& [id, m] : a.monitors) {
        // When clones share the source, the first monitor in the adapter's order names it.
        if (m.attached && m.source_id == request.header.id) {
          name = m.device_name;
          break;
        }
      }
      copy_name(request.view_gdi_device_name, fault ? std::u16string() : name);
      return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
  }

  // Checks each active path and collects one placement for it, then adds a detaching placement for
  // every attached monitor left out, and hands the whole list over in one call.
  Win32Error set_display_config(std::span<const PathInfo> paths, std::span<const ModeInfo> modes,
                                std::uint32_t flags) override {
    auto c = computer();
    // Recorded before the fault and the checks, so refused calls show up in the record too.
    c->record("SetDisplayConfig", fmt::format("{:#x}", flags));
    if (auto fault = c->take_fault("SetDisplayConfig")) return static_cast<Win32Error>(*fault);
    const bool validate = (flags & SDC_VALIDATE) != 0;
    const bool apply = (flags & SDC_APPLY) != 0;
    // Equality refuses both the call that asks for neither validating nor applying and the call
    // that asks for both.
    if ((flags & ~KNOWN_SDC_FLAGS) != 0 || validate == apply || (flags & SDC_USE_SUPPLIED_DISPLAY_CONFIG) == 0) {
      return ERROR_INVALID_PARAMETER;
    }
    const std::vector<AdapterSnapshot> adapters = c->snapshot();
    std::vector<MonitorPlacement> placements;
    // Monitors already claimed by an active path. It catches a target named twice and later tells
    // which attached monitors to detach.
    std::vector<MonitorId> placed;
    for (const PathInfo& p : paths) {
      // Inactive paths are skipped unchecked, so the full result of a query can be handed back as
      // it is.
      if ((p.flags & DISPLAYCONFIG_PATH_ACTIVE) == 0) continue;
      if (p.source_info.adapter_id != p.target_info.adapter_id) return ERROR_INVALID_PARAMETER;
      const AdapterSnapshot* adapter = nullptr;
      for (const AdapterSnapshot& a : adapters) {
        if (to_platform(a.spec.luid) == p.source_info.adapter_id) adapter = &a;
      }
      if (!adapter || p.source_info.id >= adapter->source_count) return ERROR_INVALID_PARAMETER;
      const std::pair<MonitorId, MonitorSpec>* target = nullptr;
      for (const auto& entry : adapter->monitors) {
        if (entry.second.target_id == p.target_info.id) target = &entry;
      }
      if (!target || std::find(placed.begin(), placed.end(), target->first) != placed.end()) {
        return ERROR_INVALID_PARAMETER;
      }
      const MonitorSpec& spec = target->second;
      MonitorPlacement place;
      place.monitor = target->first;
      place.attached = true;
      place.source_id = p.source_info.id;
      if (const std::uint32_t i = p.source_info.mode_info_idx; i != DISPLAYCONFIG_PATH_MODE_IDX_INVALID) {
        if (i >= modes.size() || modes[i].info_type != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE ||
            modes[i].id != p.source_info.id || modes[i].adapter_id != p.source_info.adapter_id) {
          return ERROR_INVALID_PARAMETER;
        }
        const SourceMode& s = modes[i].source_mode;
        // The edges are computed in 64 bits, since position plus size may pass the 32-bit range: x
        // 2147483000 with width 1000 ends at 2147484000 and is refused.
        const std::int64_t right = std::int64_t{s.position.x} + s.width;
        const std::int64_t bottom = std::int64_t{s.position.y} + s.height;
        if (s.width == 0 || s.height == 0 || right > INT32_MAX || bottom > INT32_MAX) return ERROR_INVALID_PARAMETER;
        place.rect = DesktopRect{s.position.x, s.position.y, static_cast<std::int32_t>(right),
                                 static_cast<std::int32_t>(bottom)};
      } else {
        // Without a source mode the monitor keeps the size it has now but is placed at the origin.
        const DesktopRect& r = spec.rect;
        place.rect = DesktopRect{0, 0, static_cast<std::int32_t>(std::min<std::uint32_t>(rect_width(r), INT32_MAX)),
                                 static_cast<std::int32_t>(std::min<std::uint32_t>(rect_height(r), INT32_MAX))};
      }
      if (const std::uint32_t i = p.target_info.mode_info_idx; i != DISPLAYCONFIG_PATH_MODE_IDX_INVALID) {
        if (i >= modes.size() || modes[i].info_type != DISPLAYCONFIG_MODE_INFO_TYPE_TARGET ||
            modes[i].id != p.target_info.id || modes[i].adapter_id != p.target_info.adapter_id) {
          return ERROR_INVALID_PARAMETER;
        }
        // Reached only for a valid target mode; the same monitor accepts a path that carries no
        // target mode index.
        if (!spec.accepts_target_mode) return ERROR_GEN_FAILURE;
        // The target mode's rate takes precedence over the path's own. A rate that millihertz
        // cannot express leaves the placement without one.
        place.refresh_mhz = millihertz(modes[i].target_mode.target_video_signal_info.v_sync_freq);
      } else {
        place.refresh_mhz = millihertz(p.target_info.refresh_rate);
      }
      placed.push_back(target->first);
      placements.push_back(place);
    }
    if (placements.empty()) return ERROR_INVALID_PARAMETER;
    // Validation ends here, after every check an apply would pass and before any change.
    if (validate) return ERROR_SUCCESS;
    for (const AdapterSnapshot& a : adapters) {
      for (const auto& [id, spec] : a.monitors) {
        // A supplied configuration is the complete one: an attached monitor that no active path
        // names is switched off.
        if (spec.attached && std::find(placed.begin(), placed.end(), id) == placed.end()) {
          MonitorPlacement off;
          off.monitor = id;
          off.attached = false;
          placements.push_back(off);
        }
      }
    }
    c->place_monitors(placements);
    // Saving only raises a counter, which tests read to see that the flag arrived.
    if (flags & SDC_SAVE_TO_DATABASE) c->count_call("SetDisplayConfig saved");
    return ERROR_SUCCESS;
  }

  bool enum_display_settings_ex(std::u16string_view device_name, std::uint32_t mode_num, DisplaySettings& settings,
                                std::uint32_t /*flags*/) override {
    auto c = computer();
    // The fault's presence alone decides, so even code 0 makes the call fail.
    if (c->take_fault("EnumDisplaySettingsExW")) return false;
    if (mode_num != ENUM_CURRENT_SETTINGS) return false;
    for (const AdapterSnapshot& a : c->snapshot()) {
      for (const auto& [id, m] : a.monitors) {
        if (m.device_name != device_name) continue;
        settings = DisplaySettings{};
        settings.bits_per_pel = 32;
        // A detached monitor is still found, but its size, position and frequency keep their
        // defaults.
        if (m.attached) {
          settings.position = {std::min(m.rect.left, m.rect.right), std::min(m.rect.top, m.rect.bottom)};
          settings.pels_width = rect_width(m.rect);
          settings.pels_height = rect_height(m.rect);
          // Rounds to the nearest hertz: 59940 mHz gives 60440 / 1000 = 60.
          settings.display_frequency = (m.refresh_mhz + 500) / 1000;
        }
        return true;
      }
    }
    return false;
  }

 private:
  // Returning a shared pointer keeps the computer alive until the call ends, even if another one
  // is installed meanwhile.
  std::shared_ptr<SimComputer> computer() const { return computer_ ? computer_ : SimComputer::current(); }

  std::shared_ptr<SimComputer> computer_;
};

}  // namespace

std::shared_ptr<DisplayConfigApi> sim_display_config(std::shared_ptr<SimComputer> computer) {
  return std::make_shared<SimDisplayConfig>(std::move(computer));
}

}  // namespace lumaro::platform::display_config::sim

namespace lumaro::platform::display_config {

// Built on first use with no computer of its own, so it asks for the current one at each call and
// can outlive any that tests install.
DisplayConfigApi& system_display_config() {
  static sim::SimDisplayConfig api(nullptr);
  return api;
}

}  // namespace lumaro::platform::display_config
