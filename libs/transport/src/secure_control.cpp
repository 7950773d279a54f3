/*
 * Wraps a control link so that each message travels as an encrypted, authenticated box. send
 * encodes and seals, recv opens and decodes. The receiver takes the nonce from its own counter, so
 * boxes must arrive in the order they were sealed, with none missing. Each direction has its own
 * key, counter and mutex, so a waiting recv does not hold up a send.
 */
#include "lumaro/transport/secure_control.h"

#include <limits>
#include <variant>

#include "lumaro/base/mutex.h"

namespace lumaro::transport {

std::optional<crypto::AeadNonce> NonceCounter::next() {
  // The last value is never handed out, so the counter cannot wrap and repeat a nonce under the
  // same key; from then on the direction is closed.
  if (next_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return crypto::nonce_be(next_++);
}

// Handshake messages and boxes themselves may not travel inside a box; send and recv both enforce
// this.
bool is_unsealable(const protocol::ControlMessage& message) {
  return std::holds_alternative<protocol::SecureHello>(message) ||
         std::holds_alternative<protocol::Handshake>(message) || std::holds_alternative<protocol::Sealed>(message);
}

SecureControl::SecureControl(std::unique_ptr<ControlTransport> link, ChannelKeys keys)
    : link_(std::move(link)), send_key_(std::move(keys.send)), recv_key_(std::move(keys.recv)) {}

std::expected<void, TransportError> SecureControl::send(const protocol::ControlMessage& message) {
  if (is_unsealable(message)) {
    return std::unexpected(TransportError::from_protocol(protocol::ProtocolError::invalid_field("sealed message")));
  }
  auto plain = protocol::encode_message_capped(message);
  if (!plain) return std::unexpected(TransportError::from_protocol(plain.error()));

  protocol::Sealed sealed;
  sealed.box = std::move(*plain);
  const std::size_t length = sealed.box.size();
  // Makes room for the tag behind the plaintext, which is encrypted in place.
  sealed.box.resize(length + crypto::AEAD_TAG_LEN);

  // The lock covers both taking the nonce and sending. Otherwise two threads could send in the
  // opposite order to their nonces, and the peer could not open the boxes.
  base::MutexLock lock(send_mutex_);
  const std::optional<crypto::AeadNonce> nonce = send_nonce_.next();
  if (!nonce) return std::unexpected(TransportError::closed());
  if (!crypto::aead_seal_in_place(send_key_.view(), *nonce, {}, std::span(sealed.box.data(), length),
                                  std::span<std::uint8_t, crypto::AEAD_TAG_LEN>(sealed.box.data() + length,
                                                                                crypto::AEAD_TAG_LEN))) {
    return std::unexpected(TransportError::authentication_failed());
  }
  return link_->send(protocol::ControlMessage(std::move(sealed)));
}

ControlRecvResult SecureControl::recv(std::chrono::nanoseconds timeout) {
  base::MutexLock lock(recv_mutex_);
  ControlRecvResult got = link_->recv(timeout);
  // A timeout or link error returns before a nonce is taken, which keeps the counter in step with
  // the sender.
  if (!got || !got->has_value()) return got;

  auto* sealed = std::get_if<protocol::Sealed>(&**got);
  if (sealed == nullptr) return std::unexpected(TransportError::authentication_failed());

  const std::optional<crypto::AeadNonce> nonce = recv_nonce_.next();
  if (!nonce) return std::unexpected(TransportError::closed());
  std::vector<std::uint8_t>& box = sealed->box;
  // Must precede the subtraction, which would wrap for a box shorter than the tag.
  if (box.size() < crypto::AEAD_TAG_LEN) return std::unexpected(TransportError::authentication_failed());
  const std::size_t length = box.size() - crypto::AEAD_TAG_LEN;
  if (!crypto::aead_open_in_place(recv_key_.view(), *nonce, {}, std::span(box.data(), length),
                                  std::span<const std::uint8_t, crypto::AEAD_TAG_LEN>(box.data() + length,
                                                                                      crypto::AEAD_TAG_LEN))) {
    return std::unexpected(TransportError::authentication_failed());
  }

  auto inner = protocol::decode_message(base::ByteView(box.data(), length));
  if (!inner) return std::unexpected(TransportError::from_protocol(inner.error()));
  if (is_unsealable(*inner)) return std::unexpected(TransportError::authentication_failed());
  return std::optional<protocol::ControlMessage>(std::move(*inner));
}

void SecureControl::set_counters_for_testing(std::uint64_t send, std::uint64_t recv) {
  {
    // The two locks are taken one after the other, never together, so no lock order arises between
    // them.
    base::MutexLock lock(send_mutex_);
    send_nonce_ = NonceCounter(send);
  }
  base::MutexLock lock(recv_mutex_);
  recv_nonce_ = NonceCounter(recv);
}

}  // namespace lumaro::transport
