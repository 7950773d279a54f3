// MediaDatagram: the nine kinds of datagram on the unreliable media path, and their codec.
//
// Every datagram is a kind byte (the variant's position counted from 1), a u32 epoch and a
// big-endian body. decode_datagram borrows the payloads of Fragment and Parity from its input
// (the views live as long as the input bytes) and allocates nothing; encode_datagram clears the
// caller's buffer and writes into it, so a buffer kept across calls stops allocating once it has
// grown to MAX_DATAGRAM. Both are pure functions, safe on any thread; every failure is a
// ProtocolError and never an abort.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <variant>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/protocol_error.h"

namespace lumaro::protocol {

inline constexpr std::size_t MAX_DATAGRAM = 1176;
inline constexpr std::size_t FRAGMENT_HEADER_LEN = 22;
inline constexpr std::size_t MAX_FRAGMENT_PAYLOAD = MAX_DATAGRAM - FRAGMENT_HEADER_LEN;  // 1154
inline constexpr std::uint32_t MAX_FRAGMENTS = 4096;
inline constexpr std::size_t MAX_NACK_RANGES = 32;

// One piece of an encoded frame.
struct Fragment {
  std::uint32_t epoch = 0;
  std::uint32_t frame_number = 0;
  bool keyframe = false;
  std::uint64_t presentation_time_us = 0;  // session media clock
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  base::ByteView payload;  // 1..MAX_FRAGMENT_PAYLOAD bytes

  friend bool operator==(const Fragment& a, const Fragment& b);
};

// A run of missing fragments: `first`, `first + 1`, ... `first + count - 1`.
struct NackRange {
  std::uint16_t first = 0;
  std::uint16_t count = 0;
  bool operator==(const NackRange&) const = default;
};

// The ranges of a Nack, held in place (never allocates). Pushing beyond MAX_NACK_RANGES keeps
// the first 32 and marks the list as overflowed, which the encoder refuses.
class NackRanges {
 public:
  NackRanges() = default;
  NackRanges(std::initializer_list<NackRange> ranges) {
    for (const auto& r : ranges) push_back(r);
  }

  // False (and the list overflowed) when the list is already full.
  bool push_back(NackRange range) {
    if (size_ == MAX_NACK_RANGES) {
      overflowed_ = true;
      return false;
    }
    items_[size_++] = range;
    return true;
  }
  void clear() {
    size_ = 0;
    overflowed_ = false;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool overflowed() const { return overflowed_; }
  const NackRange& operator[](std::size_t i) const { return items_[i]; }
  const NackRange* begin() const { return items_.data(); }
  const NackRange* end() const { return items_.data() + size_; }
  std::span<const NackRange> view() const { return {items_.data(), size_}; }

  friend bool operator==(const NackRanges& a, const NackRanges& b);

 private:
  std::array<NackRange, MAX_NACK_RANGES> items_{};
  std::uint8_t size_ = 0;
  bool overflowed_ = false;
};

// Fragments of one frame that the device misses.
struct Nack {
  std::uint32_t epoch = 0;
  std::uint32_t frame_number = 0;
  NackRanges ranges;  // 1..32
  bool operator==(const Nack&) const = default;
};

struct KeyframeRequest {
  std::uint32_t epoch = 0;
  bool operator==(const KeyframeRequest&) const = default;
};

// A round-trip probe of the device.
struct Probe {
  std::uint32_t epoch = 0;
  std::uint32_t probe_id = 0;
  std::uint64_t device_time = 0;  // the device's own clock, echoed
  bool operator==(const Probe&) const = default;
};

// The host's answer to one Probe; host times are microseconds since the video sender started.
struct ProbeAnswer {
  std::uint32_t epoch = 0;
  std::uint32_t probe_id = 0;
  std::uint64_t device_time = 0;
  std::uint64_t host_arrival_us = 0;
  std::uint64_t host_departure_us = 0;
  bool operator==(const ProbeAnswer&) const = default;
};

inline constexpr std::uint8_t RECEIVER_REPORT_VERSION = 1;
inline constexpr std::uint32_t MAX_REPORT_INTERVAL_US = 10'000'000;
inline constexpr std::uint32_t MAX_ROUND_TRIP_US = 10'000'000;
inline constexpr std::uint16_t MAX_FRAME_TIMEOUT_MS = 10'000;

// The device's reception statistics for one interval.
struct ReceiverReport {
  std::uint32_t epoch = 0;
  std::uint8_t version = RECEIVER_REPORT_VERSION;
  std::uint32_t report_number = 0;
  std::uint32_t interval_us = 0;  // 1..10000000
  std::uint32_t bytes_received = 0;
  std::uint32_t fragments_expected = 0;
  std::uint32_t fragments_lost = 0;  // <= fragments_expected
  std::uint16_t delay_samples = 0;
  std::int32_t lowest_delay_us = 0;   // both 0 without samples, else lowest <= highest
  std::int32_t highest_delay_us = 0;
  std::uint32_t round_trip_us = 0;    // <= 10000000, 0 when unknown
  std::uint16_t frame_timeout_ms = 0; // 1..10000
  bool operator==(const ReceiverReport&) const = default;
};

inline constexpr std::uint16_t MIN_PARITY_GROUP = 2;
inline constexpr std::uint16_t MAX_PARITY_GROUP = 64;

// XOR parity over fragments first..first + group_size - 1 of one frame.
struct Parity {
  std::uint32_t epoch = 0;
  std::uint32_t frame_number = 0;
  std::uint16_t fragment_count = 0;  // the frame's, 1..4096
  std::uint16_t first = 0;
  std::uint16_t group_size = 0;      // 2..64, first + group_size <= fragment_count
  std::uint16_t length_parity = 0;   // XOR of the group's payload lengths
  base::ByteView payload;            // exactly MAX_FRAGMENT_PAYLOAD bytes

  friend bool operator==(const Parity& a, const Parity& b);
};

// The mouse pointer's state; x and y are scaled to 0..65535 of the streamed picture.
struct PointerUpdate {
  std::uint32_t epoch = 0;
  std::uint32_t sequence = 0;
  std::uint64_t sample_time_us = 0;
  bool visible = false;
  std::uint16_t shape_id = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const PointerUpdate&) const = default;
};

inline constexpr std::uint8_t DISPLAY_REPORT_VERSION = 1;

// The device's presentation counts since the start of the session; always sent as version 1.
struct DisplayReport {
  std::uint32_t epoch = 0;
  std::uint32_t report_number = 0;
  std::uint32_t frames_shown = 0;
  std::uint32_t frames_dropped = 0;
  bool operator==(const DisplayReport&) const = default;
};

using MediaDatagram = std::variant<Fragment, Nack, KeyframeRequest, Probe, ProbeAnswer, ReceiverReport,
                                   Parity, PointerUpdate, DisplayReport>;

// The kind byte of a datagram (1..9).
inline std::uint8_t datagram_kind(const MediaDatagram& d) { return static_cast<std::uint8_t>(d.index() + 1); }
std::uint32_t datagram_epoch(const MediaDatagram& d);

// Clears `out` and writes the datagram. On failure the content of `out` is unspecified.
std::expected<void, ProtocolError> encode_datagram(const MediaDatagram& datagram, base::Bytes& out);

// Decodes one whole datagram; Fragment and Parity payloads point into `in`.
std::expected<MediaDatagram, ProtocolError> decode_datagram(base::ByteView in);

}  // namespace lumaro::protocol
