/*
 * Decides which codecs the host offers and whether a device gets a display to stream.
 * prepare_display checks the refused list, then encoder capacity, then prepares an existing
 * monitor, a test pattern or a virtual monitor. encoder_failure_text turns a failure decision into
 * the session's outcome and may add the device to the refused list that prepare_display reads. The
 * encoder list, the refused list and the display source each have their own mutex, and the gate's
 * mutex is released before refused_mutex_ is taken.
 */
#include "lumaro/serve/serve_host.h"

#include <fmt/format.h>

#include <algorithm>

#include "lumaro/base/heap.h"
#include "lumaro/display_topology/display_topology.h"
#include "lumaro/host_core/device_name.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/host_core/test_image.h"
#include "lumaro/serve/host_log.h"

namespace lumaro::serve {

using host_core::codec_name;
using host_core::PrepareOutcome;
using host_core::SessionOutcome;

// ---- ProbedEncoders --------------------------------------------------------------------------

std::vector<VideoCodec> ProbedEncoders::offered_now() const {
  // Walks preference rather than offered, so the result is in preference order and a codec missing
  // from preference is left out.
  std::vector<VideoCodec> out;
  for (VideoCodec c : preference) {
    if (std::find(offered.begin(), offered.end(), c) != offered.end()) out.push_back(c);
  }
  return out;
}

std::optional<EncoderDecision> ProbedEncoders::record_outcome(VideoCodec codec, EncoderVerdict verdict) {
  switch (verdict) {
    case EncoderVerdict::Failed: return record_failure(codec, false);
    case EncoderVerdict::FailedRetry: return record_failure(codec, true);
    // Success forgets earlier failures, so the limit of three counts failures in a row. NoNews
    // leaves the count as it is.
    case EncoderVerdict::Worked: failures.erase(codec); return std::nullopt;
    case EncoderVerdict::NoNews: break;
  }
  return std::nullopt;
}

// Counts the failure and decides what happens to the codec. With two codecs on offer and
// retry_allowed set, failures 1 and 2 give Retrying and the third drops the codec; without
// retry_allowed the first one drops it. The last codec on offer is not dropped, so a failure
// cannot empty the list: it gives Retrying twice and KeepsFailing from the third failure on.
EncoderDecision ProbedEncoders::record_failure(VideoCodec codec, bool retry_allowed) {
  const std::uint32_t count = ++failures[codec];
  const auto now = offered_now();
  const bool among = std::find(now.begin(), now.end(), codec) != now.end();
  if (now.size() > 1 && among) {
    if (retry_allowed && count < 3) return EncoderDecision::Retrying;
    offered.erase(std::remove(offered.begin(), offered.end(), codec), offered.end());
    failures.erase(codec);
    return EncoderDecision::NoLongerOffered;
  }
  return count < 3 ? EncoderDecision::Retrying : EncoderDecision::KeepsFailing;
}

// ---- ServeHost -------------------------------------------------------------------------------

ServeHost::ServeHost(cli::ServeArgs args, host_core::Instant origin,
                     std::shared_ptr<host_core::InputModeSetting> input_mode, ServeEnvironment env, HostSource source,
                     ProbedEncoders encoders, std::size_t session_limit)
    : args_(std::move(args)),
      origin_(origin),
      input_mode_(std::move(input_mode)),
      env_(std::move(env)),
      clock_(env_.clock ? env_.clock : &host_core::system_clock()),
      input_devices_(std::make_shared<input::InputHandover>(*clock_)),
      source_(std::move(source)),
      encoders_(std::move(encoders)),
      gate_(std::make_shared<encode::EncoderCapacity>()),
      session_limit_(session_limit),
      test_pattern_(std::holds_alternative<HostSource::TestPattern>(source_.value)) {
  // Each session's pictures and encoder buffers go back to the system when it ends.
  base::keep_large_buffers_mapped();
}

ServeHost::~ServeHost() = default;

std::vector<VideoCodec> ServeHost::offered_codecs() const {
  std::lock_guard lock(encoders_mutex_);
  return encoders_.offered_now();
}

ProbedEncoders ServeHost::encoders() const {
  std::lock_guard lock(encoders_mutex_);
  return encoders_;
}

std::vector<host_core::DeviceKey> ServeHost::refused() const {
  std::lock_guard lock(refused_mutex_);
  return refused_;
}

std::optional<EncoderDecision> ServeHost::record_outcome(VideoCodec codec, EncoderVerdict verdict) {
  std::lock_guard lock(encoders_mutex_);
  return encoders_.record_outcome(codec, verdict);
}

std::optional<EncoderDecision> ServeHost::record_failure(VideoCodec codec, bool retry_allowed) {
  std::lock_guard lock(encoders_mutex_);
  return encoders_.record_failure(codec, retry_allowed);
}

namespace {

// Returns a snapshot; the count may change as soon as the lock is released.
std::uint64_t running_encoders(encode::EncoderCapacity& gate) {
  std::lock_guard lock(gate.mutex);
  return gate.open_encoders;
}

}  // namespace

PrepareOutcome ServeHost::prepare_display(const host_core::DisplayRequest& request,
                                          const host_core::SecuredClient& client, const host_core::StopFlag& stop) {
  const std::uint64_t running = running_encoders(*gate_);
  {
    std::lock_guard lock(refused_mutex_);
    auto it = std::find(refused_.begin(), refused_.end(), client.key_bytes());
    if (it != refused_.end()) {
      // A refused device is turned away only while some encoder runs. With none running its entry
      // is dropped, by overwriting it with the last one since order does not matter, and the
      // request goes on.
      if (running > 0) {
        host_log(fmt::format(
            "host: {} is refused: its encoder keeps failing while other devices stream; it can try again once they stop",
            client.log_name()));
        return PrepareOutcome::refused(protocol::RejectReason::NoCommonCodec);
      }
      *it = refused_.back();
      refused_.pop_back();
    }
  }
  if (!deadline_passed()) {
    host_log(fmt::format("host: {} is told the PC is busy: the GPU runs no more than {} hardware encoder(s) at once now",
                         client.log_name(), encode::busy_window(*gate_, clock_->now()).value_or(0)));
    return PrepareOutcome::refused(protocol::RejectReason::Busy);
  }

  std::lock_guard lock(source_mutex_);
  // Checked under the lock because the wait for source_mutex_ can last as long as another client's
  // monitor takes to open; a connection replaced meanwhile must not open one of its own.
  if (stop.is_set()) {
    return PrepareOutcome::failed(fmt::format(
        "{}'s earlier connection gave way to a newer one while it waited for its monitor", client.log_name()));
  }
  if (const auto* monitor = std::get_if<HostSource::Monitor>(&source_.value)) {
    // An existing monitor keeps its own size; the requested width and height count only for the
    // other two sources.
    auto size = display_topology::check_streamed_monitor(monitor->name);
    if (!size) return PrepareOutcome::failed(size.error().text());
    return PrepareOutcome::prepared(std::make_unique<ServeDisplay>(monitor->name, size->width, size->height));
  }
  if (const auto* pattern = std::get_if<HostSource::TestPattern>(&source_.value)) {
    const auto size = host_core::test_pattern_size(request.stream_width, request.stream_height);
    return PrepareOutcome::prepared(std::make_unique<ServeDisplay>(pattern->name, size.width, size.height));
  }
  // The one source left; std::get throws if the variant holds anything else.
  VirtualSource& source = *std::get<std::unique_ptr<VirtualSource>>(source_.value);
  host_core::MonitorRequest wanted;
  wanted.refresh_mhz = request.refresh_mhz;
  wanted.width = request.stream_width;
  wanted.height = request.stream_height;
  if (request.physical_size_present) {
    wanted.physical_size = protocol::PhysicalSize{request.physical_width_mm, request.physical_height_mm};
  }
  auto opened = virtual_monitor::open_session_monitor(source.lease, *source.pool, client.key_bytes(), wanted,
                                                      host_core::clean_name_chars(client.device_name),
                                                      [](std::string_view line) { host_log(line); });
  if (!opened) return PrepareOutcome::failed(opened.error().text());
  // The size is the opened monitor's, not the requested one. The hold moves into the display,
  // which owns it from here on.
  return PrepareOutcome::prepared(
      std::make_unique<ServeDisplay>(opened->gdi_name, opened->width, opened->height, std::move(opened->hold)));
}

// True while the gate lets another hardware encoder open at the clock's current time;
// prepare_display answers Busy when it is false.
bool ServeHost::deadline_passed() const { return encode::may_open_encoder(*gate_, clock_->now()); }

void ServeHost::release_kept_monitors() {
  // Only tries the lock, so it does not wait while prepare_display opens a monitor; expired
  // monitors are then left for a later call.
  std::unique_lock lock(source_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto* source = std::get_if<std::unique_ptr<VirtualSource>>(&source_.value);
  if (!source) return;
  const std::size_t removed = (*source)->lease.release_expired(clock_->now());
  if (removed > 0) {
    host_log(fmt::format("host: removed {} virtual monitor(s): no device came back within {} s", removed,
                         std::chrono::duration_cast<std::chrono::seconds>(KEEP_TIME).count()));
  }
}

// Builds the outcome and, for KeepsFailing while encoders run, also puts the device on the refused
// list. With no encoder running, the same decision becomes a host error instead of a session
// error, and nobody is refused.
SessionOutcome ServeHost::encoder_failure_text(const host_core::SecuredClient& device, VideoCodec codec,
                                               std::string_view fault, EncoderDecision decision) {
  const std::string_view name = codec_name(codec);
  switch (decision) {
    case EncoderDecision::KeepsFailing:
      if (running_encoders(*gate_) > 0) {
        {
          std::lock_guard lock(refused_mutex_);
          const auto key = device.key_bytes();
          // Added at most once, because prepare_display removes a single entry; a duplicate would
          // keep the device refused after its first entry was dropped.
          if (std::find(refused_.begin(), refused_.end(), key) == refused_.end()) refused_.push_back(key);
        }
        return SessionOutcome::session_error(
            fmt::format("the {} encoder of {} keeps failing ({}) while other devices stream; {} is refused until they stop",
                        name, device.device_name, fault, device.device_name));
      }
      return SessionOutcome::host_error(fmt::format("the {} encoder keeps failing: {}", name, fault));
    case EncoderDecision::NoLongerOffered:
      return SessionOutcome::session_error(
          fmt::format("the {} encoder failed ({}); {} is no longer offered", name, fault, name));
    case EncoderDecision::Retrying: break;
  }
  return SessionOutcome::session_error(fmt::format("the {} encoder failed ({}); retrying", name, fault));
}

}  // namespace lumaro::serve
