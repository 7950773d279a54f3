#include "lumaro/desktop/shell.h"

#include <cstdlib>

#include "lumaro/base/json.h"
#include "lumaro/base/overloaded.h"
#include "lumaro/host_app/engine_texts.h"
#include "lumaro/host_app/ui_view.h"

namespace lumaro::desktop {

Shell::Shell(ShellConfig config) : config_(std::move(config)) {
  if (!config_.wall_clock) config_.wall_clock = host_app::system_wall_clock();
}

std::shared_ptr<WindowActions> Shell::window() const {
  std::lock_guard lock(window_mutex_);
  return config_.window;
}

void Shell::set_window(std::shared_ptr<WindowActions> window) {
  std::lock_guard lock(window_mutex_);
  config_.window = std::move(window);
}

std::optional<std::string> Shell::last_state() const {
  std::lock_guard lock(last_state_mutex_);
  return last_state_;
}

void Shell::set_last_state(std::string json) {
  std::lock_guard lock(last_state_mutex_);
  last_state_ = std::move(json);
}

TrayWords Shell::tray_words() const {
  std::lock_guard lock(tray_words_mutex_);
  return tray_words_;
}

void Shell::set_tray(std::shared_ptr<TrayHandle> tray) {
  std::lock_guard lock(tray_mutex_);
  tray_ = std::move(tray);
}

void Shell::set_tray_words(const TrayWordsInput& words) {
  std::lock_guard words_lock(tray_words_mutex_);
  TrayWords next = clean_tray_words(words, tray_words_);
  {
    std::lock_guard tray_lock(tray_mutex_);
    if (tray_) {
      if (auto applied = tray_->apply(next); !applied) {
        log("ui: cannot update the tray: " + applied.error());
        return;
      }
    }
  }
  tray_words_ = std::move(next);
}

std::unique_ptr<host_app::Engine> Shell::install_engine(std::unique_ptr<host_app::Engine> engine) {
  std::lock_guard lock(slot_mutex_);
  if (slot_state_ == SlotState::empty) {
    engine_ = std::move(engine);
    slot_state_ = SlotState::set;
  }
  slot_changed_.notify_all();
  return engine;
}

std::unique_ptr<host_app::Engine> Shell::take_engine(std::chrono::nanoseconds limit) {
  std::unique_lock lock(slot_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  slot_changed_.wait_until(lock, deadline, [&] { return slot_state_ != SlotState::empty; });
  const bool was_set = slot_state_ == SlotState::set;
  slot_state_ = SlotState::closed;
  slot_changed_.notify_all();
  if (!was_set) return nullptr;
  // A cable_target call still holds the engine without the lock; it returns within its wait.
  slot_changed_.wait(lock, [&] { return calls_out_ == 0; });
  return std::move(engine_);
}

void Shell::close_engine_slot() {
  std::lock_guard lock(slot_mutex_);
  if (slot_state_ == SlotState::empty) slot_state_ = SlotState::closed;
  slot_changed_.notify_all();
}

std::optional<host_app::CableTargetInfo> Shell::cable_target(std::string_view id) {
  host_app::Engine* engine = nullptr;
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_state_ != SlotState::set) return std::nullopt;
    engine = engine_.get();
    ++calls_out_;
  }
  auto target = engine->cable_target(id);
  std::lock_guard lock(slot_mutex_);
  --calls_out_;
  slot_changed_.notify_all();
  return target;
}

void Shell::log(std::string_view line) {
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_state_ == SlotState::set) {
      engine_->log_line(line);
      return;
    }
  }
  std::shared_ptr<host_app::EngineLog> log;
  {
    std::lock_guard lock(shell_log_mutex_);
    if (!shell_log_tried_) {
      shell_log_tried_ = true;
      if (auto opened = host_app::EngineLog::open(config_.folders.logs, host_app::SHELL_LOG_SPEC, config_.wall_clock))
        shell_log_ = *opened;
    }
    log = shell_log_;
  }
  if (log) log->write_line(line);
}

void Shell::log_ui_line(std::string_view line) { log("ui: " + first_chars(clean_text(line), 2000)); }

std::optional<std::string> Shell::hold_notification(std::string text) {
  std::lock_guard lock(held_mutex_);
  if (page_ready_) return text;
  if (held_.size() >= HELD_NOTIFICATION_LIMIT) held_.pop_front();
  held_.push_back(std::move(text));
  return std::nullopt;
}

HeldNotifications Shell::take_held_notifications() {
  std::lock_guard lock(held_mutex_);
  HeldNotifications taken;
  if (page_ready_) return taken;
  taken.prompt_waiting = prompt_waiting_;
  page_ready_ = true;
  prompt_waiting_ = false;
  taken.texts.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  held_.clear();
  return taken;
}

void Shell::emit(std::string event, std::string payload_json) {
  if (auto shown = window()) shown->emit(std::move(event), std::move(payload_json));
}

void Shell::emit_state(std::string json) {
  set_last_state(json);
  emit("lm-state", base::json_text(base::JsonValue(std::move(json))));
}

void Shell::publish(const UiEvent& event) {
  std::visit(base::Overloaded{
                 [&](const host_app::AppState& state) {
                   if (config_.usage_on_state) config_.usage_on_state(state);
                   if (config_.crash_state) config_.crash_state(host_app::to_json_value(state));
                   {
                     std::lock_guard lock(held_mutex_);
                     if (!page_ready_) prompt_waiting_ = state.pairing || state.orientation_prompt;
                   }
                   auto json = host_app::to_json(state);
                   if (!json) {
                     log("app: cannot encode the state: " + json.error());
                     return;
                   }
                   emit_state(std::move(*json));
                 },
                 [&](const host_app::NotificationView& view) {
                   auto json = host_app::to_json(view);
                   if (!json) {
                     log("app: cannot encode a notification: " + json.error());
                     return;
                   }
                   if (auto now = hold_notification(std::move(*json)))
                     emit("lm-notification", base::json_text(base::JsonValue(std::move(*now))));
                 },
             },
             event);
}

void Shell::show_main_window_from_tray() {
  if (auto shown = window()) shown->show_window();
  emit("lm-shown", "null");
}

void Shell::on_tray_menu(TrayAction action) {
  switch (action) {
    case TrayAction::open:
      show_main_window_from_tray();
      break;
    case TrayAction::disconnect:
      (void)with_engine([](host_app::Engine& e) { e.disconnect(); });
      break;
    case TrayAction::turn: {
      const TrayWords words = tray_words();
      if (words.turn_id && words.turn_to)
        (void)with_engine([&](host_app::Engine& e) { return e.turn_device(*words.turn_id, *words.turn_to); });
      break;
    }
    case TrayAction::update:
      if (config_.install_update) config_.install_update();
      else show_main_window_from_tray();
      break;
    case TrayAction::quit:
      request_quit();
      break;
  }
}

void Shell::request_quit() {
  if (quit_requested_.exchange(true)) return;
  if (config_.request_quit) config_.request_quit();
}

std::string failed_state_json(std::string_view host_name, std::string_view text) {
  auto json = host_app::to_json(host_app::failed_ui_view(host_name, text));
  return json ? *json : std::string();
}

void fail_engine_start(Shell& shell, std::string_view log_line, std::string_view text) {
  shell.close_engine_slot();
  shell.log(log_line);
  const char* name = std::getenv("COMPUTERNAME");
  shell.emit_state(failed_state_json(name ? name : "", text));
}

host_app::EngineObserver engine_observer(std::shared_ptr<Shell> shell, std::shared_ptr<host_app::EngineLog> engine_log) {
  return [shell = std::move(shell), engine_log = std::move(engine_log)](host_app::EngineUpdate update) {
    std::visit(base::Overloaded{
                   [&](const host_app::EngineSnapshot& snapshot) { shell->publish(host_app::build_ui_view(snapshot)); },
                   [&](const host_app::EngineEvent& event) { shell->publish(host_app::notification_view(event)); },
                   [&](const host_app::LogUpdate& line) {
                     if (engine_log) engine_log->write_line(line.line);
                   },
               },
               update);
  };
}

}  // namespace lumaro::desktop
