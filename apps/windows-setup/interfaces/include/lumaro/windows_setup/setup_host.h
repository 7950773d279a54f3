// SetupHost: what the `lumaro-setup` entry needs of the computer beside the two tables: the
// running program's path, elevation, the Windows full-path function and the global setup
// mutex. The platform layer supplies the real one; tests supply fakes.
//
// One host per process, used from the entry's one thread. The host owns the SetupSystem and
// SetupTrust it hands out; every step of the process sees the same pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumaro/windows_setup/setup_result.h"
#include "lumaro/windows_setup/setup_system.h"
#include "lumaro/windows_setup/setup_trust.h"

namespace lumaro::windows_setup {

// The name of the one global setup mutex of the computer.
inline constexpr std::string_view setup_mutex_name = "Global\\QuelmarkCo.LumaroApp.SetupHelper";

enum class MutexWait : std::uint8_t {
  Signaled,   // WAIT_OBJECT_0: now held
  Abandoned,  // WAIT_ABANDONED: a former holder ended without releasing; now held
  TimedOut,
  Failed,
};

class SetupHost {
 public:
  virtual ~SetupHost() = default;

  virtual SetupSystem& system() = 0;
  virtual SetupTrust& trust() = 0;

  // The running executable's full Windows path; the error is the system's reason.
  virtual SetupResult<std::string> executable_path() = 0;
  // The process token's elevation; every failure counts as not elevated.
  virtual bool is_elevated() = 0;
  // GetFullPathNameW: lexical, the disk is not consulted; the error is the system's reason.
  virtual SetupResult<std::string> full_path(std::string_view path) = 0;

  // CreateMutexW (not owned). A failure's text is the full setup error text of
  // "cannot open the mutex {name}" with the thread's last error.
  virtual SetupResult<std::uint64_t> create_mutex(std::string_view name) = 0;
  // WaitForSingleObject on a handle of create_mutex.
  virtual MutexWait wait_mutex(std::uint64_t handle, std::uint32_t milliseconds) = 0;
  // ReleaseMutex; failures ignored.
  virtual void release_mutex(std::uint64_t handle) = 0;
  // CloseHandle; failures ignored.
  virtual void close_handle(std::uint64_t handle) = 0;

  // Called once the gates let a step change the computer, before it runs: a host may complete
  // the computer then (the sandbox writes what every Windows has). Plans, status and dry runs
  // never call it, so they change nothing.
  virtual void prepare_for_changes() {}
};

}  // namespace lumaro::windows_setup
