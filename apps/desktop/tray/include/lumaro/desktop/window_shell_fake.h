// An in-memory window shell for tests: a fake tray, windows as records, and a log of window
// operations and events. Any operation can be made to fail. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/desktop/window_shell.h"
#include "lumaro/platform/tray_fake.h"

namespace lumaro::desktop {

struct FakeWindow {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

class FakeWindowShell final : public WindowShell {
 public:
  platform::FakeTrayShell& tray() override { return tray_; }

  std::expected<void, WindowShellError> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, WindowShellError> unminimize(std::string_view label) override;
  std::expected<void, WindowShellError> show(std::string_view label) override;
  std::expected<void, WindowShellError> focus(std::string_view label) override;
  std::expected<void, WindowShellError> hide(std::string_view label) override;
  std::expected<void, WindowShellError> emit(std::string_view event, std::string_view payload_json) override;

  // Operations: "create_window", "unminimize", "show", "focus", "hide", "emit".
  void fail(std::string operation);
  void minimize(std::string_view label);

  std::optional<FakeWindow> window(std::string_view label) const;
  // "unminimize main", "show main", ... in the order they were asked, failed ones included.
  std::vector<std::string> operations() const;
  std::vector<std::pair<std::string, std::string>> events() const;

 private:
  std::expected<void, WindowShellError> step(std::string_view operation, std::string_view label,
                                             const std::function<void(FakeWindow&)>& change);

  platform::FakeTrayShell tray_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::set<std::string, std::less<>> failing_;
  std::vector<std::string> operations_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace lumaro::desktop
