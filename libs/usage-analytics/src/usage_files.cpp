/*
 * Reads, replaces, removes and looks for small files through POSIX calls, with failures passed on
 * as the errno value in a FileError. The free functions that read, write or remove open the parent
 * folder for each call, while a UsageFolder holds one folder open, so its calls stay with that
 * folder even if its path is renamed meanwhile. Both ways lead to the same helpers, which take a
 * folder descriptor and a name. They differ in the mode of new files: private for
 * write_usage_file, readable by all users for UsageFolder.
 */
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

// The machine folder's files are read by every user of the computer.
constexpr mode_t SHARED_FILE_MODE = 0644;

std::unexpected<FileError> fail(int code) { return std::unexpected(FileError{code}); }

std::expected<UniqueFd, FileError> open_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent path and means the current folder.
  if (folder.empty()) folder = ".";
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  return fd;
}

// A regular file with one name, or the reason to refuse it.
std::expected<void, FileError> check_plain(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return fail(ELOOP);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // A file with a second hard link could be changed through its other name, and replacing it would
  // leave that name with the old contents.
  if (st.st_nlink > 1) return fail(EMLINK);
  return {};
}

// One write may take just part of the bytes: if 4 of 10 are taken, the loop goes on with the other
// 6. An interrupted call is repeated with the same bytes.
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

std::expected<std::string, FileError> read_in(int dir, const std::string& name) {
  // O_NOFOLLOW makes a link at the name fail, and O_NONBLOCK keeps the open from waiting on a pipe
  // without a writer. The check then runs on the open descriptor, so the file checked is the file
  // read.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// Writes a second file and renames it over the first, so a reader finds either the old contents or
// the new, never a part. On failure the old file stays in place.
std::expected<void, FileError> write_in(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  const std::string temporary = name + ".new";
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A target that exists must be a plain file; a missing one is fine.
    if (auto plain = check_plain(st); !plain) return std::unexpected(plain.error());
  } else if (errno != ENOENT) {
    return fail(errno);
  }
  // Whatever stands at the temporary name (a link included) goes; the new file is made afresh.
  if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
  // With O_EXCL the open fails if something has taken the temporary name since the unlink.
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(errno);
  auto written = write_all(fd.get(), bytes);
  // Closed before the rename, because a write error can show up as late as the close.
  if (written && !fd.close()) written = fail(errno);
  if (written && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) written = fail(errno);
  // The cause is already stored in `written`, so this call cannot overwrite it through errno.
  if (!written) ::unlinkat(dir, temporary.c_str(), 0);
  return written;
}

// A missing file is a failure as well; callers can tell it by not_found().
std::expected<void, FileError> remove_in(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(errno);
  return {};
}

// Looks at the name itself, so a link to nowhere counts as present. Any failure of the call, not
// just a missing file, gives false.
bool present_in(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Folders that already exist are no error.
std::expected<void, FileError> make_folders(const std::filesystem::path& folder) {
  std::error_code made;
  if (!folder.empty()) std::filesystem::create_directories(folder, made);
  if (made) return fail(made.value());
  return {};
}

}  // namespace

// Code 2, for instance, reads "No such file or directory (os error 2)".
std::string FileError::text() const { return fmt::format("{} (os error {})", std::strerror(code), code); }
bool FileError::not_found() const { return code == ENOENT; }

std::expected<std::string, FileError> read_usage_file(const std::filesystem::path& path) {
  auto folder = open_folder(path);
  if (!folder) return std::unexpected(folder.error());
  return read_in(folder->get(), path.filename().string());
}

std::expected<void, FileError> write_usage_file(const std::filesystem::path& path, std::string_view bytes) {
  // The folder has to be made before open_folder can succeed; a bare name has none to make.
  if (!path.parent_path().empty()) {
    if (const std::error_code made = base::make_private_folder(path.parent_path(), false)) return fail(made.value());
  }
  auto folder = open_folder(path);
  if (!folder) return std::unexpected(folder.error());
  return write_in(folder->get(), path.filename().string(), bytes, base::PRIVATE_FILE_MODE);
}

std::expected<void, FileError> remove_usage_file(const std::filesystem::path& path) {
  auto folder = open_folder(path);
  if (!folder) return std::unexpected(folder.error());
  return remove_in(folder->get(), path.filename().string());
}

bool usage_file_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

UsageFolder::UsageFolder(base::UniqueFd fd) : fd_(std::move(fd)) {}

std::expected<UsageFolder, FileError> UsageFolder::open(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved first, since the lstat below may change errno.
    const int code = errno;
    // O_DIRECTORY's refusal of a link is ENOTDIR: a link at the name is ELOOP, whatever it points to.
    struct stat st {};
    if (code == ENOTDIR && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(ELOOP);
    return fail(code);
  }
  return UsageFolder(std::move(fd));
}

// create_directories accepts a link to a folder at this path, but open() then refuses it with
// ELOOP.
std::expected<UsageFolder, FileError> UsageFolder::create(const std::filesystem::path& folder) {
  if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
  return open(folder);
}

std::expected<std::string, FileError> UsageFolder::read(std::string_view name) const {
  return read_in(fd_.get(), std::string(name));
}

std::expected<void, FileError> UsageFolder::write(std::string_view name, std::string_view bytes) const {
  return write_in(fd_.get(), std::string(name), bytes, SHARED_FILE_MODE);
}

std::expected<void, FileError> UsageFolder::remove(std::string_view name) const {
  return remove_in(fd_.get(), std::string(name));
}

bool UsageFolder::present(std::string_view name) const { return present_in(fd_.get(), std::string(name)); }

}  // namespace lumaro::usage_analytics
