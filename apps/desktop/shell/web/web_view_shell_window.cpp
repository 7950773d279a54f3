#include "lumaro/desktop/web_view_shell_window.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>

namespace lumaro::desktop {

void WebViewShellWindow::emit(std::string event, std::string payload_json) {
  view_.emit(std::move(event), std::move(payload_json));
}

void WebViewShellWindow::show_window() {
  platform::web_view::post_to_main_loop([view = &view_] { view->show(); });
}

std::expected<void, std::string> WebViewShellWindow::notify(std::string_view title, std::string_view body) {
  if (!notify_) return std::unexpected(std::string("no notification service"));
  return notify_(title, body);
}

std::expected<void, std::string> WebViewShellWindow::copy_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("no clipboard"));
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return {};
}

std::expected<void, std::string> WebViewShellWindow::open_target(std::string_view target) {
  std::string uri(target);
  if (std::filesystem::path(uri).is_absolute()) {
    gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
    if (!file_uri) return std::unexpected("not a file path: " + uri);
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace lumaro::desktop
