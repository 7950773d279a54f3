// The seams through which account sign-in, usage analytics and crash reporting plug into the
// desktop app. Each piece gives the app one factory in AppSeams; the app's setup calls each
// factory once, on the main thread, in the order make_https_client, make_usage, make_crash,
// make_account, and keeps what they return for the rest of the process. The least forms
// (unconfigured_app_seams) are the app of a build without any of the three.
//
// Threads: the services' operations may be called from any thread (commands, the engine's app
// thread, the engine start); an implementation locks what it shares. No operation raises an
// error: failures are logged through the log function handed in.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/base/log.h"
#include "lumaro/host_app/ui_records.h"

namespace lumaro::web_request {
class HttpClient;
}
namespace lumaro::transport {
class Keyring;
}

namespace lumaro::desktop {

// ---- account ---------------------------------------------------------------------------------

enum class SignInError : std::uint8_t {
  network, invalidEmail, wrongLink, expiredLink, wrongPassword, tooManyAttempts, sessionEnded, notConfigured,
  unknown,
};
enum class LinkError : std::uint8_t {
  network, rateLimited, wrongCode, codeExpired, codeUsed, unauthenticated, emailUnverified, refused, notConfigured,
  error,
};

// The account service as the page's commands use it; none of the operations waits for the
// network (each starts its own worker and returns).
class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual std::optional<std::string> view_json() = 0;  // the account view's JSON text
  virtual std::optional<SignInError> send_sign_in_link(std::string_view email, std::string_view title,
                                                       std::string_view done, std::string_view refused) = 0;
  virtual void cancel_link() = 0;
  virtual void sign_out() = 0;
  virtual std::optional<SignInError> sign_in_with_password(std::string_view email, std::string_view password) = 0;
  virtual std::optional<SignInError> send_password_reset(std::string_view email) = 0;
  virtual std::optional<SignInError> start_link() = 0;
  virtual std::optional<SignInError> confirm_link() = 0;
  virtual std::optional<LinkError> approve_code(std::string_view code) = 0;
  // Only the fake backend has it: whether a shown code was approved for `email`.
  virtual std::optional<bool> test_approve(std::string_view email) = 0;
  virtual std::optional<LinkError> sign_out_others() = 0;
};

// What the account start gets when the engine runs it, once, after the engine has started.
struct AccountStartContext {
  std::filesystem::path store_path;  // account.bin in the data folder
  base::LineSink log;                // through Shell::log
  // Sends "lm-account" to the pages with the view object (its JSON text) as the payload; never waits.
  std::function<void(std::string view_json)> emit_account;
  std::shared_ptr<transport::Keyring> keyring;  // the engine's host keyring (the host identity)
};

// The app's handle on the account machinery, made at setup (also in demo mode) and shared by the
// commands and the engine's start.
class DesktopAccount {
 public:
  virtual ~DesktopAccount() = default;
  // The service the commands reach; none while it is not configured (or not started yet): the
  // commands then answer "notConfigured", null or false without a call.
  virtual std::shared_ptr<AccountService> service() = 0;
  // The one-shot account start (chooses the backend, starts the service, subscribes the
  // "lm-account" emitter). Called at most once, on the thread that starts the engine.
  virtual void start(const AccountStartContext& context) = 0;
};

struct AccountInputs {
  std::filesystem::path data_folder;
  bool demo = false;
  base::LineSink log;  // through Shell::log
};

// ---- usage analytics -------------------------------------------------------------------------

struct UsageAppFacts {
  std::string app_version;  // "0.1.2"
  std::string os_version;   // "10.0.<build>", or "unknown"
};

// The hooks of the usage state; each is a small callable that keeps no state of its own.
struct UsageHooks {
  std::function<UsageAppFacts()> app_facts;
  std::function<std::string()> today;                       // the local date, "YYYY-MM-DD"
  std::function<std::array<std::uint8_t, 16>()> random;     // from the system's generator
  std::function<std::uint64_t()> clock_ms;                  // milliseconds since the UNIX epoch
  base::LineSink log;                                       // through Shell::log
};

struct UsageInputs {
  bool demo = false;              // no embedded analytics configuration in demo mode
  bool test_folder = false;       // nor on a test folder (LM_APP_DATA_DIR), which has no machine folder either
  bool share_usage_data = true;   // the UI setting
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> machine_folder;
  UsageHooks hooks;
  std::shared_ptr<web_request::HttpClient> https_client;  // none until the HTTPS client is plugged in
};

class UsageService {
 public:
  virtual ~UsageService() = default;
  // The usage start: the thread "usage", or one log line when not configured. Once, at setup,
  // not in demo mode.
  virtual void start() = 0;
  // Each AppState the Shell publishes (the engine's app thread).
  virtual void on_state(const host_app::AppState& state) = 0;
  // The UI setting changed: logs the change and drops the queue when turned off.
  virtual void set_sharing(bool on) = 0;
  // The update check at start found an installed update.
  virtual void record_update_installed(std::string_view from_version) = 0;
};

// ---- crash reporting -------------------------------------------------------------------------

struct CrashHooks {
  // ("Windows", "10.0.<build>"), or ("Windows", "unknown").
  std::function<std::pair<std::string, std::string>()> system_facts;
  base::LineSink log;  // through Shell::log
  std::shared_ptr<web_request::HttpClient> https_client;
};

struct CrashInputs {
  bool demo = false;  // no embedded crash-report configuration in demo mode
  std::filesystem::path data_folder;
  std::vector<std::string> scrubber_names;  // the computer's names (the scrubber reads the user's itself)
  std::string environment = "testers";
  std::string app_version = "0.1.2";
  CrashHooks hooks;
};

class CrashReporting {
 public:
  virtual ~CrashReporting() = default;
  // At setup, with the UI setting shareUsageData as consent.
  virtual void start(bool consent) = 0;
  // The UI setting was saved with this shareUsageData.
  virtual void configure(bool may_run) = 0;
  // Each published AppState as a JSON value (names to scrub, and the report's context).
  virtual void on_state(const base::JsonValue& state) = 0;
};

// ---- the factories ---------------------------------------------------------------------------

struct AppSeams {
  std::function<std::shared_ptr<web_request::HttpClient>()> make_https_client;  // may answer none
  std::function<std::shared_ptr<UsageService>(const UsageInputs&)> make_usage;
  std::function<std::shared_ptr<CrashReporting>(const CrashInputs&)> make_crash;
  std::function<std::shared_ptr<DesktopAccount>(const AccountInputs&)> make_account;
};

// The least forms, for a build without the three services:
// - usage: start logs "usage: not configured in this build: nothing is sent"; set_sharing logs
//   "usage: sharing anonymous usage data turned on|off" when the value changes; nothing else;
// - crash reporting: start logs "crash reporting: off (not configured in this build)"; configure
//   and on_state do nothing;
// - account: no service ever; start does nothing.
std::shared_ptr<UsageService> unconfigured_usage(const UsageInputs& inputs);
std::shared_ptr<CrashReporting> unconfigured_crash_reporting(const CrashInputs& inputs);
std::shared_ptr<DesktopAccount> unconfigured_account(const AccountInputs& inputs);
AppSeams unconfigured_app_seams();

}  // namespace lumaro::desktop
