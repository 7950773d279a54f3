#include "lumaro/host_app/session_record.h"

#include <fmt/format.h>

namespace lumaro::host_app {

std::string peer_text(const SessionPeer& peer) {
  if (const auto* socket = std::get_if<SocketPeer>(&peer)) {
    if (socket->ip.v6) return fmt::format("[{}]:{}", socket->ip.to_string(), socket->port);
    return fmt::format("{}:{}", socket->ip.to_string(), socket->port);
  }
  return std::get<StreamPeer>(peer).name;
}

std::string_view listener_kind_text(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::stream:
      return "stream";
    case ListenerKind::usb:
      return "usb";
    case ListenerKind::network:
      break;
  }
  return "network";
}

void stop_session(const SessionRecord& session) {
  if (session.control) session.control->send_goodbye();
  if (session.stop) session.stop->store(true, std::memory_order_release);
}

}  // namespace lumaro::host_app
