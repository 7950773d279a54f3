// SocketAddress: an IPv4 or IPv6 address with a port, as the listener options take it. A plain
// value; parse is a pure function.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lumaro/base/error.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::cli {

struct SocketAddress {
  transport::IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);

  // The standard text form, exactly: a.b.c.d:port (no leading zeros in the parts) or
  // [ipv6]:port with an optional numeric %scope inside the brackets. No host names, no
  // surrounding space; the port is required. Fails with "invalid socket address syntax".
  static std::expected<SocketAddress, base::TextError> parse(std::string_view text);

  sockaddr_storage to_sockaddr() const;
  // a.b.c.d:port or [ipv6]:port (with %scope when set).
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace lumaro::cli
