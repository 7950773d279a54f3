// BrowseCache: the device addresses that DNS-SD browsing found lately, for the device search.
// BrowseThread: the thread "dns-sd-browse" that browses for devices again and again and fills it.
//
// Ownership: the cache is shared between the browse thread (writer) and the search thread
// (reader); BrowseThread owns its thread and joins it when stopped or dropped.
// Threads: every cache operation takes the cache's one mutex and no other lock.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/dns_sd/dns_sd.h"

namespace lumaro::dns_sd {

inline constexpr std::size_t MAX_CACHED_ADDRESSES = 32;
inline constexpr std::chrono::seconds CACHE_KEEP_TIME{10};
inline constexpr std::chrono::milliseconds BROWSE_STOP_SLICE{50};

class BrowseCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Drops entries last seen more than 10 s before `now`, then refreshes or appends (while fewer
  // than 32 are held) the address of every result with a port other than 0.
  void record(std::span<const BrowsedService> results, Clock::time_point now);

  // The addresses held at `now`, in the order they were first added.
  std::vector<Ipv4SocketAddress> addresses(Clock::time_point now);

 private:
  struct Entry {
    Ipv4SocketAddress address;
    Clock::time_point last_seen;
  };
  void drop_old(Clock::time_point now);

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class BrowseThread {
 public:
  // Starts "dns-sd-browse": browse `service_type` for `search_timeout`, record a successful result
  // in `cache`, wait `interval`, again. Fails with the system's text when no thread can be made.
  static std::expected<std::unique_ptr<BrowseThread>, base::TextError> start(std::shared_ptr<DnsSd> dns_sd,
                                                                           std::shared_ptr<BrowseCache> cache,
                                                                           std::string service_type,
                                                                           std::chrono::nanoseconds search_timeout,
                                                                           std::chrono::nanoseconds interval);
  BrowseThread(const BrowseThread&) = delete;
  BrowseThread& operator=(const BrowseThread&) = delete;
  ~BrowseThread();

  // Sets the stop flag and waits for the thread, which sees it within 50 ms after its browse.
  void stop();

 private:
  BrowseThread() = default;
  void run(std::shared_ptr<DnsSd> dns_sd, std::shared_ptr<BrowseCache> cache, std::string service_type,
           std::chrono::nanoseconds search_timeout, std::chrono::nanoseconds interval);

  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

}  // namespace lumaro::dns_sd
