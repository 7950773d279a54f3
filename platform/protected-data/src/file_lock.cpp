/*
 * Takes the lock in two stages: first the in-process mutex registered for the file, then the flock
 * that other processes see. Both waits share one deadline, so the time-out bounds their sum. A
 * depth counter under the mutex lets the owning thread nest locks while a single descriptor
 * carries the flock, and the outermost release closes that descriptor.
 */
#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lumaro/base/private_files.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::platform::protected_data {

namespace {

struct HeldFile {
  std::recursive_timed_mutex mutex;
  base::UniqueFd fd;       // the descriptor that holds the flock while depth > 0
  unsigned depth = 0;      // only touched by the thread that owns `mutex`
};

using FileId = std::pair<dev_t, ino_t>;

std::shared_ptr<HeldFile> held_file(FileId id) {
  static std::mutex registry_mutex;
  static std::map<FileId, std::shared_ptr<HeldFile>> registry;  // a few files per process, kept
  std::lock_guard lock(registry_mutex);
  // A new id gets an empty slot that is filled below, still under registry_mutex, so two threads
  // that meet a file for the first time share one HeldFile.
  auto& slot = registry[id];
  if (!slot) slot = std::make_shared<HeldFile>();
  return slot;
}

int open_lock_file(const std::filesystem::path& path, bool create_folders) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Creating the folders is tried once: a second ENOENT, for instance because the folder was
    // removed again, is returned to the caller with errno intact.
    if (fd >= 0 || errno != ENOENT || !create_folders || attempt > 0 || !path.has_parent_path()) return fd;
    const std::error_code ec = base::make_private_folder(path.parent_path(), false);
    if (ec) {
      errno = ec.value();
      return -1;
    }
  }
}

// Waits for the flock, polling so that the wait ends at `deadline`.
bool flock_until(int fd, std::chrono::steady_clock::time_point deadline, int& err) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      err = errno;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // An err of 0 tells lock_file that time ran out rather than that flock failed.
      err = 0;
      return false;
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms, quick for short holds and light on long ones.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string FileLockError::text() const {
  if (timed_out) return "timed out waiting for another user of the file to finish";
  return std::system_category().message(os_error);
}

std::expected<secret_store::StoreLock, FileLockError> lock_file(const std::filesystem::path& lock_path, bool create_folders,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  base::UniqueFd fd(open_lock_file(lock_path, create_folders));
  if (!fd.valid()) return std::unexpected(FileLockError{errno, false});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileLockError{errno, false});
  // Keyed by the opened file and not its path, so two spellings of one path meet at the same
  // mutex.
  std::shared_ptr<HeldFile> held = held_file({st.st_dev, st.st_ino});
  if (!held->mutex.try_lock_until(deadline)) return std::unexpected(FileLockError{0, true});
  if (held->depth > 0) {
    // This descriptor came from its own open call, so closing it leaves the flock on held->fd in
    // force.
    fd.reset();  // this thread holds the flock already
  } else {
    int err = 0;
    if (!flock_until(fd.get(), deadline, err)) {
      fd.reset();
      // The mutex was already taken, so a failed flock must give it back or other threads would
      // wait in vain.
      held->mutex.unlock();
      return std::unexpected(FileLockError{err, err == 0});
    }
    held->fd = std::move(fd);
  }
  ++held->depth;
  return secret_store::StoreLock([held] {
    // The flock goes before the mutex: a thread that gets the mutex next must find depth and fd
    // already settled.
    if (--held->depth == 0) held->fd.reset();  // releases the flock
    held->mutex.unlock();
  });
}

}  // namespace lumaro::platform::protected_data
