// SessionTable admits sessions in the multi-session mode: at most the limit, except that a device
// that connects again replaces its own running session (which is asked to stop and given up to
// the replacement wait to end). SessionSlot gives a session thread's place back exactly once.
// CurrentSession records the device whose session runs in the single-session mode.
//
// Threads: the table, the slot and the current-session record are shared by every host thread,
// each under its own mutex, held only for list changes and comparisons. Stop and ended flags are
// atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumaro/base/mutex.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/orientation_request.h"

namespace lumaro::host_core {

inline constexpr std::chrono::seconds REPLACEMENT_WAIT{3};

// One session's flags, shared by its thread, the table and whoever stops it.
struct SessionState {
  StopFlag stop_requested;
  std::atomic<bool> ended{false};
};

enum class AdmitOutcome : std::uint8_t { Admitted, Full, HostStopping };

class SessionTable {
 public:
  explicit SessionTable(std::chrono::nanoseconds replacement_wait = REPLACEMENT_WAIT)
      : replacement_wait_(replacement_wait) {}

  // Admits the device, replacing its running session if it has one (waiting up to the
  // replacement wait, outside the lock, for that session to end); Full at the limit.
  AdmitOutcome admit(const DeviceKey& device, const std::shared_ptr<SessionState>& state, std::size_t limit);
  // No session is admitted afterwards; every running one is asked to stop.
  void close();

  std::size_t running() const;
  std::size_t running_for(const DeviceKey& device) const;

 private:
  friend class SessionSlot;
  struct Entry {
    DeviceKey device;
    std::shared_ptr<SessionState> state;
  };

  void remove(const SessionState* state);

  const std::chrono::nanoseconds replacement_wait_;
  mutable base::Mutex mutex_;
  std::vector<Entry> running_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// A session thread's place: the session-thread counter and the table entry. Released once.
class SessionSlot {
 public:
  SessionSlot(std::atomic<std::size_t>& session_threads, SessionTable& table, std::shared_ptr<SessionState> state)
      : session_threads_(session_threads), table_(table), state_(std::move(state)) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { release(); }

  // Sets the ended flag, removes this session's own entry (not a replacing one) and gives the
  // thread's place back.
  void release();

 private:
  std::atomic<std::size_t>& session_threads_;
  SessionTable& table_;
  std::shared_ptr<SessionState> state_;
  bool released_ = false;
};

// The device whose session runs in the single-session mode.
class CurrentSession {
 public:
  void set(const DeviceKey& device);
  void clear();
  std::optional<DeviceKey> get() const;
  bool is(const DeviceKey& device) const;

 private:
  mutable base::Mutex mutex_;
  std::optional<DeviceKey> device_ GUARDED_BY(mutex_);
};

}  // namespace lumaro::host_core
