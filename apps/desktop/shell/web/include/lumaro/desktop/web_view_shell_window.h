// The Shell's window facilities over the main window's web view: events through the view's
// emit (any thread, never waits), showing the window on the GTK main loop, the GTK clipboard
// and GIO's default handler for "open". Notifications go to `notify`, which the tray provides.
//
// The web view must outlive every use, including the main-loop callbacks this posts.
#pragma once

#include <functional>

#include "lumaro/desktop/shell.h"
#include "lumaro/platform/web_view.h"

namespace lumaro::desktop {

class WebViewShellWindow final : public ShellWindow {
 public:
  using Notify = std::function<std::expected<void, std::string>(std::string_view title, std::string_view body)>;

  WebViewShellWindow(platform::web_view::WebViewWindow& view, Notify notify) : view_(view), notify_(std::move(notify)) {}

  void emit(std::string event, std::string payload_json) override;
  void show_window() override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  // On the GTK main thread (where commands arrive).
  std::expected<void, std::string> copy_text(std::string_view text) override;
  std::expected<void, std::string> open_target(std::string_view target) override;

 private:
  platform::web_view::WebViewWindow& view_;
  Notify notify_;
};

}  // namespace lumaro::desktop
