// Shared pieces of the pairing and handshake tests: a keyring in memory, a window on a test
// clock that records its observer's events as short texts, and a SecureControl pair.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_control_pair.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_control.h"

namespace lumaro::transport::test {

inline std::shared_ptr<Keyring> memory_keyring(std::shared_ptr<secret_store::FakeSecretStoreState> state = nullptr) {
  if (!state) state = std::make_shared<secret_store::FakeSecretStoreState>();
  auto k = Keyring::open(std::make_unique<secret_store::FakeSecretStore>(std::move(state)));
  EXPECT_TRUE(k.has_value());
  return k ? *k : nullptr;
}

// "shown 123456 300s Tab", "shown 123456 forever", "closed", "paired Tab", "wrong Tab 2",
// "key changed Tab".
inline std::string describe(const PairingEvent& e) {
  struct {
    std::string operator()(const pairing_event::CodeShown& s) const {
      std::string out = "shown " + std::string(s.code.as_str());
      out += s.valid_for ? " " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*s.valid_for).count()) + "s"
                         : " forever";
      if (s.device_name) out += " " + *s.device_name;
      return out;
    }
    std::string operator()(const pairing_event::CodeClosed&) const { return "closed"; }
    std::string operator()(const pairing_event::Paired& p) const { return "paired " + p.record.name; }
    std::string operator()(const pairing_event::WrongCode& w) const {
      return "wrong " + w.device_name + " " + std::to_string(w.tries_left);
    }
    std::string operator()(const pairing_event::KeyChanged& k) const { return "key changed " + k.device_name; }
  } visitor;
  return std::visit(visitor, e);
}

// The events a window's observer saw, in order; thread-safe.
class EventLog {
 public:
  PairingObserver observer() {
    return [this](const PairingEvent& e) {
      std::lock_guard lock(mutex_);
      texts_.push_back(describe(e));
      events_.push_back(e);
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<PairingEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<PairingEvent> events_;
};

inline base::SecretBytes random_key() {
  base::SecretBytes k(32);
  crypto::random_bytes(k.span());
  return k;
}

// Two SecureControls over one fake pair, with matching keys.
struct SecurePair {
  std::unique_ptr<SecureControl> host;
  std::unique_ptr<SecureControl> device;
  FakeControlEnd* host_end = nullptr;    // owned by `host`
  FakeControlEnd* device_end = nullptr;  // owned by `device`
};

inline SecurePair make_secure_pair() {
  FakeControlPair pair = make_fake_control_pair();
  base::SecretBytes to_device = random_key();
  base::SecretBytes to_host = random_key();
  SecurePair out;
  out.host_end = pair.host.get();
  out.device_end = pair.device.get();
  out.host = std::make_unique<SecureControl>(std::move(pair.host), ChannelKeys{to_device.clone(), to_host.clone()});
  out.device = std::make_unique<SecureControl>(std::move(pair.device), ChannelKeys{std::move(to_host), std::move(to_device)});
  return out;
}

// Every message waiting at `control`, in order (stops at nothing or a failure).
inline std::vector<protocol::ControlMessage> drain(ControlTransport& control) {
  std::vector<protocol::ControlMessage> out;
  for (;;) {
    auto got = control.recv(std::chrono::nanoseconds::zero());
    if (!got || !got->has_value()) return out;
    out.push_back(std::move(**got));
  }
}

inline std::vector<std::string> names_of(const std::vector<protocol::ControlMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string n(protocol::message_name(m));
    if (const auto* s = std::get_if<protocol::AuthStatus>(&m)) n += " " + std::string(protocol::auth_status_name(s->status));
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace lumaro::transport::test
