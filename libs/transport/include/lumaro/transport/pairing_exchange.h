// The host's half of the trust decision on the sealed control channel: the refusal of a device
// it does not trust, and pairing with the six-digit code (SPAKE2 bound to the handshake hash,
// confirmed by a MAC each way). Every outcome ends with one sealed AuthStatus from the host,
// except a successful pairing, whose Accepted the handshake sends once the device is stored.
//
// Threads: runs on the connection's thread. The window's lock is taken only to take a try,
// count a failure or ask for an unpaired device; SPAKE2, the MACs and every wait run without it.
// Errors: AuthError (WrongCode with the device's name, NotPaired, Transport). A failed exchange
// always counts in the window, whatever its cause. The code copy, the SPAKE2 secret and the
// confirmation key are wiped before these functions return.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "lumaro/protocol/auth_messages.h"
#include "lumaro/transport/auth_error.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_control.h"

namespace lumaro::transport {

// Pairs the device of `introduce` (method 1: its name and its SPAKE2 message) with the open
// code. Gives the window token of the code used; the caller consumes it and stores the device.
std::expected<std::uint64_t, AuthError> run_pairing(SecureControl& control, PairingWindow& window,
                                                    const protocol::Introduce& introduce,
                                                    const crypto::Digest& handshake_hash,
                                                    std::chrono::nanoseconds timeout);

// Refuses a device that is not trusted. `changed` is the paired record with the same device id
// and another key, if any (the observer is told KeyChanged). `code_free` is whether this device
// may pair without a code on this connection. Sends the AuthStatus and gives the NotPaired value.
AuthError refuse_unpaired(SecureControl& control, PairingWindow& window, std::string_view device_name,
                          const PublicKey& device_key, const std::optional<PeerRecord>& changed, bool code_free);

}  // namespace lumaro::transport
