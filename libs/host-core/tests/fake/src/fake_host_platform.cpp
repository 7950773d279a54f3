/*
 * Turns a display request into a leased fake monitor, then streams filler frames over the
 * session's real transports until something ends it. The prepared display carries the lease hold
 * from prepare_display into run_session, which gives it back at the end. In a session the frame
 * loop and two helper threads share one EndReasonCell: whoever sets it first decides the reason,
 * and the others stop when they next look. The platform lock covers the lease and the state lock
 * covers the counters and records; no method here holds both at once.
 */
#include "lumaro/host_core/fake_host_platform.h"

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/base/thread.h"
#include "lumaro/host_core/client_session.h"
#include "lumaro/host_core/device_name.h"
#include "lumaro/host_core/display_lease.h"

namespace lumaro::host_core {

namespace {

// Bounds each blocking poll of the helper threads, and so roughly how long the joins in
// run_session wait once a reason is set.
constexpr std::chrono::milliseconds POLL_SLICE{50};
// Nothing here notifies state_changed_ when a stop flag is set, so the monitor wait wakes this
// often to read it.
constexpr std::chrono::milliseconds MONITOR_WAIT_SLICE{5};
constexpr std::chrono::milliseconds FRAME_WAIT_SLICE{10};
constexpr std::string_view FALLBACK_MONITOR_NAME = "KIVO display";

// Owns the lease hold for as long as the session has its display; destroying the display ends the
// hold.
class FakeDisplay final : public PreparedDisplay {
 public:
  FakeDisplay(std::uint16_t width, std::uint16_t height, LeaseHold hold, bool reused, std::uint32_t monitor_id)
      : width_(width), height_(height), hold_(std::move(hold)), reused_(reused), monitor_id_(monitor_id) {}
  std::uint16_t width() const override { return width_; }
  std::uint16_t height() const override { return height_; }
  bool reused() const { return reused_; }
  std::uint32_t monitor_id() const { return monitor_id_; }

 private:
  std::uint16_t width_;
  std::uint16_t height_;
  LeaseHold hold_;  // released with the display
  bool reused_;
  std::uint32_t monitor_id_;
};

// Drawn once for each session; run_session gives the same value to the Accept and to the
// FrameSender, and the two must agree.
std::uint32_t random_epoch() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

}  // namespace

// Members are built in the order the class declares them: config_ comes before the pool that reads
// it, and pool_ before the lease that refers to it.
FakeHostPlatform::FakeHostPlatform(FakeHostPlatformConfig config, base::LineSink log, MonotonicClock& clock)
    : config_(std::move(config)),
      log_(log ? std::move(log) : base::null_line_sink()),
      clock_(clock),
      pool_(config_.backend, config_.monitor_limit),
      lease_(pool_, config_.keep_time, clock) {}

FakeHostPlatform::~FakeHostPlatform() = default;

PrepareOutcome FakeHostPlatform::prepare_display(const DisplayRequest& request, const SecuredClient& client,
                                             const StopFlag& stop) {
  // A refusal comes before the lease, so a refused device never touches the pool.
  if (config_.refuse) return PrepareOutcome::refused(*config_.refuse);
  MonitorRequest monitor{request.refresh_mhz, std::nullopt, request.stream_width, request.stream_height};
  if (request.physical_size_present) {
    monitor.physical_size = protocol::PhysicalSize{request.physical_width_mm, request.physical_height_mm};
  }
  std::string name = clean_name_chars(client.device_name);
  // Cleaning can leave nothing, for example from a name made only of underscores.
  if (name.empty()) name = std::string(FALLBACK_MONITOR_NAME);

  std::optional<LeasedMonitor> leased;
  {
    // The lock ends with this block because the wait below lasts as long as a test likes, and
    // other devices need the lease meanwhile.
    base::MutexLock lock(platform_mutex_);
    auto got = lease_virtual_monitor(lease_, client.key_bytes(), monitor, name, clock_.now());
    if (!got) return PrepareOutcome::failed(got.error().text());
    leased.emplace(std::move(*got));
  }

  // The monitor "appears" once the test lets it; the wait ends when the session is stopped.
  {
    base::MutexLock lock(state_mutex_);
    // Without a hold, the count goes up and down under one lock, so other threads never see it
    // change.
    ++waiting_;
    state_changed_.notify_all();
    while (hold_monitors_ && !stop.is_set()) lock.wait_for(state_changed_, MONITOR_WAIT_SLICE);
    --waiting_;
    state_changed_.notify_all();
  }
  // Returning here destroys the leased monitor's hold, since no display has taken it over.
  if (stop.is_set()) {
    return PrepareOutcome::failed(
        fmt::format("{}'s earlier connection gave way to a newer one while it waited for its monitor",
                    client.device_name));
  }
  // This refers to the monitor part of the lease, so moving the hold out in the next statement
  // leaves it intact.
  const VirtualMonitor& m = leased->monitor.monitor;
  return PrepareOutcome::prepared(
      std::make_unique<FakeDisplay>(m.width, m.height, std::move(leased->hold), !leased->newly_made, m.monitor_id));
}

void FakeHostPlatform::release_kept_monitors() {
  // If the lock is busy this sweep is skipped rather than blocking the caller; expired monitors
  // stay until a later call.
  if (!platform_mutex_.try_lock()) return;
  // Takes over the lock already held from try_lock, so it is released on return without being
  // locked twice.
  base::MutexLock lock(platform_mutex_, std::adopt_lock);
  const std::size_t removed = lease_.release_expired(clock_.now());
  if (removed > 0) {
    log_.log("host: removed {} virtual monitor(s): no device came back within {} s", removed,
             config_.keep_time ? std::chrono::duration_cast<std::chrono::seconds>(*config_.keep_time).count() : 0);
  }
}

// Sends the Accept, starts the feedback and input threads, runs the frame loop on the calling
// thread, then joins both, says goodbye and files the record. Sessions that fail before streaming
// return early and appear in neither the running count nor the finished list.
SessionOutcome FakeHostPlatform::run_session(ClientSession& session) {
  SecuredClient& client = session.client;
  // Null when the session has no display; the size then comes from the request, and the record
  // shows monitor 0, not reused.
  const auto* display = dynamic_cast<const FakeDisplay*>(session.display.get());
  const std::uint16_t width = session.display ? session.display->width() : session.request.stream_width;
  const std::uint16_t height = session.display ? session.display->height() : session.request.stream_height;

  AcceptOffer offer;
  std::vector<protocol::VideoCodec> codecs = config_.codecs;
  if (session.settings && !session.settings->codec.is_automatic()) {
    codecs = codec_offer(session.settings->codec, session.hello.display.decoders, config_.codecs, config_.codecs);
  }
  offer.codecs = codecs;
  offer.max_width = config_.max_width;
  offer.max_height = config_.max_height;
  offer.max_frame_rate_mhz = config_.max_frame_rate_mhz;
  offer.pointer_updates = config_.pointer_updates;
  const std::uint32_t epoch = random_epoch();
  auto accept = send_accept(*client.control, session.hello, width, height, session.setting, client.video_port, epoch,
                            offer);
  if (!accept) {
    if (accept.error().kind == AcceptError::Kind::NoCommonCodec) {
      return SessionOutcome::session_error(
          fmt::format("{} refused (NoCommonCodec) for its {}x{} panel", client.peer, width, height));
    }
    return SessionOutcome::session_error(fmt::format("{}: {}", client.peer, accept.error()));
  }

  // Comes after the Accept, so the device has already been accepted when the host error ends the
  // session.
  if (config_.host_error) return SessionOutcome::host_error(*config_.host_error);
  {
    base::MutexLock lock(state_mutex_);
    ++running_;
  }
  state_changed_.notify_all();

  // Streaming runs on the real steady clock; clock_ drives only the lease, so a test clock can
  // expire monitors without disturbing the stream.
  const Instant start = std::chrono::steady_clock::now();
  std::shared_ptr<transport::DatagramTransport> sink(std::move(client.datagrams));
  transport::FrameSender sender(sink, epoch, start, config_.sender);
  auto cell = std::make_shared<EndReasonCell>();
  transport::ControlTransport& control = *client.control;

  // Both threads capture locals of this method by reference, so no path may return before they are
  // joined.
  std::thread feedback([&] {
    base::set_current_thread_name("feedback");
    while (!cell->is_set()) {
      auto polled = sender.poll_feedback(POLL_SLICE);
      if (!polled) {
        cell->set_if_empty(polled.error().kind == transport::TransportError::Kind::Closed
                               ? EndReason::control_lost()
                               : EndReason::text_reason(polled.error().text()));
        return;
      }
      // Until the first feedback arrives the session start stands in for it, so a silent device
      // also times out.
      const Instant last = sender.last_feedback().value_or(start);
      if (elapsed_between(last, std::chrono::steady_clock::now()) > config_.feedback_timeout) {
        cell->set_if_empty(EndReason::client_timeout());
        return;
      }
    }
  });
  std::thread input([&] {
    base::set_current_thread_name("input");
    while (!cell->is_set()) {
      // Looked at before each receive, so a turn waits at most about one poll slice. The
      // TurnRequest goes out before the reason is set.
      if (session.orientation_request) {
        if (auto turn = session.orientation_request->take_pending()) {
          (void)control.send(protocol::TurnRequest{*turn});
          cell->set_if_empty(EndReason::orientation_changed());
          return;
        }
      }
      auto received = control.recv(POLL_SLICE);
      if (!received) {
        cell->set_if_empty(EndReason::control_lost());
        return;
      }
      // No error and no message means the slice ran out quietly.
      if (!*received) continue;
      if (std::holds_alternative<protocol::Goodbye>(**received)) {
        cell->set_if_empty(EndReason::client_goodbye());
        return;
      }
      if (const auto* report = std::get_if<protocol::OrientationReport>(&**received)) {
        if (session.orientation_request) session.orientation_request->device_reported(report->orientation);
      }
    }
  });

  // The frame loop: one generated frame per frame interval.
  const auto interval = std::chrono::nanoseconds(1'000'000'000'000LL / accept->frame_rate_mhz);
  transport::SendStats stats;
  std::uint64_t frames = 0;
  std::uint64_t keyframes_sent = 0;  // those that found the device's address
  Instant next = start;
  while (true) {
    // Goes through set_if_empty, so a reason found earlier by a helper thread is kept.
    if (session.stop.is_set()) cell->set_if_empty(EndReason::stopped());
    if (cell->is_set()) break;
    const Instant now = std::chrono::steady_clock::now();
    if (now < next) {
      // Sleeps in short pieces so that a low frame rate does not delay noticing a stop.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(next - now, FRAME_WAIT_SLICE));
      continue;
    }
    // Steps from the planned time, not from now, so small delays do not add up. At 60000 mHz the
    // interval is 16666666 ns: a frame due at 100 ms but sent at 130 ms would put the next at
    // 116.7 ms, already past, so it moves to 146.7 ms.
    next += interval;
    if (next < now) next = now + interval;  // fell behind: no burst to catch up
    transport::EncodedFrame frame;
    frame.bytes.assign(config_.frame_bytes, static_cast<std::uint8_t>(frames));
    frame.pts_us = whole_micros(now - start);
    // The first frame and the ones the device asks for; send_frame asks again when no device
    // address was known yet.
    frame.keyframe = stats.keyframe_pending || sender.take_keyframe_request(now);
    // Cleared before the send because send_frame may set it again; clearing it afterwards would
    // lose that request.
    stats.keyframe_pending = false;
    const bool keyframe = frame.keyframe;
    // Comparing this counter before and after the send shows whether the frame found a device
    // address.
    const std::uint64_t without_peer = stats.frames_without_peer;
    if (auto sent = sender.send_frame(std::move(frame), start, stats); !sent) {
      cell->set_if_empty(EndReason::pipeline_failed(sent.error().text()));
      break;
    }
    if (keyframe && stats.frames_without_peer == without_peer) ++keyframes_sent;
    ++frames;
  }
  // The loop ends only with the cell set, so both threads finish after their current poll. From
  // here on this thread alone uses the sender and the control channel.
  feedback.join();
  input.join();

  const EndReason reason = cell->get().value_or(EndReason::stopped());
  // Reasons without a goodbye send nothing. A failed send is ignored, as the channel may already
  // be gone.
  if (const auto goodbye = goodbye_reason(reason)) (void)control.send(protocol::Goodbye{*goodbye});

  FakeSessionRecord record;
  record.device_name = client.device_name;
  record.device = client.key_bytes();
  record.reason = reason;
  record.accept = *accept;
  record.frames_sent = sender.report(std::chrono::steady_clock::now()).frames;
  record.keyframes_sent = keyframes_sent;
  record.monitor_reused = display && display->reused();
  record.monitor_id = display ? display->monitor_id() : 0;
  // The display pointer dangles after this, so the record must be filled first. Giving the monitor
  // back before the record is published means a test woken by wait_for_finished finds the hold
  // released.
  session.display.reset();  // gives the monitor back to the lease
  {
    // Both changes share one lock, so no reader sees the session as running and finished, or as
    // neither.
    base::MutexLock lock(state_mutex_);
    --running_;
    finished_.push_back(std::move(record));
  }
  state_changed_.notify_all();
  return SessionOutcome::ended();
}

void FakeHostPlatform::hold_monitors(bool hold) {
  {
    base::MutexLock lock(state_mutex_);
    hold_monitors_ = hold;
  }
  state_changed_.notify_all();
}

std::size_t FakeHostPlatform::waiting_for_monitor() const {
  base::MutexLock lock(state_mutex_);
  return waiting_;
}

std::size_t FakeHostPlatform::running_sessions() const {
  base::MutexLock lock(state_mutex_);
  return running_;
}

std::vector<FakeSessionRecord> FakeHostPlatform::finished_sessions() const {
  base::MutexLock lock(state_mutex_);
  return finished_;
}

// Tests the count at this moment: a session that starts and ends before the waiter wakes can be
// missed. Returns false on time-out.
bool FakeHostPlatform::wait_for_running(std::size_t n, std::chrono::nanoseconds timeout) const {
  base::MutexLock lock(state_mutex_);
  return lock.wait_for(state_changed_, timeout, [&]() REQUIRES(state_mutex_) { return running_ >= n; });
}

// The finished list only grows, so unlike the running count this cannot miss a short session.
bool FakeHostPlatform::wait_for_finished(std::size_t n, std::chrono::nanoseconds timeout) const {
  base::MutexLock lock(state_mutex_);
  return lock.wait_for(state_changed_, timeout, [&]() REQUIRES(state_mutex_) { return finished_.size() >= n; });
}

std::size_t FakeHostPlatform::kept_monitors() const {
  base::MutexLock lock(platform_mutex_);
  return lease_.kept().size();
}

}  // namespace lumaro::host_core
