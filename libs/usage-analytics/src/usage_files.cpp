#include "lumaro/usage_analytics/usage_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/private_files.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::usage_analytics {
namespace {

using base::UniqueFd;

std::unexpected<FileError> fail(int code) { return std::unexpected(FileError{code}); }

std::expected<UniqueFd, FileError> open_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  return fd;
}

// A regular file with one name, or the reason to refuse it.
std::expected<void, FileError> check_plain(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return fail(ELOOP);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (st.st_nlink > 1) return fail(EMLINK);
  return {};
}

std::expected<void, FileError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string FileError::text() const { return fmt::format("{} (os error {})", std::strerror(code), code); }
bool FileError::not_found() const { return code == ENOENT; }

std::expected<std::string, FileError> read_usage_file(const std::filesystem::path& path) {
  auto folder = open_folder(path);
  if (!folder) return std::unexpected(folder.error());
  UniqueFd fd(::openat(folder->get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (auto plain = check_plain(st); !plain) return std::unexpected(plain.error());
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, FileError> write_usage_file(const std::filesystem::path& path, std::string_view bytes,
                                                FileReach reach) {
  const bool own = reach == FileReach::User;
  std::error_code made;
  if (!path.parent_path().empty()) {
    if (own) {
      made = base::make_private_folder(path.parent_path(), false);
    } else {
      std::filesystem::create_directories(path.parent_path(), made);
    }
  }
  if (made) return fail(made.value());
  auto folder = open_folder(path);
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->get();
  const std::string name = path.filename().string();
  const std::string temporary = name + ".new";

  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto plain = check_plain(st); !plain) return std::unexpected(plain.error());
  } else if (errno != ENOENT) {
    return fail(errno);
  }
  // Whatever stands at the temporary name (a link included) goes; the new file is made afresh.
  if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        own ? base::PRIVATE_FILE_MODE : 0644));
  if (!fd.valid()) return fail(errno);
  auto written = write_all(fd.get(), bytes);
  if (written && !fd.close()) written = fail(errno);
  if (written && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) written = fail(errno);
  if (!written) ::unlinkat(dir, temporary.c_str(), 0);
  return written;
}

std::expected<void, FileError> remove_usage_file(const std::filesystem::path& path) {
  auto folder = open_folder(path);
  if (!folder) return std::unexpected(folder.error());
  if (::unlinkat(folder->get(), path.filename().c_str(), 0) != 0) return fail(errno);
  return {};
}

bool usage_file_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace lumaro::usage_analytics
