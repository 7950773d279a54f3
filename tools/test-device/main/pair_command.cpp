/*
 * Pairs the device with a host by code and stores the host's key beside the device's identity.
 * Control runs from opening the identity through the handshake to the host's verdict, and only an
 * accepted pairing reaches the file write.
 */
#include <fmt/format.h>

#include "device_commands.h"
#include "secure_connection.h"

namespace lumaro::test_device {

int run_pair(const PairCommand& command, const base::Logger& log) {
  auto client = open_client(command.identity, log);
  // The failure is logged already; the error is the exit status itself.
  if (!client) return client.error();
  ConnectOptions options;
  options.method = protocol::PairingMethod::Code;
  options.code = transport::PairingCode::parse(command.code);
  auto connection = connect_secure(command.host, *client, options, log);
  if (!connection) return connection.error();
  const SecureSession& session = connection->session;
  // A refusal also arrives as a session, so without this check a refusing host would be stored as
  // paired.
  if (session.status.status != protocol::AuthStatusCode::Accepted) {
    log.log("lumaro-test-device: pairing refused: {}", protocol::auth_status_name(session.status.status));
    return EXIT_FAILED;
  }
  // The client keeps its identity and lends it as const, so the private key is cloned, not moved.
  const StoredIdentity paired{DeviceIdentity{transport::KeyPair{client->identity().keys.private_key.clone(),
                                                                client->identity().keys.public_key},
                                             client->identity().device_id, client->identity().name},
                              session.host_key};
  if (auto written = write_identity_file(command.identity.file, paired); !written) {
    log.log("lumaro-test-device: {}", written.error());
    return EXIT_FAILED;
  }
  fmt::print("paired with host {}\n", transport::key_fingerprint(session.host_key));
  return EXIT_DONE;
}

}  // namespace lumaro::test_device
