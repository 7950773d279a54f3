// The link of a SimComputer to its root folder (internal to the computer's library).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::sim {

// Which version of the state file was read last.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  off_t size = -1;
  bool operator==(const FileIdentity&) const = default;
};

struct SimComputer::RootLink {
  std::string root;
  std::string state_path;
  base::UniqueFd lock;  // the root's lock file, flock'ed around each change
  FileIdentity seen;
  std::uint64_t generation = 0;
};

}  // namespace lumaro::platform::sim
