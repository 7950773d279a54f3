// HandshakePool: the places of the connections of one listener (or of the cable channel) that are
// in their secure handshake, so that one address, which has proved nothing yet, cannot hold them
// all.
//
// At most HANDSHAKE_LIMIT places in all, and at most HANDSHAKES_PER_SOURCE for one source
// address. A connection whose address holds its share is refused. When every place is taken, the
// oldest handshake of the address that holds the most is cut short for a connection whose
// address holds at least two fewer, so that an address that holds none gets in beside one that
// holds many; otherwise the new connection is refused.
//
// Ownership: a Place gives its place back when dropped; the pool must outlive its places.
// Threads: admit runs on the acceptor; places are dropped on their handshakes' threads. The cut
// of an evicted handshake is called on the thread that admitted the newcomer, outside the
// pool's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "lumaro/base/mutex.h"
#include "lumaro/host_core/client_connection.h"

namespace lumaro::host_core {

inline constexpr std::size_t HANDSHAKE_LIMIT = 32;      // places of one listener
inline constexpr std::size_t HANDSHAKES_PER_SOURCE = 4;  // of them held by one address

// The address a connection's handshake is counted under: its IP without the port (an
// IPv4-mapped IPv6 address as IPv4), or the cable watcher's text.
std::string handshake_source(const ClientConnection& connection);

class HandshakePool {
 public:
  enum class Refusal : std::uint8_t {
    SourceFull,  // the address holds HANDSHAKES_PER_SOURCE places already
    PoolFull,    // every place is taken and no address holds enough more to give one up
  };

  class Place {
   public:
    Place(Place&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), slot_(std::move(other.slot_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // The pool cut this handshake short to give its place to another address.
    bool evicted() const;

   private:
    friend class HandshakePool;
    struct Slot;
    Place(HandshakePool* pool, std::shared_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}

    HandshakePool* pool_;
    std::shared_ptr<Slot> slot_;
  };

  explicit HandshakePool(std::size_t limit = HANDSHAKE_LIMIT, std::size_t per_source = HANDSHAKES_PER_SOURCE)
      : limit_(limit), per_source_(per_source) {}
  HandshakePool(const HandshakePool&) = delete;
  HandshakePool& operator=(const HandshakePool&) = delete;

  // A place for a handshake from `source`; `cut` shuts that connection down if the pool later
  // evicts it.
  std::expected<Place, Refusal> admit(std::string source, std::function<void()> cut) EXCLUDES(mutex_);
  // Places held, in all and by one address.
  std::size_t size() const EXCLUDES(mutex_);
  std::size_t held_by(const std::string& source) const EXCLUDES(mutex_);

 private:
  void release(const std::shared_ptr<Place::Slot>& slot) EXCLUDES(mutex_);
  std::size_t held_by_locked(const std::string& source) const REQUIRES(mutex_);

  const std::size_t limit_;
  const std::size_t per_source_;
  mutable base::Mutex mutex_;
  std::list<std::shared_ptr<Place::Slot>> slots_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace lumaro::host_core
