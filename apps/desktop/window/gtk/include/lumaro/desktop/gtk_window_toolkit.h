// The window toolkit over GTK: windows are web views made from one set of web view options (the
// app's pages, policy and dispatcher), the tray is the indicator tray.
//
// Threads: construct, create_window and destroy on GTK's main thread after
// init_web_view_toolkit(). The other window operations may be called from any thread: they are
// posted to the main loop and answer at once; a window gone by then is skipped. emit goes to
// every window.
#pragma once

#include <functional>
#include <memory>

#include "lumaro/desktop/window_toolkit.h"
#include "lumaro/platform/web_view.h"

namespace lumaro::desktop {

class GtkWindowToolkit final : public WindowToolkit {
 public:
  struct State;
  // `window_options` is the base of every window; each spec sets its label, title and sizes.
  // Its icon, when it has one, becomes GTK's default window icon (the tray shows it too).
  GtkWindowToolkit(platform::web_view::WebViewOptions window_options, std::unique_ptr<platform::tray::TrayShell> tray);
  ~GtkWindowToolkit() override;
  GtkWindowToolkit(const GtkWindowToolkit&) = delete;
  GtkWindowToolkit& operator=(const GtkWindowToolkit&) = delete;

  platform::tray::TrayShell& tray() override;
  std::expected<void, WindowToolkitError> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, WindowToolkitError> unminimize(std::string_view label) override;
  std::expected<void, WindowToolkitError> show(std::string_view label) override;
  std::expected<void, WindowToolkitError> focus(std::string_view label) override;
  std::expected<void, WindowToolkitError> hide(std::string_view label) override;
  std::expected<void, WindowToolkitError> emit(std::string_view event, std::string_view payload_json) override;
  void show_error_box(std::string_view caption, std::string_view text) override;
  void set_close_handler(std::function<void(std::string_view label)> handler) override;
  int run() override;
  void exit(int code) override;

  // The window of `label` for main-thread callers (tests, hooks); null when there is none.
  platform::web_view::WebViewWindow* window(std::string_view label) const;

  // Told of every event emit() sends, on the emitting thread (development hooks). Any thread.
  using EmitObserver = std::function<void(std::string_view event, std::string_view payload_json)>;
  void set_emit_observer(EmitObserver observer);

 private:
  std::expected<void, WindowToolkitError> post(std::string_view label, void (*op)(platform::web_view::WebViewWindow&));

  platform::web_view::WebViewOptions window_options_;
  std::unique_ptr<platform::tray::TrayShell> tray_;
  std::shared_ptr<State> state_;
};

}  // namespace lumaro::desktop
