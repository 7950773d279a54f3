/*
 * Lists the attached monitors, and tries each codec's encoder on the adapter of one chosen
 * monitor. The encoder listing goes from monitor to graphics device to trial size, since each step
 * needs the one before. A failure in those steps ends the command before it prints anything.
 */
#include <fmt/format.h>

#include <array>

#include "lumaro/cast_program/display_commands.h"
#include "lumaro/encode/encoder_discovery.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/encode/video_processor.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/serve/host_log.h"

namespace lumaro::cast_program {

namespace {

constexpr std::uint32_t TRIAL_BITRATE_KBPS = 20000;
// Results are requested in the same order that the closing line gives for a session's choice, so
// keep the two in step.
constexpr std::array TRIAL_CODECS = {protocol::VideoCodec::av1, protocol::VideoCodec::hevc,
                                     protocol::VideoCodec::h264};

}  // namespace

std::vector<std::string> monitor_lines(const std::vector<capture::MonitorOutput>& monitors) {
  if (monitors.empty()) return {"no monitor is attached to the desktop"};
  std::vector<std::string> lines;
  // The printed index counts from 0 in enumeration order.
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const capture::MonitorOutput& m = monitors[i];
    lines.push_back(fmt::format("{}: {}  {}x{} at ({}, {})  on {}", i, m.name, m.width, m.height, m.left, m.top,
                                m.adapter_description));
  }
  return lines;
}

CommandResult list_monitors_command(const CommandOutput& output) {
  auto monitors = capture::enum_adapters_outputs();
  if (!monitors) return std::unexpected(serve::HostError::failed(monitors.error().text()));
  for (const std::string& line : monitor_lines(*monitors)) output.out(line);
  return {};
}

CommandResult list_encoders_command(const cli::ListEncodersArgs& args, const CommandOutput& output) {
  auto monitor = serve::find_monitor(args.monitor);
  // find_monitor already gives a HostError, so it is passed on with its own exit code, unlike the
  // device error below, which is wrapped as a general failure.
  if (!monitor) return std::unexpected(monitor.error());
  auto device = capture::create_d3d_device(monitor->adapter);
  if (!device) return std::unexpected(serve::HostError::failed(device.error().text()));
  // The trial size is computed from the monitor's size and may differ from it, which is why the
  // heading prints both.
  const encode::StreamSize trial = encode::probe_stream_size(monitor->width, monitor->height);
  output.out(fmt::format("encoders on {} for monitor {} ({}x{}), each tried at {}x{}, 60 fps:",
                         monitor->adapter_description, args.monitor, monitor->width, monitor->height, trial.width,
                         trial.height));
  // Each trial opens the codec's encoder at the trial size for input of the monitor's size in
  // BGRA, checks that it can force keyframes and releases it.
  const auto results = encode::probe_codecs(*device, encode::luid_value(monitor->adapter_luid), monitor->width,
                                            monitor->height, TRIAL_BITRATE_KBPS, TRIAL_CODECS,
                                            base::Logger(serve::host_log_sink()));
  // A codec that is not available is a result with its reason, not a failure: the command succeeds
  // even if none works.
  for (const encode::ProbeResult& r : results) {
    output.out(fmt::format("  {}: {} ({})", host_core::codec_name(r.codec), r.available ? "available" : "not available",
                           r.text));
  }
  // This text is fixed and does not depend on the results above.
  output.out(
      "`serve --codec auto` offers the available ones; the session uses the first in the order av1, hevc, h264 that "
      "the client can also decode in hardware.");
  return {};
}

}  // namespace lumaro::cast_program
