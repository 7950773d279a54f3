// The page's commands: dispatch_command matches one of the 50 names, decodes its arguments from
// the JSON object, runs it and answers once with JSON text or a refusal text.
//
// Most commands run inside the dispatch; repair, bind_usb_device, unbind_usb_device,
// update_install and update_check_now answer later from a thread of their own. Parts of the app
// that are not set up in CommandServices give their "not configured" answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/json.h"
#include "lumaro/desktop/shell.h"

namespace lumaro::desktop {

// The answer to one command: JSON text, or the refusal text.
using CommandAnswer = std::function<void(std::expected<std::string, std::string> answer)>;

enum class SignInError : std::uint8_t {
  network, invalidEmail, wrongLink, expiredLink, wrongPassword, tooManyAttempts, sessionEnded, notConfigured,
  unknown,
};
enum class LinkError : std::uint8_t {
  network, rateLimited, wrongCode, codeExpired, codeUsed, unauthenticated, emailUnverified, refused, notConfigured,
  error,
};

// "ok" for none, else the error's word.
std::string_view sign_in_answer(std::optional<SignInError> error);
std::string_view link_answer(std::optional<LinkError> error);

inline constexpr std::size_t ACCOUNT_EMAIL_LIMIT = 508;
inline constexpr std::size_t ACCOUNT_PASSWORD_LIMIT = 4096;
inline constexpr std::size_t ACCOUNT_CODE_LIMIT = 200;
inline constexpr std::size_t ACCOUNT_PAGE_TEXT_CHARS = 500;
inline constexpr std::size_t CLIPBOARD_LIMIT = 1048576;
inline constexpr std::string_view TEST_ACCOUNT_EMAIL = "tester@example.com";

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

struct CommandServices {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<AccountService> account;  // none: not configured
  std::function<base::JsonValue()> app_info;
  std::function<base::JsonValue()> ui_settings;
  // Writes the settings (an object or an array of their values): when written, the record's
  // shareUsageData; nothing when not written; the refusal text when the value is no record.
  std::function<std::expected<std::optional<bool>, std::string>(const base::JsonValue& settings)> save_ui_settings;
  std::function<void(bool share)> share_usage_data;  // the usage and crash-report switches
  std::function<std::optional<std::string>()> update_state;
  // The task bodies; each answers its word.
  std::function<std::string(std::string_view from)> update_install;
  std::function<std::string()> repair;
  std::function<std::string(std::string_view id, bool bind)> cable_setup;
};

// Whether the name is a command; when it is, `answer` is called exactly once, now or later.
bool dispatch_command(const CommandServices& services, std::string_view name, std::string_view args_json,
                      CommandAnswer answer);

// The page ready: takes the held notifications, logs the line and shows the window when a
// prompt was waiting.
std::vector<std::string> page_ready(Shell& shell);

// Hands the target to the system's "open" on a "shell-open" thread; failures are logged.
void open_in_background(const std::shared_ptr<Shell>& shell, std::string target, std::string label);

}  // namespace lumaro::desktop
