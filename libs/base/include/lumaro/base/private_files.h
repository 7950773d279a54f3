// The user's own data on disk: folders only the user may enter (0700) and files only the user
// may read or write (0600), also when a folder or file is already there with a wider mode (from
// an older build, or a umask that let others in). Plain functions, safe on any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace lumaro::base {

inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Makes `folder` and its missing parents, each level it makes with PRIVATE_FOLDER_MODE. With
// `narrow`, an existing `folder` that others may enter is narrowed to PRIVATE_FOLDER_MODE too
// (its parents are left as they are). The first failure's error code, or none.
std::error_code make_private_folder(const std::filesystem::path& folder, bool narrow = true);

// When `folder` is there: narrows it to PRIVATE_FOLDER_MODE and each regular file directly in it
// to PRIVATE_FILE_MODE (links are not followed). A missing folder is left missing. The first
// failure's error code, or none; the other entries are still narrowed.
std::error_code narrow_private_folder(const std::filesystem::path& folder);

// Narrows an open file that others may read or write to PRIVATE_FILE_MODE; 0 or the errno.
int keep_file_private(int fd);

}  // namespace lumaro::base
