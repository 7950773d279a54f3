/*
 * Turns an authentication failure into one line of text, passing on the text of the nested
 * handshake, transport or keyring failure where there is one.
 */
#include "lumaro/transport/auth_error.h"

#include <fmt/format.h>

#include "lumaro/base/utf8.h"

namespace lumaro::transport {

std::string AuthError::text() const {
  switch (kind) {
    case Kind::Handshake: return handshake.text();
    case Kind::VersionMismatch: return "the client uses another protocol version";
    case Kind::Transport: return transport.text();
    case Kind::NotPaired:
      // Control characters in the device name are escaped so that it cannot break up the one-line
      // text.
      return fmt::format("{} is not paired ({}){}", base::escape_control_characters(device_name), protocol::auth_status_name(status),
                         key_changed ? ", and its key changed" : "");
    case Kind::WrongCode: return fmt::format("{} used a wrong pairing code", base::escape_control_characters(device_name));
    case Kind::Keyring: return keyring.text();
  }
  return "unknown authentication failure";
}

}  // namespace lumaro::transport
