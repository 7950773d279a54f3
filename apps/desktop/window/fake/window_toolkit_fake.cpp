/*
 * Keeps windows as plain records and logs what was asked of them, all under one mutex, so that
 * code on other threads can be tested against it. Unminimize, show, focus and hide share step(),
 * which logs first, then applies a set failure, then changes the record. emit() and exit() wake
 * the condition variables that wait_for_events(), run() and wait_for_exit() sleep on. Getters
 * return copies taken under the lock, so a result stays as it was while other threads go on.
 */
#include "lumaro/desktop/window_toolkit_fake.h"

#include <algorithm>

namespace lumaro::desktop {

std::expected<void, WindowToolkitError> FakeWindowToolkit::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // Logged before the checks, so that a refused creation shows up in operations() too.
  operations_.push_back("create_window " + spec.label);
  if (failing_.contains("create_window")) return std::unexpected(WindowToolkitError{"create_window failed"});
  // A second window with the same label is refused and the first record stays unchanged.
  if (windows_.contains(spec.label)) return std::unexpected(WindowToolkitError{"a window with this label exists"});
  windows_[spec.label] = FakeWindow{spec, spec.visible, false, false};
  return {};
}

bool FakeWindowToolkit::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// Order matters here: the log entry comes first, a set failure next, and the lookup last. After
// fail("show"), show("main") logs "show main" and answers "show failed" even if no window "main"
// exists. `change` runs with the mutex held, so it must not call back into the toolkit.
std::expected<void, WindowToolkitError> FakeWindowToolkit::step(std::string_view operation, std::string_view label,
                                                            const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lock(mutex_);
  operations_.push_back(std::string(operation) + " " + std::string(label));
  if (failing_.contains(operation)) return std::unexpected(WindowToolkitError{std::string(operation) + " failed"});
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected(WindowToolkitError{"no such window"});
  change(found->second);
  return {};
}

std::expected<void, WindowToolkitError> FakeWindowToolkit::unminimize(std::string_view label) {
  return step("unminimize", label, [](FakeWindow& w) { w.minimized = false; });
}
std::expected<void, WindowToolkitError> FakeWindowToolkit::show(std::string_view label) {
  return step("show", label, [](FakeWindow& w) { w.visible = true; });
}
std::expected<void, WindowToolkitError> FakeWindowToolkit::focus(std::string_view label) {
  return step("focus", label, [](FakeWindow& w) { w.focused = true; });
}
std::expected<void, WindowToolkitError> FakeWindowToolkit::hide(std::string_view label) {
  // A hidden window cannot keep the focus, so both flags drop together; `minimized` stays as it
  // was.
  return step("hide", label, [](FakeWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

// Has no window to look up, so it succeeds even with no windows made. A failing emit is logged as
// an operation but adds no event and wakes no waiter.
std::expected<void, WindowToolkitError> FakeWindowToolkit::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  operations_.push_back("emit " + std::string(event));
  if (failing_.contains("emit")) return std::unexpected(WindowToolkitError{"emit failed"});
  events_.emplace_back(std::string(event), std::string(payload_json));
  emitted_.notify_all();
  return {};
}

// The name must match the operation's log word exactly. It stays set for the life of the object,
// so each later call of that operation fails too.
void FakeWindowToolkit::fail(std::string operation) {
  std::lock_guard lock(mutex_);
  failing_.insert(std::move(operation));
}

// Stands for the user's action, so it is not logged and cannot be made to fail; an unknown label
// is ignored.
void FakeWindowToolkit::minimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) {
    found->second.minimized = true;
    found->second.focused = false;
  }
}

std::optional<FakeWindow> FakeWindowToolkit::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeWindowToolkit::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<std::pair<std::string, std::string>> FakeWindowToolkit::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeWindowToolkit::show_error_box(std::string_view caption, std::string_view text) {
  std::lock_guard lock(mutex_);
  operations_.push_back("show_error_box");
  error_boxes_.emplace_back(std::string(caption), std::string(text));
}

void FakeWindowToolkit::set_close_handler(std::function<void(std::string_view label)> handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

void FakeWindowToolkit::request_close(std::string_view label) {
  // The handler is copied under the lock and called outside it: the mutex is not recursive, so a
  // handler that calls hide() or exit() would otherwise deadlock.
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = close_handler_;
  }
  if (handler) handler(label);
}

int FakeWindowToolkit::run() {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so an exit() that came before run() returns at once.
  exited_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void FakeWindowToolkit::exit(int code) {
  std::lock_guard lock(mutex_);
  operations_.push_back("exit " + std::to_string(code));
  // After exit(3) and exit(0) the code stays 3, while the log holds both "exit 3" and "exit 0".
  if (!exit_code_) exit_code_ = code;
  exited_.notify_all();
}

std::vector<std::pair<std::string, std::string>> FakeWindowToolkit::error_boxes() const {
  std::lock_guard lock(mutex_);
  return error_boxes_;
}

std::optional<int> FakeWindowToolkit::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Counts over the whole log, so events sent before the call count too and a `count` of 0 is met at
// once. On a timeout the predicate's last result is returned.
bool FakeWindowToolkit::wait_for_events(std::string_view event, std::size_t count,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return emitted_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const auto& e) { return e.first == event; })) >= count;
  });
}

std::optional<int> FakeWindowToolkit::wait_for_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The wait's own result is not needed: after a timeout the code is still empty, which is the
  // answer for none.
  exited_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

}  // namespace lumaro::desktop
