/*
 * Keeps virtual monitors after their use ends, so that a later lease can take one over instead of
 * making a new one. Every lease gets a fresh number, stored both in the LeaseHold given out and in
 * the HolderRecord that the hold shares with the list entry. Releasing a hold just stamps the time
 * in that record; the monitor itself goes back to the pool later, when it is removed from the list
 * or the DisplayLease is destroyed. The record has its own lock, but the list is used here without
 * one.
 */
#include "lumaro/host_core/display_lease.h"

#include <utility>

namespace lumaro::host_core {

LeaseHolder HolderRecord::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void HolderRecord::lease(std::uint64_t holder_id) {
  std::lock_guard lock(mutex_);
  state_.holder_id = holder_id;
  state_.released_at.reset();
}

void HolderRecord::release(std::uint64_t holder_id, Instant now) {
  std::lock_guard lock(mutex_);
  // The number must match, so an old hold cannot release a monitor leased again since: if 7 was
  // followed by 8, release(7) does nothing. A repeated release keeps the first time.
  if (state_.holder_id == holder_id && !state_.released_at) state_.released_at = now;
}

LeaseHold& LeaseHold::operator=(LeaseHold&& other) noexcept {
  // Without this check, a self-assignment would end its own lease.
  if (this != &other) {
    release();
    holder_ = std::move(other.holder_);
    holder_id_ = other.holder_id_;
    clock_ = other.clock_;
  }
  return *this;
}

void LeaseHold::release() {
  if (!holder_) return;
  holder_->release(holder_id_, clock_->now());
  // Dropping the record makes a second call do nothing.
  holder_.reset();
}

DisplayLease::DisplayLease(MonitorPool& pool, std::optional<Duration> keep_time, MonotonicClock& clock)
    : pool_(pool),
      clock_(clock),
      ignore_names_(pool.backend() == MonitorBackend::OutsideDriver),
      limit_(pool.monitor_limit()),
      keep_time_(keep_time) {}

DisplayLease::~DisplayLease() {
  // Every kept monitor goes back to the pool, in list order.
  for (auto& kept : monitors_) pool_.release(kept.monitor);
  monitors_.clear();
}

bool DisplayLease::fits(const KeptMonitor& kept, const MonitorRequest& request, std::string_view name) const {
  return pool_.fits(kept, request) && (ignore_names_ || kept.name == name);
}

// A monitor still on lease is not expired, however old; without a keep time, it expires as soon as
// it is released.
bool DisplayLease::expired(const KeptMonitor& kept, Instant now) const {
  const LeaseHolder h = kept.holder->get();
  if (!h.released_at) return false;
  if (!keep_time_) return true;
  return elapsed_between(*h.released_at, now) >= *keep_time_;
}

namespace {
bool is_released(const KeptMonitor& kept) { return kept.holder->get().released_at.has_value(); }
}  // namespace

LeasedMonitor DisplayLease::lease_at(std::size_t index) {
  KeptMonitor& kept = monitors_[index];
  ++lease_count_;
  kept.holder->lease(lease_count_);
  return LeasedMonitor{kept, false, LeaseHold(kept.holder, lease_count_, clock_)};
}

void DisplayLease::remove_at(std::size_t index) {
  // The monitor is taken out first because the last entry may overwrite its slot. The list order
  // changes, so a loop that removes must look at the same index again.
  VirtualMonitor monitor = std::move(monitors_[index].monitor);
  if (index + 1 != monitors_.size()) monitors_[index] = std::move(monitors_.back());
  monitors_.pop_back();
  pool_.release(monitor);
}

void DisplayLease::release(const DeviceKey& device) {
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    // A device has at most one entry, as a new lease reuses or removes its old one, so the first
    // match is enough. It is removed even while on lease.
    if (monitors_[i].device_key == device) {
      remove_at(i);
      return;
    }
  }
}

std::size_t DisplayLease::release_expired(Instant now) {
  // Without a keep time nothing is removed here; released monitors then wait for the next lease.
  if (!keep_time_ || monitors_.empty()) return 0;
  std::size_t removed = 0;
  std::size_t i = 0;
  while (i < monitors_.size()) {
    if (expired(monitors_[i], now)) {
      remove_at(i);  // the last entry moved here and is looked at next
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

std::expected<LeasedMonitor, base::TextError> lease_virtual_monitor(DisplayLease& lease, const DeviceKey& device,
                                                                    const MonitorRequest& request,
                                                                    std::string_view name, Instant now) {
  auto& list = lease.monitors_;

  // 1. The device's own monitor.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].device_key != device) continue;
    // Also taken while an earlier hold exists; the new number makes that hold's release harmless.
    if (lease.fits(list[i], request, name)) return lease.lease_at(i);
    lease.remove_at(i);
    break;
  }

  // 2. A released, expired, fitting monitor of another device.
  const std::size_t count = list.size();
  auto give = [&](std::size_t i) {
    list[i].device_key = device;
    return lease.lease_at(i);
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (lease.expired(list[i], now) && lease.fits(list[i], request, name)) return give(i);
  }

  // 3. At the driver's limit: any released monitor that fits.
  if (lease.limit_ && count >= *lease.limit_) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (is_released(list[i]) && lease.fits(list[i], request, name)) return give(i);
    }
  }

  // 4. Every released monitor that expired goes.
  for (std::size_t i = 0; i < list.size();) {
    if (lease.expired(list[i], now)) {
      lease.remove_at(i);
    } else {
      ++i;
    }
  }

  // 5. Room under the limit: the longest released ones go first.
  if (lease.limit_) {
    // With a limit of 2 and two monitors released at 10 s and 20 s, the first goes and the loop
    // ends at one.
    while (list.size() >= *lease.limit_) {
      std::optional<std::size_t> oldest;
      Instant oldest_at{};
      for (std::size_t i = 0; i < list.size(); ++i) {
        const LeaseHolder h = list[i].holder->get();
        if (h.released_at && (!oldest || *h.released_at < oldest_at)) {
          oldest = i;
          oldest_at = *h.released_at;
        }
      }
      // All are on lease, so nothing can go; the pool decides on the request below.
      if (!oldest) break;
      lease.remove_at(*oldest);
    }
  }

  // 6. A new monitor.
  auto made = lease.pool_.acquire_virtual_monitor(request, name);
  // Monitors removed in the earlier steps stay removed when this fails.
  if (!made) return std::unexpected(made.error());
  ++lease.lease_count_;
  auto holder = std::make_shared<HolderRecord>(lease.lease_count_);
  list.push_back(KeptMonitor{std::move(*made), std::string(name), holder, device});
  return LeasedMonitor{list.back(), true, LeaseHold(holder, lease.lease_count_, lease.clock_)};
}

}  // namespace lumaro::host_core
