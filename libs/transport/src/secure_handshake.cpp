/*
 * The host's side of setting up a secure connection. accept_secure_client reads the device's
 * hello, run_noise completes the Noise handshake as responder, and the link is then wrapped in a
 * SecureControl with the derived keys. Over that channel the device introduces itself, and decide
 * admits or refuses it. Recognition rests on the key used in the handshake, not on the id or name
 * the device states. The timeout applies to each wait separately, so the whole exchange can take
 * several times as long.
 */
#include "lumaro/transport/secure_handshake.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "lumaro/protocol/control_message.h"
#include "fuzz_seams.h"
#include "lumaro/transport/noise.h"
#include "lumaro/transport/pairing_exchange.h"

namespace lumaro::transport {
namespace {

using protocol::AuthStatusCode;
using protocol::ControlMessage;
using protocol::PairingMethod;
using protocol::ProtocolError;
using protocol::RejectReason;

// Only a reservation for the buffers, not a limit on message size.
constexpr std::size_t PAYLOAD_BUFFER = 256;

std::unexpected<AuthError> fail_handshake(HandshakeError e) {
  return std::unexpected(AuthError::from_handshake(std::move(e)));
}
std::unexpected<AuthError> failed(std::string_view text) {
  return fail_handshake(HandshakeError::failed(std::string(text)));
}

// What the Noise handshake leaves behind; its state is gone by then.
struct NoiseOutcome {
  PublicKey device_key;
  // Goes into the key derivation and is also handed to run_pairing for pairing by code.
  crypto::Digest handshake_hash{};
  SessionKeys keys;
};

// Steps up to the finished handshake. The first message is already in `hello`.
std::expected<NoiseOutcome, AuthError> run_noise(ControlTransport& link, const protocol::SecureHello& hello,
                                                  const Keyring& keyring, std::chrono::nanoseconds timeout) {
  // The copy of the identity is taken over by the state and wiped with it; its public key is the
  // keyring's, derived once.
#ifdef LUMARO_FUZZ_SEAMS
  std::optional<base::SecretBytes> ephemeral = fuzz_seams::host_ephemeral();
#else
  std::optional<base::SecretBytes> ephemeral;  // drawn fresh by the state
#endif
  auto created = noise::HandshakeState::create(noise::PROTOCOL_NAME, noise::Role::Responder,
                                               KeyPair{keyring.identity().clone(), keyring.public_key()},
                                               noise::PROLOGUE, std::move(ephemeral));
  if (!created) {
    return failed(created.error().kind == noise::NoiseError::Kind::UnsupportedProtocol
                      ? handshake_failure::UNSUPPORTED_PARAMETERS
                      : handshake_failure::CANNOT_SET_UP);
  }
  noise::HandshakeState& hs = *created;

  base::Bytes payload;
  payload.reserve(PAYLOAD_BUFFER);
  if (!hs.read_message(hello.message, payload)) return failed(handshake_failure::FIRST_MESSAGE);
  // Handshake messages must carry no payload: what the device says about itself comes later,
  // inside the sealed channel.
  if (!payload.empty()) return fail_handshake(HandshakeError::unexpected());

  protocol::Handshake answer;
  answer.message.reserve(PAYLOAD_BUFFER);
  if (!hs.write_message({}, answer.message)) return failed(handshake_failure::CANNOT_WRITE_ANSWER);
  if (auto sent = link.send(ControlMessage(std::move(answer))); !sent) {
    return fail_handshake(HandshakeError(sent.error()));
  }

  ControlRecvResult got = link.recv(timeout);
  if (!got) {
    const TransportError& e = got.error();
    // A message type the decoder does not know is the peer breaking the sequence, so it is
    // reported like any other unexpected message; other errors keep their transport cause.
    if (e.kind == TransportError::Kind::Protocol && e.protocol.kind == ProtocolError::Kind::UnknownMessageType) {
      return fail_handshake(HandshakeError::unexpected());
    }
    return fail_handshake(HandshakeError(e));
  }
  if (!got->has_value()) return fail_handshake(HandshakeError::timed_out());
  const auto* last = std::get_if<protocol::Handshake>(&**got);
  // The length is checked before any decryption.
  if (last == nullptr || last->message.size() != NOISE_LAST_MESSAGE_LEN) {
    return fail_handshake(HandshakeError::unexpected());
  }
  if (!hs.read_message(last->message, payload)) return failed(handshake_failure::LAST_MESSAGE);
  if (!payload.empty()) return fail_handshake(HandshakeError::unexpected());

  if (!hs.is_finished()) return failed(handshake_failure::NOT_FINISHED);
  // Checked before the dereferences below, as the remote key is optional.
  if (!hs.remote_static() || hs.remote_static()->bytes().size() != KEY_LEN) {
    return failed(handshake_failure::NO_STATIC_KEY);
  }
  // This key becomes the device's identity in the keyring, so it is checked before session keys
  // are derived or a record is stored.
  if (!is_valid_public_key(*hs.remote_static())) return failed(handshake_failure::SMALL_ORDER_KEY);
  if (hs.handshake_hash().size() != crypto::HASH_LEN) return failed(handshake_failure::HASH_LENGTH);

  auto split = hs.split();
  if (!split) return failed(handshake_failure::NOT_FINISHED);
  // The outcome holds its own key and hash, because the handshake state is destroyed on return.
  NoiseOutcome out{*hs.remote_static(), hs.handshake_hash(),
                   SessionKeys::derive(std::move(*split), hs.handshake_hash(), Side::Host)};
  return out;
}

// How long a change of the keyring waits for a store that another program holds: half a wait of
// the handshake, so that the device hears the outcome (and the log says why) before its own
// wait for the answer ends.
Keyring::StoreWait store_wait(std::chrono::nanoseconds timeout) {
  // A timeout of 10 s gives 5000 ms; a negative one gives no wait at all.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(timeout, std::chrono::nanoseconds::zero()) / 2);
}

// Adds the device to the keyring; gives the stored record.
std::expected<PeerRecord, AuthError> store_device(Keyring& keyring, const PublicKey& key,
                                                  const protocol::Introduce& introduce,
                                                  std::chrono::nanoseconds timeout) {
  // The record is returned only once the keyring has accepted it, so a Paired event is not raised
  // for a device that was not stored.
  PeerRecord record = PeerRecord::make(key, introduce.device_id, introduce.device_name);
  if (auto added = keyring.add_peer(record, store_wait(timeout)); !added) {
    return std::unexpected(AuthError::from_keyring(added.error()));
  }
  return record;
}

std::expected<AuthenticatedClient, AuthError> decide(SecureControl& control, PairingWindow& window,
                                                     const protocol::Introduce& introduce,
                                                     const PublicKey& device_key,
                                                     const crypto::Digest& handshake_hash, bool code_free,
                                                     std::chrono::nanoseconds timeout) {
  Keyring& keyring = window.keyring();
  // The lookup goes by key. When the key is unknown but the stated device id is on record, that
  // record is kept in `changed`; it grants nothing and is used only to word the refusal.
  const std::optional<PeerRecord> known = keyring.find_peer(device_key);
  std::optional<PeerRecord> changed;
  if (!known) {
    for (PeerRecord& p : keyring.peers()) {
      if (p.device_id == introduce.device_id) {
        changed = std::move(p);
        break;
      }
    }
  }
  // The caller and the window must both allow pairing without a code.
  const bool may_pair_code_free = code_free && window.allows_code_free();

  AuthenticatedClient client;
  client.device_key = device_key;
  client.device_name = introduce.device_name;
  bool trusted = false;  // set only by the three branches below

  switch (introduce.method) {
    case PairingMethod::None: {
      // Both sides must regard the device as paired: a known key is refused when the device itself
      // says it is not paired.
      if (!known || !introduce.paired) {
        return std::unexpected(refuse_unpaired(control, window, introduce.device_name, device_key, changed,
                                               may_pair_code_free));
      }
      client.device_name = known->name;
      if (introduce.device_name != known->name) {
        // A rename that cannot be saved does not turn the device away; the client then keeps the
        // stored name.
        if (keyring.rename_peer(device_key, introduce.device_name, store_wait(timeout))) {
          client.device_name = introduce.device_name;
        }
      }
      trusted = true;
      break;
    }
    case PairingMethod::Code: {
      auto token = run_pairing(control, window, introduce, handshake_hash, timeout);
      if (!token) return std::unexpected(std::move(token.error()));
      // The code may have stopped being valid while the exchange ran, so it is consumed before
      // anything is stored. In that case the device is told that pairing is closed, and no record
      // is made.
      const ConsumeOutcome consumed = window.consume(*token);
      if (consumed == ConsumeOutcome::NoLongerValid) {
        (void)control.send(protocol::AuthStatus{AuthStatusCode::PairingClosed, false, window.host_id(),
                                                window.host_name()});
        return std::unexpected(AuthError::not_paired(introduce.device_name, AuthStatusCode::PairingClosed, false));
      }
      auto record = store_device(keyring, device_key, introduce, timeout);
      if (!record) {
        // The code is spent either way: whoever shows it learns that it closed.
        if (consumed == ConsumeOutcome::Closed) window.notify(pairing_event::CodeClosed{});
        return std::unexpected(std::move(record.error()));
      }
      // The pairing is announced before the closing of the code that it used up.
      window.notify(pairing_event::Paired{std::move(*record)});
      if (consumed == ConsumeOutcome::Closed) window.notify(pairing_event::CodeClosed{});
      client.paired_now = true;
      trusted = true;
      break;
    }
    case PairingMethod::CodeFree: {
      // No code is checked on this path, so the permission worked out above is the only gate
      // before the device is stored.
      if (!may_pair_code_free) {
        return std::unexpected(
            refuse_unpaired(control, window, introduce.device_name, device_key, changed, false));
      }
      auto record = store_device(keyring, device_key, introduce, timeout);
      if (!record) return std::unexpected(std::move(record.error()));
      window.notify(pairing_event::Paired{std::move(*record)});
      client.paired_now = true;
      trusted = true;
      break;
    }
  }
  if (!trusted) {
    // A method the decoder would never give: never trust it.
    return std::unexpected(refuse_unpaired(control, window, introduce.device_name, device_key, changed, false));
  }

  // Sent only after the keyring change, so a newly paired device hears Accepted once its record
  // exists. If sending fails, the caller gets an error but the record stays.
  if (auto sent = control.send(protocol::AuthStatus{AuthStatusCode::Accepted, false, window.host_id(),
                                                    window.host_name()});
      !sent) {
    return std::unexpected(AuthError::from_transport(sent.error()));
  }
  return client;
}

}  // namespace

std::expected<AuthenticatedClient, AuthError> accept_secure_client(std::unique_ptr<ControlTransport> link,
                                                                   PairingWindow& window, bool code_free,
                                                                   std::chrono::nanoseconds timeout) {
  ControlRecvResult first = link->recv(timeout);
  if (!first) {
    const TransportError& e = first.error();
    // A broken link ends without an answer. If the message arrived but could not be decoded, the
    // device is sent a Reject with the reason; whether that gets through is ignored, since the
    // attempt is over anyway.
    if (e.kind != TransportError::Kind::Protocol) return std::unexpected(AuthError::from_transport(e));
    if (e.protocol.kind == ProtocolError::Kind::UnsupportedVersion) {
      (void)link->send(protocol::Reject{protocol::PROTOCOL_VERSION, RejectReason::UnsupportedVersion});
      return std::unexpected(AuthError::version_mismatch());
    }
    (void)link->send(protocol::Reject{protocol::PROTOCOL_VERSION, RejectReason::InvalidHello});
    return fail_handshake(HandshakeError::unexpected());
  }
  if (!first->has_value()) return fail_handshake(HandshakeError::timed_out());
  const auto* hello = std::get_if<protocol::SecureHello>(&**first);
  if (hello == nullptr) {
    (void)link->send(protocol::Reject{protocol::PROTOCOL_VERSION, RejectReason::InvalidHello});
    return fail_handshake(HandshakeError::unexpected());
  }

  // `hello` points into `first`, which must therefore outlive this call. Once the handshake has
  // begun, failures are no longer answered with a Reject.
  auto noise = run_noise(*link, *hello, window.keyring(), timeout);
  if (!noise) return std::unexpected(std::move(noise.error()));

  // The link moves into the sealed channel, so nothing further can be sent in the clear from here.
  // Only the control keys are taken; the video keys stay in `noise` until the device is accepted.
  auto control = std::make_unique<SecureControl>(std::move(link), noise->keys.take_control());

  ControlRecvResult got = control->recv(timeout);
  if (!got) return std::unexpected(AuthError::from_transport(got.error()));
  if (!got->has_value()) return fail_handshake(HandshakeError::timed_out());
  const auto* introduce = std::get_if<protocol::Introduce>(&**got);
  // The first sealed message must be the introduction; anything else ends the attempt.
  if (introduce == nullptr) {
    return std::unexpected(AuthError::from_transport(TransportError::from_protocol(ProtocolError::invalid_field("introduce"))));
  }

  // decide only borrows the channel. On refusal it is destroyed on return, and the client receives
  // it, with the video keys, only after being accepted.
  auto client = decide(*control, window, *introduce, noise->device_key, noise->handshake_hash, code_free, timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  client->control = std::move(control);
  client->video_keys = noise->keys.take_video();
  return client;
}

}  // namespace lumaro::transport
