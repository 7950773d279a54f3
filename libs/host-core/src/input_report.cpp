/*
 * Turns a session's input counters into JSON text. input_stats_value builds the counters as a
 * JsonValue rather than as text, so the same object can stand alone in input_stats_json or sit
 * nested in input_report_json. Both text functions pass kFormat, so control characters are escaped
 * the same way in either output.
 */
#include "lumaro/host_core/input_report.h"

#include "lumaro/base/json.h"

namespace lumaro::host_core {

namespace {

using base::JsonValue;

// These texts write \b and \f as \u0008 and \u000c.
constexpr base::JsonFormat kFormat{.short_backspace_formfeed = false};

}  // namespace

JsonValue input_stats_value(const InputStats& s) {
  return JsonValue::object({{"touch_messages", s.touch_messages},
                            {"pen_messages", s.pen_messages},
                            {"touch_frames_applied", s.touch_frames_applied},
                            {"pen_samples_applied", s.pen_samples_applied},
                            {"rate_limited", s.rate_limited},
                            {"ignored", s.ignored},
                            {"without_target", s.without_target},
                            {"sink_errors", s.sink_errors},
                            {"first_sink_error", JsonValue::text_or_null(s.first_sink_error)}});
}

std::string input_stats_json(const InputStats& s) { return base::json_text(input_stats_value(s), kFormat); }

std::string input_report_json(const InputReport& r) {
  // The stats go in as a value: inserted as finished text they would become one quoted string
  // instead of a nested object. The key names are the output format, so renaming one changes what
  // readers of the JSON see.
  return base::json_text(JsonValue::object({{"mode", input_mode_name(r.mode)},
                                            {"client_capabilities", JsonValue::text_or_null(r.client_capabilities)},
                                            {"injector_error", JsonValue::text_or_null(r.injector_error)},
                                            {"ignored_while_off", r.ignored_while_off},
                                            {"stats", input_stats_value(r.stats)}}),
                         kFormat);
}

}  // namespace lumaro::host_core
