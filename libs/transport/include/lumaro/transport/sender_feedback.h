// FeedbackEvent: what one FrameSender::poll_feedback call did with the device's feedback
// (negative acknowledgements, keyframe requests, probes, receiver and display reports).
// sequence_is_newer: the one comparison of report sequence numbers, modulo 2^32.
// Plain values and a pure function; safe on any thread.
#pragma once

#include <cstdint>

namespace lumaro::transport {

struct FeedbackEvent {
  enum class Kind : std::uint8_t {
    Resent,             // a negative acknowledgement, also when nothing was resent
    KeyframeRequested,  // a keyframe request, stale or not
    ProbeAnswered,      // a probe, once its answer went out
    ReportApplied,      // an accepted receiver report
    DisplayReport,      // an accepted display report (the values are kept by the sender)
    Ignored,            // undecodable, another epoch, a kind the host does not take, an old report
    Nothing,            // no datagram within the time-out
  };

  Kind kind = Kind::Nothing;
  std::uint32_t frame_number = 0;      // Resent
  std::uint64_t fragments_resent = 0;  // Resent
  std::uint32_t target_kbps = 0;       // ReportApplied
  std::uint32_t frame_rate_divisor = 0;  // ReportApplied

  static FeedbackEvent of(Kind k) { return FeedbackEvent{k}; }
  static FeedbackEvent resent(std::uint32_t frame, std::uint64_t count) {
    FeedbackEvent e{Kind::Resent};
    e.frame_number = frame;
    e.fragments_resent = count;
    return e;
  }
  static FeedbackEvent report_applied(std::uint32_t target_kbps, std::uint32_t divisor) {
    FeedbackEvent e{Kind::ReportApplied};
    e.target_kbps = target_kbps;
    e.frame_rate_divisor = divisor;
    return e;
  }

  bool operator==(const FeedbackEvent&) const = default;
};

// Whether sequence number `s` is newer than the last accepted `last`: (s - last) modulo 2^32 is
// from 1 to 2^31 - 2. Equal numbers and differences of 2^31 - 1 or more are not newer.
constexpr bool sequence_is_newer(std::uint32_t s, std::uint32_t last) {
  const std::uint32_t d = s - last;
  return d >= 1 && d <= 0x7FFF'FFFEu;
}

}  // namespace lumaro::transport
