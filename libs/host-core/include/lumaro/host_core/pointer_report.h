// PointerReport: the pointer section of a session's report, the counters of one session's
// pointer path and whether the pointer was drawn on the device. Plain value; counters saturate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro::host_core {

struct PointerReport {
  bool on_device = true;
  std::uint64_t samples = 0;         // samples tracked
  std::uint64_t shapes_sent = 0;     // shapes introduced to the device
  std::uint64_t shapes_reused = 0;   // shapes named again from the cache without resending
  std::uint64_t shape_messages = 0;  // PointerShapeChunk messages made
  std::uint64_t positions_sent = 0;  // datagrams produced, repeats included
  std::uint64_t repeats = 0;         // datagrams repeated while nothing changed
  std::uint64_t send_errors = 0;     // failed message or datagram sends
  bool operator==(const PointerReport&) const = default;
};

// The report's JSON object, keys in their fixed order:
// {"on_device":true,"samples":0,"shapes_sent":0,...,"send_errors":0}
std::string pointer_report_json(const PointerReport& report);

// "session {session}: pointer on the device: {samples} readings, {positions_sent} positions sent
// ({repeats} repeats), {shapes_sent} shapes in {shape_messages} messages ({shapes_reused} named
// again), {send_errors} sends failed"
std::string pointer_session_line(std::string_view session, const PointerReport& report);

}  // namespace lumaro::host_core
