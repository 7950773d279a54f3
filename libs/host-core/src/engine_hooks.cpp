/*
 * Provides waits that another thread can cut short, and orientation hooks that give every client
 * the same answer. The waiter's flags change under its mutex and are checked again after each
 * wait; the hooks hold sessions weakly, so registering one does not keep it alive.
 */
#include "lumaro/host_core/engine_hooks.h"

#include <algorithm>

#include "lumaro/base/mutex.h"

namespace lumaro::host_core {

namespace {
// Longest single wait before the flags are checked again.
constexpr std::chrono::milliseconds WAIT_SLICE{50};
}

std::uint8_t engine_command_number(const EngineCommand& command) {
  // The number comes from the type alone, so every command type needs a NUMBER to compile.
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::NUMBER; }, command);
}

EngineWaiter::Wake EngineWaiter::wait_until_woken() {
  const auto deadline = std::chrono::steady_clock::now() + delay_;
  base::MutexLock lock(mutex_);
  while (true) {
    // Stop is checked first and wins over a pending wake. A wake from before the call also counts,
    // unless clear_wake() dropped it.
    if (is_stopped()) return Wake::Stop;
    if (woken_) {
      woken_ = false;
      return Wake::Retry;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wake::Retry;
    // A delay of 120 ms is waited as about 50, 50 and 20 ms.
    lock.wait_for(changed_, std::min<std::chrono::nanoseconds>(WAIT_SLICE, deadline - now));
  }
}

void EngineWaiter::clear_wake() {
  base::MutexLock lock(mutex_);
  woken_ = false;
}

void EngineWaiter::wake() {
  {
    base::MutexLock lock(mutex_);
    // Set under the mutex, so it cannot slip between a waiter's check and its wait.
    woken_ = true;
  }
  changed_.notify_all();
}

void EngineWaiter::stop() {
  {
    base::MutexLock lock(mutex_);
    stopped_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

// Returns true if stopped, false once the time is over. A wake() does not shorten it, as the loop
// goes on waiting.
bool EngineWaiter::sleep_unless_stopped(std::chrono::nanoseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  base::MutexLock lock(mutex_);
  while (!is_stopped()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    lock.wait_for(changed_, std::min<std::chrono::nanoseconds>(WAIT_SLICE, deadline - now));
  }
  return true;
}

SessionOrientation FixedOrientationHooks::orientation_for(const SecuredClient&) {
  base::MutexLock lock(mutex_);
  if (mirroring_) return SessionOrientation{SessionOrientation::Choice::ByDisplay, false};
  return orientation_;
}

void FixedOrientationHooks::register_session(const SecuredClient& client, std::shared_ptr<OrientationRequest> request) {
  base::MutexLock lock(mutex_);
  const DeviceKey key = client.key_bytes();
  // A device's new session replaces its old one, and clearing dead entries keeps the list from
  // growing.
  std::erase_if(sessions_, [&](const auto& entry) { return entry.first == key || entry.second.expired(); });
  sessions_.emplace_back(key, request);
}

void FixedOrientationHooks::set_mirroring(bool mirroring) {
  base::MutexLock lock(mutex_);
  mirroring_ = mirroring;
}

bool FixedOrientationHooks::mirroring() const {
  base::MutexLock lock(mutex_);
  return mirroring_;
}

std::shared_ptr<OrientationRequest> FixedOrientationHooks::session_of(const DeviceKey& device) const {
  base::MutexLock lock(mutex_);
  for (const auto& [key, request] : sessions_) {
    // Null as well when the device is listed but its session is gone.
    if (key == device) return request.lock();
  }
  return nullptr;
}

}  // namespace lumaro::host_core
