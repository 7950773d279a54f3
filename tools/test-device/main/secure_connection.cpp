/*
 * Turns stored identity options into a client, and a client plus a host address into a session
 * that has reached the host's verdict. open_client runs first, because connect_secure takes the
 * client it returns. Both log their own failures and give an exit status as the error, so a caller
 * just returns it.
 */
#include "secure_connection.h"

#include "device_commands.h"

namespace lumaro::test_device {

std::expected<SecureConnection, int> connect_secure(const HostAddress& host, SecureClient& client,
                                                    const ConnectOptions& options, const base::Logger& log) {
  auto address = socket_address(host.host, host.port);
  if (!address) {
    log.log("lumaro-test-device: \"{}\" is not a numeric IP address", host.host);
    return std::unexpected(EXIT_USAGE);
  }
  SecureConnection connection;
  std::unique_ptr<transport::ControlTransport> control;
  if (host.kind == WireKind::Tcp) {
    auto peer = connect_control(*address);
    if (!peer) {
      log.log("lumaro-test-device: cannot connect to {}:{}: {}", host.host, host.port, peer.error());
      return std::unexpected(EXIT_FAILED);
    }
    // The channel owns its socket, so over TCP nothing else has to be kept.
    control = std::move(peer->channel);
  } else {
    auto peer = connect_mux(*address);
    if (!peer) {
      log.log("lumaro-test-device: cannot open an LMUX link to {}:{}: {}", host.host, host.port, peer.error());
      return std::unexpected(EXIT_FAILED);
    }
    control = std::move(peer->control);
    // Dropping the link or its datagram channel closes the link, so the rest of the peer moves
    // into the result; left in this block, it would end before the handshake starts.
    connection.mux.emplace(std::move(*peer));
  }
  auto session = client.connect(std::move(control), options);
  if (!session) {
    // The handshake's own texts say what failed; a transport failure needs the context.
    const bool transport = session.error().kind == transport::HandshakeError::Kind::Transport;
    log.log("lumaro-test-device: {}{}", transport ? "the secure handshake failed: " : "", session.error());
    return std::unexpected(EXIT_FAILED);
  }
  connection.session = std::move(*session);
  return connection;
}

std::expected<SecureClient, int> open_client(const IdentityOptions& options, const base::Logger& log) {
  auto stored = load_or_create_identity(options.file, options.name);
  if (!stored) {
    log.log("lumaro-test-device: {}", stored.error());
    return std::unexpected(EXIT_FAILED);
  }
  SecureClient client(std::move(stored->identity));
  // With a remembered key, the client introduces itself as paired when the host presents that same
  // key.
  if (stored->host) client.remember_host(*stored->host);
  return client;
}

}  // namespace lumaro::test_device
