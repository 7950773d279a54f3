// Crash reporting's set-up: whether the app reports crashes (a configured endpoint, not a
// debug build, and the user shares usage data), the running client with its transport, the
// panic hook, the native crash handler, and the report of a native crash left by the last run.
//
// CrashReporting is one per app, shared by reference; its mutex orders every configuration
// change, so start and configure may come from any thread. The platform's facilities come in
// as CrashHooks. Log lines begin "crash reporting: ".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/log.h"
#include "lumaro/crash_report/crash_client.h"
#include "lumaro/crash_report/panic_hook.h"
#include "lumaro/crash_report/scrubber.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::crash_report {

// The crash-report configuration built into the app; this build carries no endpoint.
inline constexpr std::string_view EMBEDDED_CRASH_CONFIG = R"({
  "$comment": "sentryDsn: the crash-report project's DSN (https, public key only); null keeps crash reporting off",
  "sentryDsn": null
})";

inline constexpr double MAX_PENDING_RECORD_AGE_SECONDS = 2'592'000;  // 30 days

// The endpoint of a configuration block: its "sentryDsn" text when it is a DSN with the scheme
// https and no secret key; otherwise nothing.
std::optional<Dsn> crash_config(std::string_view config_json = EMBEDDED_CRASH_CONFIG);

struct OsInfo {
  std::string name;
  std::string version;
};

struct CrashHooks {
  std::function<std::expected<void, std::string>(const std::filesystem::path& record, std::string_view release)>
      install_native_crash_handler;
  std::function<bool()> disarm_native_crash_handler;
  ModuleLookup module_at;
  std::function<std::vector<StackFrame>()> capture_stack;
  std::function<OsInfo()> os_info;
  std::function<std::shared_ptr<const web_request::HttpClient>()> http_client;
  base::LineSink log;
  // The atomic file write (crash-reports-today.txt).
  std::function<void(const std::filesystem::path&, std::string_view)> write_file;
  std::function<std::uint64_t()> day_clock;                     // empty: the system clock's day
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

struct CrashReportingConfig {
  std::filesystem::path data_folder;
  std::optional<Dsn> endpoint;
  bool debug_build = false;
  std::string environment = "testers";
  std::string version;
  std::uint8_t kind = CRASH_KIND_SIGNAL;  // of the app's own modules
  std::uint8_t arch = CRASH_ARCH_X86_64;
  bool report_panics = true;
  CrashHooks hooks;
  std::shared_ptr<Scrubber> scrubber;
};

class CrashReporting {
 public:
  explicit CrashReporting(CrashReportingConfig config);
  // Closes a running client.
  ~CrashReporting();
  CrashReporting(const CrashReporting&) = delete;
  CrashReporting& operator=(const CrashReporting&) = delete;

  const CrashReportingConfig& config() const { return config_; }
  std::filesystem::path pending_record_path() const;
  std::shared_ptr<CrashClient> client() const;

 private:
  friend void configure_crash_reporting(CrashReporting&, bool);
  void log(std::string_view line) const;
  void switch_on();
  void switch_off();
  void report_pending_crash();

  CrashReportingConfig config_;
  mutable std::mutex mutex_;
  std::shared_ptr<CrashClient> client_;
};

// At the app's set-up with the stored setting: configures when an endpoint is there and the
// build is no debug build; otherwise logs "crash reporting: off ({reason})" and deletes the
// pending record, and nothing else of crash reporting runs.
void start_crash_reporting(CrashReporting& reporting, bool share);

// Switches to match the setting: off stops a running client and deletes the pending record;
// on starts the client, panic reporting and the native handler, then reports a pending crash.
void configure_crash_reporting(CrashReporting& reporting, bool share);

// Removes crash-pending.bin; a missing file is fine, other failures are logged.
void delete_pending_crash_record(const CrashReporting& reporting);

}  // namespace lumaro::crash_report
