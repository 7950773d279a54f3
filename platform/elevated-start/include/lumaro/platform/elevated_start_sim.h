// A launcher that starts nothing: it records each call and answers the next scripted
// ShellLaunch (a helper that exits with 0 when nothing is scripted). Thread-safe.
#pragma once

#include <deque>
#include <mutex>

#include "lumaro/platform/elevated_start.h"

namespace lumaro::platform::elevated_start::sim {

struct LaunchCall {
  std::filesystem::path file;
  std::string parameters;
  std::filesystem::path folder;
  bool waited = false;
  bool operator==(const LaunchCall&) const = default;
};

class SimElevatedLauncher final : public ElevatedLauncher {
 public:
  void script(ShellLaunch launch);
  std::vector<LaunchCall> calls() const;

  HelperRun run_elevated_and_wait(const std::filesystem::path& file, std::string_view parameters,
                                  const std::filesystem::path& folder) override;
  ElevatedStart run_elevated(const std::filesystem::path& file, std::string_view parameters,
                             const std::filesystem::path& folder) override;

 private:
  ShellLaunch next(LaunchCall call);

  mutable std::mutex mutex_;
  std::deque<ShellLaunch> script_;
  std::vector<LaunchCall> calls_;
};

}  // namespace lumaro::platform::elevated_start::sim
