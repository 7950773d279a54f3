// Pieces of the host-server tests: a pairing window over a keyring in memory, a Hello, a secured
// client over a scripted channel, and the engine's side of the command channel.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_support/control_fakes.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/pairing_window.h"

namespace lumaro::test_support {

// The window of a host called "Studio PC" with id 7 and nothing paired; its keyring's store is
// over `store` (one of its own unless given).
inline std::shared_ptr<transport::PairingWindow> pairing_window(
    std::shared_ptr<secret_store::FakeSecretStoreState> store = std::make_shared<secret_store::FakeSecretStoreState>()) {
  auto keyring = transport::Keyring::open(std::make_unique<secret_store::FakeSecretStore>(std::move(store)));
  EXPECT_TRUE(keyring.has_value());
  return transport::PairingWindow::create("Studio PC", 7, *keyring, transport::PairingSettings{});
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
inline host_core::SecuredClient scripted_client(std::shared_ptr<ScriptedControl::State> state, std::uint8_t key = 1,
                                                std::string name = "Tab") {
  host_core::SecuredClient c;
  c.device_name = std::move(name);
  transport::KeyBytes bytes{};
  bytes[0] = key;
  c.device_key = transport::PublicKey(bytes);
  c.peer = "127.0.0.1:5000";
  c.control = std::make_unique<ScriptedControl>(std::move(state));
  c.video_port = 6000;
  return c;
}

// The engine's side of the command channel.
class EngineLog {
 public:
  host_core::EngineCommandSink sink() {
    return [this](host_core::EngineCommand c) {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(c));
      changed_.notify_all();
    };
  }
  std::vector<host_core::EngineCommand> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  bool has(const host_core::EngineCommand& command) const {
    std::lock_guard lock(mutex_);
    return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
  }
  // Waits until `n` commands satisfy `pred`.
  bool wait_for(const std::function<bool(const host_core::EngineCommand&)>& pred, std::size_t n = 1,
                std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t found = 0;
      for (const auto& c : commands_) found += pred(c) ? 1 : 0;
      return found >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<host_core::EngineCommand> commands_;
};

}  // namespace lumaro::test_support
