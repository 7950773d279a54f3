#include "lumaro/host_app/file_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/base/private_files.h"
#include "lumaro/base/utf8.h"

namespace lumaro::host_app {

std::string IoError::text() const { return fmt::format("{} (os error {})", std::strerror(code), code); }

namespace {

std::expected<void, IoError> make_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (const std::error_code error = base::make_private_folder(parent, false)) return std::unexpected(IoError{error.value()});
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError{errno});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = make_parent(path); !made) return made;
  std::filesystem::path temporary = path;
  temporary.replace_filename(path.filename().string() + ".new");
  if (!path.has_filename()) temporary = path / "new";
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::PRIVATE_FILE_MODE));
  if (!fd.valid()) return std::unexpected(IoError{errno});
  // A temporary file that is not renamed is never left behind, empty or cut short.
  const auto fail = [&temporary](int code) {
    ::unlink(temporary.c_str());
    return std::unexpected(IoError{code});
  };
  if (const int err = base::keep_file_private(fd.get())) return fail(err);
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error().code);
  // On the disk before the rename, so that a crash leaves the old file or the new one whole.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (!fd.close()) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // Best effort: the rename itself is durable once the folder is synced.
  base::UniqueFd folder(::open(path.has_parent_path() ? path.parent_path().c_str() : ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  return {};
}

std::string InstanceLockError::text() const {
  if (kind == Kind::AlreadyRunning) return "KIVO is already running";
  return "cannot take the single-instance lock: " + error.text();
}

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& path) {
  if (auto made = make_parent(path); !made) {
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Failed, made.error()});
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, base::PRIVATE_FILE_MODE));
  if (!fd.valid()) return std::unexpected(InstanceLockError{InstanceLockError::Kind::Failed, IoError{errno}});
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of any file size
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    const int code = errno;
    if (code == EAGAIN || code == EACCES) {
      return std::unexpected(InstanceLockError{InstanceLockError::Kind::AlreadyRunning, {}});
    }
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Failed, IoError{code}});
  }
  return InstanceLock(std::move(fd));
}

std::optional<std::string> env_var_nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace lumaro::host_app
