/*
 * Runs the app's windows as web views on GTK's main loop. The windows live in a State held by
 * shared pointer; tasks posted to the loop and the close callbacks hold it weakly, so one that
 * runs after the toolkit is gone finds nothing to act on. Show, hide, focus and unminimize go
 * through post(), which checks the label at once and looks the window up again on the main thread.
 * run() blocks in GTK's loop until the task posted by exit() stores the code and quits it.
 */
#include "lumaro/desktop/gtk_window_toolkit.h"

#include <gtk/gtk.h>

#include <atomic>

#include <map>
#include <mutex>

namespace lumaro::desktop {

struct GtkWindowToolkit::State {
  mutable std::mutex mutex;  // guards `windows` as a map; the windows are used on the main thread
  std::map<std::string, std::unique_ptr<platform::web_view::WebViewWindow>, std::less<>> windows;
  std::function<void(std::string_view label)> close_handler;  // set before windows are made
  std::atomic<int> exit_code{0};
  EmitObserver observer;
};

namespace {

// The windows' icon becomes GTK's default icon, which the tray and GTK's own windows (the error
// box) show.
void set_default_icon(const platform::web_view::WebViewOptions& o) {
  // Four bytes a pixel, rows without padding: a 32 by 32 icon needs exactly 4096 bytes. An empty
  // or mismatched icon is skipped, as GdkPixbuf would read past the end of a short buffer.
  if (o.icon_width == 0 || o.icon_height == 0 || o.icon_rgba.size() != std::size_t{o.icon_width} * o.icon_height * 4)
    return;
  GdkPixbuf* view = gdk_pixbuf_new_from_data(o.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             static_cast<int>(o.icon_width), static_cast<int>(o.icon_height),
                                             static_cast<int>(o.icon_width * 4), nullptr, nullptr);
  // The first pixbuf only borrows the option's bytes. The copy owns its pixels, so the default
  // icon does not depend on how long the options live.
  GdkPixbuf* icon = gdk_pixbuf_copy(view);
  g_object_unref(view);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

}  // namespace

GtkWindowToolkit::GtkWindowToolkit(platform::web_view::WebViewOptions window_options, std::unique_ptr<platform::tray::TrayShell> tray)
    : window_options_(std::move(window_options)), tray_(std::move(tray)), state_(std::make_shared<State>()) {
  // Reads the member, because the parameter has already been moved from.
  set_default_icon(window_options_);
}

// The map is emptied under the lock but the windows are destroyed after it is released, when the
// local map goes. A callback that a closing window sets off can then take the mutex, and the state
// still exists, since members go after this body.
GtkWindowToolkit::~GtkWindowToolkit() {
  std::map<std::string, std::unique_ptr<platform::web_view::WebViewWindow>, std::less<>> windows;
  {
    std::lock_guard lock(state_->mutex);
    windows.swap(state_->windows);
  }
}

platform::tray::TrayShell& GtkWindowToolkit::tray() { return *tray_; }

// The lock is not held between the label check and the insertion. That works because windows are
// made on the main thread only; two creations at once could both pass the check.
std::expected<void, WindowToolkitError> GtkWindowToolkit::create_window(const WindowSpec& spec) {
  if (has_window(spec.label)) return std::unexpected(WindowToolkitError{"a window with this label exists"});
  // A copy, so that the base options stay unchanged for the next window.
  platform::web_view::WebViewOptions options = window_options_;
  options.window_label = spec.label;
  options.title = spec.title;
  options.width = spec.width;
  options.height = spec.height;
  options.min_width = spec.min_width;
  options.min_height = spec.min_height;
  // The window is owned by the state, so a strong pointer here would form a cycle and keep both
  // alive.
  options.close_requested = [weak = std::weak_ptr(state_), label = spec.label] {
    if (auto state = weak.lock(); state && state->close_handler) state->close_handler(label);
  };
  auto window = platform::web_view::WebViewWindow::create(std::move(options));
  if (!window) return std::unexpected(WindowToolkitError{window.error().text()});
  (*window)->load(spec.page);
  if (spec.visible) (*window)->show();
  // Registered last: until here has_window() answers false and emit() does not reach the new
  // window. A window that failed to be made leaves no entry.
  std::lock_guard lock(state_->mutex);
  state_->windows.emplace(spec.label, std::move(*window));
  return {};
}

bool GtkWindowToolkit::has_window(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  return state_->windows.contains(label);
}

platform::web_view::WebViewWindow* GtkWindowToolkit::window(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->windows.find(label);
  return found == state_->windows.end() ? nullptr : found->second.get();
}

// Success means the operation was queued, not done. `op` is a plain function pointer, so the
// callers' lambdas cannot capture anything that might be gone when the task runs.
std::expected<void, WindowToolkitError> GtkWindowToolkit::post(std::string_view label,
                                                           void (*op)(platform::web_view::WebViewWindow&)) {
  if (!has_window(label)) return std::unexpected(WindowToolkitError{"no window " + std::string(label)});
  platform::web_view::post_to_main_loop([weak = std::weak_ptr(state_), label = std::string(label), op] {
    const auto state = weak.lock();
    if (!state) return;
    platform::web_view::WebViewWindow* window = nullptr;
    {
      // Held for the lookup only, so that `op` may set off callbacks that take the mutex again.
      std::lock_guard lock(state->mutex);
      const auto found = state->windows.find(label);
      if (found != state->windows.end()) window = found->second.get();
    }
    // Windows are only dropped on this thread, so the pointer holds for the call.
    if (window) op(*window);
  });
  return {};
}

std::expected<void, WindowToolkitError> GtkWindowToolkit::unminimize(std::string_view label) {
  return post(label, [](platform::web_view::WebViewWindow& w) { w.unminimize(); });
}
std::expected<void, WindowToolkitError> GtkWindowToolkit::show(std::string_view label) {
  return post(label, [](platform::web_view::WebViewWindow& w) { w.show(); });
}
std::expected<void, WindowToolkitError> GtkWindowToolkit::focus(std::string_view label) {
  return post(label, [](platform::web_view::WebViewWindow& w) { w.focus(); });
}
std::expected<void, WindowToolkitError> GtkWindowToolkit::hide(std::string_view label) {
  return post(label, [](platform::web_view::WebViewWindow& w) { w.hide(); });
}

void GtkWindowToolkit::set_emit_observer(EmitObserver observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

// The observer is told even when there is no window, and the call then still answers with an
// error. Each window gets its own copy of the event and payload.
std::expected<void, WindowToolkitError> GtkWindowToolkit::emit(std::string_view event, std::string_view payload_json) {
  EmitObserver observer;
  bool any_window = false;
  {
    // The windows are posted to under the lock (they are dropped only on the main thread, under
    // it too); the observer runs outside it, so that it may call back into the toolkit.
    std::lock_guard lock(state_->mutex);
    observer = state_->observer;
    any_window = !state_->windows.empty();
    for (auto& [label, window] : state_->windows) window->emit(std::string(event), std::string(payload_json));
  }
  if (observer) observer(event, payload_json);
  if (!any_window) return std::unexpected(WindowToolkitError{"no window to send to"});
  return {};
}

void GtkWindowToolkit::show_error_box(std::string_view caption, std::string_view text) {
  // The text goes in as an argument of "%s", so a percent sign in it is shown as it is and not
  // read as a format.
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(caption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_present(GTK_WINDOW(box));
  // Blocks in a nested main loop until the user answers, so posted tasks can go on running
  // meanwhile. It uses GTK directly and belongs on the main thread.
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

void GtkWindowToolkit::set_close_handler(std::function<void(std::string_view label)> handler) {
  state_->close_handler = std::move(handler);
}

// Gives 0 when the loop ends without an exit code having been stored.
int GtkWindowToolkit::run() {
  gtk_main();
  return state_->exit_code.load();
}

// Callable from any thread, since gtk_main_quit() must run on the loop's own thread. The code is
// stored before the quit, so run() reads it after the loop ends.
void GtkWindowToolkit::exit(int code) {
  platform::web_view::post_to_main_loop([weak = std::weak_ptr(state_), code] {
    if (auto state = weak.lock()) state->exit_code = code;
    gtk_main_quit();
  });
}

}  // namespace lumaro::desktop
