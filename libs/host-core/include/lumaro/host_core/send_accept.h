// send_accept: the host's answer to a device's Hello once its display is prepared. Picks the
// codec (the first of the host's offer that the device decodes), the stream size (the prepared
// orientation's sides scaled down into the host's limits, aspect ratio kept, even sides of at
// least 2), the frame rate (the device's refresh rate capped by the host's, within
// 1000..480000 mHz) and the session features, and sends Accept; or Reject (NoCommonCodec) when
// no codec fits.
//
// Pure decisions plus one send on the caller's control channel; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::host_core {

// What the host can stream.
struct AcceptOffer {
  std::span<const protocol::VideoCodec> codecs;  // best first
  std::uint16_t max_width = 3840;
  std::uint16_t max_height = 2160;
  std::uint32_t max_frame_rate_mhz = 60000;
  bool pointer_updates = false;  // the host's pointer setting lets the device draw the pointer
};

struct AcceptError {
  enum class Kind : std::uint8_t { NoCommonCodec, Send };

  Kind kind = Kind::NoCommonCodec;
  transport::TransportError transport{};  // Send

  std::string text() const;
  bool operator==(const AcceptError&) const = default;
};

// The sides scaled down into max_width x max_height keeping the aspect ratio, even, at least 2.
struct StreamSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const StreamSize&) const = default;
};
StreamSize fit_stream_size(std::uint16_t width, std::uint16_t height, std::uint16_t max_width,
                           std::uint16_t max_height);

// The Accept for a Hello, or nothing when no codec fits. `width` and `height` are the stream's
// sides in the session's orientation.
std::expected<protocol::Accept, AcceptError> make_accept(const protocol::Hello& hello, std::uint16_t width,
                                                         std::uint16_t height, protocol::OrientationSetting setting,
                                                         std::uint16_t video_port, std::uint32_t epoch,
                                                         const AcceptOffer& offer);

// make_accept and its send; Reject (NoCommonCodec, version 6) when no codec fits.
std::expected<protocol::Accept, AcceptError> send_accept(transport::ControlTransport& control,
                                                         const protocol::Hello& hello, std::uint16_t width,
                                                         std::uint16_t height, protocol::OrientationSetting setting,
                                                         std::uint16_t video_port, std::uint32_t epoch,
                                                         const AcceptOffer& offer);

}  // namespace lumaro::host_core
