/*
 * Limits how many handshakes run at once, in total and per source address. admit() takes a place,
 * evicting one from the most crowded source if the pool is full, and the returned Place gives it
 * back when destroyed. The slot list is guarded by one mutex and shared with the Places through
 * shared pointers.
 */
#include "lumaro/host_core/handshake_pool.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_core {

struct HandshakePool::Place::Slot {
  std::string source;
  std::function<void()> cut;
  std::atomic<bool> evicted{false};
};

std::string handshake_source(const ClientConnection& connection) {
  if (connection.peer_address) {
    // Unmapping makes an IPv4 client count as the same source when it arrives as an IPv4-mapped
    // IPv6 address.
    if (auto ip = transport::IpAddress::from_sockaddr(*connection.peer_address)) return ip->unmapped().to_string();
  }
  return connection.peer;
}

HandshakePool::Place::~Place() {
  if (pool_ && slot_) pool_->release(slot_);
}

bool HandshakePool::Place::evicted() const { return slot_ && slot_->evicted.load(std::memory_order_acquire); }

std::size_t HandshakePool::held_by_locked(const std::string& source) const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [&](const auto& slot) { return slot->source == source; }));
}

std::expected<HandshakePool::Place, HandshakePool::Refusal> HandshakePool::admit(std::string source,
                                                                                std::function<void()> cut) {
  std::shared_ptr<Place::Slot> victim;
  auto slot = std::make_shared<Place::Slot>();
  {
    base::MutexLock lock(mutex_);
    const std::size_t mine = held_by_locked(source);
    if (mine >= per_source_) return std::unexpected(Refusal::SourceFull);
    if (slots_.size() >= limit_) {
      std::map<std::string_view, std::size_t> held;
      for (const auto& s : slots_) ++held[s->source];
      const auto most = std::max_element(held.begin(), held.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
      // The fullest source must hold at least two more than the newcomer's: 3 against 1 becomes 2
      // against 2, while 2 against 1 is refused, since a swap would only reverse the imbalance.
      if (most == held.end() || most->second < mine + 2) return std::unexpected(Refusal::PoolFull);
      const std::string_view crowded = most->first;
      // New slots go to the back, so the first match is the oldest.
      const auto oldest =
          std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->source == crowded; });
      victim = *oldest;
      slots_.erase(oldest);
      // Set before cut() runs, so a handshake that fails because of the cut can tell it was
      // evicted.
      victim->evicted.store(true, std::memory_order_release);
    }
    slot->source = std::move(source);
    slot->cut = std::move(cut);
    slots_.push_back(slot);
  }
  // Called after the lock is gone, so the callback cannot deadlock on this pool.
  if (victim && victim->cut) victim->cut();
  return Place(this, std::move(slot));
}

void HandshakePool::release(const std::shared_ptr<Place::Slot>& slot) {
  base::MutexLock lock(mutex_);
  // Finds nothing for an evicted slot, which admit() has already taken out of the list.
  slots_.remove(slot);
}

std::size_t HandshakePool::size() const {
  base::MutexLock lock(mutex_);
  return slots_.size();
}

std::size_t HandshakePool::held_by(const std::string& source) const {
  base::MutexLock lock(mutex_);
  return held_by_locked(source);
}

}  // namespace lumaro::host_core
