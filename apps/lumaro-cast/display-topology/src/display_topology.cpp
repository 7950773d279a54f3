/*
 * Reads the Windows display configuration, picks one family of virtual monitors out of it by EDID
 * ids, and extends the desktop onto such a monitor or takes it off again. An operation queries one
 * snapshot of paths and modes, finds the monitor by name in it, computes a new configuration
 * without touching the system, and then has Windows validate that configuration before applying
 * it. Paths refer to modes by index, so paths and modes belong to the same snapshot and are
 * renumbered together. Two further functions relate the result to DXGI outputs: one reports how
 * far the monitor has come, the other checks its size for streaming.
 */
#include "lumaro/display_topology/display_topology.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumaro/base/utf16.h"
#include "lumaro/capture/graphics_device.h"

namespace lumaro::display_topology {

namespace {

using platform::display_config::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
using platform::display_config::DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
using platform::display_config::DISPLAYCONFIG_PATH_ACTIVE;
using platform::display_config::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
using platform::display_config::ModeInfo;
using platform::display_config::PathInfo;
using platform::win32::Win32Error;

// The display configuration calls answer a LONG; their codes print signed.
std::int32_t as_long(Win32Error rc) { return static_cast<std::int32_t>(rc); }

// Counts all tries, the first included.
constexpr int QUERY_TRIES = 3;
// Three letters packed at five bits each with A = 1: V = 22, D = 4, L = 12 give 0x5800 + 0x80 +
// 0x0C = 0x588C.
constexpr std::uint16_t OWN_PNP = 0x588C;       // "VDL"
constexpr std::uint16_t OUTSIDE_PNP = 0x2257;   // "HRW"
constexpr std::uint16_t OUTSIDE_PRODUCT = 0x1337;
// Both limits are inclusive, and both fit in 16 bits, which the narrowing in
// check_streamed_monitor relies on.
constexpr std::uint32_t STREAM_SIDE_MIN = 2;
constexpr std::uint32_t STREAM_SIDE_MAX = 8192;

TextError error(std::string text) { return TextError{std::move(text)}; }

// The shifts work on int, so the cast is what drops the surplus high byte: 0x588C gives 0x588C00 |
// 0x58 = 0x588C58, cut to 0x8C58.
std::uint16_t byte_swapped(std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); }

bool is_active(const PathInfo& p) { return (p.flags & DISPLAYCONFIG_PATH_ACTIVE) != 0; }

// Target ids are unique only within an adapter, so the adapter id has to be part of the key.
TargetKey target_of(const PathInfo& p) { return TargetKey{p.target_info.adapter_id, p.target_info.id}; }

// Identifies a display source across adapters. Source ids start over on each adapter, so source 0
// of one adapter must not compare equal to source 0 of another.
struct SourceKey {
  platform::win32::Luid adapter;
  std::uint32_t id = 0;
  bool operator==(const SourceKey&) const = default;
};

SourceKey source_of(const PathInfo& p) { return SourceKey{p.source_info.adapter_id, p.source_info.id}; }

// The path's source mode when its index lies in the mode array and names a source mode.
const platform::display_config::SourceMode* usable_source_mode(const DisplayTopology& t, const PathInfo& p) {
  // The bounds test comes first because it guards the array access; the marker for "no mode" fails
  // it too. The returned pointer refers into t.modes and lasts only as long as that vector stays
  // unchanged.
  const std::uint32_t i = p.source_info.mode_info_idx;
  if (i >= t.modes.size() || t.modes[i].info_type != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) return nullptr;
  return &t.modes[i].source_mode;
}

bool overlap(const platform::display_config::SourceMode& a, const platform::display_config::SourceMode& b) {
  // Widened to 64 bits so that position plus size cannot overflow near the edge of the coordinate
  // range. The comparisons are strict, so displays that merely touch do not overlap: with a 1920
  // wide display at x = 0, a neighbour at 1920 is clear and one at 1919 overlaps.
  const std::int64_t ax = a.position.x, ay = a.position.y, bx = b.position.x, by = b.position.y;
  return ax < bx + std::int64_t{b.width} && bx < ax + std::int64_t{a.width} && ay < by + std::int64_t{b.height} &&
         by < ay + std::int64_t{a.height};
}

// Unicode white space (all of it lies in the basic plane).
bool is_white_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

template <std::size_t N>
std::u16string_view field_text(const std::array<char16_t, N>& field) {
  // A name that fills the whole field has no terminator; find then returns the end and the full
  // array is the text. The view points into the field and must not outlive it.
  const auto end = std::find(field.begin(), field.end(), u'\0');
  return std::u16string_view(field.data(), static_cast<std::size_t>(end - field.begin()));
}

// The name of a listed target, when it belongs to the family.
std::optional<std::string> family_name(const platform::display_config::TargetDeviceName& t, bool on_outside_driver) {
  // Without this flag the two id fields carry no valid ids, so the target cannot be assigned to a
  // family.
  if ((t.flags & platform::display_config::TARGET_NAME_EDID_IDS_VALID) == 0) return std::nullopt;
  const std::uint16_t maker = t.edid_manufacture_id;
  if (on_outside_driver) {
    // The maker and the product code are each accepted in either byte order, independently of one
    // another.
    if (maker != OUTSIDE_PNP && maker != byte_swapped(OUTSIDE_PNP)) return std::nullopt;
    if (t.edid_product_code_id != OUTSIDE_PRODUCT && t.edid_product_code_id != byte_swapped(OUTSIDE_PRODUCT)) {
      return std::nullopt;
    }
    // The monitor's own friendly name is ignored here. Two monitors of the outside driver
    // therefore end up with the same name, which find_listed_monitor refuses as ambiguous.
    return std::string(OUTSIDE_DRIVER_MONITOR_NAME);
  }
  if (maker != OWN_PNP && maker != byte_swapped(OWN_PNP)) return std::nullopt;
  // Trimmed before the conversion, while each white space character is still a single UTF-16 unit.
  // A name of nothing but white space becomes empty, and the monitor is still listed.
  std::u16string_view name = field_text(t.monitor_friendly_device_name);
  while (!name.empty() && is_white_space(name.back())) name.remove_suffix(1);
  return base::utf16_to_utf8_lossy(name);
}

// Whether the target's first active path shares its source with, or overlaps, another active
// display.
bool is_duplicate(const DisplayTopology& t, const TargetKey& target) {
  // Stays null when the target has no active path; a monitor that shows nothing is no duplicate.
  const PathInfo* first = nullptr;
  for (const PathInfo& p : t.paths) {
    if (is_active(p) && target_of(p) == target) {
      first = &p;
      break;
    }
  }
  if (!first) return false;
  const SourceKey source = source_of(*first);
  const platform::display_config::SourceMode* mode = usable_source_mode(t, *first);
  for (const PathInfo& p : t.paths) {
    // Other paths to the same target are passed over, otherwise the monitor could count as a
    // duplicate of itself.
    if (!is_active(p) || target_of(p) == target) continue;
    // A shared source means the same picture on both displays. This needs no mode, so it is
    // decided before the positions are looked at.
    if (source_of(p) == source) return true;
    const platform::display_config::SourceMode* other = usable_source_mode(t, p);
    // If either display lacks a usable source mode its rectangle is unknown, and the pair does not
    // count as overlapping.
    if (mode && other && overlap(*mode, *other)) return true;
  }
  return false;
}

// Copies modes that the other paths refer to into a new array, in order of first reference.
class ModeMapper {
 public:
  // Keeps a reference, so the topology must outlive the mapper.
  explicit ModeMapper(const DisplayTopology& t) : topology_(t) {}

  // Gives the new index for an old one and copies the mode on its first use. Paths that refer to
  // modes 3, 1 and 3 get 0, 1 and 0, and the new array holds old mode 3 followed by old mode 1. An
  // index beyond the array is refused with the index and the array's size.
  std::expected<std::uint32_t, TopologyRefusal> map(std::uint32_t index) {
    // The "no mode" marker must pass through before the range check, which would otherwise refuse
    // it as a bad index.
    if (index == DISPLAYCONFIG_PATH_MODE_IDX_INVALID) return index;
    if (auto it = mapped_.find(index); it != mapped_.end()) return it->second;
    const auto count = static_cast<std::uint32_t>(topology_.modes.size());
    if (index >= count) return std::unexpected(TopologyRefusal{TopologyRefusal::Kind::BadModeIndex, index, count});
    modes_.push_back(topology_.modes[index]);
    const auto placed = static_cast<std::uint32_t>(modes_.size() - 1);
    mapped_.emplace(index, placed);
    return placed;
  }

  // The path with its source and then its target mode index mapped.
  std::expected<PathInfo, TopologyRefusal> map_path(PathInfo p) {
    // The order decides where the modes land in the new array and which bad index is reported
    // first. The indices are written only after both lookups have succeeded.
    auto source = map(p.source_info.mode_info_idx);
    if (!source) return std::unexpected(source.error());
    auto target = map(p.target_info.mode_info_idx);
    if (!target) return std::unexpected(target.error());
    p.source_info.mode_info_idx = *source;
    p.target_info.mode_info_idx = *target;
    return p;
  }

  // Mutable on purpose: plan_topology appends the monitor's own modes behind the copied ones, and
  // both planners move the array out at the end.
  std::vector<ModeInfo>& modes() { return modes_; }

 private:
  const DisplayTopology& topology_;
  // Old index to new index, so that a mode shared by several paths is copied once.
  std::map<std::uint32_t, std::uint32_t> mapped_;
  std::vector<ModeInfo> modes_;
};

// numerator / denominator as a 32-bit rational: as it stands when it fits; else reduced and
// scaled down (a slightly coarser value rather than a wrapped one), saturated when even the
// whole value does not fit.
platform::display_config::DisplayRational rational(std::uint64_t numerator, std::uint32_t denominator) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t den = denominator;
  if (numerator > MAX) {
    // An exact reduction is tried before any precision is given up. The numerator is above zero
    // here, so the divisor is never zero.
    const std::uint64_t g = std::gcd(numerator, den);
    numerator /= g;
    den /= g;
  }
  // Halving both sides keeps the ratio nearly the same: 5000000001/1000 cannot be reduced and
  // becomes 2500000000/500. The loop stops at a denominator of 1, so it never reaches zero.
  while (numerator > MAX && den > 1) {
    numerator /= 2;
    den /= 2;
  }
  if (numerator > MAX) return {static_cast<std::uint32_t>(MAX), 1};
  return {static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(den)};
}

platform::display_config::VideoSignalInfo exact_signal(const MonitorMode& mode) {
  // The product of three factors can exceed 64 bits, and multiplying before dividing by 1000 keeps
  // the fraction of the refresh rate. For 2560 x 1600 at 120000 mHz it is 491520000000 / 1000 =
  // 491520000 pixels per second.
  __extension__ typedef unsigned __int128 u128;
  const u128 pixel_rate = u128{mode.width} * mode.height * mode.refresh_mhz / 1000;
  platform::display_config::VideoSignalInfo s;
  s.pixel_rate = pixel_rate > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                        : static_cast<std::uint64_t>(pixel_rate);
  // Lines per second: 1600 lines at 120000 mHz give 192000000/1000, which is 192000 Hz.
  s.h_sync_freq = rational(std::uint64_t{mode.height} * mode.refresh_mhz, 1000);
  s.v_sync_freq = {mode.refresh_mhz, 1000};
  s.active_size = {mode.width, mode.height};
  // The total size equals the active size, so the signal has no blanking. The pixel rate and line
  // rate above are plain products for that reason and would have to change together with this
  // line.
  s.total_size = {mode.width, mode.height};
  s.video_standard = 0x000100FF;
  s.scan_line_ordering = platform::display_config::DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return s;
}

// Pairs the monitor with the very snapshot it was found in, so that its target key matches the
// paths the planners go through. An empty monitor means that Windows does not list it, which is
// not an error at this level: extend_monitor fails on it, take_off_desktop reports it as done.
struct Found {
  DisplayTopology topology;
  std::optional<ListedMonitor> monitor;
};

// Reads the configuration and the family's names, then looks for the monitor.
std::expected<Found, TextError> read_and_find(platform::display_config::DisplayConfigApi& api, bool on_outside_driver,
                                              std::string_view name) {
  auto topology = query_display_config(api);
  if (!topology) return std::unexpected(topology.error());
  auto list = read_display_names(api, on_outside_driver, *topology);
  if (!list) return std::unexpected(list.error());
  auto found = find_listed_monitor(*list, name);
  if (!found) return std::unexpected(found.error());
  return Found{std::move(*topology), std::move(*found)};
}

}  // namespace

std::string_view choice_name(TargetModeChoice choice) {
  return choice == TargetModeChoice::Exact ? "Exact" : "ChosenByWindows";
}

// The index and the mode count enter the text for BadModeIndex only; the other kinds need no
// numbers.
std::string TopologyRefusal::text() const {
  switch (kind) {
    case Kind::NoPath:
      return "no display path leads to the monitor";
    case Kind::NoFreeSource:
      return "every display source of the monitor's adapter is in use";
    case Kind::BadModeIndex:
      return fmt::format("a display path refers to mode {}, but there are only {} modes", index, mode_count);
    case Kind::OutsideDesktop:
      return "the monitor would lie outside the desktop's coordinates";
    case Kind::LastDisplay:
      return "it is the only display on the desktop, so it is left on (no display would remain)";
  }
  // Reached only by a value that is none of the enumerators.
  return "the topology cannot be planned";
}

// Asks for the buffer sizes and then reads into buffers of that size. The configuration can grow
// between the two calls; Windows then answers that the buffer is too small, and the loop starts
// over with fresh sizes. Any other failure ends the query at once.
std::expected<DisplayTopology, TextError> query_display_config(platform::display_config::DisplayConfigApi& api) {
  for (int attempt = 0; attempt < QUERY_TRIES; ++attempt) {
    std::uint32_t path_count = 0;
    std::uint32_t mode_count = 0;
    // All paths are asked for, not just the active ones, because a monitor that is off the desktop
    // has no active path by which it could be found.
    if (const Win32Error rc =
            api.get_display_config_buffer_sizes(platform::display_config::QDC_ALL_PATHS, path_count, mode_count);
        rc != platform::win32::ERROR_SUCCESS) {
      return std::unexpected(error(fmt::format("GetDisplayConfigBufferSizes failed: Win32 error {}", as_long(rc))));
    }
    DisplayTopology t;
    t.paths.resize(path_count);
    t.modes.resize(mode_count);
    std::uint32_t paths_read = path_count;
    std::uint32_t modes_read = mode_count;
    const Win32Error rc =
        api.query_display_config(platform::display_config::QDC_ALL_PATHS, t.paths, paths_read, t.modes, modes_read);
    if (rc == platform::win32::ERROR_SUCCESS) {
      // The read may fill fewer entries than were announced. Cutting the arrays back keeps blank
      // entries out, and the index checks elsewhere rely on the size of modes being the real one.
      t.paths.resize(std::min(paths_read, path_count));
      t.modes.resize(std::min(modes_read, mode_count));
      return t;
    }
    if (rc != platform::win32::ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected(error(fmt::format("QueryDisplayConfig failed: Win32 error {}", as_long(rc))));
    }
  }
  return std::unexpected(error("the display configuration kept changing while it was read"));
}

// Windows reports a path for each pairing of source and target, so one monitor can turn up several
// times; the entries are merged by target key. A single failing name query fails the whole list,
// even if it concerns a target outside the family.
std::expected<std::vector<ListedMonitor>, TextError> read_display_names(platform::display_config::DisplayConfigApi& api,
                                                                        bool on_outside_driver,
                                                                        const DisplayTopology& topology) {
  std::vector<ListedMonitor> list;
  for (const PathInfo& p : topology.paths) {
    platform::display_config::TargetDeviceName target;
    target.header.adapter_id = p.target_info.adapter_id;
    target.header.id = p.target_info.id;
    if (const Win32Error rc = api.get_target_name(target); rc != platform::win32::ERROR_SUCCESS) {
      return std::unexpected(
          error(fmt::format("DisplayConfigGetDeviceInfo (target name) failed: Win32 error {}", as_long(rc))));
    }
    std::optional<std::string> name = family_name(target, on_outside_driver);
    if (!name) continue;

    std::optional<std::string> source_name;
    bool duplicate = false;
    const TargetKey key = target_of(p);
    // Only an active path says which source shows the monitor. For an inactive one the source name
    // stays empty, and callers read that as "not on the desktop".
    if (is_active(p)) {
      platform::display_config::SourceDeviceName source;
      source.header.adapter_id = p.source_info.adapter_id;
      source.header.id = p.source_info.id;
      if (const Win32Error rc = api.get_source_name(source); rc != platform::win32::ERROR_SUCCESS) {
        return std::unexpected(
            error(fmt::format("DisplayConfigGetDeviceInfo (source name) failed: Win32 error {}", as_long(rc))));
      }
      source_name = base::utf16_to_utf8_lossy(field_text(source.view_gdi_device_name));
      duplicate = is_duplicate(topology, key);
    }

    auto entry = std::find_if(list.begin(), list.end(), [&](const ListedMonitor& m) { return m.target == key; });
    if (entry == list.end()) {
      list.push_back(ListedMonitor{std::move(*name), std::move(source_name), key, duplicate});
    } else if (!entry->source_name && source_name) {
      // The monitor was first met through an inactive path, and this one is active. An entry that
      // already has a source name is left alone, so the first active path counts, as it does in
      // is_duplicate.
      entry->source_name = std::move(source_name);
      entry->duplicate = duplicate;
    }
  }
  return list;
}

std::expected<std::vector<ListedMonitor>, TextError> read_listed_monitors(
    platform::display_config::DisplayConfigApi& api, bool on_outside_driver) {
  auto topology = query_display_config(api);
  if (!topology) return std::unexpected(topology.error());
  return read_display_names(api, on_outside_driver, *topology);
}

// Has three outcomes: an empty optional when no name matches, a copy of the entry for exactly one
// match, and an error for several, since acting on an arbitrary one could change the wrong
// monitor. Names are compared exactly, including case.
std::expected<std::optional<ListedMonitor>, TextError> find_listed_monitor(const std::vector<ListedMonitor>& list,
                                                                           std::string_view name) {
  const auto first = std::find_if(list.begin(), list.end(), [&](const ListedMonitor& m) { return m.name == name; });
  if (first == list.end()) return std::optional<ListedMonitor>{};
  const auto count = std::count_if(first, list.end(), [&](const ListedMonitor& m) { return m.name == name; });
  if (count > 1) {
    return std::unexpected(error(fmt::format(
        "Windows lists {} monitors named \"{}\", which cannot be told apart; set the Virtual Display Driver to one "
        "monitor",
        count, name)));
  }
  return std::optional<ListedMonitor>{*first};
}

// The flags go into the error text because validating and applying both come through here and
// could not be told apart otherwise.
std::expected<void, TextError> set_display_config(platform::display_config::DisplayConfigApi& api,
                                                  const std::vector<PathInfo>& paths,
                                                  const std::vector<ModeInfo>& modes, std::uint32_t flags) {
  if (const Win32Error rc = api.set_display_config(paths, modes, flags); rc != platform::win32::ERROR_SUCCESS) {
    return std::unexpected(
        error(fmt::format("SetDisplayConfig (flags {:#x}) failed: Win32 error {}", flags, as_long(rc))));
  }
  return {};
}

// Builds a complete configuration: the other active displays with their modes as they are, and one
// new active path for the monitor, placed at the right edge of the desktop. The other displays
// have to be included because a display left out of an applied configuration is turned off. No
// refusal depends on the choice of target mode.
std::expected<TopologyPlan, TopologyRefusal> plan_topology(const DisplayTopology& topology, const TargetKey& target,
                                                           const MonitorMode& mode, TargetModeChoice choice) {
  // Both lists point into topology.paths, which must not change while they are in use.
  std::vector<const PathInfo*> monitor_paths;
  std::vector<const PathInfo*> others;
  for (const PathInfo& p : topology.paths) {
    if (target_of(p) == target) {
      monitor_paths.push_back(&p);
    } else if (is_active(p)) {
      others.push_back(&p);
    }
  }
  if (monitor_paths.empty()) return std::unexpected(TopologyRefusal{TopologyRefusal::Kind::NoPath});

  const PathInfo* chosen = nullptr;
  if (!others.empty()) {
    // Whether no other active display uses the path's source. Taking a used source would mirror
    // that display instead of extending the desktop.
    auto free = [&](const PathInfo* p) {
      return std::none_of(others.begin(), others.end(), [&](const PathInfo* o) { return source_of(*o) == source_of(*p); });
    };
    for (const PathInfo* p : monitor_paths) {
      // An active path with a source of its own is preferred, so a monitor that is already
      // extended keeps its source.
      if (is_active(*p) && free(p)) {
        chosen = p;
        break;
      }
    }
    if (!chosen) {
      // Otherwise the first path with a free source is taken, in listing order. If source 0 of the
      // adapter shows another monitor, this comes to source 1.
      for (const PathInfo* p : monitor_paths) {
        if (free(p)) {
          chosen = p;
          break;
        }
      }
    }
    if (!chosen) return std::unexpected(TopologyRefusal{TopologyRefusal::Kind::NoFreeSource});
  } else {
    // With no other active display there is nobody to share a source with, so any path will do and
    // an active one is preferred.
    const auto active = std::find_if(monitor_paths.begin(), monitor_paths.end(), [](const PathInfo* p) { return is_active(*p); });
    chosen = active != monitor_paths.end() ? *active : monitor_paths.front();
  }

  TopologyPlan plan;
  ModeMapper mapper(topology);
  for (const PathInfo* o : others) {
    auto mapped = mapper.map_path(*o);
    if (!mapped) return std::unexpected(mapped.error());
    plan.paths.push_back(*mapped);
  }

  // Finds the rightmost edge of the other displays. When several end at the same x, the highest
  // one sets the top: displays ending at 1920 with tops 0 and -1080 place the monitor at (1920,
  // -1080). Displays without a usable source mode do not take part.
  std::optional<std::int64_t> right;
  std::int32_t top = 0;
  for (const PathInfo* o : others) {
    const platform::display_config::SourceMode* m = usable_source_mode(topology, *o);
    if (!m) continue;
    const std::int64_t edge = std::int64_t{m->position.x} + m->width;
    if (!right || edge > *right || (edge == *right && m->position.y < top)) {
      right = edge;
      top = m->position.y;
    }
  }
  // The edge is computed in 64 bits and must fit the signed 32-bit position. The lower end needs
  // no check, since a width only adds to a valid x.
  if (right && *right > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(TopologyRefusal{TopologyRefusal::Kind::OutsideDesktop});
  }
  // The monitor goes to the origin when no other display has a known position.
  plan.x = right ? static_cast<std::int32_t>(*right) : 0;
  plan.y = right ? top : 0;
  plan.source_id = chosen->source_info.id;

  std::vector<ModeInfo>& modes = mapper.modes();
  modes.push_back(ModeInfo::source(
      chosen->source_info.id, chosen->source_info.adapter_id,
      platform::display_config::SourceMode{
          mode.width, mode.height, platform::display_config::DISPLAYCONFIG_PIXELFORMAT_32BPP, {plan.x, plan.y}}));
  // Read right after the push, since the new path must point at the mode just added and not at a
  // copied one.
  const auto source_index = static_cast<std::uint32_t>(modes.size() - 1);
  std::uint32_t target_index = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  // Without a target mode the index keeps its "no mode" marker, which leaves the signal timing to
  // Windows.
  if (choice == TargetModeChoice::Exact) {
    modes.push_back(ModeInfo::target(target.id, target.adapter, exact_signal(mode)));
    target_index = static_cast<std::uint32_t>(modes.size() - 1);
  }

  // Built field by field instead of copied from the chosen path, so that its old mode indices,
  // rotation and scaling do not carry over.
  PathInfo path;
  path.source_info.adapter_id = chosen->source_info.adapter_id;
  path.source_info.id = chosen->source_info.id;
  path.source_info.mode_info_idx = source_index;
  path.source_info.status_flags = chosen->source_info.status_flags;
  path.target_info.adapter_id = chosen->target_info.adapter_id;
  path.target_info.id = chosen->target_info.id;
  path.target_info.mode_info_idx = target_index;
  path.target_info.output_technology = chosen->target_info.output_technology;
  path.target_info.rotation = platform::display_config::DISPLAYCONFIG_ROTATION_IDENTITY;
  path.target_info.scaling = platform::display_config::DISPLAYCONFIG_SCALING_IDENTITY;
  // Set for both choices, so the wanted rate reaches Windows even without a target mode;
  // 120000/1000 is 120 Hz.
  path.target_info.refresh_rate = {mode.refresh_mhz, 1000};
  path.target_info.scan_line_ordering = platform::display_config::DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  path.target_info.target_available = chosen->target_info.target_available;
  path.target_info.status_flags = chosen->target_info.status_flags;
  // The chosen path may have been inactive, so the active bit is added and its other flags are
  // kept.
  path.flags = chosen->flags | DISPLAYCONFIG_PATH_ACTIVE;
  plan.paths.push_back(path);
  plan.modes = std::move(modes);
  return plan;
}

// Returns a plan, an empty optional when the monitor is off the desktop already, or a refusal. The
// plan consists of the other active paths alone; leaving the monitor's path out is what turns it
// off.
std::expected<std::optional<TakeOffPlan>, TopologyRefusal> plan_take_off(const DisplayTopology& topology,
                                                                         const TargetKey& target) {
  bool any_path = false;
  bool active_path = false;
  std::vector<const PathInfo*> others;
  for (const PathInfo& p : topology.paths) {
    if (target_of(p) == target) {
      any_path = true;
      active_path = active_path || is_active(p);
    } else if (is_active(p)) {
      others.push_back(&p);
    }
  }
  if (!any_path) return std::unexpected(TopologyRefusal{TopologyRefusal::Kind::NoPath});
  // Must precede the check for other displays. A monitor that is already off would otherwise be
  // refused as the last display when nothing else is active.
  if (!active_path) return std::optional<TakeOffPlan>{};
  if (others.empty()) return std::unexpected(TopologyRefusal{TopologyRefusal::Kind::LastDisplay});
  TakeOffPlan plan;
  ModeMapper mapper(topology);
  for (const PathInfo* o : others) {
    auto mapped = mapper.map_path(*o);
    if (!mapped) return std::unexpected(mapped.error());
    plan.paths.push_back(*mapped);
  }
  plan.modes = std::move(mapper.modes());
  return std::optional<TakeOffPlan>{std::move(plan)};
}

std::expected<std::string, TextError> extend_monitor(platform::display_config::DisplayConfigApi& api,
                                                     bool on_outside_driver, std::string_view name,
                                                     const MonitorMode& mode) {
  auto found = read_and_find(api, on_outside_driver, name);
  if (!found) return std::unexpected(found.error());
  if (!found->monitor) return std::unexpected(error("Windows does not list it among the displays"));
  // The outside driver's monitor is extended without saving the configuration, the own driver's
  // with saving.
  const std::uint32_t apply_flags = on_outside_driver ? APPLY_UNSAVED_FLAGS : APPLY_SAVED_FLAGS;

  std::vector<std::string> refused;
  // The exact timing is tried first. Only a refused validation leads on to the second choice; a
  // refusal while applying ends the operation.
  for (const TargetModeChoice choice : {TargetModeChoice::Exact, TargetModeChoice::ChosenByWindows}) {
    auto plan = plan_topology(found->topology, found->monitor->target, mode, choice);
    // The other choice would be refused for the same reason, so there is no second try.
    if (!plan) return std::unexpected(error(plan.error().text()));
    if (auto valid = set_display_config(api, plan->paths, plan->modes, VALIDATE_FLAGS); !valid) {
      refused.push_back(fmt::format("{} target mode refused: {}", choice_name(choice), valid.error().text()));
      continue;
    }
    if (auto applied = set_display_config(api, plan->paths, plan->modes, apply_flags); !applied) {
      return std::unexpected(applied.error());
    }
    return fmt::format("extended at ({}, {}) on display source {}, {}x{} at {} mHz{}", plan->x, plan->y,
                       plan->source_id, mode.width, mode.height, mode.refresh_mhz,
                       choice == TargetModeChoice::ChosenByWindows ? ", target mode chosen by Windows" : "");
  }
  // Reached only when both validations were refused; the text gives both reasons, in the order
  // tried.
  return std::unexpected(error(fmt::format("{}", fmt::join(refused, "; "))));
}

// A monitor that is not listed or already off counts as success, so the call can be repeated
// without harm.
std::expected<std::string, TextError> take_off_desktop(platform::display_config::DisplayConfigApi& api,
                                                       bool on_outside_driver, std::string_view name) {
  auto found = read_and_find(api, on_outside_driver, name);
  if (!found) return std::unexpected(found.error());
  if (!found->monitor) return std::string("not listed by Windows any more (nothing to take off the desktop)");
  auto plan = plan_take_off(found->topology, found->monitor->target);
  if (!plan) return std::unexpected(error(plan.error().text()));
  if (!*plan) return std::string("off the desktop already");
  if (auto valid = set_display_config(api, (*plan)->paths, (*plan)->modes, VALIDATE_FLAGS); !valid) {
    return std::unexpected(valid.error());
  }
  // Saved for both families, unlike in extend_monitor.
  if (auto applied = set_display_config(api, (*plan)->paths, (*plan)->modes, APPLY_SAVED_FLAGS); !applied) {
    return std::unexpected(applied.error());
  }
  return std::string("taken off the desktop");
}

// The checks run from the earliest obstacle to the latest, and the first that applies is the
// answer: not listed, not extended, duplicate, unknown to DXGI, shown. Only the last state carries
// an output name. A failed system call is an error, not a state.
std::expected<MonitorState, TextError> find_monitor_output(platform::display_config::DisplayConfigApi& api,
                                                           bool on_outside_driver, std::string_view name) {
  auto list = read_listed_monitors(api, on_outside_driver);
  if (!list) return std::unexpected(list.error());
  auto found = find_listed_monitor(*list, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return MonitorState{MonitorState::Kind::NotListed, {}};
  const ListedMonitor& monitor = **found;
  if (!monitor.source_name) return MonitorState{MonitorState::Kind::NotExtended, {}};
  if (monitor.duplicate) return MonitorState{MonitorState::Kind::Duplicate, {}};
  auto outputs = capture::enum_adapters_outputs();
  if (!outputs) return std::unexpected(outputs.error());
  for (const capture::MonitorOutput& o : *outputs) {
    // The GDI device name is what links a display source to its DXGI output.
    if (o.name == *monitor.source_name) return MonitorState{MonitorState::Kind::Shown, o.name};
  }
  return MonitorState{MonitorState::Kind::NotInDxgi, {}};
}

// Looks the monitor up afresh by GDI name, the name that find_monitor_output returns for a shown
// monitor. An output that is not listed counts as detached.
std::expected<StreamedSize, TextError> check_streamed_monitor(std::string_view gdi_name) {
  auto outputs = capture::enum_adapters_outputs();
  if (!outputs) return std::unexpected(outputs.error());
  for (const capture::MonitorOutput& o : *outputs) {
    if (o.name != gdi_name) continue;
    // Both sides must be within the limits, which also makes the casts to 16 bits below lossless.
    for (const std::uint32_t side : {o.width, o.height}) {
      if (side < STREAM_SIDE_MIN || side > STREAM_SIDE_MAX) {
        return std::unexpected(
            error(fmt::format("the monitor is {} pixels across; the protocol allows 2 to {}", side, STREAM_SIDE_MAX)));
      }
    }
    return StreamedSize{static_cast<std::uint16_t>(o.width), static_cast<std::uint16_t>(o.height)};
  }
  return std::unexpected(error(fmt::format("monitor {} is no longer attached", gdi_name)));
}

}  // namespace lumaro::display_topology
