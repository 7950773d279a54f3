// Parity groups: forward error correction for the fragments of one video frame.
//
// ParityMode is the configured policy; LossHistory follows the loss the device reports and
// decides per frame whether parity is sent and how large the groups are (not thread-safe: the
// video sender keeps it under its state lock). parity_groups, fec_parity and recover_fragment
// are pure functions of their arguments: the sender builds parity with the first two, the
// receiving side rebuilds one lost fragment of a group with the third.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"
#include "lumaro/protocol/media_datagram.h"

namespace lumaro::transport {

using Instant = std::chrono::steady_clock::time_point;

// Frame bytes per fragment (1154); every parity payload has exactly this size.
using protocol::MAX_FRAGMENT_PAYLOAD;

struct ParityMode {
  enum class Kind : std::uint8_t { Off, Adaptive, Fixed };

  Kind kind = Kind::Adaptive;
  std::uint16_t group_size = 0;  // Fixed only

  static ParityMode off() { return {Kind::Off, 0}; }
  static ParityMode adaptive() { return {Kind::Adaptive, 0}; }
  static ParityMode fixed(std::uint16_t size) { return {Kind::Fixed, size}; }

  // "off", "auto", or a decimal group size from 2 to 63 (an optional leading "+").
  static std::expected<ParityMode, base::TextError> parse(std::string_view text);

  bool operator==(const ParityMode&) const = default;
};

struct ParityDecision {
  bool on = false;
  std::uint16_t group_size = 0;
  bool operator==(const ParityDecision&) const = default;
};

// Recent loss levels, each in force for 5 s after the report that measured it.
class LossHistory {
 public:
  static constexpr std::size_t CAPACITY = 64;

  explicit LossHistory(ParityMode mode) : mode_(mode) {}

  // One accepted receiver report. `suppress`: the loss is taken as congestion (the frame rate
  // is reduced or the queueing delay is high), which more parity would only worsen.
  void on_report(std::uint32_t expected, std::uint32_t lost, bool suppress, Instant now);

  // Parity for a frame sent now: on with the smallest group size still in force.
  ParityDecision decide(Instant now) const;

  ParityMode mode() const { return mode_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint16_t group_size;
    Instant expires;
  };

  ParityMode mode_;
  std::deque<Entry> entries_;
};

struct ParityGroup {
  std::uint16_t first = 0;
  std::uint16_t length = 0;
  bool operator==(const ParityGroup&) const = default;
};

// Consecutive groups over fragments 0..count-1 with `size` clamped to 2..63; a last group of
// one fragment is merged into the one before it (so a group may hold 64).
std::vector<ParityGroup> parity_groups(std::uint16_t count, std::uint16_t size);

struct ParityPayload {
  std::array<std::uint8_t, MAX_FRAGMENT_PAYLOAD> bytes{};  // XOR of the payloads, zero-padded
  std::uint16_t length_parity = 0;                          // XOR of the payload lengths
};

// Parity of `group` over the fragments of `frame` (fragment i is bytes i*1154 .. (i+1)*1154,
// cut at the frame's end). The group must lie within the frame's fragments.
ParityPayload fec_parity(base::ByteView frame, ParityGroup group);

struct RecoveryError {
  enum class Kind : std::uint8_t { ParitySize, FragmentSize, RecoveredLength, Mismatch };

  Kind kind = Kind::Mismatch;
  std::size_t size = 0;  // the offending size for ParitySize, FragmentSize, RecoveredLength

  std::string text() const;
  bool operator==(const RecoveryError&) const = default;
};

// Rebuilds the one missing fragment of a group from its parity payload (1154 bytes), its length
// parity and the group's other fragments (any order). Writes the fragment to the start of `out`
// and gives its length. Fails when a size is impossible or the bytes past the rebuilt length
// are not zero (the parity does not belong to these fragments).
std::expected<std::size_t, RecoveryError> recover_fragment(base::ByteView parity_payload, std::uint16_t length_parity,
                                                           std::span<const base::ByteView> others,
                                                           std::span<std::uint8_t, MAX_FRAGMENT_PAYLOAD> out);

// The same, giving the fragment as its own byte vector.
std::expected<base::Bytes, RecoveryError> recover_fragment(base::ByteView parity_payload, std::uint16_t length_parity,
                                                           std::span<const base::ByteView> others);

}  // namespace lumaro::transport
