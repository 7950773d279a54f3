/*
 * Builds the host's answer to a device's Hello and puts it on the control connection. make_accept
 * settles the stream's codec, size, frame rate and features from what the device reported and what
 * the host offers, without sending. send_accept wraps it: the result goes out as an Accept, and a
 * failed negotiation goes out as a reject instead. Either way the caller gets the same value or
 * error back.
 */
#include "lumaro/host_core/send_accept.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/host_core/hello_exchange.h"

namespace lumaro::host_core {

std::string AcceptError::text() const {
  switch (kind) {
    case Kind::NoCommonCodec: return "no codec of the device can be encoded";
    case Kind::Send: return fmt::format("cannot send Accept: {}", transport);
  }
  return "unknown Accept failure";
}

namespace {
// Clearing the lowest bit rounds an odd side down, so 1081 becomes 1080; 0 and 1 both end up as 2
// through the clamp.
std::uint16_t even_at_least_2(std::uint64_t side) {
  side &= ~std::uint64_t{1};
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(side, 2, protocol::MAX_DISPLAY_SIDE));
}
}  // namespace

// Shrinks to fit the limits and keeps the aspect ratio; a picture already inside them is not
// enlarged to fill them. For 2560x1600 within 1920x1080, 2560 * 1080 is less than 1600 * 1920, so
// height is the tighter side and the result is 1728x1080.
StreamSize fit_stream_size(std::uint16_t width, std::uint16_t height, std::uint16_t max_width,
                           std::uint16_t max_height) {
  std::uint64_t w = std::max<std::uint16_t>(width, 1);
  std::uint64_t h = std::max<std::uint16_t>(height, 1);
  const std::uint64_t mw = std::max<std::uint16_t>(max_width, 2);
  const std::uint64_t mh = std::max<std::uint16_t>(max_height, 2);
  if (w > mw || h > mh) {
    // Scale by the tighter of the two ratios, in integers: w/mw against h/mh.
    if (w * mh >= h * mw) {
      h = h * mw / w;
      w = mw;
    } else {
      w = w * mh / h;
      h = mh;
    }
  }
  return StreamSize{even_at_least_2(w), even_at_least_2(h)};
}

std::expected<protocol::Accept, AcceptError> make_accept(const protocol::Hello& hello, std::uint16_t width,
                                                         std::uint16_t height, protocol::OrientationSetting setting,
                                                         std::uint16_t video_port, std::uint32_t epoch,
                                                         const AcceptOffer& offer) {
  // The search walks the host's list, so the order of offer.codecs decides when the device decodes
  // several of them.
  const auto codec = std::find_if(offer.codecs.begin(), offer.codecs.end(),
                                  [&](protocol::VideoCodec c) { return hello.display.decoders.contains(c); });
  if (codec == offer.codecs.end()) return std::unexpected(AcceptError{});
  const StreamSize size = fit_stream_size(width, height, offer.max_width, offer.max_height);
  protocol::Accept a;
  a.epoch = epoch;
  a.video_port = video_port;
  a.codec = *codec;
  a.stream_width = size.width;
  a.stream_height = size.height;
  // The lower of the two rates wins, then the protocol's range applies, so a device reporting 0
  // still gets MIN_RATE_MHZ.
  a.frame_rate_mhz = std::clamp(std::min(hello.display.refresh_mhz, offer.max_frame_rate_mhz),
                                protocol::MIN_RATE_MHZ, protocol::MAX_RATE_MHZ);
  a.orientation = setting;
  a.features.pointer_updates = hello.display.draws_pointer && offer.pointer_updates;
  return a;
}

std::expected<protocol::Accept, AcceptError> send_accept(transport::ControlTransport& control,
                                                         const protocol::Hello& hello, std::uint16_t width,
                                                         std::uint16_t height, protocol::OrientationSetting setting,
                                                         std::uint16_t video_port, std::uint32_t epoch,
                                                         const AcceptOffer& offer) {
  auto accept = make_accept(hello, width, height, setting, video_port, epoch, offer);
  if (!accept) {
    // A missing common codec is the one way make_accept fails, so this reason fits whenever it
    // returns an error.
    send_reject(control, protocol::RejectReason::NoCommonCodec);
    return accept;
  }
  if (auto sent = control.send(*accept); !sent) {
    return std::unexpected(AcceptError{AcceptError::Kind::Send, sent.error()});
  }
  return accept;
}

}  // namespace lumaro::host_core
