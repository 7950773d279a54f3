// VideoReceiver: the device's side of the video path. It reassembles frames from fragment
// datagrams, rebuilds one missing fragment per parity group, asks for what is still missing with
// negative acknowledgements, gives a frame up after its frame timeout (and then asks for a
// keyframe), and sends receiver reports, display reports and, when told to, round-trip probes
// at a regular cadence. It records what it saw so tests can hold it against the sender's
// counters.
//
// Ownership: shares the DatagramTransport with the caller.
// Threads: none of its own and no lock; one thread drives it through poll(now) / tick(now).
// Time: every decision takes `now` from the caller, so a fake clock makes it deterministic;
// only the optional wait inside poll uses real time (the transport's own time-out).
// Errors: bad or foreign datagrams are counted and dropped; a failing transport call is
// returned and the receiver stays usable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::test_device {

using Instant = std::chrono::steady_clock::time_point;

struct VideoReceiverConfig {
  std::uint32_t epoch = 0;
  // A frame not complete this long after its first datagram is given up; also reported.
  std::chrono::milliseconds frame_timeout{150};
  // A frame's gaps are asked for once nothing of it arrived for this long ...
  std::chrono::nanoseconds nack_delay = std::chrono::milliseconds(5);
  // ... and again at most this often, at most max_nacks_per_frame times.
  std::chrono::nanoseconds nack_retry = std::chrono::milliseconds(20);
  std::uint32_t max_nacks_per_frame = 8;
  std::chrono::nanoseconds report_interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds display_report_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds probe_interval = std::chrono::nanoseconds::zero();  // zero: no probes
  bool send_nacks = true;
  bool request_keyframes = true;
  std::size_t kept_frames = 1024;           // completed frames kept for inspection
  std::size_t max_datagrams_per_poll = 65536;
  std::uint32_t max_gap_frames = 64;        // unseen frames tracked when numbers jump
  std::size_t settled_memory = 4096;        // finished frame numbers remembered
};

struct ReceivedFrame {
  std::uint32_t number = 0;
  std::uint64_t pts_us = 0;
  bool keyframe = false;
  base::Bytes bytes;
  bool by_parity = false;  // at least one fragment was rebuilt from parity
  bool by_resend = false;  // at least one fragment came after it was asked for
  Instant completed_at{};
};

struct LostFrame {
  std::uint32_t number = 0;
  Instant given_up_at{};
  std::uint16_t fragment_count = 0;  // 0 when no datagram of it arrived
  std::uint16_t fragments_held = 0;
};

struct VideoReceiverStats {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t undecodable = 0;
  std::uint64_t foreign_epoch = 0;
  std::uint64_t unexpected_kind = 0;
  std::uint64_t fragments = 0;             // fragment datagrams taken, duplicates included
  std::uint64_t duplicate_fragments = 0;
  std::uint64_t late_datagrams = 0;        // for frames already finished or forgotten
  std::uint64_t inconsistent = 0;          // disagreeing with what the frame's first datagram said
  std::uint64_t parity_datagrams = 0;
  std::uint64_t fragments_recovered_by_parity = 0;
  std::uint64_t recovery_failures = 0;
  std::uint64_t fragments_after_nack = 0;
  std::uint64_t frames_completed = 0;
  std::uint64_t frames_recovered_by_parity = 0;
  std::uint64_t frames_recovered_by_resend = 0;
  std::uint64_t frames_lost = 0;
  std::uint64_t nacks_sent = 0;
  std::uint64_t nack_ranges_sent = 0;
  std::uint64_t keyframe_requests_sent = 0;
  std::uint64_t receiver_reports_sent = 0;
  std::uint64_t display_reports_sent = 0;
  std::uint64_t probes_sent = 0;
  std::uint64_t probe_answers = 0;
  std::uint64_t pointer_updates = 0;
};

class VideoReceiver {
 public:
  VideoReceiver(std::shared_ptr<transport::DatagramTransport> link, VideoReceiverConfig config, Instant start);

  // Takes the datagrams waiting (waiting up to `wait` for the first one), then runs tick(now).
  std::expected<void, transport::TransportError> poll(Instant now,
                                                      std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero());
  // Handles one received datagram.
  void handle(base::ByteView datagram, Instant now);
  // Time-driven work: give up, nack, report, probe. The first send failure is returned.
  std::expected<void, transport::TransportError> tick(Instant now);
  // Sends one keyframe request now.
  std::expected<void, transport::TransportError> request_keyframe();

  const VideoReceiverStats& stats() const { return stats_; }
  const std::deque<ReceivedFrame>& frames() const { return frames_; }
  const std::vector<LostFrame>& lost_frames() const { return lost_; }
  std::size_t pending_frames() const { return pending_.size(); }
  // The round-trip time from the last probe answer (0 until one came).
  std::uint32_t round_trip_us() const { return round_trip_us_; }

 private:
  enum class Got : std::uint8_t { Missing, Original, Parity, AfterNack };

  struct ParityInfo {
    std::uint16_t length = 0;
    std::uint16_t length_parity = 0;
    base::Bytes payload;
  };

  struct Pending {
    bool known = false;  // a datagram of it came (else it is a gap in the numbering)
    std::uint16_t count = 0;
    bool flags_known = false;  // an original fragment gave the keyframe flag and the time
    bool keyframe = false;
    std::uint64_t pts_us = 0;
    std::vector<base::Bytes> fragments;
    std::vector<Got> got;
    std::vector<bool> asked;
    std::uint16_t held = 0;
    std::uint16_t originals = 0;
    std::map<std::uint16_t, ParityInfo> parity;  // by first index
    Instant first_seen{};
    Instant last_activity{};
    std::optional<Instant> last_nack;
    std::uint32_t nacks = 0;
  };

  std::uint64_t micros(Instant at) const;
  // The pending frame for `number`, creating it (and gap entries before it); null when the
  // number belongs to a finished or forgotten frame.
  Pending* frame_for(std::uint32_t number, Instant now);
  // Takes the frame's fragment count from its first datagram; false when a later one disagrees.
  bool learn(Pending& p, std::uint16_t count);
  void on_fragment(const protocol::Fragment& f, Instant now);
  void on_parity(const protocol::Parity& p, Instant now);
  void try_recover(Pending& p, std::uint16_t group_first);
  void complete_if_done(std::uint32_t number, Instant now);
  void settle(std::uint32_t number);
  std::expected<void, transport::TransportError> send(const protocol::MediaDatagram& d);
  std::expected<void, transport::TransportError> send_nacks(std::uint32_t number, Pending& p, Instant now);

  std::shared_ptr<transport::DatagramTransport> link_;
  VideoReceiverConfig config_;
  Instant start_;

  std::map<std::uint32_t, Pending> pending_;
  std::uint32_t next_expected_ = 0;  // frame numbers start at 0
  std::unordered_set<std::uint32_t> settled_;
  std::deque<std::uint32_t> settled_order_;

  std::deque<ReceivedFrame> frames_;
  std::vector<LostFrame> lost_;
  VideoReceiverStats stats_;

  // The open report interval.
  Instant last_report_{};
  std::uint32_t report_number_ = 0;
  std::uint64_t interval_bytes_ = 0;
  std::uint64_t interval_expected_ = 0;
  std::uint64_t interval_lost_ = 0;
  std::uint32_t delay_samples_ = 0;
  std::int64_t lowest_delay_ = 0;
  std::int64_t highest_delay_ = 0;

  Instant last_display_report_{};
  std::uint32_t display_number_ = 0;
  std::optional<Instant> last_probe_;
  std::uint32_t probe_id_ = 0;
  std::uint32_t round_trip_us_ = 0;

  base::Bytes out_;
};

}  // namespace lumaro::test_device
