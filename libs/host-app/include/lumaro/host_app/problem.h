// Why a connection or the engine cannot go on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro::host_app {

// The order is fixed: it is the tag of a Problem.
enum class ProblemKind : std::uint8_t {
  noAnswer,
  busy,
  firewall,
  usbPrompt,
  usbDebugging,
  usbBusy,
  usbDriver,
  usbDriverInstalling,
  usbDriverTimedOut,
  usbCableSetup,
  usbUnavailable,
  usbAppClosed,
  notListening,
  versionMismatch,
  keyChanged,
  driverMissing,
  setupFailed,
  lost,
  portInUse,
  wrongCode,
  pairingTimedOut,
  startTimedOut,
};

inline constexpr std::size_t PROBLEM_KIND_COUNT = 22;

// The kind's name, which is also its text in the UI.
std::string_view problem_kind_name(ProblemKind kind);

// Whether a Problem of this kind carries a detail text.
bool problem_kind_has_text(ProblemKind kind);

// A kind with its data: a detail text for the kinds that carry one, the device-is-older flag for
// versionMismatch, nothing otherwise (text empty and the flag false).
struct Problem {
  ProblemKind kind = ProblemKind::noAnswer;
  std::string text;
  bool device_is_older = false;

  static Problem of(ProblemKind kind) { return {kind, {}, false}; }
  static Problem with_text(ProblemKind kind, std::string text) { return {kind, std::move(text), false}; }
  static Problem version_mismatch(bool device_is_older) { return {ProblemKind::versionMismatch, {}, device_is_older}; }

  bool operator==(const Problem&) const = default;
};

}  // namespace lumaro::host_app
