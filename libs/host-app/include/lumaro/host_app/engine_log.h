// EngineLog: a size-limited log file whose older part is moved aside. The engine's log
// (lumaro.log) and the desktop shell's log (desktop-shell.log) are two instances.
//
// Each line is "YYYY-MM-DDTHH:MM:SSZ text\n" (UTC, whole seconds of the injected wall clock; a
// time before the epoch counts as 0), the text with invalid UTF-8 replaced by U+FFFD and nothing
// else escaped. A line that would take the file past its limit first moves the file to the old
// name (replacing an older one) and starts a fresh file; a line longer than the limit gets a
// fresh file of its own.
//
// Ownership: shared (std::shared_ptr) by everyone who writes; the file closes with the last one.
// Threads: write_line may be called from any thread; one mutex serialises rotation and appends,
// and lines are formatted before it is taken. Write failures are silent: a line that cannot be
// written whole (a full disk) is dropped whole, its written part cut off again, and a log whose
// file could not be reopened tries again on the next line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lumaro/base/mutex.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/host_app/file_helpers.h"

namespace lumaro::host_app {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// std::chrono::system_clock::now.
WallClock system_wall_clock();

// Whole UNIX seconds of a wall-clock time; 0 before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

struct LogFileSpec {
  std::string_view name;
  std::string_view old_name;
  std::uint64_t limit = 0;
};

inline constexpr LogFileSpec ENGINE_LOG_SPEC{"lumaro.log", "lumaro.old.log", 5242880};
inline constexpr LogFileSpec SHELL_LOG_SPEC{"desktop-shell.log", "desktop-shell.old.log", 262144};

// "1970-01-01T00:00:00Z" for 0; a year past 9999 is written as the date 9999-12-31.
std::string utc_time_text(std::uint64_t unix_seconds);

class EngineLog {
 public:
  // Makes the folder, moves a file already at the limit aside and opens the log for appending.
  [[nodiscard]] static std::expected<std::shared_ptr<EngineLog>, IoError> open(const std::filesystem::path& folder,
                                                                               const LogFileSpec& spec,
                                                                               WallClock clock = system_wall_clock());

  void write_line(std::string_view text);
  std::filesystem::path path() const { return folder_ / spec_.name; }

  EngineLog(std::filesystem::path folder, const LogFileSpec& spec, WallClock clock, base::UniqueFd file,
            std::uint64_t size)
      : folder_(std::move(folder)), spec_(spec), clock_(std::move(clock)), file_(std::move(file)), size_(size) {}

 private:
  bool reopen_locked() REQUIRES(mutex_);
  // Cuts the last `count` bytes of a line that was written only in part; false when it cannot.
  bool drop_tail_locked(std::size_t count) REQUIRES(mutex_);

  const std::filesystem::path folder_;
  const LogFileSpec spec_;
  const WallClock clock_;
  base::Mutex mutex_;
  base::UniqueFd file_ GUARDED_BY(mutex_);  // invalid while closed
  std::uint64_t size_ GUARDED_BY(mutex_) = 0;
};

// EngineLog::open with the engine log's spec.
[[nodiscard]] std::expected<std::shared_ptr<EngineLog>, IoError> open_engine_log(
    const std::filesystem::path& folder, WallClock clock = system_wall_clock());

// Valid UTF-8, with every byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace lumaro::host_app
