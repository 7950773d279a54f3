/*
 * Moves one blob between memory and disk so that a reader meets either the old blob or the new
 * one. Loading takes no lock, because the rename that ends a save swaps the file in one step and
 * an already opened descriptor keeps reading the old contents. Saving seals in memory before it
 * locks or touches the target, so a protection failure leaves the stored blob as it was. Saving
 * and setting aside also work inside a lock_exclusive section of the same thread, since lock_file
 * can be re-entered there.
 */
#include "lumaro/platform/dpapi_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "file_lock.h"
#include "lumaro/base/private_files.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/protected_data.h"

namespace lumaro::platform::protected_data {

namespace fs = std::filesystem;

namespace {

// 2^32 - 1, the same bound protect_data and unprotect_data apply to their inputs.
constexpr std::uint64_t MAX_BLOB_LEN = std::numeric_limits<std::uint32_t>::max();

std::string system_text(int err) { return std::system_category().message(err); }

std::unexpected<base::TextError> path_error(const fs::path& path, const std::string& what) {
  return std::unexpected(base::TextError{fmt::format("{}: {}", path.string(), what)});
}

std::unexpected<base::TextError> path_errno(const fs::path& path, int err) { return path_error(path, system_text(err)); }

// Makes a finished rename durable. Best effort: the new file is in place whatever this gives.
void sync_parent(const fs::path& path) {
  // A bare file name such as host-keys.bin has no parent path, so the current folder is synced
  // instead.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// Writes the whole blob to a fresh or truncated file and syncs it; gives 0 or the errno.
int write_synced(const fs::path& path, base::ByteView data) {
  // O_TRUNC lets a save reuse a temporary file left by an interrupted one, and O_NOFOLLOW makes
  // the open fail if a symbolic link sits at that name.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  // The mode given to open counts only when the file is created, so a leftover file with wider
  // permissions is narrowed here before any data goes in.
  if (::fchmod(fd.get(), 0600) != 0) return errno;
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write may take part of the data: if 4096 of 10000 bytes are accepted, the next round
    // starts with the remaining 5904.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return errno;
  // A failing close counts as a failed write, which keeps save from renaming a doubtful file over
  // the target.
  if (!fd.close()) return errno;
  return 0;
}

std::string protection_text(std::string_view call, platform::protected_data::ProtectedDataError error) {
  return fmt::format("{}: {}", call, error.text());
}

}  // namespace

DpapiFileStore::DpapiFileStore(fs::path path, std::string_view entropy, std::chrono::milliseconds lock_timeout)
    : path_(std::move(path)), entropy_(entropy), lock_timeout_(lock_timeout) {}

fs::path DpapiFileStore::temporary_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  // Without the extra suffix, cache.tmp would be its own temporary file and save would truncate
  // the live blob; it gets cache.tmp.tmp.
  if (tmp == target) tmp += ".tmp";  // the target itself ends in ".tmp"
  return tmp;
}

fs::path DpapiFileStore::lock_path(const fs::path& target) {
  fs::path lock = target;
  lock += ".lock";
  return lock;
}

secret_store::LoadResult DpapiFileStore::load() {
  base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // No file there, also when a part of its folder is missing or is a file.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return path_errno(path_, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return path_errno(path_, errno);
  // Checked before anything is read, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_BLOB_LEN || entropy_.size() > MAX_BLOB_LEN)
    return std::unexpected(base::TextError{protection_text(
        "CryptUnprotectData", platform::protected_data::ProtectedDataError{platform::win32::ERROR_INVALID_PARAMETER})});

  base::Bytes sealed;
  sealed.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return path_errno(path_, errno);
    if (n == 0) break;
    // The file may have grown since fstat, so the limit is tested again before each chunk is
    // added.
    if (sealed.size() + static_cast<std::size_t>(n) > MAX_BLOB_LEN)
      return std::unexpected(base::TextError{
          protection_text("CryptUnprotectData",
                          platform::protected_data::ProtectedDataError{platform::win32::ERROR_INVALID_PARAMETER})});
    sealed.insert(sealed.end(), chunk, chunk + n);
  }

  auto plain = platform::protected_data::unprotect_data(sealed, base::as_bytes(entropy_));
  // An empty file ends up here with ERROR_INVALID_DATA, unlike a missing one, which gives an empty
  // optional and no error.
  if (!plain) return std::unexpected(base::TextError{protection_text("CryptUnprotectData", plain.error())});
  return std::optional<base::SecretBytes>(std::move(*plain));
}

secret_store::SaveResult DpapiFileStore::save(base::ByteView plain) {
  if (plain.size() > MAX_BLOB_LEN || entropy_.size() > MAX_BLOB_LEN)
    return std::unexpected(base::TextError{protection_text(
        "CryptProtectData", platform::protected_data::ProtectedDataError{platform::win32::ERROR_INVALID_PARAMETER})});
  auto sealed = platform::protected_data::protect_data(plain, base::as_bytes(entropy_));
  if (!sealed) return std::unexpected(base::TextError{protection_text("CryptProtectData", sealed.error())});

  if (path_.has_parent_path()) {
    // Folders made here are the user's alone.
    if (const std::error_code ec = base::make_private_folder(path_.parent_path(), false)) {
      return path_error(path_, ec.message());
    }
  }
  // Concurrent savers would share the temporary file.
  auto lock = lock_file(lock_path(path_), false, lock_timeout_);
  // The lock lives until the function returns, so it covers the write, the rename and the folder
  // sync.
  if (!lock) return path_error(path_, lock.error().text());

  fs::path tmp = temporary_path(path_);
  if (int err = write_synced(tmp, *sealed); err != 0) return path_errno(path_, err);
  // The temporary file lies in the target's own folder, so this is normally a rename within one
  // file system, which replaces the target atomically. Readers that open the path meanwhile never
  // see a half-written blob.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return path_errno(path_, errno);
  sync_parent(path_);
  return {};
}

secret_store::SetAsideResult DpapiFileStore::set_aside() {
  // A missing folder means there is nothing to move; the rename below says so.
  auto lock = lock_file(lock_path(path_), false, lock_timeout_);
  // With ENOENT the code goes on without a lock. Any other lock failure, a time-out included,
  // stops before the blob is moved.
  if (!lock && lock.error().os_error != ENOENT) return path_error(path_, lock.error().text());

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to 0 to keep a minus sign out
  // of the name.
  long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  fs::path aside = path_;
  // At second 1700000000, host-keys.bin becomes host-keys.bin.unreadable-1700000000 in the same
  // folder.
  aside.replace_filename(fmt::format("{}.unreadable-{}", path_.filename().string(), seconds));
  if (::rename(path_.c_str(), aside.c_str()) != 0) return path_errno(path_, errno);
  sync_parent(path_);
  return aside.string();
}

secret_store::LockResult DpapiFileStore::lock_exclusive() { return lock_exclusive_within(lock_timeout_); }

secret_store::LockResult DpapiFileStore::lock_exclusive_within(std::chrono::milliseconds max_wait) {
  // Missing folders are created here, so a caller can take the lock before the first save. With a
  // store time-out of 10000 ms, a max_wait of 500 waits 500 ms and one of 60000 waits 10000 ms.
  auto lock = lock_file(lock_path(path_), true, std::min(max_wait, lock_timeout_));
  if (!lock) return path_error(path_, lock.error().text());
  return std::move(*lock);
}

}  // namespace lumaro::platform::protected_data
