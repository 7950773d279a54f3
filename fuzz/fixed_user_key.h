// A user key folder with a fixed key, so that the fuzz programs and the seed writer seal and
// open protected blobs alike. The folder lives under the system's temporary folder, one per
// process, and is left behind (a few bytes).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lumaro/platform/protected_data.h"

namespace lumaro::fuzz {

inline void use_fixed_user_key() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lumaro-fuzz-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string path = (dir / platform::protected_data::USER_KEY_FILE_NAME).string();
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) std::abort();
  ::close(fd);
  ::setenv(std::string(platform::protected_data::USER_KEY_DIR_ENV).c_str(), dir.c_str(), 1);
}

}  // namespace lumaro::fuzz
