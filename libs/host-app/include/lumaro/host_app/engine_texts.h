// Every sentence the engine shows about devices and connections: the status lines of the engine
// and of a session, the sentence of each problem, a device row's detail line, and the title,
// body and log line of each notification. Pure functions; the texts are in English.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumaro/host_app/attempt_phase.h"
#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/problem.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/host_app/ui_records.h"

namespace lumaro::host_app {

// "Wi-Fi", "USB", "adb".
std::string_view link_display_name(LinkKind link);
// "H.264", "HEVC", "AV1".
std::string_view codec_display_name(VideoCodec codec);

// The sentence for `problem` about the device called `name`.
std::string problem_text(std::string_view name, const Problem& problem);
// The problem's own text for firewall, setupFailed, lost and portInUse; else its sentence about
// "the device".
std::string problem_detail(const Problem& problem);
// The same about the device called `name`.
std::string problem_detail_about(std::string_view name, const Problem& problem);

std::string engine_line(const EngineState& state);
std::string session_line(const AttemptPhase& phase);
// The row's facts that apply, joined with " - "; empty when none applies.
std::string device_detail(const DeviceRow& row);
// The question of an orientation prompt about the device called `name`.
std::string orientation_question(std::string_view name);

struct NotificationTexts {
  std::string title;
  std::string body;
  bool operator==(const NotificationTexts&) const = default;
};

NotificationTexts notification_texts(const EngineEvent& event);
NotificationView notification_view(const EngineEvent& event);
// The engine log line that records `event`; a pairing code never appears in it.
std::string notification_log_line(const EngineEvent& event);

// The first candidate that is not empty once white space is trimmed from both ends, trimmed;
// `fallback` unchanged when none is.
std::string pick_device_name(const std::optional<std::string>& first, const std::optional<std::string>& second,
                             const std::optional<std::string>& third, const std::optional<std::string>& fourth,
                             std::string_view fallback);

}  // namespace lumaro::host_app
