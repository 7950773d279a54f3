#include <array>

#include "lumaro/host_app/attempt_phase.h"
#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/problem.h"

namespace lumaro::host_app {

std::string_view orientation_text(Orientation value) {
  return value == Orientation::portrait ? "portrait" : "landscape";
}

std::string_view orientation_setting_text(OrientationSetting value) {
  switch (value) {
    case OrientationSetting::landscape:
      return "landscape";
    case OrientationSetting::portrait:
      return "portrait";
    case OrientationSetting::ask:
      break;
  }
  return "ask";
}

std::string_view video_choice_text(VideoChoice value) {
  switch (value) {
    case VideoChoice::h264:
      return "h264";
    case VideoChoice::hevc:
      return "hevc";
    case VideoChoice::av1:
      return "av1";
    case VideoChoice::automatic:
      break;
  }
  return "auto";
}

std::string_view link_kind_text(LinkKind value) {
  switch (value) {
    case LinkKind::usb:
      return "usb";
    case LinkKind::adb:
      return "adb";
    case LinkKind::wifi:
      break;
  }
  return "wifi";
}

std::string_view codec_text(VideoCodec value) {
  switch (value) {
    case VideoCodec::hevc:
      return "hevc";
    case VideoCodec::av1:
      return "av1";
    case VideoCodec::h264:
      break;
  }
  return "h264";
}

namespace {
constexpr std::array<std::string_view, PROBLEM_KIND_COUNT> PROBLEM_NAMES = {
    "noAnswer",     "busy",          "firewall",        "usbPrompt",     "usbDebugging",  "usbBusy",
    "usbDriver",    "usbDriverInstalling", "usbDriverTimedOut", "usbCableSetup", "usbUnavailable",
    "usbAppClosed", "notListening",  "versionMismatch", "keyChanged",    "driverMissing", "setupFailed",
    "lost",         "portInUse",     "wrongCode",       "pairingTimedOut", "startTimedOut",
};
constexpr std::array<std::string_view, 8> PHASE_NAMES = {"idle",     "inviting",  "waiting",      "pairing",
                                                         "starting", "streaming", "reconnecting", "failed"};
}  // namespace

std::string_view problem_kind_name(ProblemKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < PROBLEM_NAMES.size() ? PROBLEM_NAMES[index] : std::string_view{};
}

bool problem_kind_has_text(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::firewall:
    case ProblemKind::usbPrompt:
    case ProblemKind::usbDebugging:
    case ProblemKind::usbBusy:
    case ProblemKind::usbDriver:
    case ProblemKind::usbCableSetup:
    case ProblemKind::setupFailed:
    case ProblemKind::lost:
    case ProblemKind::portInUse:
      return true;
    default:
      return false;
  }
}

std::string_view phase_name(const AttemptPhase& phase) { return PHASE_NAMES[phase.index()]; }

}  // namespace lumaro::host_app
