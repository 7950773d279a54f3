// An exclusive lock on one lock file, shared by every thread and process of the same user.
//
// Across processes it is an flock on the file; within the process a recursive mutex per file
// (keyed by device and inode) keeps threads apart, so one thread may take the lock again while
// it holds it, and two descriptors of this process never wait on each other. The lock file is
// created with mode 0600 and never removed. The returned StoreLock must be dropped on the
// thread that took it. A child made by fork shares the locks held at the fork (flock semantics);
// programs start other programs with exec, which closes the lock descriptors.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "lumaro/secret_store/secret_store.h"

namespace lumaro::platform::protected_data {

struct FileLockError {
  int os_error = 0;        // errno of the failed call
  bool timed_out = false;  // another holder kept it past the time-out

  std::string text() const;  // without the path
};

// With `create_folders`, a missing parent folder chain is created first.
std::expected<secret_store::StoreLock, FileLockError> lock_file(const std::filesystem::path& lock_path, bool create_folders,
                                                  std::chrono::milliseconds timeout);

}  // namespace lumaro::platform::protected_data
