/*
 * Stands in for a launcher in tests: both run methods log the call and take the next scripted
 * launch, then map it as the Linux launcher does.
 */
#include "lumaro/platform/elevated_start_sim.h"

namespace lumaro::platform::elevated_start::sim {

void SimElevatedLauncher::script(ShellLaunch launch) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(launch));
}

std::vector<LaunchCall> SimElevatedLauncher::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Logging and taking the answer share one lock, so the nth call gets the nth scripted launch even
// across threads.
ShellLaunch SimElevatedLauncher::next(LaunchCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  // A default ShellLaunch is a program that exited with 0.
  if (script_.empty()) return {};
  ShellLaunch launch = std::move(script_.front());
  script_.pop_front();
  return launch;
}

HelperRun SimElevatedLauncher::run_elevated_and_wait(const std::filesystem::path& file, std::string_view parameters,
                                                     const std::filesystem::path& folder) {
  return helper_run_from(next({file, std::string(parameters), folder, true}));
}

ElevatedStart SimElevatedLauncher::run_elevated(const std::filesystem::path& file, std::string_view parameters,
                                                const std::filesystem::path& folder) {
  return elevated_start_from(next({file, std::string(parameters), folder, false}));
}

}  // namespace lumaro::platform::elevated_start::sim
