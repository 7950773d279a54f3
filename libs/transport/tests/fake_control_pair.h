// An in-memory pair of connected ControlTransports for tests. Every message goes through the
// real codec (encoded on send, decoded on arrival), so a message that does not decode arrives as
// its Protocol error, as on a real link. Raw encoded messages can be pushed in, errors injected,
// and a hook runs on the sender's thread after each message is delivered (scripted peers react
// there). Dropping or closing either end makes both ends answer Closed once drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"

namespace lumaro::transport::test {

class FakeControlEnd;

struct FakeControlPipe {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::expected<protocol::ControlMessage, TransportError>> queue;
  bool closed = false;

  void push(std::expected<protocol::ControlMessage, TransportError> item) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }
};

class FakeControlEnd final : public ControlTransport {
 public:
  using Hook = std::function<void(const protocol::ControlMessage&)>;

  FakeControlEnd(std::shared_ptr<FakeControlPipe> in, std::shared_ptr<FakeControlPipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~FakeControlEnd() override { close(); }

  std::expected<void, TransportError> send(const protocol::ControlMessage& message) override {
    base::Bytes bytes;
    if (auto e = protocol::encode_message(message, bytes); !e) {
      return std::unexpected(TransportError::from_protocol(e.error()));
    }
    {
      std::lock_guard lock(out_->mutex);
      if (out_->closed) return std::unexpected(TransportError::closed());
    }
    {
      std::lock_guard lock(log_mutex_);
      sent_.push_back(message);
    }
    push_raw_to_peer(bytes);
    Hook hook;
    {
      std::lock_guard lock(log_mutex_);
      hook = on_send_;
    }
    if (hook) hook(message);
    return {};
  }

  ControlRecvResult recv(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(in_->mutex);
    in_->cv.wait_for(lock, timeout, [&] { return !in_->queue.empty() || in_->closed; });
    if (in_->queue.empty()) {
      if (in_->closed) return std::unexpected(TransportError::closed());
      return std::optional<protocol::ControlMessage>();
    }
    auto item = std::move(in_->queue.front());
    in_->queue.pop_front();
    if (!item) return std::unexpected(item.error());
    return std::optional<protocol::ControlMessage>(std::move(*item));
  }

  // Delivers encoded bytes to the peer as if they came over the wire.
  void push_raw_to_peer(base::ByteView bytes) {
    auto decoded = protocol::decode_message(bytes);
    if (decoded) out_->push(std::move(*decoded));
    else out_->push(std::unexpected(TransportError::from_protocol(decoded.error())));
  }
  // The peer's next receive gives this failure.
  void push_error_to_peer(TransportError e) { out_->push(std::unexpected(std::move(e))); }

  void set_on_send(Hook hook) {
    std::lock_guard lock(log_mutex_);
    on_send_ = std::move(hook);
  }
  std::vector<protocol::ControlMessage> sent() const {
    std::lock_guard lock(log_mutex_);
    return sent_;
  }
  void close() {
    in_->close();
    out_->close();
  }

 private:
  std::shared_ptr<FakeControlPipe> in_;
  std::shared_ptr<FakeControlPipe> out_;
  mutable std::mutex log_mutex_;
  std::vector<protocol::ControlMessage> sent_;
  Hook on_send_;
};

struct FakeControlPair {
  std::unique_ptr<FakeControlEnd> host;
  std::unique_ptr<FakeControlEnd> device;
};

inline FakeControlPair make_fake_control_pair() {
  auto a = std::make_shared<FakeControlPipe>();
  auto b = std::make_shared<FakeControlPipe>();
  return {std::make_unique<FakeControlEnd>(a, b), std::make_unique<FakeControlEnd>(b, a)};
}

}  // namespace lumaro::transport::test
