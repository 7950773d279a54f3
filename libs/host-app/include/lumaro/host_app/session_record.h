// What the app thread keeps of a running session: who it is, its number, and the three ways the
// engine reaches it (its Goodbye sender, its stop request and its orientation request cell).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lumaro/host_core/orientation_request.h"
#include "lumaro/protocol/session_messages.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_app {

// Sends the session's Goodbye (the host ends the session) over its control channel.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Failures are ignored by the caller.
  virtual void send_goodbye() = 0;
};

struct SessionRecord {
  transport::PublicKey key;
  std::string device_name;
  std::optional<std::uint64_t> discovery_id;  // the id the network search reports the device under
  std::uint16_t panel_width = 0;
  std::uint16_t panel_height = 0;
  protocol::DecoderSet decoders;
  std::uint64_t number = 0;
  std::shared_ptr<SessionControl> control;
  std::shared_ptr<std::atomic<bool>> stop;  // the stop request the session's link watches
  std::shared_ptr<host_core::OrientationRequest> orientation;  // none before the session registered one
};

// Where a session came from: an IP address with port, or a stream name.
struct SocketPeer {
  transport::IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketPeer&) const = default;
};
struct StreamPeer {
  std::string name;
  bool operator==(const StreamPeer&) const = default;
};
using SessionPeer = std::variant<SocketPeer, StreamPeer>;

// "1.2.3.4:5", "[::1]:5", or the stream's name.
std::string peer_text(const SessionPeer& peer);

enum class ListenerKind : std::uint8_t { network = 0, stream = 1, usb = 2 };

// "network", "stream", "usb".
std::string_view listener_kind_text(ListenerKind kind);

// Ends a running session from the app thread: a Goodbye through its control (failures ignored),
// then its stop request.
void stop_session(const SessionRecord& session);

}  // namespace lumaro::host_app
