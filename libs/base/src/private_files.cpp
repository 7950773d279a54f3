#include "lumaro/base/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lumaro::base {

namespace {

constexpr mode_t OTHERS = S_IRWXG | S_IRWXO;

std::error_code errno_code(int err) { return std::error_code(err, std::system_category()); }

}  // namespace

std::error_code make_private_folder(const std::filesystem::path& folder, bool narrow) {
  if (folder.empty()) return {};
  // The levels that are missing, nearest the root first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return errno_code(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return errno_code(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) return errno_code(errno);
  }
  if (!narrow) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno_code(errno);
  if (!S_ISDIR(info.st_mode)) return errno_code(ENOTDIR);
  if ((info.st_mode & OTHERS) != 0 && ::chmod(folder.c_str(), (info.st_mode & S_IRWXU) | PRIVATE_FOLDER_MODE) != 0) {
    return errno_code(errno);
  }
  return {};
}

std::error_code narrow_private_folder(const std::filesystem::path& folder) {
  // Opened once, and looked at and narrowed through that one descriptor.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno == ENOENT ? std::error_code() : errno_code(errno);
  std::error_code first;
  struct stat info {};
  if (::fstat(dir_fd, &info) != 0) {
    first = errno_code(errno);
  } else if ((info.st_mode & OTHERS) != 0 && ::fchmod(dir_fd, (info.st_mode & S_IRWXU) | PRIVATE_FOLDER_MODE) != 0) {
    first = errno_code(errno);
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    const int err = errno;
    ::close(dir_fd);
    return first ? first : errno_code(err);
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // Opened without following a link, so that only the file itself changes.
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat file {};
    int err = ::fstat(fd, &file) != 0 ? errno : 0;
    if (err == 0 && S_ISREG(file.st_mode)) err = keep_file_private(fd);
    ::close(fd);
    if (err != 0 && !first) first = errno_code(err);
  }
  ::closedir(dir);
  return first;
}

int keep_file_private(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if ((info.st_mode & OTHERS) == 0) return 0;
  return ::fchmod(fd, PRIVATE_FILE_MODE) == 0 ? 0 : errno;
}

}  // namespace lumaro::base
