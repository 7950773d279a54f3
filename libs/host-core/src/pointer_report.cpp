/*
 * Formats a PointerReport in two ways, as a JSON object and as a log sentence for a named session.
 * Both read the same counters and change nothing.
 */
#include "lumaro/host_core/pointer_report.h"

#include <fmt/format.h>

namespace lumaro::host_core {

std::string pointer_report_json(const PointerReport& r) {
  return fmt::format(
      R"({{"on_device":{},"samples":{},"shapes_sent":{},"shapes_reused":{},"shape_messages":{},)"
      R"("positions_sent":{},"repeats":{},"send_errors":{}}})",
      r.on_device, r.samples, r.shapes_sent, r.shapes_reused, r.shape_messages, r.positions_sent, r.repeats,
      r.send_errors);
}

std::string pointer_session_line(std::string_view session, const PointerReport& r) {
  // The arguments follow the sentence, not the JSON order: repeats are a part of positions_sent,
  // and shapes_reused comes after the message count.
  return fmt::format(
      "session {}: pointer on the device: {} readings, {} positions sent ({} repeats), {} shapes in {} messages "
      "({} named again), {} sends failed",
      session, r.samples, r.positions_sent, r.repeats, r.shapes_sent, r.shape_messages, r.shapes_reused,
      r.send_errors);
}

}  // namespace lumaro::host_core
