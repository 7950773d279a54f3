#include "lumaro/vdd/vdd_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace lumaro::vdd {
namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  return {};
}

}  // namespace

VddPaths VddPaths::in(const std::optional<std::filesystem::path>& app_folder) {
  VddPaths paths;
  if (app_folder) paths.record = *app_folder / VDD_RECORD_FILE;
  return paths;
}

std::expected<void, std::string> lock_vdd(VddPaths& paths) {
  if (paths.lock.valid()) return {};
  if (!paths.record) return std::unexpected(std::string("there is no %LOCALAPPDATA% to keep the lock in"));
  const std::filesystem::path lock_path = paths.record->parent_path() / VDD_LOCK_FILE;
  if (auto made = make_folder(lock_path.parent_path()); !made) return made;
  base::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(fmt::format("{} is locked by another process", lock_path.string()));
    return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text(errno)));
  }
  paths.lock = std::move(fd);
  return {};
}

std::expected<void, std::string> write_vdd_record(const VddPaths& paths, bool attached) {
  if (!paths.record) return std::unexpected(std::string("there is no %LOCALAPPDATA% to keep the record in"));
  const std::filesystem::path& path = *paths.record;
  if (!attached) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("cannot delete {}: {}", path.string(), errno_text(errno)));
    }
    return {};
  }
  if (auto made = make_folder(path.parent_path()); !made) return made;
  const std::filesystem::path temporary = path.string() + fmt::format(".{}.tmp", ::getpid());
  auto fail = [&](int code) {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), errno_text(code)));
  };
  {
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(errno);
    const std::size_t length = std::strlen(VDD_RECORD_TEXT);
    const ssize_t written = ::write(fd.get(), VDD_RECORD_TEXT, length);
    if (written != static_cast<ssize_t>(length)) return fail(written < 0 ? errno : EIO);
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

bool vdd_record_exists(const VddPaths& paths) {
  std::error_code error;
  return paths.record && std::filesystem::exists(*paths.record, error);
}

}  // namespace lumaro::vdd
