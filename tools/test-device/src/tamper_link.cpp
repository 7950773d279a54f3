#include "lumaro/test_device/tamper_link.h"

#include <variant>

namespace lumaro::test_device {

std::expected<void, transport::TransportError> TamperControl::send(const protocol::ControlMessage& message) {
  const auto* sealed = std::get_if<protocol::Sealed>(&message);
  if (sealed == nullptr || sealed->box.empty() || !armed_.exchange(false)) return link_->send(message);
  protocol::Sealed damaged = *sealed;
  damaged.box[damaged.box.size() / 2] ^= 0x20;
  return link_->send(damaged);
}

std::expected<void, transport::TransportError> TamperDatagrams::send(base::ByteView datagram) {
  if (datagram.empty() || !armed_.exchange(false)) return link_->send(datagram);
  base::Bytes damaged(datagram.begin(), datagram.end());
  damaged.back() ^= 0x01;
  return link_->send(damaged);
}

}  // namespace lumaro::test_device
