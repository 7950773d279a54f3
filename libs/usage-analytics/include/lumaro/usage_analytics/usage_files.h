// The files of usage data: reading, replacing and removing one file in its folder.
//
// usage-id and usage-off in the machine folder are shared by the elevated setup helper and the
// unelevated app, so no operation here follows a link at the file: a file that is a symbolic
// link or has more than one hard link is refused (ELOOP, EMLINK), reads and writes open it with
// O_NOFOLLOW, a write goes to "<name>.new", made afresh with O_EXCL, and is renamed over the name
// (a failed rename removes it again), and a removal takes the name away, never a link's target.
// Every step after the folder is opened works relative to that folder.
//
// UsageFolder is the machine folder's form: the folder itself is opened once without following
// a link at its name (O_NOFOLLOW | O_DIRECTORY), and every file operation works relative to that
// descriptor, so a folder swapped for a link after the check is never followed.
//
// Failures are FileError values with the system's error number. Safe from any thread; the callers
// serialise writes of one file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumaro/base/unique_fd.h"

namespace lumaro::usage_analytics {

struct FileError {
  int code = 0;
  // "No such file or directory (os error 2)"
  std::string text() const;
  bool not_found() const;
  bool operator==(const FileError&) const = default;
};

[[nodiscard]] std::expected<std::string, FileError> read_usage_file(const std::filesystem::path& path);
// Makes the missing folders (0700), then writes the bytes as described above, for the user alone
// (0600): the app folder's files.
[[nodiscard]] std::expected<void, FileError> write_usage_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::expected<void, FileError> remove_usage_file(const std::filesystem::path& path);
// Whether anything stands at the path (a link counts as itself; markers count by presence).
bool usage_file_present(const std::filesystem::path& path);

class UsageFolder {
 public:
  // ELOOP when the folder itself is a symbolic link, ENOENT when it is missing, ENOTDIR when
  // something else stands there.
  [[nodiscard]] static std::expected<UsageFolder, FileError> open(const std::filesystem::path& folder);
  // Makes the missing folders up to and with `folder`, then opens it as open does.
  [[nodiscard]] static std::expected<UsageFolder, FileError> create(const std::filesystem::path& folder);

  // The file operations above, on a file name in this folder; its files are written for every
  // user of the computer (0644): the machine folder's shared files.
  [[nodiscard]] std::expected<std::string, FileError> read(std::string_view name) const;
  [[nodiscard]] std::expected<void, FileError> write(std::string_view name, std::string_view bytes) const;
  [[nodiscard]] std::expected<void, FileError> remove(std::string_view name) const;
  bool present(std::string_view name) const;

 private:
  explicit UsageFolder(base::UniqueFd fd);
  base::UniqueFd fd_;
};

}  // namespace lumaro::usage_analytics
