// The session report: its exact bytes for a fixed session, the end reason's two forms, number
// and string layout, the file's name and folder, a failing write, and the report's id.
#include "lumaro/serve/session_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::serve {
namespace {

namespace fs = std::filesystem;
using base::append_json_string;
using base::json_number;
using base::JsonValue;
using host_core::EndReason;

// A finished session with a value in every kind of field.
SessionReport fixed_report() {
  SessionReport r;
  r.transport = host_core::ClientKind::Usb;
  r.source = "test-pattern";
  r.monitor = 1;
  r.encoder = "Sim \"HEVC\" Encoder";
  r.codec = protocol::VideoCodec::hevc;
  r.width = 1920;
  r.height = 1080;
  r.frame_rate_millihertz = 59940;
  r.bitrate_kbps = 8000;
  r.min_bitrate_kbps = 1000;
  r.forced_keyframes_missed = 2;
  r.session_id = 4242;
  r.end_reason = EndReason::client_goodbye();
  r.duration_s = 12.0;
  host_core::PipelineReport p;
  p.frames_captured = 720;
  p.frames_encoded = 719;
  p.keyframes = 3;
  p.encoded_bytes = 1234567;
  p.frames_without_peer = 0;
  p.capture_recoveries = 1;
  p.bitrate_changes = 4;
  p.bitrate_change_failures = 0;
  p.encode_latency = telemetry::LatencySummary{719, 2500.25, 2400, 3100, 4000, 5200};
  p.encoder_load = host_core::FrameRateStepsSummary{1, 0, 1, 0, 2, 11};
  r.pipeline = p;
  r.sender.frames = 719;
  r.sender.fragments = 1500;
  r.sender.payload_bytes = 1234567;
  r.sender.rate = transport::RateSummary{8000, 7000, 6000, 8000, 7100, 2, 1, 0, 0, 0, 0, 1, 12};
  r.bitrate_timeline = {{0, 8000, 1}, {1500, 7000, 1}};
  r.keep_awake_error = std::nullopt;
  r.input.mode = host_core::InputMode::log;
  r.input.client_capabilities = "1 touch contact, no pen";
  r.input.ignored_while_off = 0;
  r.input.stats.touch_messages = 5;
  r.input.stats.first_sink_error = "line\nbreak";
  r.orientation.orientation = protocol::Orientation::portrait;
  r.orientation.follow_rotation = true;
  r.orientation.device_reports = 1;
  r.orientation.last_reported = protocol::Orientation::portrait;
  r.pointer = host_core::PointerReport{.on_device = false};
  SecuritySection sec;
  sec.device_name = "Tablet";
  sec.device_key = std::string(64, 'a');
  sec.newly_paired = true;
  sec.video = VideoSealing{0, 1, 1500, 1800000, 900000, 40, 4000, 20000};
  r.security = sec;
  return r;
}

constexpr const char* FIXED_REPORT = R"({
  "role": "host",
  "transport": "usb",
  "source": "test-pattern",
  "monitor": 1,
  "encoder": "Sim \"HEVC\" Encoder",
  "codec": "hevc",
  "width": 1920,
  "height": 1080,
  "frame_rate_millihertz": 59940,
  "bitrate_kbps": 8000,
  "min_bitrate_kbps": 1000,
  "forced_keyframes_missed": 2,
  "session_id": 4242,
  "end_reason": "client_goodbye",
  "duration_s": 12.0,
  "pipeline": {
    "frames_captured": 720,
    "frames_encoded": 719,
    "keyframes": 3,
    "encoded_bytes": 1234567,
    "frames_without_peer": 0,
    "capture_recoveries": 1,
    "bitrate_changes": 4,
    "bitrate_change_failures": 0,
    "present_to_capture": null,
    "encode_latency": {
      "count": 719,
      "mean_us": 2500.25,
      "p50_us": 2400,
      "p95_us": 3100,
      "p99_us": 4000,
      "max_us": 5200
    },
    "send_latency": null,
    "host_latency": null,
    "inside_encoder": null,
    "encoder_load": {
      "frame_rate_reductions": 1,
      "reductions_undone": 0,
      "frame_rate_restores": 1,
      "failed_restores": 0,
      "highest_divisor": 2,
      "windows": 11
    },
    "device_load": null
  },
  "sender": {
    "frames": 719,
    "fragments": 1500,
    "payload_bytes": 1234567,
    "fragments_resent": 0,
    "nacks": 0,
    "nacks_too_old": 0,
    "resends_over_budget": 0,
    "resends_suppressed": 0,
    "keyframe_requests": 0,
    "keyframe_requests_stale": 0,
    "keyframe_requests_deferred": 0,
    "reports_ignored": 0,
    "display_reports": 0,
    "ignored": 0,
    "parity_datagrams": 0,
    "parity_bytes": 0,
    "frames_with_parity": 0,
    "pointer_datagrams": 0,
    "rate": {
      "start_kbps": 8000,
      "final_kbps": 7000,
      "lowest_kbps": 6000,
      "highest_kbps": 8000,
      "mean_kbps": 7100,
      "decreases": 2,
      "increases": 1,
      "frame_rate_reductions": 0,
      "frame_rate_restores": 0,
      "frame_rate_probes": 0,
      "failed_frame_rate_probes": 0,
      "highest_frame_rate_divisor": 1,
      "reports": 12
    }
  },
  "bitrate_timeline": [
    {
      "at_ms": 0,
      "bitrate_kbps": 8000,
      "frame_rate_divisor": 1
    },
    {
      "at_ms": 1500,
      "bitrate_kbps": 7000,
      "frame_rate_divisor": 1
    }
  ],
  "encoded_timeline": [],
  "keep_awake_error": null,
  "input": {
    "mode": "log",
    "client_capabilities": "1 touch contact, no pen",
    "injector_error": null,
    "ignored_while_off": 0,
    "stats": {
      "touch_messages": 5,
      "pen_messages": 0,
      "touch_frames_applied": 0,
      "pen_samples_applied": 0,
      "rate_limited": 0,
      "ignored": 0,
      "without_target": 0,
      "sink_errors": 0,
      "first_sink_error": "line\nbreak"
    }
  },
  "orientation": {
    "orientation": "portrait",
    "follow_rotation": true,
    "device_reports": 1,
    "last_reported": "portrait",
    "changed_to": null
  },
  "pointer": {
    "on_device": false,
    "samples": 0,
    "shapes_sent": 0,
    "shapes_reused": 0,
    "shape_messages": 0,
    "positions_sent": 0,
    "repeats": 0,
    "send_errors": 0
  },
  "security": {
    "device_name": "Tablet",
    "device_key": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "newly_paired": true,
    "video": {
      "rejected": 0,
      "replayed": 1,
      "sealed": 1500,
      "sealed_bytes": 1800000,
      "seal_ns": 900000,
      "opened": 40,
      "opened_bytes": 4000,
      "open_ns": 20000
    }
  }
})";

TEST(SessionReport, AFixedSessionIsWrittenByteForByte) {
  EXPECT_EQ(session_report_text(fixed_report()), FIXED_REPORT);
}

TEST(SessionReport, AFailedPipelineAndAMissingPipelineOrSecurityHaveTheirOwnForms) {
  SessionReport r = fixed_report();
  r.end_reason = EndReason::pipeline_failed("encoder failed: stalled");
  r.pipeline.reset();
  r.security.reset();
  r.input.mode.reset();
  r.keep_awake_error = "SetThreadExecutionState refused to keep the displays on";
  const std::string text = session_report_text(r);
  EXPECT_NE(text.find("  \"end_reason\": {\n    \"pipeline_failed\": \"encoder failed: stalled\"\n  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"pipeline\": null,\n  \"sender\": {\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"security\": null\n}"), std::string::npos);
  EXPECT_NE(text.find("    \"mode\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"keep_awake_error\": \"SetThreadExecutionState refused to keep the displays on\",\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(SessionReport, NumbersAndStringsAreLaidOutAsJsonWants) {
  struct Number {
    double value;
    const char* text;
  };
  for (const auto& n : {Number{12.0, "12.0"}, Number{0.0, "0.0"}, Number{-3.0, "-3.0"}, Number{0.1, "0.1"},
                        Number{2500.25, "2500.25"}, Number{1.0 / 3.0, "0.3333333333333333"},
                        Number{0.00012, "0.00012"}, Number{1e-7, "1e-7"}, Number{1.5e20, "1.5e20"},
                        Number{1e16, "1e16"}, Number{123456789012345.0, "123456789012345.0"},
                        Number{std::nan(""), "null"}, Number{std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(json_number(n.value), n.text) << n.text;
    // What is written reads back to the same value.
    if (std::isfinite(n.value)) {
      EXPECT_EQ(std::stod(json_number(n.value)), n.value);
    }
  }
  std::string out;
  append_json_string(out, "a\"b\\c\n\t\x01\x1f \xc3\xa9/");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f \xc3\xa9/\"");
  EXPECT_EQ(JsonValue(JsonValue::Object{}).pretty(), "{}");
  EXPECT_EQ(JsonValue(JsonValue::Array{JsonValue(true), JsonValue()}).pretty(), "[\n  true,\n  null\n]");
}

class ReportFolder : public ::testing::Test {
 protected:

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::TempFolder root_{"lm-report"};
};

TEST_F(ReportFolder, TheReportLandsInAFolderMadeForItAndReplacesAnEarlierOne) {
  const fs::path dir = root_ / "a" / "b" / "metrics";
  SessionReport r = fixed_report();
  auto written = write_session_report(dir, r);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(*written, dir / "host-4242.json");
  EXPECT_EQ(read(*written), FIXED_REPORT);
  // The report and the folders made for it are the user's alone.
  EXPECT_EQ(fs::status(*written).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ / "a").permissions(), fs::perms::owner_all);

  // The same id again overwrites; nothing else is left in the folder.
  r.end_reason = EndReason::stopped();
  written = write_session_report(dir, r);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(read(*written), session_report_text(r));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(session_report_file_name(0), "host-0.json");
  EXPECT_EQ(session_report_file_name(4294967295u), "host-4294967295.json");
}

TEST_F(ReportFolder, AFailedWriteIsOneErrorAndLeavesNoFileBehind) {
  // The folder cannot be made: a file stands in its way.
  { std::ofstream(root_ / "taken") << "x"; }
  auto blocked = write_session_report(root_ / "taken" / "metrics", fixed_report());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), (root_ / "taken" / "metrics").string() + ": " +
                                        std::make_error_code(std::errc::not_a_directory).message());

  // The report's name is taken by a folder: nothing replaces it and nothing is left beside it.
  fs::create_directories(root_ / "m" / "host-4242.json" / "inside");
  auto replaced = write_session_report(root_ / "m", fixed_report());
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().text(), ::testing::StartsWith((root_ / "m" / "host-4242.json").string() + ": "));
  EXPECT_TRUE(fs::is_directory(root_ / "m" / "host-4242.json"));
  EXPECT_FALSE(fs::exists(root_ / "m" / "host-4242.json.new"));

  // A folder that cannot be written to (root ignores permissions).
  if (::geteuid() != 0) {
    fs::create_directories(root_ / "ro");
    fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = write_session_report(root_ / "ro", fixed_report());
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().text(),
              (root_ / "ro").string() + ": " + std::make_error_code(std::errc::permission_denied).message());
    fs::permissions(root_ / "ro", fs::perms::owner_all);
  }
}

TEST(SessionReportId, SipHashMatchesItsReferenceAndIdsDiffer) {
  // The reference vectors of SipHash-2-4 (key 00..0f) check the shared rounds.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> message;
  EXPECT_EQ(siphash(2, 4, k0, k1, message), 0x726fdb47dd0e0e31ULL);
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(siphash(2, 4, k0, k1, message), 0xa129ca6149be45e5ULL);
  EXPECT_NE(siphash13(k0, k1, message), siphash(2, 4, k0, k1, message));

  // Ids made back to back (on one thread and on two) all differ.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(session_report_id());
  std::thread other([&] { ids.push_back(session_report_id()); });
  other.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace lumaro::serve
