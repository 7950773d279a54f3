/*
 * Keeps track of which devices have a running session and limits how many run at once. admit adds
 * an entry and a SessionSlot's release takes it out again, with the shared SessionState carrying
 * the stop request one way and the ended flag the other. CurrentSession is a separate, locked
 * record of a single device.
 */
#include "lumaro/host_core/session_table.h"

#include <algorithm>
#include <thread>

#include "lumaro/base/mutex.h"

namespace lumaro::host_core {

namespace {
constexpr std::chrono::milliseconds REPLACEMENT_POLL{10};
}

// A device already in the table replaces its own session, which leaves the count unchanged and so
// works even when the table is full. With a limit of 2 and devices A and B running, A is admitted
// again while C gets Full.
AdmitOutcome SessionTable::admit(const DeviceKey& device, const std::shared_ptr<SessionState>& state, std::size_t limit) {
  std::shared_ptr<SessionState> replaced;
  {
    base::MutexLock lock(mutex_);
    if (closed_) {
      state->stop_requested.set();
      return AdmitOutcome::HostStopping;
    }
    auto same = std::find_if(running_.begin(), running_.end(), [&](const Entry& e) { return e.device == device; });
    if (same != running_.end()) {
      replaced = std::move(same->state);
      running_.erase(same);
      running_.push_back(Entry{device, state});
    } else if (running_.size() < limit) {
      running_.push_back(Entry{device, state});
      return AdmitOutcome::Admitted;
    } else {
      return AdmitOutcome::Full;
    }
  }
  // The wait happens outside the lock, since holding it would block remove() and other admissions.
  // When the deadline passes, the new session is admitted even if the old one has not ended.
  replaced->stop_requested.set();
  const auto deadline = std::chrono::steady_clock::now() + replacement_wait_;
  while (!replaced->ended.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(REPLACEMENT_POLL);
  }
  return AdmitOutcome::Admitted;
}

void SessionTable::close() {
  base::MutexLock lock(mutex_);
  closed_ = true;
  for (const Entry& e : running_) e.state->stop_requested.set();
}

std::size_t SessionTable::running() const {
  base::MutexLock lock(mutex_);
  return running_.size();
}

std::size_t SessionTable::running_for(const DeviceKey& device) const {
  base::MutexLock lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(running_.begin(), running_.end(), [&](const Entry& e) { return e.device == device; }));
}

// Matches the state and not the device, so a replaced session that finishes late cannot remove its
// successor's entry.
void SessionTable::remove(const SessionState* state) {
  base::MutexLock lock(mutex_);
  std::erase_if(running_, [&](const Entry& e) { return e.state.get() == state; });
}

void SessionSlot::release() {
  if (released_) return;
  // Guards against counting the thread down twice.
  released_ = true;
  state_->ended.store(true, std::memory_order_release);
  table_.remove(state_.get());
  session_threads_.fetch_sub(1, std::memory_order_acq_rel);
}

void CurrentSession::set(const DeviceKey& device) {
  base::MutexLock lock(mutex_);
  device_ = device;
}

void CurrentSession::clear() {
  base::MutexLock lock(mutex_);
  device_.reset();
}

std::optional<DeviceKey> CurrentSession::get() const {
  base::MutexLock lock(mutex_);
  return device_;
}

bool CurrentSession::is(const DeviceKey& device) const {
  base::MutexLock lock(mutex_);
  return device_ && *device_ == device;
}

}  // namespace lumaro::host_core
