// LiveCount<Tag>: a member that keeps the number of objects of its owner alive in the process,
// so that tests can check that a run gave back everything it made. Copies count as objects;
// assignment changes nothing. Lock-free; any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumaro::base {

template <class Tag>
class LiveCount {
 public:
  LiveCount() noexcept { counter().fetch_add(1, std::memory_order_relaxed); }
  LiveCount(const LiveCount&) noexcept : LiveCount() {}
  LiveCount& operator=(const LiveCount&) noexcept { return *this; }
  ~LiveCount() { counter().fetch_sub(1, std::memory_order_relaxed); }

  static std::int64_t alive() noexcept { return counter().load(std::memory_order_relaxed); }

 private:
  static std::atomic<std::int64_t>& counter() noexcept {
    static std::atomic<std::int64_t> count{0};
    return count;
  }
};

}  // namespace lumaro::base
