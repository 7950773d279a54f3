#include "lumaro/test_device/memory_control.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace lumaro::test_device {
namespace {

using transport::ControlRecvResult;
using transport::TransportError;

struct Pipe {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::expected<protocol::ControlMessage, TransportError>> queue;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

class MemoryEnd final : public transport::ControlTransport {
 public:
  MemoryEnd(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryEnd() override {
    in_->close();
    out_->close();
  }

  std::expected<void, TransportError> send(const protocol::ControlMessage& message) override {
    base::Bytes bytes;
    if (auto e = protocol::encode_message(message, bytes); !e) {
      return std::unexpected(TransportError::from_protocol(e.error()));
    }
    auto decoded = protocol::decode_message(bytes);
    {
      std::lock_guard lock(out_->mutex);
      if (out_->closed) return std::unexpected(TransportError::closed());
      if (decoded) out_->queue.emplace_back(std::move(*decoded));
      else out_->queue.emplace_back(std::unexpected(TransportError::from_protocol(decoded.error())));
    }
    out_->ready.notify_all();
    return {};
  }

  ControlRecvResult recv(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(in_->mutex);
    in_->ready.wait_for(lock, timeout, [&] { return !in_->queue.empty() || in_->closed; });
    if (in_->queue.empty()) {
      if (in_->closed) return std::unexpected(TransportError::closed());
      return std::optional<protocol::ControlMessage>();
    }
    auto item = std::move(in_->queue.front());
    in_->queue.pop_front();
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<protocol::ControlMessage>(std::move(*item));
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

}  // namespace

MemoryControlPair make_memory_control_pair() {
  auto to_host = std::make_shared<Pipe>();
  auto to_device = std::make_shared<Pipe>();
  return {std::make_unique<MemoryEnd>(to_host, to_device), std::make_unique<MemoryEnd>(to_device, to_host)};
}

}  // namespace lumaro::test_device
