// The lines written to a log sink, kept for a test to look at or wait for. Safe from every
// thread; the object must outlive the sinks and loggers it hands out.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumaro/base/log.h"

namespace lumaro::test_support {

class LogLines {
 public:
  base::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  base::Logger logger() { return base::Logger(sink()); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Whether one line is exactly `line`.
  bool has(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // How many lines contain `part`.
  std::size_t count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return count_locked(part);
  }
  // The lines that contain `part`.
  std::vector<std::string> lines_with(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until `n` lines contain `part`.
  bool wait_for(std::string_view part, std::size_t n = 1,
                std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(part) >= n; });
  }
  // Every line, each ended by a newline (for failure messages).
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::size_t count_locked(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace lumaro::test_support
