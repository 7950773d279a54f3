#include "lumaro/host_app/ui_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "lumaro/base/overloaded.h"
#include "lumaro/base/panic.h"
#include "lumaro/host_app/engine_texts.h"
#include "lumaro/host_core/device_name.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/usb_host/usb_device_table.h"
#include "lumaro/usb_host/usb_serial.h"
#include "lumaro/usbmux/usbmux_watcher.h"

namespace lumaro::host_app {

namespace {

using base::Overloaded;

std::optional<std::string_view> nickname_of(const PairedRow* paired) {
  if (paired == nullptr || !paired->settings.nickname) return std::nullopt;
  return std::string_view(*paired->settings.nickname);
}

std::string paired_id(const PairedRow& paired) { return "forget:" + paired.key; }

std::optional<ProblemView> problem_view_of(const std::optional<Problem>& problem) {
  if (!problem) return std::nullopt;
  return problem_view(*problem);
}

std::string_view network_category_text(std::uint8_t category) {
  switch (category) {
    case 1:
      return "private";
    case 2:
      return "domain";
    default:
      return "public";
  }
}

std::optional<VideoCodec> chosen_codec(VideoChoice video) {
  switch (video) {
    case VideoChoice::h264:
      return VideoCodec::h264;
    case VideoChoice::hevc:
      return VideoCodec::hevc;
    case VideoChoice::av1:
      return VideoCodec::av1;
    case VideoChoice::automatic:
      break;
  }
  return std::nullopt;
}

const PairedRow* paired_with_key(const std::vector<PairedRow>& paired, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  const auto found = std::ranges::find(paired, *key, &PairedRow::key);
  return found == paired.end() ? nullptr : &*found;
}

// The session card's link for the phases that have one.
std::optional<LinkKind> phase_link(const AttemptPhase& phase) {
  return std::visit(Overloaded{
                        [](const phase::Inviting&) -> std::optional<LinkKind> { return LinkKind::wifi; },
                        [](const phase::Waiting& p) -> std::optional<LinkKind> {
                          return p.over_cable ? LinkKind::usb : LinkKind::wifi;
                        },
                        [](const phase::Starting& p) -> std::optional<LinkKind> { return p.link; },
                        [](const phase::Streaming& p) -> std::optional<LinkKind> { return p.link; },
                        [](const phase::Reconnecting& p) -> std::optional<LinkKind> { return p.link; },
                        [](const auto&) -> std::optional<LinkKind> { return std::nullopt; },
                    },
                    phase);
}

std::optional<std::string> phase_device(const AttemptPhase& phase) {
  return std::visit(Overloaded{
                        [](const phase::Idle&) -> std::optional<std::string> { return std::nullopt; },
                        [](const auto& p) -> std::optional<std::string> { return p.name; },
                    },
                    phase);
}

void fill_problem(SessionView& view, const AttemptPhase& phase) {
  if (const auto* waiting = std::get_if<phase::Waiting>(&phase)) {
    view.detail = waiting->start_failure;
    const auto kind = waiting->problem.kind;
    if (waiting->start_failure && kind != ProblemKind::usbCableSetup) {
      view.problem = problem_view(Problem::of(ProblemKind::setupFailed));
    } else if (kind == ProblemKind::usbDriverInstalling || kind == ProblemKind::usbCableSetup ||
               kind == ProblemKind::setupFailed) {
      view.problem = problem_view(waiting->problem);
    }
  } else if (const auto* reconnecting = std::get_if<phase::Reconnecting>(&phase)) {
    view.problem = problem_view(reconnecting->problem);
    view.detail = problem_detail_about(reconnecting->name, reconnecting->problem);
  } else if (const auto* failed = std::get_if<phase::Failed>(&phase)) {
    view.problem = problem_view(failed->problem);
    view.detail = problem_text(failed->name, failed->problem);
  }
}

}  // namespace

std::string_view device_action_text(DeviceAction action) {
  switch (action) {
    case DeviceAction::connect:
      return "connect";
    case DeviceAction::repair:
      return "repair";
    case DeviceAction::allowOnDevice:
      return "allowOnDevice";
    case DeviceAction::useCable:
      return "useCable";
    case DeviceAction::none:
      break;
  }
  return "none";
}

ProblemView problem_view(const Problem& problem) {
  ProblemView view{problem_kind_name(problem.kind), std::nullopt};
  if (problem.kind == ProblemKind::versionMismatch) view.device_is_older = problem.device_is_older;
  return view;
}

EngineView engine_view(const EngineState& state) {
  EngineView view;
  view.line = engine_line(state);
  std::visit(Overloaded{
                 [&](const engine_state::Starting&) { view.state = "starting"; },
                 [&](const engine_state::Ready& ready) {
                   view.state = "ready";
                   view.note = ready.note;
                   if (ready.mode == DisplayMode::mirror) {
                     view.mode = "mirror";
                     view.problem = problem_view(Problem::of(ProblemKind::driverMissing));
                   } else {
                     view.mode = "extend";
                   }
                 },
                 [&](const engine_state::Failed& failed) {
                   view.state = "failed";
                   view.note = problem_detail(failed.problem);
                   view.problem = problem_view(failed.problem);
                 },
             },
             state);
  return view;
}

SessionView session_view(const AttemptPhase& phase, std::optional<std::uint64_t> since, const PairedRow* paired,
                         bool can_disconnect, std::optional<Orientation> orientation) {
  SessionView view;
  view.state = phase_name(phase);
  view.line = session_line(phase);
  view.can_disconnect = can_disconnect;
  const bool idle = std::holds_alternative<phase::Idle>(phase);
  if (!idle) view.since = since;
  view.device = phase_device(phase);
  if (view.device) view.display_name = host_core::clean_name(nickname_of(paired), *view.device);
  if (paired != nullptr) {
    view.paired_id = paired_id(*paired);
    if (orientation) view.orientation = orientation_text(*orientation);
  }
  if (const auto link = phase_link(phase)) {
    view.link = link_kind_text(*link);
    view.link_name = link_display_name(*link);
  }
  fill_problem(view, phase);
  if (const auto* streaming = std::get_if<phase::Streaming>(&phase)) {
    const auto& stream = streaming->stream;
    view.stream = StreamView{codec_display_name(stream.codec), stream.width, stream.height,
                             static_cast<double>(stream.refresh_mhz) / 1000.0};
    if (streaming->rates) view.live = LiveView{streaming->rates->fps, streaming->rates->mbps, streaming->rates->latency_ms};
  }
  return view;
}

std::string row_connect_id(const DeviceRow& row) {
  if (!row.cable_id) return fmt::format("connect:net:{:016x}", row.network_id);
  return "connect:usb:" + *row.cable_id;
}

// The phrases are those the cable transports keep in their failure texts.
Problem usb_failure_problem(std::string_view failure) {
  const auto has = [&](std::string_view phrase) { return failure.find(phrase) != std::string_view::npos; };
  std::string text(failure);
  if (has(usbmux::KIVO_NOT_OPEN)) return Problem::of(ProblemKind::usbAppClosed);
  if (has(usb_host::NO_CLAIMABLE_INTERFACE)) return Problem::with_text(ProblemKind::usbCableSetup, std::move(text));
  if (has("no WinUSB driver")) return Problem::with_text(ProblemKind::usbDriver, std::move(text));
  if (has("on Windows the switch needs USB debugging on, with the ADB interface free (stop the adb server, or use "
          "adb over Wi-Fi)")) {
    return Problem::with_text(ProblemKind::usbDebugging, std::move(text));
  }
  if (has("another program is using it")) return Problem::with_text(ProblemKind::usbBusy, std::move(text));
  return Problem::with_text(ProblemKind::usbPrompt, std::move(text));
}

DeviceAction row_action(const DeviceRow& row) {
  switch (row.cable_state) {
    case CableState::network:
    case CableState::ready:
      return DeviceAction::connect;
    case CableState::in_use:
    case CableState::driver_installing:
      return DeviceAction::none;
    case CableState::needs_setup:
      return DeviceAction::useCable;
    case CableState::failed:
      break;
  }
  switch (usb_failure_problem(row.state_text).kind) {
    case ProblemKind::usbPrompt:
      return DeviceAction::allowOnDevice;
    case ProblemKind::usbDriver:
      return DeviceAction::repair;
    case ProblemKind::usbCableSetup:
      return DeviceAction::useCable;
    case ProblemKind::usbDebugging:
    case ProblemKind::usbDriverInstalling:
    case ProblemKind::usbUnavailable:
      return DeviceAction::none;
    default:
      return DeviceAction::connect;
  }
}

std::optional<Problem> cable_problem(const DeviceRow& row) {
  switch (row.cable_state) {
    case CableState::driver_installing:
      return Problem::of(ProblemKind::usbDriverInstalling);
    case CableState::needs_setup:
      return Problem::with_text(ProblemKind::usbCableSetup, row.state_text);
    case CableState::failed:
      return usb_failure_problem(row.state_text);
    case CableState::network:
    case CableState::ready:
    case CableState::in_use:
      break;
  }
  return std::nullopt;
}

bool paired_matches_row(const PairedRow& paired, const DeviceRow& row) {
  if (!row.cable_id) return paired.settings.discovery_id && *paired.settings.discovery_id == row.network_id;
  return row.usb_serial && paired.settings.usb_serial &&
         usb_host::equal_ignoring_ascii_case(*row.usb_serial, *paired.settings.usb_serial);
}

std::vector<DeviceGroup> group_device_rows(const EngineSnapshot& snapshot) {
  std::vector<DeviceGroup> groups;
  for (const auto& row : snapshot.devices) {
    const auto match = std::ranges::find_if(snapshot.paired, [&](const PairedRow& p) { return paired_matches_row(p, row); });
    const PairedRow* paired = match == snapshot.paired.end() ? nullptr : &*match;
    DeviceGroup* joined = nullptr;
    if (paired != nullptr) {
      for (auto& group : groups) {
        if (group.paired != nullptr && group.paired->key == paired->key) {
          joined = &group;
          break;
        }
      }
    }
    if (joined != nullptr) {
      joined->rows.push_back(&row);
    } else {
      groups.push_back(DeviceGroup{{&row}, paired});
    }
  }
  return groups;
}

ConnectionView connection_view(const DeviceRow& row) {
  const auto action = row_action(row);
  return ConnectionView{link_kind_text(row.link),       link_display_name(row.link),
                        row_connect_id(row),            device_action_text(action),
                        action == DeviceAction::connect, problem_view_of(cable_problem(row)),
                        row.file_transfer_off};
}

DeviceView device_view(const DeviceGroup& group) {
  if (group.rows.empty()) {
    fmt::print(stderr, "a row has at least one entry\n");
    base::panic("a row has at least one entry");
  }
  const auto connects = [](const DeviceRow* row) { return row_action(*row) == DeviceAction::connect; };
  const auto chosen_at = std::ranges::find_if(group.rows, connects);
  const DeviceRow& chosen = chosen_at == group.rows.end() ? *group.rows.front() : **chosen_at;
  const auto action = row_action(chosen);

  DeviceView view;
  view.id = row_connect_id(chosen);
  view.name = chosen.name;
  const auto with_model = std::ranges::find_if(group.rows, [](const DeviceRow* row) { return !row->model.empty(); });
  view.model = with_model == group.rows.end() ? chosen.model : (*with_model)->model;
  view.link = link_kind_text(chosen.link);
  view.link_name = link_display_name(chosen.link);
  view.detail = device_detail(chosen);
  for (const auto* row : group.rows) {
    if (!view.battery_percent && row->battery) view.battery_percent = row->battery;
    if (!view.panel_width && row->panel) {
      view.panel_width = row->panel->width;
      view.panel_height = row->panel->height;
    }
  }
  view.can_connect = action == DeviceAction::connect;
  if (chosen.cable_state == CableState::needs_setup || chosen.cable_state == CableState::failed) {
    view.problem = chosen.state_text;
  }
  view.usb_problem = problem_view_of(cable_problem(chosen));
  view.display_name = host_core::clean_name(nickname_of(group.paired), chosen.name);
  if (group.paired != nullptr) {
    view.paired_id = paired_id(*group.paired);
    view.favorite = group.paired->settings.favorite;
  }
  view.action = device_action_text(action);
  for (const auto* row : group.rows) {
    view.connections.push_back(connection_view(*row));
    view.file_transfer_off = view.file_transfer_off || row->file_transfer_off;
  }
  return view;
}

PairedView paired_view(const PairedRow& paired) {
  const auto& settings = paired.settings;
  PairedView view;
  view.id = paired_id(paired);
  view.name = paired.name;
  view.fingerprint = paired.fingerprint;
  view.paired_at_unix = paired.paired_at;
  view.orientation = orientation_setting_text(paired.orientation_setting);
  view.follow_rotation = paired.follow_rotation;
  view.display_name = host_core::clean_name(nickname_of(&paired), paired.name);
  view.nickname = settings.nickname;
  view.favorite = settings.favorite;
  view.model = settings.model;
  if (settings.panel) {
    view.panel_width = settings.panel->width;
    view.panel_height = settings.panel->height;
  }
  view.last_connected_unix = settings.last_connected;
  if (settings.last_link) view.last_link = link_kind_text(*settings.last_link);
  view.video = video_choice_text(settings.video);
  view.frame_rate = host_core::frame_rate_choice_text(host_core::FrameRateChoice{settings.frame_rate.fps});
  if (paired.supported_video) {
    std::vector<std::string_view> codecs;
    for (const auto codec : *paired.supported_video) codecs.push_back(codec_text(codec));
    view.supported_video = std::move(codecs);
    const auto chosen = chosen_codec(settings.video);
    view.video_falls_back = chosen && std::ranges::find(*paired.supported_video, *chosen) == paired.supported_video->end();
  }
  return view;
}

AppState build_ui_view(const EngineSnapshot& snapshot) {
  AppState state;
  state.host_name = snapshot.host_name;
  state.engine = engine_view(snapshot.engine);
  const bool busy = !std::holds_alternative<phase::Idle>(snapshot.session) &&
                    !std::holds_alternative<phase::Failed>(snapshot.session);
  state.session = session_view(snapshot.session, snapshot.session_since,
                               paired_with_key(snapshot.paired, snapshot.session_key), busy,
                               snapshot.session_orientation);
  for (const auto& other : snapshot.other_sessions) {
    state.other_sessions.push_back(
        session_view(other.phase, other.since, paired_with_key(snapshot.paired, other.key), true, std::nullopt));
  }
  state.max_devices = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(snapshot.max_devices, 1, std::numeric_limits<std::uint32_t>::max()));
  for (const auto& group : group_device_rows(snapshot)) state.devices.push_back(device_view(group));
  state.input_allowed = snapshot.input_allowed;
  if (snapshot.pairing) state.pairing = PairingView{snapshot.pairing->code, snapshot.pairing->for_device};
  for (const auto& paired : snapshot.paired) state.paired.push_back(paired_view(paired));
  if (const auto& prompt = snapshot.orientation_prompt) {
    state.orientation_prompt = OrientationPromptView{prompt->id, prompt->device, orientation_question(prompt->device)};
  }
  if (const auto& network = snapshot.network) {
    state.network = NetworkView{network->name, network_category_text(network->category)};
  }
  return state;
}

AppState failed_ui_view(std::string_view host_name, std::string_view detail) {
  EngineSnapshot snapshot;
  snapshot.host_name = std::string(host_name);
  snapshot.engine = engine_state::Failed{Problem::with_text(ProblemKind::setupFailed, std::string(detail))};
  snapshot.session = phase::Idle{};
  snapshot.max_devices = 1;
  snapshot.input_allowed = false;
  return build_ui_view(snapshot);
}

}  // namespace lumaro::host_app
