// SecureControl: the sealed control channel. Wraps (and owns) the plain ControlTransport of a
// connection after the handshake and offers the same two operations: every message goes out
// as a `Sealed` box (ChaCha20-Poly1305 under the session's control send key, empty associated
// data) and only `Sealed` boxes are taken in. Nonces are never sent: each direction counts its
// messages from 0 (four zero bytes, then the counter as u64 big-endian).
//
// Threads: `send` and `recv` may run on different threads at once; each direction has its own
// mutex, held across the link call so that the order of nonces is the order on the wire.
// Errors: the link's failures pass through unchanged; a message that may not be sealed or does
// not encode is `Protocol`; a used-up direction is `Closed`; a box that does not open, a plain
// message, or a sealed handshake message is `AuthenticationFailed`; an inner message that does
// not decode is `Protocol`. A received box uses up its counter value whether it opens or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "lumaro/base/mutex.h"
#include "lumaro/base/secret_bytes.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/session_keys.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

// The message counter of one direction. The largest 64-bit value is never used: when the
// counter holds it, the direction is exhausted.
class NonceCounter {
 public:
  explicit NonceCounter(std::uint64_t start = 0) : next_(start) {}

  // The nonce for the next message and the counter moves on; nothing once exhausted.
  std::optional<crypto::AeadNonce> next();
  std::uint64_t value() const { return next_; }

 private:
  std::uint64_t next_;
};

// True for the messages that travel only in the clear (SecureHello, Handshake, Sealed).
bool is_unsealable(const protocol::ControlMessage& message);

class SecureControl final : public ControlTransport {
 public:
  // `keys` are the session's control keys (send, recv), 32 bytes each.
  SecureControl(std::unique_ptr<ControlTransport> link, ChannelKeys keys);

  SecureControl(const SecureControl&) = delete;
  SecureControl& operator=(const SecureControl&) = delete;

  std::expected<void, TransportError> send(const protocol::ControlMessage& message) override;
  ControlRecvResult recv(std::chrono::nanoseconds timeout) override;

  // Tests only: continue the counters from these values.
  void set_counters_for_testing(std::uint64_t send, std::uint64_t recv);

 private:
  std::unique_ptr<ControlTransport> link_;

  base::Mutex send_mutex_;
  base::SecretBytes send_key_ GUARDED_BY(send_mutex_);
  NonceCounter send_nonce_ GUARDED_BY(send_mutex_);

  base::Mutex recv_mutex_;
  base::SecretBytes recv_key_ GUARDED_BY(recv_mutex_);
  NonceCounter recv_nonce_ GUARDED_BY(recv_mutex_);
};

}  // namespace lumaro::transport
