// FrameSender: the video sender of one streaming session. It numbers each EncodedFrame, cuts it
// into fragments of at most 1154 bytes, sends them (and parity when the parity policy asks for
// it) through the session's DatagramTransport, keeps a bounded resend history for negative
// acknowledgements, answers the device's feedback, and owns the rate controller, the parity
// policy's loss history, the keyframe-request state and the session's sender counters.
//
// Ownership: shares the datagram sink with the session; holds no thread of its own.
// Threads: send_frame runs on the frame loop's thread, poll_feedback (and with it the resends)
// on the feedback thread, send_pointer on the pointer path; the accessors anywhere. Two locks,
// the state lock and the encoding-buffer lock, are never held together, and no lock is held
// while a resend, a probe answer or a pointer datagram is sent; the sink's send is therefore
// called from several threads at once.
// Time: all instants come from the injected clock (steady_clock by default); microsecond time
// stamps are measured from the session's start instant and never go below 0.
// Errors: a failing sink operation is returned unchanged (send_frame turns NoClientAddress into
// success and records it in the SendStats); an empty or oversized frame is FrameTooLarge;
// nothing from the network ends a call: bad feedback is counted and dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/mutex.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/telemetry/latency.h"
#include "lumaro/telemetry/session_timeline.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/parity.h"
#include "lumaro/transport/rate_controller.h"
#include "lumaro/transport/sender_feedback.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

// The sender's source of "now"; an empty function means steady_clock::now.
using SenderClock = std::function<Instant()>;

// One encoded video frame as the encoder hands it over.
struct EncodedFrame {
  base::Bytes bytes;
  std::uint64_t pts_us = 0;  // presentation time on the session's media clock
  bool keyframe = false;
};

struct SenderConfig {
  // Shortest time between two keyframes that device requests may force.
  std::chrono::nanoseconds keyframe_interval = std::chrono::milliseconds(500);
  std::uint64_t history_frames = 120;
  std::uint64_t history_bytes = 33554432;
  ParityMode parity = ParityMode::adaptive();
  // Most negative acknowledgements per frame that may cause resends.
  std::uint32_t max_resend_rounds = 4;
  BitrateLimits limits{1000, 20000, 8000};
  // Share of the target bit rate that resends may use.
  std::uint32_t resend_budget_percent = 25;
};

// One sent frame, shared by its history entry and any resend in progress.
struct FrameRecord {
  base::Bytes bytes;
  std::uint64_t pts_us = 0;
  std::uint32_t frame_number = 0;
  bool keyframe = false;
};

struct HistoryEntry {
  std::shared_ptr<const FrameRecord> record;
  Instant sent_at{};
  std::uint32_t resend_rounds = 0;
  // One slot per fragment once the first negative acknowledgement for the frame came.
  std::vector<std::optional<Instant>> last_resent;
};

// The session report's `sender` counters, in its key order; they only grow (saturating).
struct SenderCounters {
  std::uint64_t frames = 0;
  std::uint64_t fragments = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t fragments_resent = 0;
  std::uint64_t nacks = 0;
  std::uint64_t nacks_too_old = 0;
  std::uint64_t resends_over_budget = 0;
  std::uint64_t resends_suppressed = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t keyframe_requests_stale = 0;
  std::uint64_t keyframe_requests_deferred = 0;
  std::uint64_t reports_ignored = 0;
  std::uint64_t display_reports = 0;
  std::uint64_t ignored = 0;
  std::uint64_t parity_datagrams = 0;
  std::uint64_t parity_bytes = 0;
  std::uint64_t frames_with_parity = 0;
  std::uint64_t pointer_datagrams = 0;
  bool operator==(const SenderCounters&) const = default;
};

// The eighteen counters, then the rate summary under `rate`.
struct SenderReport : SenderCounters {
  RateSummary rate;
  bool operator==(const SenderReport&) const = default;
};

// The last accepted display report.
struct DisplayReportState {
  bool seen = false;
  std::uint32_t sequence = 0;
  std::uint32_t frames_delivered = 0;
  std::uint32_t frames_dropped = 0;
  bool operator==(const DisplayReportState&) const = default;
};

// What one resend did: the nack's frame and how many fragments went out again.
struct ResendOutcome {
  std::uint32_t frame_number = 0;
  std::uint64_t fragments_resent = 0;
  bool operator==(const ResendOutcome&) const = default;
};

inline constexpr std::uint64_t LATENCY_RING_CAPACITY = 216000;

// The part of the frame loop's statistics that send_frame keeps. The frame loop derives its own
// record from it and overrides record_encoder_latency with its latency bookkeeping. Touched by
// the frame loop's thread alone.
struct SendStats {
  std::uint64_t frames_encoded = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t frames_without_peer = 0;
  // The next submitted frame must be a keyframe; set when a frame found no device address.
  bool keyframe_pending = true;
  telemetry::EncodedTimeline timeline;
  telemetry::SampleRing encode_latency{LATENCY_RING_CAPACITY};
  telemetry::SampleRing send_latency{LATENCY_RING_CAPACITY};
  telemetry::SampleRing host_latency{LATENCY_RING_CAPACITY};

  virtual ~SendStats() = default;
  // Called once per encoded frame, before it is sent, with its time stamp and keyframe flag.
  virtual void record_encoder_latency(std::uint64_t /*pts_us*/, bool /*keyframe*/) {}
};

class FrameSender {
 public:
  static constexpr std::size_t FEEDBACK_BUFFER_LEN = 1201;
  static constexpr std::size_t FRAME_BUFFER_CAPACITY = 1200;

  // Builds the rate controller from `config.limits` at the clock's now, fills the resend budget.
  FrameSender(std::shared_ptr<DatagramTransport> sink, std::uint32_t epoch, Instant session_start,
              SenderConfig config, SenderClock clock = {});

  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Sends one frame: its fragments, then its parity. `loop_start` is the origin of the encoded
  // timeline. Frame loop thread only.
  std::expected<void, TransportError> send_frame(EncodedFrame frame, Instant loop_start, SendStats& stats);

  // Receives and handles one feedback datagram within `timeout`. Feedback thread only.
  std::expected<FeedbackEvent, TransportError> poll_feedback(std::chrono::nanoseconds timeout);

  // Resends the fragments of `nack` that the history, the spacing and the budget allow.
  std::expected<ResendOutcome, TransportError> resend(const protocol::Nack& nack);

  // Sends one pointer datagram; the epoch is the session's whatever `pointer.epoch` says.
  std::expected<void, TransportError> send_pointer(const protocol::PointerUpdate& pointer);

  std::uint32_t target_kbps() const;
  std::uint32_t frame_rate_divisor() const;  // at least 1
  DisplayReportState latest_display_report() const;
  std::optional<Instant> last_feedback() const;
  // Whether a keyframe request waits to be served.
  bool keyframe_requested() const;
  // Serves a pending keyframe request when no forced keyframe is inside the encoder and the
  // keyframe interval has passed since the last keyframe (or none was sent yet); records `now`
  // as the last keyframe and gives true.
  bool take_keyframe_request(Instant now);
  // The frame loop forced the frame stamped `pts_us` to be a keyframe: until a frame with that
  // stamp or a later one is sent, requests wait for it and count as deferred.
  void keyframe_submitted(std::uint64_t pts_us);

  SenderReport report(Instant now) const;
  std::vector<BitrateTimelineEntry> bitrate_timeline() const;

  std::uint32_t epoch() const { return epoch_; }
  Instant session_start() const { return start_; }
  const SenderConfig& config() const { return config_; }

  // Current values of the feedback state, for tests and diagnostics.
  std::chrono::nanoseconds frame_timeout() const;
  std::optional<std::chrono::nanoseconds> round_trip_time() const;
  double resend_budget() const;
  std::size_t history_size() const;
  std::uint64_t history_bytes() const;

 private:
  Instant now() const;
  std::uint64_t media_us(Instant at) const;
  double budget_rate_locked() const REQUIRES(state_mutex_);  // bytes per second
  double budget_cap_locked() const REQUIRES(state_mutex_);
  bool keyframe_request_is_stale_locked(Instant now) const REQUIRES(state_mutex_);
  // Applies an accepted receiver report; nothing when it was not newer.
  std::optional<RateDecision> apply_report(const protocol::ReceiverReport& report, Instant now)
      EXCLUDES(state_mutex_);
  void note_feedback(Instant now) EXCLUDES(state_mutex_);

  const Instant start_;
  const std::shared_ptr<DatagramTransport> sink_;
  const std::uint32_t epoch_;
  const SenderConfig config_;
  const SenderClock clock_;

  mutable base::Mutex state_mutex_;
  RateController rate_ GUARDED_BY(state_mutex_);
  std::deque<HistoryEntry> history_ GUARDED_BY(state_mutex_);
  std::uint64_t history_bytes_ GUARDED_BY(state_mutex_) = 0;
  std::uint32_t next_frame_ GUARDED_BY(state_mutex_) = 0;
  double budget_ GUARDED_BY(state_mutex_) = 0.0;
  Instant budget_refilled_ GUARDED_BY(state_mutex_) = {};
  std::chrono::nanoseconds frame_timeout_ GUARDED_BY(state_mutex_) = std::chrono::milliseconds(150);
  std::optional<std::chrono::nanoseconds> round_trip_ GUARDED_BY(state_mutex_);
  std::optional<Instant> last_keyframe_spacing_ GUARDED_BY(state_mutex_);
  std::optional<Instant> last_keyframe_sent_ GUARDED_BY(state_mutex_);
  std::uint64_t last_keyframe_bytes_ GUARDED_BY(state_mutex_) = 0;
  bool keyframe_wanted_ GUARDED_BY(state_mutex_) = false;
  // The stamp of a forced keyframe not sent yet.
  std::optional<std::uint64_t> keyframe_inside_ GUARDED_BY(state_mutex_);
  std::optional<Instant> last_feedback_ GUARDED_BY(state_mutex_);
  DisplayReportState display_ GUARDED_BY(state_mutex_);
  bool report_seen_ GUARDED_BY(state_mutex_) = false;
  std::uint32_t report_sequence_ GUARDED_BY(state_mutex_) = 0;
  LossHistory loss_ GUARDED_BY(state_mutex_);
  SenderCounters counters_ GUARDED_BY(state_mutex_);

  base::Mutex buffer_mutex_;
  base::Bytes buffer_ GUARDED_BY(buffer_mutex_);
};

}  // namespace lumaro::transport
