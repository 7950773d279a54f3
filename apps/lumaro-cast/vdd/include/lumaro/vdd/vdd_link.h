// The host's own files beside the outside driver: the lock that lets one host of the user use
// the driver, and the record that says the host has put the driver's monitor on the desktop.
//
// VddPaths owns the lock's handle once lock_vdd took it; dropping the paths releases the lock.
// The record is written through a temporary file and a rename, so a reader never sees a part of
// it. Calls run on one thread at a time (the host's source lock); every failure is a text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lumaro/base/unique_fd.h"

namespace lumaro::vdd {

inline constexpr const char* VDD_RECORD_FILE = "vdd-attached";
inline constexpr const char* VDD_LOCK_FILE = "vdd-host.lock";
inline constexpr const char* VDD_RECORD_TEXT = "Lumaro has the Virtual Display Driver's monitor on the desktop.\r\n";

struct VddPaths {
  // The app folder's record path; none without an app folder.
  std::optional<std::filesystem::path> record;
  base::UniqueFd lock;  // held while valid

  // The record in `app_folder` (the user's LumaroApp folder), or no record without one.
  static VddPaths in(const std::optional<std::filesystem::path>& app_folder);
};

// Takes the whole-file lock of vdd-host.lock beside the record without waiting; succeeds at once
// when `paths` hold it already. "{} is locked by another process" when another holder has it.
std::expected<void, std::string> lock_vdd(VddPaths& paths);

// Writes the record (attached) or deletes it (a missing file is fine).
std::expected<void, std::string> write_vdd_record(const VddPaths& paths, bool attached);

bool vdd_record_exists(const VddPaths& paths);

}  // namespace lumaro::vdd
