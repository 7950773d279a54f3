// RefusalLines: the lines of connections that are closed before their handshake, at most one per
// source address per interval, so that a flood cannot fill the log.
//
// The first refusal of an address is written at once. Those that follow within the interval are
// counted; the next line of that address (at its next refusal after the interval, or at a flush
// once the interval has passed) is the latest refusal's line, ending with
// "; {n} refused from its address since the last line" when it stands for n > 1 refusals.
// At most REFUSAL_LINE_SOURCES addresses are followed at once; refusals from further addresses
// share one count, written as "; {n} refused from other addresses since the last line".
// Threads: every method may be called from any thread; lines are written outside the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"

namespace lumaro::host_core {

inline constexpr std::chrono::seconds REFUSAL_LINE_INTERVAL{10};
inline constexpr std::size_t REFUSAL_LINE_SOURCES = 256;

class RefusalLines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLines(base::Logger log, std::chrono::nanoseconds interval = REFUSAL_LINE_INTERVAL,
                        std::size_t sources = REFUSAL_LINE_SOURCES)
      : log_(std::move(log)), interval_(interval), sources_(sources) {}

  // One refusal from `source`, whose own line is `line`.
  void refuse(const std::string& source, std::string line, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // Writes the held lines whose interval has passed; with `all`, every held line.
  void flush(Clock::time_point now = Clock::now(), bool all = false) EXCLUDES(mutex_);

 private:
  struct Entry {
    Clock::time_point written;  // when this address's last line was written
    std::size_t held = 0;       // refusals since, not written yet
    std::string latest;         // the line of the latest of them
  };

  static std::string counted(const std::string& key, std::string line, std::size_t refusals);

  const base::Logger log_;
  const std::chrono::nanoseconds interval_;
  const std::size_t sources_;
  base::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);  // "" holds the addresses beyond `sources_`
};

}  // namespace lumaro::host_core
