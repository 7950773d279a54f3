// Feeds the video sender the device's feedback: negative acknowledgements against the frames it
// sent (and the resends they cause), keyframe requests, probes, receiver and display reports,
// with the clock under the input's control. The input is a list of pieces; the first byte of
// each says what it is:
//   op % 4 == 0: a feedback datagram, taken by poll_feedback;
//   op % 4 == 1: a frame of u16 bytes sent (bit 4: a keyframe);
//   op % 4 == 2: the clock moves on by a u16 of milliseconds;
//   op % 4 == 3: a frame loop step: a pending keyframe request is taken.
// No feedback may end a call with an error, and the counters only grow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "fuzz_input.h"
#include "lumaro/transport/frame_sender.h"

namespace {

using namespace lumaro;
using fuzz::require;
using transport::TransportError;

constexpr std::uint32_t EPOCH = 7;

class FeedbackLink final : public transport::DatagramTransport {
 public:
  std::optional<base::ByteView> next;
  std::expected<void, TransportError> send(base::ByteView d) override {
    require(!d.empty() && d.size() <= protocol::MAX_DATAGRAM);
    return {};
  }
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    if (!next) return std::optional<std::size_t>{};
    const std::size_t n = std::min(next->size(), buffer.size());
    std::copy_n(next->begin(), n, buffer.begin());
    next.reset();
    return std::optional<std::size_t>{n};
  }
  void confirm_peer() override {}
};

std::uint16_t u16(base::ByteView b) { return b.size() < 3 ? 0 : static_cast<std::uint16_t>((b[1] << 8) | b[2]); }

bool grew(const transport::SenderCounters& a, const transport::SenderCounters& b) {
  return b.frames >= a.frames && b.fragments >= a.fragments && b.fragments_resent >= a.fragments_resent &&
         b.nacks >= a.nacks && b.keyframe_requests >= a.keyframe_requests && b.ignored >= a.ignored &&
         b.reports_ignored >= a.reports_ignored && b.display_reports >= a.display_reports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static transport::SendStats stats;  // its rings are large: one for the process
  auto link = std::make_shared<FeedbackLink>();
  const transport::Instant start{};
  auto now = std::make_shared<transport::Instant>(start + std::chrono::seconds(1));
  transport::SenderConfig config;
  config.parity = size % 2 ? transport::ParityMode::fixed(4) : transport::ParityMode::adaptive();
  config.history_frames = 8;
  transport::FrameSender sender(link, EPOCH, start, config, [now] { return *now; });

  std::uint64_t pts = 0;
  for (const base::ByteView piece : fuzz::split_pieces(base::ByteView(data, size))) {
    if (piece.empty()) continue;
    const auto before = sender.report(*now);
    switch (piece[0] % 4) {
      case 0: {
        link->next = piece.subspan(1);
        auto event = sender.poll_feedback(std::chrono::milliseconds(1));
        require(event.has_value());
        break;
      }
      case 1: {
        transport::EncodedFrame frame;
        frame.bytes.assign(std::size_t{u16(piece)} % 20000 + 1, static_cast<std::uint8_t>(piece[0]));
        frame.keyframe = (piece[0] & 16) != 0;
        frame.pts_us = pts;
        pts += 16667;
        require(sender.send_frame(std::move(frame), start, stats).has_value());
        break;
      }
      case 2:
        *now += std::chrono::milliseconds(u16(piece));
        break;
      case 3:
        (void)sender.take_keyframe_request(*now);
        break;
    }
    const auto after = sender.report(*now);
    require(grew(before, after));
    require(sender.frame_rate_divisor() >= 1);
    require(sender.history_size() <= config.history_frames);
  }
  return 0;
}
