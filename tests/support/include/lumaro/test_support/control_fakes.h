// Control channels for tests. ScriptedControl hands out queued receive results and records what
// is sent, through shared state that a test keeps while the channel is owned elsewhere.
// RecordingControl keeps what it was given and never receives anything. Neither seals.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"

namespace lumaro::test_support {

// Once the script has run out, a receive waits out its time-out (20 ms at most) with nothing,
// or answers Closed when the state says so.
class ScriptedControl final : public transport::ControlTransport {
 public:
  struct State {
    std::mutex mutex;
    std::deque<transport::ControlRecvResult> incoming;
    std::vector<protocol::ControlMessage> sent;
    bool closed_after_script = false;  // once the script ran out, receive Closed
  };

  explicit ScriptedControl(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override {
    std::lock_guard lock(state_->mutex);
    state_->sent.push_back(message);
    return {};
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds timeout) override {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->incoming.empty()) {
        auto r = std::move(state_->incoming.front());
        state_->incoming.pop_front();
        return r;
      }
      if (state_->closed_after_script) return std::unexpected(transport::TransportError::closed());
    }
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(20)));
    return std::optional<protocol::ControlMessage>();
  }

 private:
  std::shared_ptr<State> state_;
};

inline std::shared_ptr<ScriptedControl::State> script(std::vector<transport::ControlRecvResult> incoming) {
  auto s = std::make_shared<ScriptedControl::State>();
  for (auto& r : incoming) s->incoming.push_back(std::move(r));
  return s;
}

// One received message in a script.
inline transport::ControlRecvResult message(protocol::ControlMessage m) {
  return std::optional<protocol::ControlMessage>(std::move(m));
}

// Not thread-safe: the test reads `sent` once the user is done.
class RecordingControl final : public transport::ControlTransport {
 public:
  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override {
    sent.push_back(message);
    if (fail_sends) return std::unexpected(transport::TransportError::closed());
    return {};
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds) override {
    return std::optional<protocol::ControlMessage>{};
  }

  // The input_on of every InputStatus sent, in order.
  std::vector<bool> statuses() const {
    std::vector<bool> out;
    for (const auto& m : sent) {
      if (const auto* s = std::get_if<protocol::InputStatus>(&m)) out.push_back(s->input_on);
    }
    return out;
  }

  std::vector<protocol::ControlMessage> sent;
  bool fail_sends = false;  // sends are still recorded, then answer Closed
};

}  // namespace lumaro::test_support
