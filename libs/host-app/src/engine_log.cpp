#include "lumaro/host_app/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lumaro/base/mutex.h"
#include "lumaro/base/private_files.h"
#include "lumaro/base/utf8.h"
#include "lumaro/host_core/civil_date.h"

namespace lumaro::host_app {

WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string utc_time_text(std::uint64_t seconds) { return host_core::format_utc_time(seconds); }

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) base::append_utf8(out, base::decode_utf8_lossy(text, pos));
  return out;
}

namespace {

base::UniqueFd open_append(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::PRIVATE_FILE_MODE));
  // A log kept from an older start may be open to others.
  if (fd.valid() && base::keep_file_private(fd.get()) != 0) return base::UniqueFd();
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<EngineLog>, IoError> EngineLog::open(const std::filesystem::path& folder,
                                                                    const LogFileSpec& spec, WallClock clock) {
  if (const std::error_code error = base::make_private_folder(folder)) return std::unexpected(IoError{error.value()});
  const std::filesystem::path path = folder / spec.name;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= spec.limit) {
    if (::rename(path.c_str(), (folder / spec.old_name).c_str()) != 0) return std::unexpected(IoError{errno});
  }
  base::UniqueFd fd = open_append(path);
  if (!fd.valid()) return std::unexpected(IoError{errno});
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError{errno});
  return std::make_shared<EngineLog>(folder, spec, std::move(clock), std::move(fd),
                                     static_cast<std::uint64_t>(info.st_size));
}

bool EngineLog::reopen_locked() {
  file_.reset();
  const std::filesystem::path current = path();
  if (::access(current.c_str(), F_OK) == 0 && ::rename(current.c_str(), (folder_ / spec_.old_name).c_str()) != 0) {
    return false;
  }
  file_ = open_append(current);
  size_ = 0;
  return file_.valid();
}

void EngineLog::write_line(std::string_view text) {
  std::string line = utc_time_text(unix_seconds(clock_()));
  line += ' ';
  line += lossy_utf8(text);
  line += '\n';
  base::MutexLock lock(mutex_);
  if (!file_.valid() || size_ + line.size() > spec_.limit) {
    if (!reopen_locked()) return;
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(file_.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == line.size() || (written > 0 && !drop_tail_locked(written))) size_ += written;
}

bool EngineLog::drop_tail_locked(std::size_t count) {
  // The file is appended to, so the cut line is its last `count` bytes: the next line then
  // starts a line of its own.
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < count) return false;
  return ::ftruncate(file_.get(), info.st_size - static_cast<off_t>(count)) == 0;
}

std::expected<std::shared_ptr<EngineLog>, IoError> open_engine_log(const std::filesystem::path& folder,
                                                                   WallClock clock) {
  return EngineLog::open(folder, ENGINE_LOG_SPEC, std::move(clock));
}

}  // namespace lumaro::host_app
