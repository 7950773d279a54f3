// DatagramSealer: the sealed datagram channel. Wraps (and owns) a DatagramTransport and offers
// the same operations: `send` seals one media datagram with ChaCha20-Poly1305 under the
// session's video send key, `recv` opens incoming ones under the receive key, refusing
// forgeries and replays (a sliding window of 4096 counters), and `confirm_peer` passes through
// only after an authentic datagram.
//
// Wire form: counter (u64 big-endian) ‖ ciphertext ‖ tag (16); the nonce is four zero bytes
// and the counter; no associated data. Plain datagrams are 1..1176 bytes, sealed 25..1200.
//
// Threads: `send` takes no lock (an atomic counter gives every datagram its own nonce); `recv`
// holds the receive mutex for its whole wait, so one thread receives at a time. The statistics
// are shared (reference-counted) and read without locks.
// Errors: only the link's own failures, a wrong plain length (Protocol), an exhausted send
// counter (Closed) and a cipher failure (AuthenticationFailed). Nothing that arrives from the
// network ends `recv`: bad datagrams are counted and skipped until the deadline.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/secret_bytes.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/session_keys.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

inline constexpr std::size_t MAX_PLAIN_DATAGRAM = 1176;
inline constexpr std::size_t DATAGRAM_COUNTER_LEN = 8;
inline constexpr std::size_t SEALED_DATAGRAM_OVERHEAD = DATAGRAM_COUNTER_LEN + crypto::AEAD_TAG_LEN;
inline constexpr std::size_t MIN_SEALED_DATAGRAM = 1 + SEALED_DATAGRAM_OVERHEAD;
inline constexpr std::size_t MAX_SEALED_DATAGRAM = MAX_PLAIN_DATAGRAM + SEALED_DATAGRAM_OVERHEAD;
inline constexpr std::uint64_t REPLAY_WINDOW = 4096;

inline crypto::AeadNonce datagram_nonce(std::uint64_t counter) { return crypto::nonce_be(counter); }

// The sealer's work, updated with atomic saturating adds; times in nanoseconds.
struct CryptoStats {
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> replayed{0};
  std::atomic<std::uint64_t> sealed{0};
  std::atomic<std::uint64_t> sealed_bytes{0};
  std::atomic<std::uint64_t> seal_nanos{0};
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> opened_bytes{0};
  std::atomic<std::uint64_t> open_nanos{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount);
  // The same for a counter that one thread at a time writes (the receive side's, under its
  // mutex): a load and a store, without the atomic add's locked instruction.
  static void add_one_writer(std::atomic<std::uint64_t>& counter, std::uint64_t amount);

  // A session's view of its sealer.
  struct Handle {
    std::string device_name;
    PublicKey device_key;
    bool paired_now = false;  // paired during this connection
    std::shared_ptr<const CryptoStats> stats;
  };

  struct Snapshot {
    std::string device_name;
    std::string fingerprint;
    bool paired_now = false;
    std::uint64_t rejected = 0;
    std::uint64_t replayed = 0;
    std::uint64_t sealed = 0;
    std::uint64_t sealed_bytes = 0;
    std::uint64_t seal_nanos = 0;
    std::uint64_t opened = 0;
    std::uint64_t opened_bytes = 0;
    std::uint64_t open_nanos = 0;

    bool operator==(const Snapshot&) const = default;
  };

  static Snapshot snapshot(const Handle& handle);
  // "{name} ({fingerprint}): {n} datagrams sealed (...), {n} opened (...), {n} rejected, {n} replayed"
  static std::string describe(const Handle& handle);
};

class DatagramSealer final : public DatagramTransport {
 public:
  // `keys` are the session's video keys (send, recv), 32 bytes each.
  DatagramSealer(std::unique_ptr<DatagramTransport> link, ChannelKeys keys);

  DatagramSealer(const DatagramSealer&) = delete;
  DatagramSealer& operator=(const DatagramSealer&) = delete;

  // Seal one plain datagram of 1..1176 bytes and send it.
  std::expected<void, TransportError> seal(base::ByteView plain);
  // Wait up to `timeout` for one authentic, fresh datagram; puts its plain bytes into `buffer`
  // (cut to its size) and gives their number. The link is always asked at least once. Bytes of
  // `buffer` past the number given (all of them when nothing is given) are unspecified.
  RecvResult open(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout);

  std::expected<void, TransportError> send(base::ByteView datagram) override { return seal(datagram); }
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    return open(buffer, timeout);
  }
  // Passed on only when the datagram taken last was accepted.
  void confirm_peer() override;

  std::shared_ptr<const CryptoStats> stats() const { return stats_; }

  // Tests only: continue the send counter from `next`.
  void set_send_counter_for_testing(std::uint64_t next) { send_counter_.store(next); }

 private:
  // Checks and opens the `length` bytes that the link put into the receive buffer: the plain
  // length when authentic and fresh (the plain bytes are then in `buffer`, cut to its size),
  // nothing when refused (counted).
  std::optional<std::size_t> open_received(std::size_t length, std::span<std::uint8_t> buffer) REQUIRES(recv_mutex_);
  bool in_window(std::uint64_t counter) const REQUIRES(recv_mutex_);
  void accept(std::uint64_t counter) REQUIRES(recv_mutex_);

  std::unique_ptr<DatagramTransport> link_;
  std::shared_ptr<CryptoStats> stats_;

  const base::SecretBytes send_key_;
  std::atomic<std::uint64_t> send_counter_{0};

  base::Mutex recv_mutex_;
  base::SecretBytes recv_key_ GUARDED_BY(recv_mutex_);
  bool accepted_any_ GUARDED_BY(recv_mutex_) = false;
  std::uint64_t highest_ GUARDED_BY(recv_mutex_) = 0;
  std::array<std::uint64_t, REPLAY_WINDOW / 64> window_ GUARDED_BY(recv_mutex_){};
  std::array<std::uint8_t, MAX_SEALED_DATAGRAM + 1> recv_buffer_ GUARDED_BY(recv_mutex_){};
  std::atomic<bool> last_accepted_{false};
};

}  // namespace lumaro::transport
