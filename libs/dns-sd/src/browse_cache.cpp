/*
 * Keeps a list of service addresses that recent DNS-SD browses found, and refreshes it from a
 * background thread. Each round of the thread browses one service type, hands the results to the
 * shared cache and waits out the interval. Callers read the cache under its mutex and so never
 * wait for a browse. Stopping sets a flag that the thread polls, then joins the thread.
 */
#include "lumaro/dns_sd/browse_cache.h"

#include <algorithm>

#include "lumaro/base/thread.h"

namespace lumaro::dns_sd {

// The caller holds mutex_. An entry whose age equals CACHE_KEEP_TIME is still kept.
void BrowseCache::drop_old(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return now - e.last_seen > CACHE_KEEP_TIME; });
}

void BrowseCache::record(std::span<const BrowsedService> results, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_old(now);
  for (const BrowsedService& result : results) {
    if (result.address.port == 0) continue;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == result.address; });
    // A known address is refreshed even when the cache is full; a new one then finds no room until
    // an older entry expires.
    if (it != entries_.end()) {
      it->last_seen = now;
    } else if (entries_.size() < MAX_CACHED_ADDRESSES) {
      entries_.push_back({result.address, now});
    }
  }
}

std::vector<Ipv4SocketAddress> BrowseCache::addresses(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_old(now);
  std::vector<Ipv4SocketAddress> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.address);
  return out;
}

std::expected<std::unique_ptr<BrowseThread>, base::TextError> BrowseThread::start(
    std::shared_ptr<DnsSd> dns_sd, std::shared_ptr<BrowseCache> cache, std::string service_type,
    std::chrono::nanoseconds search_timeout, std::chrono::nanoseconds interval) {
  std::unique_ptr<BrowseThread> browser(new BrowseThread);
  // The thread works on the object through a raw pointer, which stays valid because the destructor
  // joins the thread before the object goes.
  auto started = base::start_thread("dns-sd-browse", [browser = browser.get(), dns_sd = std::move(dns_sd),
                                                       cache = std::move(cache), service_type = std::move(service_type),
                                                       search_timeout, interval]() mutable {
    browser->run(std::move(dns_sd), std::move(cache), std::move(service_type), search_timeout, interval);
  });
  if (!started) return std::unexpected(base::TextError{started.error().message});
  browser->thread_ = std::move(*started);
  return browser;
}

BrowseThread::~BrowseThread() { stop(); }

// Blocks until a browse in progress returns, as the flag is not looked at during one. A repeated
// call finds nothing to join.
void BrowseThread::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void BrowseThread::run(std::shared_ptr<DnsSd> dns_sd, std::shared_ptr<BrowseCache> cache, std::string service_type,
                       std::chrono::nanoseconds search_timeout, std::chrono::nanoseconds interval) {
  while (!stop_.load()) {
    auto found = dns_sd->browse(service_type, search_timeout);
    if (found) cache->record(*found, BrowseCache::Clock::now());
    const auto until = std::chrono::steady_clock::now() + interval;
    // Sleeps in slices of at most BROWSE_STOP_SLICE, so a stop does not wait for the whole
    // interval.
    while (!stop_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(BROWSE_STOP_SLICE,
                                                                     until - std::chrono::steady_clock::now()));
    }
  }
}

}  // namespace lumaro::dns_sd
