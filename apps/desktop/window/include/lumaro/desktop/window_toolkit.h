// The window toolkit as the app uses it: its tray, windows named by label, and events to every
// page listener. Window operations may be called from any thread; the shell delivers them to
// its event loop. Errors carry the shell's own text.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "lumaro/platform/tray.h"

namespace lumaro::desktop {

struct WindowToolkitError {
  std::string message;
  std::string text() const { return message; }
};

struct WindowSpec {
  std::string label;
  std::string page;  // a path of the app's origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
};

class WindowToolkit {
 public:
  virtual ~WindowToolkit() = default;
  virtual platform::tray::TrayShell& tray() = 0;
  [[nodiscard]] virtual std::expected<void, WindowToolkitError> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  [[nodiscard]] virtual std::expected<void, WindowToolkitError> unminimize(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, WindowToolkitError> show(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, WindowToolkitError> focus(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, WindowToolkitError> hide(std::string_view label) = 0;
  // `payload_json` is JSON text.
  [[nodiscard]] virtual std::expected<void, WindowToolkitError> emit(std::string_view event,
                                                                   std::string_view payload_json) = 0;

  // An error box without an owner window, on top of the others; returns when the user closed
  // it. Main thread.
  virtual void show_error_box(std::string_view caption, std::string_view text) = 0;
  // Called on the event loop when the user asks to close a window; the window is not closed.
  // Set before the windows are made.
  virtual void set_close_handler(std::function<void(std::string_view label)> handler) = 0;
  // Runs the event loop on the main thread until exit() and answers the code it was given.
  virtual int run() = 0;
  // Any thread, also before run(): the event loop ends with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace lumaro::desktop
