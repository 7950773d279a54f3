// SessionReport: the record written at the end of every streaming session as pretty-printed
// JSON, "host-{session id}.json" in the metrics folder. session_report_id makes the number whose
// low 32 bits become a session's id.
//
// write_session_report creates the folder (and its parents), writes the file beside itself under
// ".new" and moves it over the old one, so a report is never left half written; every failure
// comes back as one ReportError and leaves no partial file behind. Plain values and free
// functions; session_report_id is safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/base/json.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/end_reason.h"
#include "lumaro/host_core/input_report.h"
#include "lumaro/host_core/pipeline_report.h"
#include "lumaro/host_core/pointer_report.h"
#include "lumaro/protocol/session_messages.h"
#include "lumaro/serve/pipeline_start.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/frame_sender.h"

namespace lumaro::serve {

// The report's "input" section.
struct InputSection {
  std::optional<host_core::InputMode> mode;  // none: written as null
  std::optional<std::string> client_capabilities;
  std::optional<std::string> injector_error;
  std::uint64_t ignored_while_off = 0;
  host_core::InputStats stats;

  static InputSection from(const host_core::InputReport& report);
  bool operator==(const InputSection&) const = default;
};

// The report's "orientation" section.
struct OrientationSection {
  protocol::Orientation orientation = protocol::Orientation::landscape;
  bool follow_rotation = false;
  std::uint64_t device_reports = 0;
  std::optional<protocol::Orientation> last_reported;
  std::optional<protocol::Orientation> changed_to;

  static OrientationSection from(const ControlFindings& findings);
  bool operator==(const OrientationSection&) const = default;
};

// The sealed video datagrams' counters.
struct VideoSealing {
  std::uint64_t rejected = 0;
  std::uint64_t replayed = 0;
  std::uint64_t sealed = 0;
  std::uint64_t sealed_bytes = 0;
  std::uint64_t seal_ns = 0;
  std::uint64_t opened = 0;
  std::uint64_t opened_bytes = 0;
  std::uint64_t open_ns = 0;
  bool operator==(const VideoSealing&) const = default;
};

// The report's "security" section.
struct SecuritySection {
  std::string device_name;
  std::string device_key;  // 64 lower-case hexadecimal digits
  bool newly_paired = false;
  VideoSealing video;

  // Read from the session's sealing statistics.
  static SecuritySection from(const transport::CryptoStats::Handle& handle);
  bool operator==(const SecuritySection&) const = default;
};

struct SessionReport {
  host_core::ClientKind transport = host_core::ClientKind::Network;
  std::string source = "monitor";  // "monitor" or "test-pattern"
  std::uint64_t monitor = 0;
  std::string encoder;
  protocol::VideoCodec codec = protocol::VideoCodec::h264;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t frame_rate_millihertz = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t min_bitrate_kbps = 0;
  std::uint64_t forced_keyframes_missed = 0;
  std::uint32_t session_id = 0;
  host_core::EndReason end_reason;
  double duration_s = 0.0;
  std::optional<host_core::PipelineReport> pipeline;
  transport::SenderReport sender;
  std::vector<transport::BitrateTimelineEntry> bitrate_timeline;
  std::vector<telemetry::TimelineRecord> encoded_timeline;
  std::optional<std::string> keep_awake_error;
  InputSection input;
  OrientationSection orientation;
  host_core::PointerReport pointer;
  std::optional<SecuritySection> security;

  // Takes the end reason, duration, pipeline report (and its encoded timeline), sender
  // counters, bitrate timeline, keep-awake failure, control and pointer findings.
  void fill_from(PipelineOutcome outcome);
};

using ReportError = base::TextError;

// The whole document, keys in their fixed order.
base::JsonValue session_report_json(const SessionReport& report);
// The file's bytes: the pretty-printed document, no line break after the last "}".
std::string session_report_text(const SessionReport& report);
// "host-{session_id}.json".
std::string session_report_file_name(std::uint32_t session_id);

std::expected<std::filesystem::path, ReportError> write_session_report(const std::filesystem::path& metrics_dir,
                                                                       const SessionReport& report);

// A 64-bit number that differs between calls: SipHash-1-3 over the wall-clock time, a
// process-wide counter and the process id, under a per-thread random key pair.
std::uint64_t session_report_id();

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds of `data` under (k0, k1).
std::uint64_t siphash(std::size_t c_rounds, std::size_t d_rounds, std::uint64_t k0, std::uint64_t k1,
                      base::ByteView data);
// SipHash-1-3.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, base::ByteView data);

}  // namespace lumaro::serve
