/*
 * Converts input modes to their names and back; parsing wants the exact lower-case spelling and
 * gives nothing for other text.
 */
#include "lumaro/host_core/input_mode.h"

namespace lumaro::host_core {

std::string_view input_mode_name(InputMode mode) {
  switch (mode) {
    case InputMode::on:
      return "on";
    case InputMode::off:
      return "off";
    case InputMode::log:
      return "log";
  }
  // A value outside the enumerators reads as off.
  return "off";
}

std::optional<InputMode> parse_input_mode(std::string_view text) {
  if (text == "on") return InputMode::on;
  if (text == "off") return InputMode::off;
  if (text == "log") return InputMode::log;
  return std::nullopt;
}

}  // namespace lumaro::host_core
