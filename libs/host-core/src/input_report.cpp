#include "lumaro/host_core/input_report.h"

#include <fmt/format.h>

namespace lumaro::host_core {

namespace {

// A JSON string value, or null.
std::string json_text(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out = "\"";
  for (const char ch : *text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string input_stats_json(const InputStats& s) {
  return fmt::format(R"({{"touch_messages":{},"pen_messages":{},"touch_frames_applied":{},"pen_samples_applied":{},)"
                     R"("rate_limited":{},"ignored":{},"without_target":{},"sink_errors":{},"first_sink_error":{}}})",
                     s.touch_messages, s.pen_messages, s.touch_frames_applied, s.pen_samples_applied, s.rate_limited,
                     s.ignored, s.without_target, s.sink_errors, json_text(s.first_sink_error));
}

std::string input_report_json(const InputReport& r) {
  return fmt::format(
      R"({{"mode":"{}","client_capabilities":{},"injector_error":{},"ignored_while_off":{},"stats":{}}})",
      input_mode_name(r.mode), json_text(r.client_capabilities), json_text(r.injector_error), r.ignored_while_off,
      input_stats_json(r.stats));
}

}  // namespace lumaro::host_core
