// Shell: the desktop app's one shared object. It holds the engine slot through which every
// engine operation passes, the app log, the last state sent to the page, the notifications that
// wait for the page, and the tray's words; the engine's observer publishes through it.
//
// Threads: every operation may be called from any thread. Each mutable part has its own mutex;
// the slot's lock is held across the quick engine operations (they only queue a command), but
// not across Engine::cable_target, so commands and log lines never wait behind its 2 s wait.
// Events go out through WindowActions::emit, which never waits for the UI loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/desktop/shell_text.h"
#include "lumaro/host_app/engine.h"
#include "lumaro/host_app/engine_log.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/host_app/ui_records.h"

namespace lumaro::desktop {

struct AppFolders {
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path metrics;
};

// WindowActions: what the Shell and the commands ask of the window (over the window toolkit).
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  // Any thread; queues the event for the page and returns at once.
  virtual void emit(std::string event, std::string payload_json) = 0;
  // Shows the main window, restoring and focusing it.
  virtual void show_window() = 0;
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
  virtual std::expected<void, std::string> copy_text(std::string_view text) = 0;
  // The system's "open" action on a folder path or an address; may be slow.
  virtual std::expected<void, std::string> open_target(std::string_view target) = 0;
};

class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  // Sets the tooltip and the menu's items from the words. Called with the Shell's tray locks
  // held: it must not call back into the Shell's tray operations.
  virtual std::expected<void, std::string> apply(const TrayWords& words) = 0;
};

class StartAtSignInService {
 public:
  virtual ~StartAtSignInService() = default;
  virtual bool enabled() = 0;
  virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
};

enum class TrayAction { open, disconnect, turn, update, quit };

using UiEvent = std::variant<host_app::AppState, host_app::NotificationView>;

inline constexpr std::size_t HELD_NOTIFICATION_LIMIT = 16;

// The answer of an engine operation while no engine is in the slot.
struct NoEngine {
  std::string text() const { return "no engine"; }
};

struct ShellConfig {
  AppFolders folders;
  std::filesystem::path exe_path;
  std::shared_ptr<StartAtSignInService> sign_in;  // none: start at sign-in cannot be changed
  bool demo = false;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  host_app::WallClock wall_clock;  // empty: the system clock (the app log's times)
  // Where the window toolkit's facilities, quit and the tray's update item go; each may be empty.
  std::shared_ptr<WindowActions> window;
  std::function<void()> request_quit;
  std::function<void()> install_update;  // runs the waiting update's installation (own thread)
  // Given each published state: usage analytics, and crash reporting's copy of the state.
  std::function<void(const host_app::AppState&)> usage_on_state;
  std::function<void(const base::JsonValue&)> crash_state;
};

struct HeldNotifications {
  std::vector<std::string> texts;  // oldest first
  bool prompt_waiting = false;
};

class Shell {
 public:
  explicit Shell(ShellConfig config);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppFolders& folders() const { return config_.folders; }
  const std::filesystem::path& exe_path() const { return config_.exe_path; }
  bool demo() const { return config_.demo; }
  std::chrono::steady_clock::time_point started_at() const { return config_.started_at; }
  const std::shared_ptr<StartAtSignInService>& sign_in() const { return config_.sign_in; }
  std::shared_ptr<WindowActions> window() const;
  // Sets the window facilities (the window is made after the Shell that its commands use).
  void set_window(std::shared_ptr<WindowActions> window);

  std::optional<std::string> last_state() const;
  void set_last_state(std::string json);

  TrayWords tray_words() const;
  void set_tray(std::shared_ptr<TrayHandle> tray);
  // Cleans the words against the current ones and applies them to the tray; a tray that
  // refuses them keeps the old words and logs the error.
  void set_tray_words(const TrayWordsInput& words);

  // The engine slot: empty, then set or closed; closed is final.
  // Nothing when the engine went into the slot, else the same engine back.
  std::unique_ptr<host_app::Engine> install_engine(std::unique_ptr<host_app::Engine> engine);
  // Waits up to `limit` while the slot is empty, then closes it; the engine it held, if any.
  std::unique_ptr<host_app::Engine> take_engine(std::chrono::nanoseconds limit);
  void close_engine_slot();

  // Runs `op(engine)` under the slot's lock and answers its result (for an `op` without one,
  // nothing), or NoEngine while no engine is in the slot. For the quick engine operations only
  // (they queue a command); Engine::cable_target goes through cable_target below.
  template <class F>
  auto with_engine(F&& op) -> std::expected<std::invoke_result_t<F&, host_app::Engine&>, NoEngine>;
  // Engine::cable_target without the slot's lock held during its wait; the engine is not taken
  // out of the slot before the call returns.
  std::optional<host_app::CableTargetInfo> cable_target(std::string_view id);

  // One line: to the engine's log while an engine is in the slot, else to desktop-shell.log in
  // the logs folder (opened on first use; when it cannot be opened the line is dropped).
  void log(std::string_view line);
  // "ui: " and the line, cleaned and cut to 2000 characters.
  void log_ui_line(std::string_view line);

  // Nothing when the text was held for the page, else the text back to send now.
  std::optional<std::string> hold_notification(std::string text);
  // Marks the page ready; the held texts and whether a prompt was waiting (once).
  HeldNotifications take_held_notifications();

  // Stores the state and sends it as "lm-state".
  void emit_state(std::string json);
  void publish(const UiEvent& event);
  void on_tray_menu(TrayAction action);
  // Shows the main window and sends "lm-shown".
  void show_main_window_from_tray();

  void request_quit();
  bool quit_requested() const { return quit_requested_.load(); }

 private:
  enum class SlotState { empty, set, closed };

  void emit(std::string event, std::string payload_json);

  ShellConfig config_;  // `window` guarded by window_mutex_
  mutable std::mutex window_mutex_;

  mutable std::mutex slot_mutex_;
  std::condition_variable slot_changed_;
  SlotState slot_state_ = SlotState::empty;
  std::unique_ptr<host_app::Engine> engine_;
  std::size_t calls_out_ = 0;  // cable_target calls running without the lock

  std::mutex shell_log_mutex_;
  bool shell_log_tried_ = false;
  std::shared_ptr<host_app::EngineLog> shell_log_;

  mutable std::mutex last_state_mutex_;
  std::optional<std::string> last_state_;

  mutable std::mutex tray_words_mutex_;
  TrayWords tray_words_;
  std::mutex tray_mutex_;
  std::shared_ptr<TrayHandle> tray_;

  std::mutex held_mutex_;
  std::deque<std::string> held_;
  bool page_ready_ = false;
  bool prompt_waiting_ = false;

  std::atomic<bool> quit_requested_{false};
};

template <class F>
auto Shell::with_engine(F&& op) -> std::expected<std::invoke_result_t<F&, host_app::Engine&>, NoEngine> {
  std::lock_guard lock(slot_mutex_);
  if (slot_state_ != SlotState::set) return std::unexpected(NoEngine{});
  if constexpr (std::is_void_v<std::invoke_result_t<F&, host_app::Engine&>>) {
    op(*engine_);
    return {};
  } else {
    return op(*engine_);
  }
}

// The state of an engine that did not start, as compact JSON; empty when it cannot be encoded.
std::string failed_state_json(std::string_view host_name, std::string_view text);

// A start that failed: closes the engine slot, logs `log_line` and sends the failed state with
// `text` for this computer (its name from COMPUTERNAME, empty when missing).
void fail_engine_start(Shell& shell, std::string_view log_line, std::string_view text);

// The engine's observer: states become "lm-state", events "lm-notification"; log texts are
// written to `engine_log` when one is given (start_engine writes them itself).
host_app::EngineObserver engine_observer(std::shared_ptr<Shell> shell,
                                         std::shared_ptr<host_app::EngineLog> engine_log = nullptr);

}  // namespace lumaro::desktop
