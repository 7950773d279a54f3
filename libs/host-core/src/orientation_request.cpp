/*
 * Holds a requested orientation change until the pipeline side collects it with take_pending, and
 * keeps a table of orientations by device. The request passes from the pending slot to the decided
 * one, each under its own mutex.
 */
#include "lumaro/host_core/orientation_request.h"

namespace lumaro::host_core {

void OrientationRequest::device_reported(Orientation reported) {
  if (!running_.follow_rotation || reported == running_.orientation || !decide_) return;
  if (auto setting = decide_(reported)) request(*setting);
}

bool OrientationRequest::request(OrientationSetting setting) {
  std::lock_guard lock(pending_mutex_);
  // Asking for the running setting cancels a waiting change: with A running, request(B) then
  // request(A) leaves nothing pending and returns false.
  if (setting == running_) {
    pending_.reset();
    return false;
  }
  pending_ = setting;
  return true;
}

std::optional<OrientationSetting> OrientationRequest::take_pending() {
  std::optional<OrientationSetting> taken;
  {
    std::lock_guard lock(pending_mutex_);
    taken = pending_;
    pending_.reset();
  }
  if (taken) {
    // Taken after the pending lock is released, so the two mutexes are not held together here.
    std::lock_guard lock(decided_mutex_);
    decided_ = taken;
  }
  return taken;
}

std::optional<Orientation> OrientationRequest::decided_orientation() const {
  std::lock_guard lock(decided_mutex_);
  if (!decided_) return std::nullopt;
  return decided_->orientation;
}

RememberedOrientation OrientationMemory::get(const DeviceKey& device) {
  // While disabled, lookups report the default with false and set stores nothing.
  if (!enabled_) return {default_, false};
  std::lock_guard lock(mutex_);
  const auto it = remembered_.find(device);
  return {it == remembered_.end() ? default_ : it->second, true};
}

std::optional<RememberedOrientation> OrientationMemory::set(const DeviceKey& device, Orientation orientation) {
  if (!enabled_) return std::nullopt;
  std::lock_guard lock(mutex_);
  remembered_[device] = orientation;
  return RememberedOrientation{orientation, true};
}

}  // namespace lumaro::host_core
