// Test doubles for the video sender: a datagram transport that records what is sent and hands
// out queued datagrams.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/frame_sender.h"

namespace lumaro::transport::test {

// All state sits behind one mutex, so a test thread can queue input while sender threads use the
// transport. Sending and receiving fail independently: heal clears the send failure and leaves a
// failure set by fail_recv in place.
class FakeSink final : public DatagramTransport {
 public:
  std::expected<void, TransportError> send(base::ByteView datagram) override {
    std::lock_guard lock(mutex_);
    // A failing send is not recorded. After fail_after(2, e) two sends succeed while the count
    // goes 2, 1, 0; the third and later ones return e until heal.
    if (fail_with_ && sends_before_failure_ == 0) return std::unexpected(*fail_with_);
    if (sends_before_failure_ > 0) --sends_before_failure_;
    sent_.emplace_back(datagram.begin(), datagram.end());
    return {};
  }

  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    std::lock_guard lock(mutex_);
    // The failure is checked before the queue, so datagrams already delivered stay in the inbox.
    if (recv_failure_) return std::unexpected(*recv_failure_);
    // An empty inbox yields an empty optional at once; the timeout is ignored, so polling never
    // blocks a test.
    if (inbox_.empty()) return std::optional<std::size_t>{};
    const base::Bytes d = std::move(inbox_.front());
    inbox_.pop_front();
    // A datagram longer than the buffer is cut to fit, and its tail is lost because the entry has
    // already left the queue.
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return std::optional<std::size_t>{n};
  }

  void confirm_peer() override {
    std::lock_guard lock(mutex_);
    ++confirms_;
  }

  // Queues one datagram for recv.
  void deliver(base::Bytes d) {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(d));
  }
  void deliver(const protocol::MediaDatagram& d) {
    base::Bytes out;
    auto encoded = protocol::encode_datagram(d, out);
    if (!encoded) throw std::runtime_error(encoded.error().text());
    // The other overload takes the lock. Holding it here would deadlock, since std::mutex is not
    // recursive.
    deliver(std::move(out));
  }
  // After `successes` more sends, every send fails with `error`.
  void fail_after(std::size_t successes, TransportError error) {
    std::lock_guard lock(mutex_);
    sends_before_failure_ = successes;
    fail_with_ = std::move(error);
  }
  void heal() {
    std::lock_guard lock(mutex_);
    fail_with_.reset();
    sends_before_failure_ = 0;
  }
  void fail_recv(TransportError error) {
    std::lock_guard lock(mutex_);
    recv_failure_ = std::move(error);
  }

  std::vector<base::Bytes> take_sent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  std::size_t sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  int confirms() const {
    std::lock_guard lock(mutex_);
    return confirms_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::Bytes> sent_;
  std::deque<base::Bytes> inbox_;
  std::optional<TransportError> fail_with_;
  std::size_t sends_before_failure_ = 0;
  std::optional<TransportError> recv_failure_;
  int confirms_ = 0;
};

// Frame bytes that differ from byte to byte and from frame to frame.
inline base::Bytes frame_bytes(std::size_t n, std::uint8_t seed = 1) {
  base::Bytes b(n);
  // 131 is odd, so 256 neighbouring indices give 256 different bytes, and i >> 8 shifts the
  // pattern for the next block: with seed 1, b[0] is 7 and b[256] is 8.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

// Throws on bytes that do not decode, which fails the calling test. The result may hold views into
// d, so d must outlive it.
inline protocol::MediaDatagram decoded(const base::Bytes& d) {
  auto got = protocol::decode_datagram(d);
  if (!got) throw std::runtime_error(got.error().text());
  return *got;
}

}  // namespace lumaro::transport::test
