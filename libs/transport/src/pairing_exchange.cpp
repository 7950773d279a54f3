#include "lumaro/transport/pairing_exchange.h"

#include <string>
#include <variant>

#include "lumaro/transport/pairing_crypto.h"

namespace lumaro::transport {
namespace {

using protocol::AuthStatus;
using protocol::AuthStatusCode;

void send_status(SecureControl& control, const PairingWindow& window, AuthStatusCode status, bool code_free) {
  // The device learns the verdict if the channel still works; the outcome changes nothing.
  (void)control.send(AuthStatus{status, code_free, window.host_id(), window.host_name()});
}

// Whether `got` is a PairingConfirm whose MAC proves the same confirmation key.
bool confirmed(const ControlRecvResult& got, const base::SecretBytes& confirmation_key) {
  if (!got || !got->has_value()) return false;
  const auto* confirm = std::get_if<protocol::PairingConfirm>(&**got);
  return confirm != nullptr && check_device_confirmation(confirmation_key, confirm->mac);
}

}  // namespace

std::expected<std::uint64_t, AuthError> run_pairing(SecureControl& control, PairingWindow& window,
                                                    const protocol::Introduce& introduce,
                                                    const crypto::Digest& handshake_hash,
                                                    std::chrono::nanoseconds timeout) {
  std::optional<PairingTry> attempt = window.take_try();
  if (!attempt) {
    send_status(control, window, AuthStatusCode::PairingClosed, false);
    return std::unexpected(AuthError::not_paired(introduce.device_name, AuthStatusCode::PairingClosed, false));
  }
  const std::uint64_t token = attempt->token;

  std::optional<TransportError> link_failure;
  bool success = false;
  {
    // The device's point is checked inside before any scalar multiplication; a bad one is
    // treated as a wrong code and gets no answer.
    auto step = pairing_host_step(attempt->code, introduce.spake2, handshake_hash);
    attempt.reset();  // the code copy wipes itself
    if (step) {
      auto sent = control.send(protocol::PairingAnswer{step->host_message, step->host_mac});
      if (!sent) {
        link_failure = sent.error();
      } else {
        success = confirmed(control.recv(timeout), step->confirmation_key);
      }
      step->confirmation_key.wipe();
    }
  }
  if (success) return token;

  const FailureOutcome outcome = window.record_failure();
  send_status(control, window, AuthStatusCode::WrongCode, false);
  window.notify(pairing_event::WrongCode{introduce.device_name, outcome.tries_left});
  if (outcome.closed) window.notify(pairing_event::CodeClosed{});
  if (link_failure) return std::unexpected(AuthError::from_transport(std::move(*link_failure)));
  return std::unexpected(AuthError::wrong_code(introduce.device_name));
}

AuthError refuse_unpaired(SecureControl& control, PairingWindow& window, std::string_view device_name,
                          const PublicKey& device_key, const std::optional<PeerRecord>& changed, bool code_free) {
  if (changed) window.notify(pairing_event::KeyChanged{std::string(device_name), changed->key, device_key});
  const UnpairedAnswer answer = window.request_for_unpaired(device_name);
  const AuthStatusCode status = answer == UnpairedAnswer::PairingRequired || code_free
                                    ? AuthStatusCode::PairingRequired
                                    : AuthStatusCode::PairingClosed;
  send_status(control, window, status, code_free);
  return AuthError::not_paired(std::string(device_name), status, changed.has_value());
}

}  // namespace lumaro::transport
