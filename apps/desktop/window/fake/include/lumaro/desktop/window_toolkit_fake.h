// An in-memory window toolkit for tests: a fake tray, windows as records, and a log of window
// operations and events. Any operation can be made to fail. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/desktop/window_toolkit.h"
#include "lumaro/platform/tray_fake.h"

namespace lumaro::desktop {

struct FakeWindow {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

class FakeWindowToolkit final : public WindowToolkit {
 public:
  platform::tray::FakeTrayShell& tray() override { return tray_; }

  std::expected<void, WindowToolkitError> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, WindowToolkitError> unminimize(std::string_view label) override;
  std::expected<void, WindowToolkitError> show(std::string_view label) override;
  std::expected<void, WindowToolkitError> focus(std::string_view label) override;
  std::expected<void, WindowToolkitError> hide(std::string_view label) override;
  std::expected<void, WindowToolkitError> emit(std::string_view event, std::string_view payload_json) override;

  void show_error_box(std::string_view caption, std::string_view text) override;
  void set_close_handler(std::function<void(std::string_view label)> handler) override;
  // Waits for exit(); the first code given wins.
  int run() override;
  void exit(int code) override;

  // The user's close button on the window.
  void request_close(std::string_view label);
  std::vector<std::pair<std::string, std::string>> error_boxes() const;
  // The code the app asked to exit with, once it did.
  std::optional<int> exit_code() const;
  // Waits up to `limit` until `count` events named `event` were sent; whether they were.
  bool wait_for_events(std::string_view event, std::size_t count, std::chrono::milliseconds limit) const;
  // Waits up to `limit` for exit(); the code, or none.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) const;

  // Operations: "create_window", "unminimize", "show", "focus", "hide", "emit".
  void fail(std::string operation);
  void minimize(std::string_view label);

  std::optional<FakeWindow> window(std::string_view label) const;
  // "unminimize main", "show main", ... in the order they were asked, failed ones included.
  std::vector<std::string> operations() const;
  std::vector<std::pair<std::string, std::string>> events() const;

 private:
  std::expected<void, WindowToolkitError> step(std::string_view operation, std::string_view label,
                                             const std::function<void(FakeWindow&)>& change);

  platform::tray::FakeTrayShell tray_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::set<std::string, std::less<>> failing_;
  std::vector<std::string> operations_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> error_boxes_;
  std::function<void(std::string_view)> close_handler_;
  mutable std::condition_variable exited_;
  mutable std::condition_variable emitted_;
  std::optional<int> exit_code_;
};

}  // namespace lumaro::desktop
