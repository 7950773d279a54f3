// The secured control connection that pair and stream open: framed TCP or an LMUX link, then
// the secure handshake of the device's client.
#pragma once

#include <expected>
#include <optional>

#include "lumaro/base/log.h"
#include "lumaro/test_device/command_line.h"
#include "lumaro/test_device/identity_file.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/wire_peer.h"

namespace lumaro::test_device {

struct SecureConnection {
  std::optional<MuxPeer> mux;  // the LMUX link, kept open while the session lives
  SecureSession session;
};

// The connection when the handshake reached a verdict (whatever it is); else the failure is
// logged and the exit status given.
std::expected<SecureConnection, int> connect_secure(const HostAddress& host, SecureClient& client,
                                                    const ConnectOptions& options, const base::Logger& log);

// The identity file's device as a client, remembering the host it holds.
std::expected<SecureClient, int> open_client(const IdentityOptions& options, const base::Logger& log);

}  // namespace lumaro::test_device
