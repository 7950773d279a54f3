// The Shell's window facilities over the window toolkit: events to the pages, the main window
// brought forward, notifications through the notifier, and the clipboard and "open" action
// through the functions given (failing with "not available" when absent). The window toolkit and
// the notifier must outlive it. Any thread.
#pragma once

#include <functional>

#include "lumaro/desktop/shell.h"
#include "lumaro/desktop/window_toolkit.h"
#include "lumaro/platform/tray.h"

namespace lumaro::desktop {

using TextAction = std::function<std::expected<void, std::string>(std::string_view text)>;

class AppWindowActions final : public WindowActions {
 public:
  AppWindowActions(WindowToolkit& windows, platform::tray::Notifier& notifier, TextAction copy_text, TextAction open_target)
      : windows_(windows), notifier_(notifier), copy_text_(std::move(copy_text)), open_target_(std::move(open_target)) {}

  void emit(std::string event, std::string payload_json) override;
  void show_window() override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  std::expected<void, std::string> copy_text(std::string_view text) override;
  std::expected<void, std::string> open_target(std::string_view target) override;

 private:
  WindowToolkit& windows_;
  platform::tray::Notifier& notifier_;
  TextAction copy_text_;
  TextAction open_target_;
};

}  // namespace lumaro::desktop
