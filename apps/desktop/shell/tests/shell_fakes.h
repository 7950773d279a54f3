/*
 * Test doubles for the engine, the window and the Shell's configuration. The engine turns its
 * calls into lines of text in a list shared with the test, while the window keeps a separate
 * record for each kind of call. Both write under a mutex, because the Shell may call them from
 * other threads, and signal a condition variable so that a test can wait for an effect instead of
 * sleeping. Failures are switched on through public flags, to be set before the call they should
 * affect.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/desktop/shell.h"

namespace lumaro::desktop::test {

// Records every call; answers `answer` to the flag operations.
class FakeEngine final : public host_app::Engine {
 public:
  // The test holds the same list and reads it without mutex_, so it should do so only when no call
  // can still be running, or after wait_for_calls.
  explicit FakeEngine(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

  // Does not affect cable_target, which goes by on_cable_target and gives nullopt when that is
  // empty.
  bool answer = true;
  std::function<std::optional<host_app::CableTargetInfo>(std::string_view)> on_cable_target;

  bool connect(std::string_view id) override { return note("connect " + std::string(id)); }
  void disconnect() override { note("disconnect"); }
  bool disconnect_device(std::string_view id) override { return note("disconnect_device " + std::string(id)); }
  void refresh() override { note("refresh"); }
  std::optional<host_app::CableTargetInfo> cable_target(std::string_view id) override {
    // note releases the mutex before the callback runs, so a callback that blocks does not keep
    // other calls from being recorded.
    note("cable_target " + std::string(id));
    return on_cable_target ? on_cable_target(id) : std::nullopt;
  }
  void allow_input(bool allowed) override { note(std::string("allow_input ") + (allowed ? "1" : "0")); }
  void pair_new_device() override { note("pair_new_device"); }
  void cancel_pairing() override { note("cancel_pairing"); }
  bool forget(std::string_view id) override { return note("forget " + std::string(id)); }
  bool choose_orientation(std::string_view key, std::string_view orientation, bool remember) override {
    return note("choose_orientation " + std::string(key) + " " + std::string(orientation) + (remember ? " 1" : " 0"));
  }
  bool set_device_orientation(std::string_view id, std::string_view setting) override {
    return note("set_device_orientation " + std::string(id) + " " + std::string(setting));
  }
  bool turn_device(std::string_view id, std::string_view orientation) override {
    return note("turn_device " + std::string(id) + " " + std::string(orientation));
  }
  bool set_follow_rotation(std::string_view id, bool follow) override {
    return note("set_follow_rotation " + std::string(id) + (follow ? " 1" : " 0"));
  }
  bool set_nickname(std::string_view id, std::string_view nickname) override {
    return note("set_nickname " + std::string(id) + " " + std::string(nickname));
  }
  bool set_favorite(std::string_view id, bool favorite) override {
    return note("set_favorite " + std::string(id) + (favorite ? " 1" : " 0"));
  }
  bool set_device_video(std::string_view id, std::string_view value) override {
    return note("set_device_video " + std::string(id) + " " + std::string(value));
  }
  bool set_device_frame_rate(std::string_view id, std::string_view value) override {
    return note("set_device_frame_rate " + std::string(id) + " " + std::string(value));
  }
  void log_line(std::string_view text) override { note("log " + std::string(text)); }
  void stop() override { note("stop"); }

  // Waits until `count` calls were made.
  void wait_for_calls(std::size_t count) {
    // count is the size of the whole list, not the number of new calls, so calls made before the
    // wait count too. There is no time limit: a call that never comes leaves the test hanging.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_->size() >= count; });
  }

 private:
  // Returns answer so that the flag operations can pass it straight on; the void ones drop it.
  bool note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_->push_back(std::move(call));
    changed_.notify_all();
    return answer;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

class FakeWindow final : public WindowActions {
 public:
  struct Event {
    std::string name;
    std::string payload;
    // Lets a test compare the whole result of events() with an expected list.
    bool operator==(const Event&) const = default;
  };

  void emit(std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(event), std::move(payload_json)});
  }
  void show_window() override {
    std::lock_guard lock(mutex_);
    ++shown_;
  }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure is reported, so an attempt that fails can be checked as well.
    notified_.emplace_back(std::string(title) + "|" + std::string(body));
    if (fail_notify) return std::unexpected(std::string("no service"));
    return {};
  }
  std::expected<void, std::string> copy_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    copied_.emplace_back(text);
    return {};
  }
  std::expected<void, std::string> open_target(std::string_view target) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(target);
    // Signalled before the failure check, so wait_opened also returns when opening fails.
    changed_.notify_all();
    if (fail_open) return std::unexpected(std::string("no handler"));
    return {};
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    // The getters return copies made under the lock, so a test can examine them while other
    // threads go on recording.
    return events_;
  }
  int shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> copied() {
    std::lock_guard lock(mutex_);
    return copied_;
  }
  std::vector<std::string> notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  // Waits for the first opened target.
  std::string wait_opened() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !opened_.empty(); });
    // Gives the first target, not the latest; calling it again returns the same one at once.
    return opened_.front();
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // Plain flags that tests write without taking mutex_, so set them before starting the command.
  bool fail_notify = false;
  bool fail_open = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> copied_;
  std::vector<std::string> notified_;
  std::vector<std::string> opened_;
  int shown_ = 0;
};

// A Shell's configuration with its folders under `root`, the epoch as the log's time and `window`.
inline ShellConfig test_config(const std::filesystem::path& root, std::shared_ptr<WindowActions> window) {
  // Callbacks such as request_quit or usage_on_state are left at their defaults; a test that needs
  // one sets it on the returned value before building its Shell.
  ShellConfig config;
  config.folders.data = root / "data";
  config.folders.logs = root / "logs";
  config.folders.metrics = root / "metrics";
  config.exe_path = root / "lumaro";
  config.wall_clock = [] { return std::chrono::system_clock::time_point{}; };
  config.window = std::move(window);
  return config;
}

inline TrayWordsInput tray_input(std::string tooltip) {
  // Fills only the words that must be present. The turn target and the update stay unset until a
  // test adds them.
  TrayWordsInput words;
  words.tooltip = std::move(tooltip);
  words.open = "O";
  words.disconnect = "D";
  words.quit = "Q";
  return words;
}

}  // namespace lumaro::desktop::test
