/*
 * Limits refusal log lines to one per source and interval, counting the refusals held back. refuse
 * writes a source's first line at once and holds later ones; flush writes what is held once the
 * interval has passed, or at once with all, and drops idle entries. Lines are collected under the
 * mutex and logged after its release.
 */
#include "lumaro/host_core/refusal_lines.h"

#include <utility>

#include <fmt/format.h>

namespace lumaro::host_core {

namespace {
const std::string OTHER_ADDRESSES;  // the shared entry's key
}  // namespace

std::string RefusalLines::counted(const std::string& key, std::string line, std::size_t refusals) {
  if (refusals < 2) return line;
  return fmt::format("{}; {} refused from {} since the last line", line, refusals,
                     key == OTHER_ADDRESSES ? "other addresses" : "its address");
}

void RefusalLines::refuse(const std::string& source, std::string line, Clock::time_point now) {
  std::string written;
  {
    base::MutexLock lock(mutex_);
    auto it = entries_.find(source);
    if (it == entries_.end()) {
      if (entries_.size() >= sources_) {
        // Forget the addresses that have nothing held and whose interval passed.
        std::erase_if(entries_, [&](const auto& e) { return e.second.held == 0 && now - e.second.written >= interval_; });
      }
      // With the table full, new sources share one extra entry, so it holds at most sources_ + 1.
      const std::string& key = entries_.size() < sources_ ? source : OTHER_ADDRESSES;
      it = entries_.find(key);
      if (it == entries_.end()) {
        entries_.emplace(key, Entry{now, 0, {}});
        written = std::move(line);
      }
    }
    if (written.empty()) {
      Entry& e = it->second;
      if (now - e.written >= interval_) {
        // Adds 1 for the current refusal: with 3 held, the line says 4.
        written = counted(it->first, std::move(line), e.held + 1);
        e = Entry{now, 0, {}};
      } else {
        ++e.held;
        // Keeps the newest line alone; earlier ones survive as the count.
        e.latest = std::move(line);
      }
    }
  }
  if (!written.empty()) log_.line(written);
}

void RefusalLines::flush(Clock::time_point now, bool all) {
  std::vector<std::string> lines;
  {
    base::MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      const bool due = now - e.written >= interval_;
      if (e.held > 0 && (due || all)) {
        lines.push_back(counted(it->first, std::move(e.latest), e.held));
        // Writing restarts the interval, so the entry stays until a later flush finds it idle.
        e = Entry{now, 0, {}};
        ++it;
      } else if (e.held == 0 && due) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& line : lines) log_.line(line);
}

}  // namespace lumaro::host_core
