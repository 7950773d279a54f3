// Test doubles for the session core: a scripted control transport, a secured client over it and
// a log that tests can wait on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/transport/control_transport.h"

namespace lumaro::host_core::testing {

// Hands out queued receive results (then waits out the time-out with nothing) and records what
// is sent. Shared state, so a test keeps a view while the transport is owned elsewhere.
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

inline transport::ControlRecvResult message(protocol::ControlMessage m) {
  return std::optional<protocol::ControlMessage>(std::move(m));
}

inline protocol::Hello hello(std::uint16_t w, std::uint16_t h, std::uint32_t refresh = 60000) {
  protocol::Hello m;
  m.display.width = w;
  m.display.height = h;
  m.display.refresh_mhz = refresh;
  m.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::h264);
  return m;
}

// A secured client over a scripted channel (nothing is sealed: serve_client does not care).
inline SecuredClient scripted_client(std::shared_ptr<ScriptedControl::State> state, std::uint8_t key = 1,
                                     std::string name = "Tab") {
  SecuredClient c;
  c.device_name = std::move(name);
  transport::KeyBytes bytes{};
  bytes[0] = key;
  c.device_key = transport::PublicKey(bytes);
  c.peer = "127.0.0.1:5000";
  c.control = std::make_unique<ScriptedControl>(std::move(state));
  c.video_port = 6000;
  return c;
}

// Lines written to a sink, with a wait for a line to appear.
class LogLines {
 public:
  base::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::string_view line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::size_t count_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until `n` lines contain `part`.
  bool wait_for(std::string_view part, std::size_t n = 1,
                std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t found = 0;
      for (const auto& l : lines_) found += l.find(part) != std::string::npos ? 1 : 0;
      return found >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace lumaro::host_core::testing
