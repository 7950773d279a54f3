// Small file and environment helpers of the engine and the desktop shell: a write that replaces a
// file whole, the single-instance lock of a data folder, and an environment lookup that treats an
// empty value as absent.
//
// InstanceLock holds an open file description lock (F_OFD_SETLK) over the whole of its file: the
// lock belongs to the open file, not to the process, so a second acquire in the same process is
// refused like one from another process. Closing the handle (dropping the object) releases it.
// Every function runs on the caller's thread and keeps no state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/unique_fd.h"

namespace lumaro::host_app {

// A failed file operation: the errno value.
struct IoError {
  int code = 0;
  // "No such file or directory (os error 2)".
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

// Writes `bytes` to the path's name followed by ".new" (or "new" when the path has no file name),
// syncs it to the disk and renames it over the path; missing parent folders are made first. On
// any failure after the temporary file was made it is removed again, and the target is as it was.
[[nodiscard]] std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                                 std::string_view bytes);

struct InstanceLockError {
  enum class Kind : std::uint8_t { AlreadyRunning, Failed };
  Kind kind = Kind::Failed;
  IoError error;  // Failed only

  // "KIVO is already running" or "cannot take the single-instance lock: {error}".
  std::string text() const;
  bool operator==(const InstanceLockError&) const = default;
};

class InstanceLock {
 public:
  // Opens (creating, never truncating) the file and takes its lock without waiting; missing
  // parent folders are made first. Nothing is ever written to the file.
  [[nodiscard]] static std::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& path);

 private:
  explicit InstanceLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// The variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_var_nonempty(const char* name);

}  // namespace lumaro::host_app
