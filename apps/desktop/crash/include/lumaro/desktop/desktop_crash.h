// The desktop app's crash reporting: the CrashReporting seam filled with the crash-report
// library over the native crash handler, the app's HTTPS client, its log and the atomic file
// write. make_crash in AppSeams takes desktop_crash_reporting.
//
// The object holds the Scrubber built from the set-up's names (scrubber_names over the
// computer's names and the environment) and the crash-reporting state; start, configure and
// on_state may come from any thread (the state's own mutex orders configuration changes).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "lumaro/base/json.h"
#include "lumaro/crash_report/crash_reporting.h"
#include "lumaro/crash_report/scrubber.h"
#include "lumaro/desktop/app_seams.h"

namespace lumaro::desktop {

// What the build decides: its crash-report configuration block and whether it is a debug build.
struct CrashBuild {
  std::string_view config_json = crash_report::EMBEDDED_CRASH_CONFIG;
#ifdef NDEBUG
  bool debug_build = false;
#else
  bool debug_build = true;
#endif
};

class DesktopCrashReporting final : public CrashReporting {
 public:
  DesktopCrashReporting(const CrashInputs& inputs, const CrashBuild& build);

  void start(bool consent) override;          // start_crash_reporting
  void configure(bool may_run) override;      // configure_crash_reporting
  void on_state(const base::JsonValue& state) override;  // remember_state_names, then the scrubbed copy

  const std::shared_ptr<crash_report::Scrubber>& scrubber() const { return scrubber_; }
  crash_report::CrashReporting& reporting() { return *reporting_; }
  // The last published state, scrubbed.
  base::JsonValue ui_state() const;

 private:
  std::shared_ptr<crash_report::Scrubber> scrubber_;
  std::unique_ptr<crash_report::CrashReporting> reporting_;
  mutable std::mutex state_mutex_;
  base::JsonValue ui_state_;
};

// The factory of AppSeams::make_crash (the built-in configuration; none in demo mode).
std::shared_ptr<CrashReporting> desktop_crash_reporting(const CrashInputs& inputs);

// Adds the names shown in the state (host, network, devices, pairing code ...) to the scrubber.
void remember_state_names(crash_report::Scrubber& scrubber, const base::JsonValue& state);

// The state with every text scrubbed (keys as they are).
base::JsonValue scrub_ui_state(const crash_report::Scrubber& scrubber, const base::JsonValue& state);

}  // namespace lumaro::desktop
