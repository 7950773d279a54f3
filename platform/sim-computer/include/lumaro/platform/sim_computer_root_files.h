// Files in the simulated computer's root folder that several programs share (its state, the USB
// bus): each is read whole and replaced whole, written beside itself as "<path>.new" and renamed
// over its name, so that a reader sees the old text or the new one. The callers serialise writers
// with a lock file of the root. Plain functions on the caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::platform::sim {

// The rest of the open file's text; none when it cannot be read or passes `limit` bytes.
std::optional<std::string> read_root_file(int fd, std::size_t limit);

// Replaces the file at `path` with `text` (mode 0600); false, with errno set and no ".new" file
// left, when that fails.
bool replace_root_file(const std::string& path, std::string_view text);

}  // namespace lumaro::platform::sim
