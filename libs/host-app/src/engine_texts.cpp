#include "lumaro/host_app/engine_texts.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumaro/base/overloaded.h"
#include "lumaro/host_app/ui_view.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::host_app {

namespace {

using base::Overloaded;

// Millihertz as whole hertz, rounded half up.
std::uint64_t whole_hertz(std::uint32_t millihertz) { return (std::uint64_t{millihertz} + 500) / 1000; }

bool shows_own_text(ProblemKind kind) {
  return kind == ProblemKind::firewall || kind == ProblemKind::setupFailed || kind == ProblemKind::lost ||
         kind == ProblemKind::portInUse;
}

bool is_cable_failure(ProblemKind kind) {
  return kind == ProblemKind::usbPrompt || kind == ProblemKind::usbDebugging || kind == ProblemKind::usbBusy ||
         kind == ProblemKind::usbDriver || kind == ProblemKind::usbCableSetup;
}

std::string streaming_line(const phase::Streaming& p) {
  std::string line = fmt::format("Streaming to {} by {}: {} {}x{} at {} Hz", p.name, link_display_name(p.link),
                                 codec_display_name(p.stream.codec), p.stream.width, p.stream.height,
                                 whole_hertz(p.stream.refresh_mhz));
  if (p.rates) {
    line += fmt::format(", {:.0f} fps, {:.1f} Mbit/s", p.rates->fps, p.rates->mbps);
    if (p.rates->latency_ms) line += fmt::format(", host latency {:.1f} ms", *p.rates->latency_ms);
  }
  return line;
}

}  // namespace

std::string_view link_display_name(LinkKind link) {
  switch (link) {
    case LinkKind::usb:
      return "USB";
    case LinkKind::adb:
      return "adb";
    case LinkKind::wifi:
      break;
  }
  return "Wi-Fi";
}

std::string_view codec_display_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::hevc:
      return "HEVC";
    case VideoCodec::av1:
      return "AV1";
    case VideoCodec::h264:
      break;
  }
  return "H.264";
}

std::string problem_text(std::string_view name, const Problem& problem) {
  switch (problem.kind) {
    case ProblemKind::noAnswer:
      return fmt::format("{} did not answer. Open KIVO on it, and keep it on the same network as this computer.",
                         name);
    case ProblemKind::busy:
      return fmt::format("{} is busy: it is streaming, or KIVO is not open on its connect screen.", name);
    case ProblemKind::firewall:
      return fmt::format("{} did not connect. {}", name, problem.text);
    case ProblemKind::usbPrompt:
      return fmt::format("{} did not connect. Unlock it and accept the USB prompt on it, then connect again.", name);
    case ProblemKind::usbDebugging:
      return fmt::format(
          "{} did not connect by cable: another program on this computer is using its USB connection. Close that "
          "program, then connect again.",
          name);
    case ProblemKind::usbBusy:
      return fmt::format(
          "{} did not connect by cable: another program on this computer is using the connection to it. Close that "
          "program, then connect again.",
          name);
    case ProblemKind::usbDriver:
      return fmt::format(
          "{} did not connect by cable: KIVO's USB driver is missing on this computer. Choose Repair to add it "
          "again.",
          name);
    case ProblemKind::usbDriverInstalling:
      return fmt::format("Windows is installing the USB driver for {}...", name);
    case ProblemKind::usbDriverTimedOut:
      return fmt::format(
          "Windows did not finish installing the USB driver for {}. Unplug the cable, plug it in again and connect "
          "again, or connect over Wi-Fi.",
          name);
    case ProblemKind::usbCableSetup:
      return fmt::format(
          "{} needs a one-time setup on this computer to connect by cable. Choose Set up for the cable; file "
          "transfer from it stops on this computer until you give it back.",
          name);
    case ProblemKind::usbUnavailable:
      return "USB is not available on this computer.";
    case ProblemKind::usbAppClosed:
      return fmt::format("{} did not connect. Unlock it and open KIVO on it, then connect again.", name);
    case ProblemKind::notListening:
      return "This computer is not listening on the network yet.";
    case ProblemKind::versionMismatch:
      if (problem.device_is_older) {
        return fmt::format("{} has an older version of KIVO than this computer. Update KIVO on {}.", name, name);
      }
      return fmt::format("This computer has an older version of KIVO than {}. Update KIVO on this computer.", name);
    case ProblemKind::keyChanged:
      return fmt::format("{} has a new key. If KIVO was reinstalled on it, pair it again; if not, do not pair it.",
                         name);
    case ProblemKind::driverMissing:
      return "The display driver is not installed, so this computer mirrors its main display. Run the KIVO "
             "installer again to extend the desktop.";
    case ProblemKind::setupFailed:
      return fmt::format("{} connected, but this computer could not start the session: {}", name, problem.text);
    case ProblemKind::lost:
      return fmt::format("{} could not start: {}", name, problem.text);
    case ProblemKind::portInUse:
      return problem.text;
    case ProblemKind::wrongCode:
      return fmt::format("{} used a wrong code three times. Choose Pair a new device to show a new code.", name);
    case ProblemKind::pairingTimedOut:
      return fmt::format("{} did not come back with the pairing code. Choose Pair a new device to try again.", name);
    case ProblemKind::startTimedOut:
      return fmt::format(
          "{} connected, but the extra monitor did not start. Connect again; if it keeps happening, restart KIVO "
          "on {}.",
          name, name);
  }
  return {};
}

std::string problem_detail(const Problem& problem) { return problem_detail_about("the device", problem); }

std::string problem_detail_about(std::string_view name, const Problem& problem) {
  if (shows_own_text(problem.kind)) return problem.text;
  return problem_text(name, problem);
}

std::string engine_line(const EngineState& state) {
  return std::visit(Overloaded{
                        [](const engine_state::Starting&) -> std::string { return "Starting..."; },
                        [](const engine_state::Ready& ready) -> std::string {
                          if (ready.mode == DisplayMode::extend) {
                            return "Each device becomes an extra monitor that extends the desktop.";
                          }
                          if (!ready.note) return "Mirroring the main display.";
                          return fmt::format("Mirroring the main display: {}", *ready.note);
                        },
                        [](const engine_state::Failed& failed) {
                          return fmt::format("Not ready: {}", problem_detail(failed.problem));
                        },
                    },
                    state);
}

std::string session_line(const AttemptPhase& phase) {
  return std::visit(
      Overloaded{
          [](const phase::Idle&) {
            return fmt::format("Not connected. Choose {} to pick a device.", "Connect to Monitor");
          },
          [](const phase::Inviting& p) { return fmt::format("Asking {} to connect...", p.name); },
          [](const phase::Waiting& p) {
            return fmt::format("Waiting for {} to connect by {}...", p.name, p.over_cable ? "USB" : "Wi-Fi");
          },
          [](const phase::Pairing& p) { return fmt::format("Pairing with {}: enter {} on it.", p.name, p.code); },
          [](const phase::Starting& p) {
            return fmt::format("Connecting to {} by {}...", p.name, link_display_name(p.link));
          },
          [](const phase::Streaming& p) { return streaming_line(p); },
          [](const phase::Reconnecting& p) {
            return fmt::format("Reconnecting to {} ({})...", p.name, problem_detail_about(p.name, p.problem));
          },
          [](const phase::Failed& p) { return problem_text(p.name, p.problem); },
      },
      phase);
}

std::string device_detail(const DeviceRow& row) {
  std::vector<std::string> parts;
  if (!row.model.empty()) parts.push_back(row.model);
  if (row.panel) {
    parts.push_back(fmt::format("{}x{} at {} Hz", row.panel->width, row.panel->height,
                                whole_hertz(row.panel->refresh_mhz)));
  }
  if (row.address) parts.push_back(row.address->to_string());
  switch (row.cable_state) {
    case CableState::in_use:
      parts.emplace_back("connected by cable; to connect again, pick it on Wi-Fi or replug the cable");
      break;
    case CableState::driver_installing:
      parts.push_back(problem_text(row.name, Problem::of(ProblemKind::usbDriverInstalling)));
      break;
    case CableState::needs_setup:
      parts.push_back(problem_text(row.name, Problem::with_text(ProblemKind::usbCableSetup, row.state_text)));
      break;
    case CableState::failed:
      parts.push_back(problem_text(row.name, usb_failure_problem(row.state_text)));
      break;
    case CableState::network:
    case CableState::ready:
      break;
  }
  if (row.file_transfer_off) parts.emplace_back("file transfer is off for it on this computer (set up for the cable)");
  return fmt::format("{}", fmt::join(parts, " - "));
}

std::string orientation_question(std::string_view name) {
  return fmt::format("Use {} in landscape or portrait? It shows the desktop in landscape until you choose.", name);
}

NotificationTexts notification_texts(const EngineEvent& event) {
  return std::visit(
      Overloaded{
          [](const event::Connected& e) {
            return NotificationTexts{"Connected", fmt::format("Connected to {} by {}", e.name, link_display_name(e.link))};
          },
          [](const event::Switched& e) {
            return NotificationTexts{"Connection changed",
                                     fmt::format("Switched to {} ({})", e.name, link_display_name(e.link))};
          },
          [](const event::Disconnected& e) {
            return NotificationTexts{"Disconnected", fmt::format("Disconnected from {}", e.name)};
          },
          [](const event::ConnectFailed& e) {
            return NotificationTexts{"Could not connect", problem_text(e.name, e.problem)};
          },
          [](const event::PairingCodeShown& e) {
            if (!e.name) return NotificationTexts{"Pairing code", fmt::format("Enter {} on the device you want to pair", e.code)};
            return NotificationTexts{"Pairing code",
                                     fmt::format("Enter {} on {} to pair it with this computer", e.code, *e.name)};
          },
          [](const event::Paired& e) {
            return NotificationTexts{"Paired", fmt::format("{} is paired with this computer", e.name)};
          },
          [](const event::KeyChanged& e) {
            return NotificationTexts{
                "Device identity changed",
                fmt::format("{} has a new key. If KIVO was reinstalled on it, pair it again; if not, do not pair it",
                            e.name)};
          },
          [](const event::WrongCode& e) {
            if (e.attempts_left == 0) {
              return NotificationTexts{"Wrong pairing code",
                                       fmt::format("{} used a wrong code too often; the code was withdrawn", e.name)};
            }
            if (e.attempts_left == 1) {
              return NotificationTexts{"Wrong pairing code", fmt::format("{} used a wrong code; 1 attempt left", e.name)};
            }
            return NotificationTexts{"Wrong pairing code",
                                     fmt::format("{} used a wrong code; {} attempts left", e.name, e.attempts_left)};
          },
      },
      event);
}

NotificationView notification_view(const EngineEvent& event) {
  auto [title, body] = notification_texts(event);
  NotificationView view;
  view.title = std::move(title);
  view.text = std::move(body);
  std::visit(Overloaded{
                 [&](const event::Connected& e) {
                   view.kind = "connected";
                   view.device = e.name;
                   view.link = link_kind_text(e.link);
                 },
                 [&](const event::Switched& e) {
                   view.kind = "switched";
                   view.device = e.name;
                   view.link = link_kind_text(e.link);
                 },
                 [&](const event::Disconnected& e) {
                   view.kind = "disconnected";
                   view.device = e.name;
                 },
                 [&](const event::ConnectFailed& e) {
                   view.kind = "connectFailed";
                   view.device = e.name;
                   view.problem = problem_view(e.problem);
                 },
                 [&](const event::PairingCodeShown& e) {
                   view.kind = "pairingCode";
                   view.device = e.name;
                   view.code = e.code;
                 },
                 [&](const event::Paired& e) {
                   view.kind = "paired";
                   view.device = e.name;
                 },
                 [&](const event::KeyChanged& e) {
                   view.kind = "keyChanged";
                   view.device = e.name;
                   view.problem = problem_view(Problem::of(ProblemKind::keyChanged));
                 },
                 [&](const event::WrongCode& e) {
                   view.kind = "wrongCode";
                   view.device = e.name;
                   view.attempts_left = e.attempts_left;
                 },
             },
             event);
  return view;
}

std::string notification_log_line(const EngineEvent& event) {
  const auto [title, body] = notification_texts(event);
  if (std::holds_alternative<event::PairingCodeShown>(event)) {
    return fmt::format("notification: {} shown (the code is not logged)", title);
  }
  if (const auto* failed = std::get_if<event::ConnectFailed>(&event); failed && is_cable_failure(failed->problem.kind)) {
    return fmt::format("notification: {}: {} (USB: {})", title, body, failed->problem.text);
  }
  return fmt::format("notification: {}: {}", title, body);
}

std::string pick_device_name(const std::optional<std::string>& first, const std::optional<std::string>& second,
                             const std::optional<std::string>& third, const std::optional<std::string>& fourth,
                             std::string_view fallback) {
  for (const auto* candidate : {&first, &second, &third, &fourth}) {
    if (!*candidate) continue;
    const auto trimmed = usb_host::trim_white_space(**candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

}  // namespace lumaro::host_app
