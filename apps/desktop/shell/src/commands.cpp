#include "lumaro/desktop/commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "lumaro/base/thread.h"
#include "lumaro/base/try.h"
#include "lumaro/desktop/windows_helpers.h"

namespace lumaro::desktop {
namespace {

using Result = std::expected<std::string, std::string>;  // the answer's JSON text, or the refusal

constexpr std::array<std::string_view, 10> SIGN_IN_WORDS{
    "ok", "network", "invalidEmail", "wrongLink", "expiredLink", "wrongPassword", "tooManyAttempts", "sessionEnded",
    "notConfigured", "unknown"};
constexpr std::array<std::string_view, 11> LINK_WORDS{
    "ok", "network", "rateLimited", "wrongCode", "codeExpired", "codeUsed", "unauthenticated", "emailUnverified",
    "refused", "notConfigured", "error"};

std::string flag(bool value) { return value ? "true" : "false"; }
std::string nothing() { return "null"; }
std::string word(std::string_view text) { return base::json_text(base::JsonValue(text)); }
std::string text_or_null(const std::optional<std::string>& text) { return base::json_text(base::JsonValue::text_or_null(text)); }

// The arguments of one command, read by key.
class Args {
 public:
  Args(std::string_view command, base::JsonValue value) : command_(command), value_(std::move(value)) {}

  std::expected<std::string, std::string> text(std::string_view key) const {
    const base::JsonValue* v = value_.find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(wrong(key, "a text"));
    return *v->as_string();
  }
  std::expected<bool, std::string> boolean(std::string_view key) const {
    const base::JsonValue* v = value_.find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->as_bool()) return std::unexpected(wrong(key, "true or false"));
    return *v->as_bool();
  }
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const base::JsonValue* v = value_.find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(wrong(key, "a text or null"));
    return std::optional<std::string>(*v->as_string());
  }
  std::expected<base::JsonValue, std::string> record(std::string_view key) const {
    const base::JsonValue* v = value_.find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_object() && !v->is_array()) return std::unexpected(wrong(key, "a record"));
    return *v;
  }

 private:
  std::string missing(std::string_view key) const {
    return "command " + std::string(command_) + " is missing the argument " + std::string(key);
  }
  std::string wrong(std::string_view key, std::string_view kind) const {
    return "command " + std::string(command_) + ": the argument " + std::string(key) + " must be " + std::string(kind);
  }

  std::string_view command_;
  base::JsonValue value_;
};

using Handler = Result (*)(const CommandServices&, const Args&);

struct Command {
  std::string_view name;
  bool task;
  Handler run;
};

Shell& shell_of(const CommandServices& s) { return *s.shell; }

using host_app::Engine;

// An engine operation that answers whether it took the command: false without an engine.
template <class F>
Result engine_flag(const CommandServices& s, F&& op) {
  return flag(s.shell->with_engine(op).value_or(false));
}

// An engine operation without an answer: null, with or without an engine.
template <class F>
Result engine_call(const CommandServices& s, F&& op) {
  (void)s.shell->with_engine(op);
  return nothing();
}

// The account service, once it is configured and started.
std::shared_ptr<AccountService> account_of(const CommandServices& s) {
  return s.account ? s.account->service() : nullptr;
}

Result open_log_folder(const CommandServices& s, const Args&) {
  std::error_code error;
  const auto& folder = s.shell->folders().logs;
  std::filesystem::create_directories(folder, error);
  if (error) {
    s.shell->log("ui: cannot create the log folder: " + error.message());
    return nothing();
  }
  open_in_background(s.shell, folder.string(), "the log folder");
  return nothing();
}

Result open_url(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto url, a.text("url"));
  if (!is_https_link(url)) {
    s.shell->log("ui: open_url refused an address that is not an https:// link");
    return flag(false);
  }
  open_in_background(s.shell, std::move(url), "a link");
  return flag(true);
}

Result copy_text(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto text, a.text("text"));
  if (text.size() > CLIPBOARD_LIMIT) {
    s.shell->log("ui: cannot copy to the clipboard: the text is longer than " + std::to_string(CLIPBOARD_LIMIT) +
                 " bytes");
    return flag(false);
  }
  auto window = s.shell->window();
  auto copied = window ? window->copy_text(text) : std::unexpected(std::string("no window"));
  if (!copied) {
    s.shell->log("ui: cannot copy to the clipboard: " + copied.error());
    return flag(false);
  }
  return flag(true);
}

Result notify(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto title, a.text("title"));
  LM_TRY_ASSIGN(auto body, a.text("body"));
  auto window = s.shell->window();
  auto shown = window ? window->notify(title, body) : std::unexpected(std::string("no window"));
  if (!shown) s.shell->log("ui: cannot show a notification: " + shown.error());
  return nothing();
}

Result update_tray(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto tooltip, a.text("tooltip"));
  LM_TRY_ASSIGN(auto open, a.text("open"));
  LM_TRY_ASSIGN(auto disconnect, a.text("disconnect"));
  LM_TRY_ASSIGN(auto disconnect_enabled, a.boolean("disconnectEnabled"));
  LM_TRY_ASSIGN(auto turn, a.optional_text("turn"));
  LM_TRY_ASSIGN(auto turn_id, a.optional_text("turnId"));
  LM_TRY_ASSIGN(auto turn_to, a.optional_text("turnTo"));
  LM_TRY_ASSIGN(auto quit, a.text("quit"));
  LM_TRY_ASSIGN(auto update, a.optional_text("update"));
  s.shell->set_tray_words(TrayWordsInput{std::move(tooltip), std::move(open), std::move(disconnect), std::move(turn),
                                         std::move(quit), std::move(turn_id), std::move(turn_to), std::move(update),
                                         disconnect_enabled});
  return nothing();
}

Result read_document_command(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto name, a.text("name"));
  const auto folder = s.shell->exe_path().parent_path();
  if (folder.empty()) return std::unexpected(std::string("the executable has no folder"));
  auto text = read_document(name, folder);
  if (!text) return std::unexpected(text.error());
  return word(*text);
}

Result save_ui_settings(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto settings, a.record("settings"));
  if (!s.save_ui_settings) return flag(false);
  auto saved = s.save_ui_settings(settings);
  if (!saved) return std::unexpected(saved.error());
  if (!saved->written) return flag(false);
  if (s.share_usage_data) s.share_usage_data(saved->share);
  return flag(saved->whole);
}

Result set_start_at_sign_in(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto enabled, a.boolean("enabled"));
  const auto& service = s.shell->sign_in();
  auto changed = service ? service->set_enabled(enabled) : std::unexpected(std::string("not available"));
  if (!changed) {
    s.shell->log("ui: cannot change the start at sign-in: " + changed.error());
    return flag(false);
  }
  s.shell->log(enabled ? "ui: start at sign-in on" : "ui: start at sign-in off");
  return flag(true);
}

Result cable(const CommandServices& s, const Args& a, bool bind) {
  LM_TRY_ASSIGN(auto id, a.text("id"));
  return word(s.cable_setup ? s.cable_setup(id, bind) : std::string("missing"));
}

bool too_long(const std::string& text, std::size_t limit) { return text.size() > limit; }

Result sign_in_word(const CommandServices& s, std::optional<SignInError> (*call)(AccountService&)) {
  const auto account = account_of(s);
  if (!account) return word("notConfigured");
  return word(sign_in_answer(call(*account)));
}

Result send_link(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto email, a.text("email"));
  LM_TRY_ASSIGN(auto title, a.text("title"));
  LM_TRY_ASSIGN(auto done, a.text("done"));
  LM_TRY_ASSIGN(auto refused, a.text("refused"));
  const auto account = account_of(s);
  if (!account) return word("notConfigured");
  if (too_long(email, ACCOUNT_EMAIL_LIMIT)) return word("invalidEmail");
  return word(sign_in_answer(account->send_sign_in_link(email, first_chars(title, ACCOUNT_PAGE_TEXT_CHARS),
                                                      first_chars(done, ACCOUNT_PAGE_TEXT_CHARS),
                                                      first_chars(refused, ACCOUNT_PAGE_TEXT_CHARS))));
}

Result sign_in_password(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto email, a.text("email"));
  LM_TRY_ASSIGN(auto password, a.text("password"));
  const auto account = account_of(s);
  if (!account) return word("notConfigured");
  if (too_long(email, ACCOUNT_EMAIL_LIMIT)) return word("invalidEmail");
  if (too_long(password, ACCOUNT_PASSWORD_LIMIT)) return word("wrongPassword");
  return word(sign_in_answer(account->sign_in_with_password(email, password)));
}

Result password_reset(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto email, a.text("email"));
  const auto account = account_of(s);
  if (!account) return word("notConfigured");
  if (too_long(email, ACCOUNT_EMAIL_LIMIT)) return word("invalidEmail");
  return word(sign_in_answer(account->send_password_reset(email)));
}

Result approve_code(const CommandServices& s, const Args& a) {
  LM_TRY_ASSIGN(auto code, a.text("code"));
  const auto account = account_of(s);
  if (!account) return word("notConfigured");
  if (too_long(code, ACCOUNT_CODE_LIMIT)) return word("wrongCode");
  return word(link_answer(account->approve_code(code)));
}

// By name.
constexpr auto COMMANDS = std::to_array<Command>({
    {"account_approve_code", true, approve_code},
    {"account_cancel_link", true,
     [](const CommandServices& s, const Args&) -> Result {
       if (const auto account = account_of(s)) account->cancel_link();
       return nothing();
     }},
    {"account_confirm_link", true,
     [](const CommandServices& s, const Args&) {
       return sign_in_word(s, [](AccountService& a) { return a.confirm_link(); });
     }},
    {"account_password_reset", true, password_reset},
    {"account_send_link", true, send_link},
    {"account_sign_in_password", true, sign_in_password},
    {"account_sign_out", true,
     [](const CommandServices& s, const Args&) -> Result {
       if (const auto account = account_of(s)) account->sign_out();
       return nothing();
     }},
    {"account_sign_out_others", true,
     [](const CommandServices& s, const Args&) -> Result {
       const auto account = account_of(s);
       if (!account) return word("notConfigured");
       return word(link_answer(account->sign_out_others()));
     }},
    {"account_start_link", true,
     [](const CommandServices& s, const Args&) {
       return sign_in_word(s, [](AccountService& a) { return a.start_link(); });
     }},
    {"account_state", true,
     [](const CommandServices& s, const Args&) -> Result {
       const auto account = account_of(s);
       // The view object itself, as the other records travel; null until the service has one.
       return account ? account->view_json().value_or("null") : nothing();
     }},
    {"account_test_approve", true,
     [](const CommandServices& s, const Args&) -> Result {
       const auto account = account_of(s);
       if (!account) return flag(false);
       return flag(account->test_approve(TEST_ACCOUNT_EMAIL).value_or(false));
     }},
    {"allow_input", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto allowed, a.boolean("allowed"));
       return engine_call(s, [&](Engine& e) { e.allow_input(allowed); });
     }},
    {"app_info", true,
     [](const CommandServices& s, const Args&) -> Result {
       return s.app_info ? s.app_info().compact() : nothing();
     }},
    {"bind_usb_device", true, [](const CommandServices& s, const Args& a) { return cable(s, a, true); }},
    {"cancel_pairing", false,
     [](const CommandServices& s, const Args&) -> Result {
       return engine_call(s, [](Engine& e) { e.cancel_pairing(); });
     }},
    {"choose_orientation", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto orientation, a.text("orientation"));
       LM_TRY_ASSIGN(auto remember, a.boolean("remember"));
       return engine_flag(s, [&](Engine& e) { return e.choose_orientation(id, orientation, remember); });
     }},
    {"connect", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       return engine_flag(s, [&](Engine& e) { return e.connect(id); });
     }},
    {"copy_text", false, copy_text},
    {"disconnect", false,
     [](const CommandServices& s, const Args&) -> Result {
       return engine_call(s, [](Engine& e) { e.disconnect(); });
     }},
    {"disconnect_device", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       return engine_flag(s, [&](Engine& e) { return e.disconnect_device(id); });
     }},
    {"forget", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       return engine_flag(s, [&](Engine& e) { return e.forget(id); });
     }},
    {"get_state", false,
     [](const CommandServices& s, const Args&) -> Result { return text_or_null(s.shell->last_state()); }},
    {"log_line", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto line, a.text("line"));
       s.shell->log_ui_line(line);
       return nothing();
     }},
    {"notify", false, notify},
    {"open_display_settings", false,
     [](const CommandServices& s, const Args&) -> Result {
       open_in_background(s.shell, "ms-settings:display", "the display settings");
       return nothing();
     }},
    {"open_log_folder", false, open_log_folder},
    {"open_network_settings", false,
     [](const CommandServices& s, const Args&) -> Result {
       open_in_background(s.shell, "ms-settings:network-status", "the network settings");
       return nothing();
     }},
    {"open_url", false, open_url},
    {"pair_new_device", false,
     [](const CommandServices& s, const Args&) -> Result {
       return engine_call(s, [](Engine& e) { e.pair_new_device(); });
     }},
    {"read_document", true, read_document_command},
    {"ready", false,
     [](const CommandServices& s, const Args&) -> Result {
       base::JsonValue::Array list;
       for (auto& text : page_ready(shell_of(s))) list.emplace_back(std::move(text));
       return base::JsonValue(std::move(list)).compact();
     }},
    {"refresh", false,
     [](const CommandServices& s, const Args&) -> Result {
       return engine_call(s, [](Engine& e) { e.refresh(); });
     }},
    {"repair", true,
     [](const CommandServices& s, const Args&) -> Result {
       return word(s.repair ? s.repair() : std::string("missing"));
     }},
    {"save_ui_settings", true, save_ui_settings},
    {"set_device_frame_rate", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto value, a.text("value"));
       return engine_flag(s, [&](Engine& e) { return e.set_device_frame_rate(id, value); });
     }},
    {"set_device_orientation", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto setting, a.text("setting"));
       return engine_flag(s, [&](Engine& e) { return e.set_device_orientation(id, setting); });
     }},
    {"set_device_video", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto value, a.text("value"));
       return engine_flag(s, [&](Engine& e) { return e.set_device_video(id, value); });
     }},
    {"set_favorite", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto favorite, a.boolean("favorite"));
       return engine_flag(s, [&](Engine& e) { return e.set_favorite(id, favorite); });
     }},
    {"set_follow_rotation", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto follow, a.boolean("follow"));
       return engine_flag(s, [&](Engine& e) { return e.set_follow_rotation(id, follow); });
     }},
    {"set_nickname", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto nickname, a.text("nickname"));
       return engine_flag(s, [&](Engine& e) { return e.set_nickname(id, nickname); });
     }},
    {"set_start_at_sign_in", true, set_start_at_sign_in},
    {"show_window", false,
     [](const CommandServices& s, const Args&) -> Result {
       if (auto window = s.shell->window()) window->show_window();
       return nothing();
     }},
    {"start_at_sign_in", true,
     [](const CommandServices& s, const Args&) -> Result {
       const auto& service = s.shell->sign_in();
       return flag(service && service->enabled());
     }},
    {"turn_device", false,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto id, a.text("id"));
       LM_TRY_ASSIGN(auto orientation, a.text("orientation"));
       return engine_flag(s, [&](Engine& e) { return e.turn_device(id, orientation); });
     }},
    {"ui_settings", false,
     [](const CommandServices& s, const Args&) -> Result {
       return s.ui_settings ? s.ui_settings().compact() : nothing();
     }},
    {"unbind_usb_device", true, [](const CommandServices& s, const Args& a) { return cable(s, a, false); }},
    {"update_check_now", true, [](const CommandServices&, const Args&) -> Result { return word("off"); }},
    {"update_install", true,
     [](const CommandServices& s, const Args& a) -> Result {
       LM_TRY_ASSIGN(auto from, a.text("from"));
       if (!s.update_install) return word("nothingReady");
       auto answered = s.update_install(from);
       if (!answered) return std::unexpected(answered.error());
       return word(*answered);
     }},
    {"update_state", false,
     [](const CommandServices& s, const Args&) -> Result {
       return s.update_state ? text_or_null(s.update_state()) : nothing();
     }},
    {"update_tray", false, update_tray},
});

constexpr auto COMMAND_NAMES = [] {
  std::array<std::string_view, COMMANDS.size()> names{};
  for (std::size_t i = 0; i < COMMANDS.size(); ++i) names[i] = COMMANDS[i].name;
  return names;
}();
static_assert(std::ranges::adjacent_find(COMMAND_NAMES, std::ranges::greater_equal()) == COMMAND_NAMES.end(),
              "the command table is sorted by name, each name once");

const Command* find_command(std::string_view name) {
  for (const Command& command : COMMANDS)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

std::span<const std::string_view> command_names() { return COMMAND_NAMES; }

std::string_view sign_in_answer(std::optional<SignInError> error) {
  return SIGN_IN_WORDS[error ? static_cast<std::size_t>(*error) + 1 : 0];
}

std::string_view link_answer(std::optional<LinkError> error) {
  return LINK_WORDS[error ? static_cast<std::size_t>(*error) + 1 : 0];
}

std::function<void(bool share)> usage_switches(std::shared_ptr<UsageService> usage,
                                               std::shared_ptr<CrashReporting> crash) {
  return [usage = std::move(usage), crash = std::move(crash)](bool share) {
    if (usage) usage->set_sharing(share);
    if (crash) crash->configure(share);
  };
}

std::vector<std::string> page_ready(Shell& shell) {
  HeldNotifications held = shell.take_held_notifications();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        shell.started_at())
                      .count();
  shell.log("ui: page ready " + std::to_string(ms) + " ms after start (" + std::to_string(held.texts.size()) +
            " notification(s) held for it)");
  if (held.prompt_waiting)
    if (auto window = shell.window()) window->show_window();
  return std::move(held.texts);
}

void open_in_background(const std::shared_ptr<Shell>& shell, std::string target, std::string label) {
  auto started = base::start_thread("shell-open", [shell, target, label] {
    auto window = shell->window();
    auto opened = window ? window->open_target(target) : std::unexpected(std::string("no window"));
    if (!opened) shell->log("ui: cannot open " + label + ": " + opened.error());
  });
  if (!started) {
    std::fprintf(stderr, "ui: cannot open %s: %s\n", label.c_str(), started.error().text().c_str());
    return;
  }
  started->detach();
}

bool dispatch_command(const CommandServices& services, std::string_view name, std::string_view args_json,
                      CommandAnswer answer) {
  const Command* command = find_command(name);
  if (!command) return false;
  auto parsed = base::parse_json(args_json);
  if (!parsed || !parsed->is_object()) {
    answer(std::unexpected("command " + std::string(name) + ": the arguments are not a record"));
    return true;
  }
  if (!services.shell) {
    answer(std::unexpected(std::string("command ") + std::string(name) + ": the shell is not set up"));
    return true;
  }
  if (!command->task) {
    answer(command->run(services, Args(command->name, std::move(*parsed))));
    return true;
  }
  auto shared_answer = std::make_shared<CommandAnswer>(std::move(answer));
  auto started = base::start_thread("shell-task", [services, command, args = std::move(*parsed), shared_answer] {
    Result result;
    try {
      result = command->run(services, Args(command->name, args));
    } catch (const std::exception& error) {
      result = std::unexpected("command " + std::string(command->name) + " ended without an answer: " + error.what());
    } catch (...) {
      result = std::unexpected("command " + std::string(command->name) + " ended without an answer");
    }
    (*shared_answer)(std::move(result));
  });
  if (!started) {
    (*shared_answer)(std::unexpected("command " + std::string(name) + " could not start: " + started.error().text()));
    return true;
  }
  started->detach();
  return true;
}

}  // namespace lumaro::desktop
