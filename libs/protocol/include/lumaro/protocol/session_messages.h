// Session messages: Hello, Accept, Reject, Goodbye, TurnRequest, OrientationReport, and the values
// they carry (codecs, decoder sets, orientation settings, feature flags).
//
// Plain values that own their data. Encoded and decoded through control_message.h; every range the
// wire admits is checked there, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lumaro/protocol/protocol_error.h"
#include "lumaro/protocol/reject_reason.h"

namespace lumaro::protocol {

inline constexpr std::uint16_t MAX_DISPLAY_SIDE = 8192;       // display and stream sides: 1..8192
inline constexpr std::uint32_t MIN_RATE_MHZ = 1000;           // refresh and frame rates, millihertz
inline constexpr std::uint32_t MAX_RATE_MHZ = 480000;
inline constexpr std::uint16_t MAX_PHYSICAL_SIZE_MM = 4095;   // physical panel sides: 1..4095 mm

// In memory from 0; `Accept` sends value + 1, `DecoderSet` uses the value as a bit number.
enum class VideoCodec : std::uint8_t { h264 = 0, hevc = 1, av1 = 2 };

// Bit set of the codecs a device can decode (bit n = VideoCodec n); valid on the wire as 1..7.
struct DecoderSet {
  std::uint8_t bits = 0;

  static constexpr DecoderSet of(VideoCodec c) { return {static_cast<std::uint8_t>(1u << static_cast<unsigned>(c))}; }
  constexpr bool contains(VideoCodec c) const { return (bits >> static_cast<unsigned>(c)) & 1u; }
  constexpr void insert(VideoCodec c) { bits = static_cast<std::uint8_t>(bits | of(c).bits); }
  constexpr bool empty() const { return bits == 0; }
  bool operator==(const DecoderSet&) const = default;
};

// The OR of 1 << codec over the list; nothing for an empty list.
std::optional<DecoderSet> decoder_mask(std::span<const VideoCodec> codecs);

// Sent as 1 (landscape) and 2 (portrait).
enum class Orientation : std::uint8_t { landscape = 1, portrait = 2 };

struct OrientationSetting {
  Orientation orientation = Orientation::landscape;
  bool follow_rotation = false;  // true: the stream follows the device's rotation
  bool operator==(const OrientationSetting&) const = default;
};

// A panel's physical size in millimetres, each side 1..4095 where the wire or the driver takes
// it; Hello, the command line and the display driver's client share it.
struct PhysicalSize {
  std::uint16_t width_mm = 0;   // 1..4095
  std::uint16_t height_mm = 0;  // 1..4095
  bool operator==(const PhysicalSize&) const = default;
};

// The device's panel as `Hello` describes it.
struct DisplayDescription {
  std::uint16_t width = 0;         // 1..8192
  std::uint16_t height = 0;        // 1..8192
  std::uint32_t refresh_mhz = 0;   // 1000..480000
  DecoderSet decoders;             // 1..7 on the wire
  bool draws_pointer = false;
  std::optional<PhysicalSize> physical_size;
  bool operator==(const DisplayDescription&) const = default;
};

// The flag bits of the `Hello` capabilities byte (valid values 1..3).
struct ClientCapabilities {
  static constexpr std::uint8_t DRAWS_POINTER = 1;  // the device draws the pointer from pointer updates
  static constexpr std::uint8_t PHYSICAL_SIZE = 2;  // a physical size follows

  // The byte a sender writes for `d`; 0 means the byte is left out.
  static constexpr std::uint8_t of(const DisplayDescription& d) {
    return static_cast<std::uint8_t>((d.draws_pointer ? DRAWS_POINTER : 0) | (d.physical_size ? PHYSICAL_SIZE : 0));
  }
};

// `SessionFeatures` flags of `Accept`; bit 1 is reserved (written 0, ignored when read).
struct SessionFeatures {
  bool pointer_updates = false;  // the host sends pointer updates and shapes; the device draws the pointer
  bool operator==(const SessionFeatures&) const = default;
};

// Type 1, device to host. Magic and version are implied (always "LMON" and PROTOCOL_VERSION).
struct Hello {
  DisplayDescription display;
  bool operator==(const Hello&) const = default;
};

// Type 2, host to device. The version is implied (always PROTOCOL_VERSION).
struct Accept {
  std::uint32_t epoch = 0;           // carried by every media datagram of the session
  std::uint16_t video_port = 0;      // not 0; 1 on an LMUX stream
  VideoCodec codec = VideoCodec::h264;
  std::uint16_t stream_width = 0;    // 1..8192
  std::uint16_t stream_height = 0;   // 1..8192
  std::uint32_t frame_rate_mhz = 0;  // 1000..480000
  OrientationSetting orientation;
  SessionFeatures features;
  bool operator==(const Accept&) const = default;
};

// Type 3, host to device.
struct Reject {
  std::uint16_t version = PROTOCOL_VERSION;  // any value is accepted when read
  RejectReason reason = RejectReason::InvalidHello;
  bool operator==(const Reject&) const = default;
};

// Wire values 1..4.
enum class GoodbyeReason : std::uint8_t {
  Ended = 1,           // ended without a fault on either side (stop, orientation turn)
  HostFailed = 2,      // the session failed on the host
  DeviceTimedOut = 3,  // the device stopped answering in time
  Other = 4,           // valid on the wire; also what the app engine sends to end a session
};

// Type 4, either side.
struct Goodbye {
  GoodbyeReason reason = GoodbyeReason::Ended;
  bool operator==(const Goodbye&) const = default;
};

// Type 16, host to device: turn to this setting (the session then ends).
struct TurnRequest {
  OrientationSetting setting;
  bool operator==(const TurnRequest&) const = default;
};

// Type 17, device to host: how the device is held now.
struct OrientationReport {
  Orientation orientation = Orientation::landscape;
  bool operator==(const OrientationReport&) const = default;
};

}  // namespace lumaro::protocol
