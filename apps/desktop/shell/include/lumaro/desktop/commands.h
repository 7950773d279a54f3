// The page's commands: dispatch_command matches one of the table's names, decodes its arguments
// from the JSON object, runs it and answers once with JSON text or a refusal text. The table is
// where a command is named: the page's permissions are made from command_names(), and a test
// holds them and the page's own list (packages/ui/src/bridge/names.ts) to the same set.
//
// Most commands run inside the dispatch, on the window's thread. Those that can wait on a file, a
// lock, a thread or the network answer later from a thread of their own, so that the window
// goes on answering: the account commands (the account's store waits for account.bin's lock),
// save_ui_settings (the crash reporter's switch joins its sending thread), app_info (the
// system's facts are read once, under their lock), start_at_sign_in, set_start_at_sign_in,
// read_document, repair, bind_usb_device, unbind_usb_device, update_install and
// update_check_now. Parts of the app that are not set up in CommandServices give their "not
// configured" answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/base/json.h"
#include "lumaro/desktop/app_seams.h"
#include "lumaro/desktop/shell.h"

namespace lumaro::desktop {

// The answer to one command: JSON text, or the refusal text.
using CommandAnswer = std::function<void(std::expected<std::string, std::string> answer)>;

// "ok" for none, else the error's word.
std::string_view sign_in_answer(std::optional<SignInError> error);
std::string_view link_answer(std::optional<LinkError> error);

inline constexpr std::size_t ACCOUNT_EMAIL_LIMIT = 508;
inline constexpr std::size_t ACCOUNT_PASSWORD_LIMIT = 4096;
inline constexpr std::size_t ACCOUNT_CODE_LIMIT = 200;
inline constexpr std::size_t ACCOUNT_PAGE_TEXT_CHARS = 500;
inline constexpr std::size_t CLIPBOARD_LIMIT = 1048576;
inline constexpr std::string_view TEST_ACCOUNT_EMAIL = "tester@example.com";

// What a settings save did: when the file was written the switches follow `share`; the answer
// is true only when the whole record was taken.
struct SettingsSave {
  bool written = false;
  bool whole = false;
  bool share = true;
};

struct CommandServices {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<DesktopAccount> account;  // none, or no service: not configured
  std::function<base::JsonValue()> app_info;
  std::function<base::JsonValue()> ui_settings;
  // Writes the settings (an object or an array of their values); the refusal text when the value
  // is no record.
  std::function<std::expected<SettingsSave, std::string>(const base::JsonValue& settings)> save_ui_settings;
  std::function<void(bool share)> share_usage_data;  // the usage and crash-report switches
  std::function<std::optional<std::string>()> update_state;
  // The task bodies; each answers its word.
  std::function<std::expected<std::string, std::string>(std::string_view from)> update_install;  // or the refusal
  std::function<std::string()> repair;
  std::function<std::string(std::string_view id, bool bind)> cable_setup;
};

// The switches save_ui_settings turns after a successful save: usage analytics, then crash
// reporting (either may be none).
std::function<void(bool share)> usage_switches(std::shared_ptr<UsageService> usage,
                                               std::shared_ptr<CrashReporting> crash);

// The command table's names, sorted.
std::span<const std::string_view> command_names();

// Whether the name is a command; when it is, `answer` is called exactly once, now or later.
bool dispatch_command(const CommandServices& services, std::string_view name, std::string_view args_json,
                      CommandAnswer answer);

// The page ready: takes the held notifications, logs the line and shows the window when a
// prompt was waiting.
std::vector<std::string> page_ready(Shell& shell);

// Hands the target to the system's "open" on a "shell-open" thread; failures are logged.
void open_in_background(const std::shared_ptr<Shell>& shell, std::string target, std::string label);

}  // namespace lumaro::desktop
