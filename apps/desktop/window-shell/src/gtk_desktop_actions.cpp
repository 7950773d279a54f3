#include "lumaro/desktop/gtk_desktop_actions.h"

#include <gtk/gtk.h>

#include "lumaro/platform/web_view.h"

namespace lumaro::desktop {
namespace {

std::string take_message(GError* error, std::string_view fallback) {
  std::string message = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return message;
}

}  // namespace

std::expected<void, std::string> gtk_copy_text(std::string_view text) {
  platform::post_to_main_loop([text = std::string(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  });
  return {};
}

std::expected<void, std::string> gtk_open_target(std::string_view target) {
  std::string uri;
  if (target.starts_with('/')) {
    GError* error = nullptr;
    gchar* file_uri = g_filename_to_uri(std::string(target).c_str(), nullptr, &error);
    if (!file_uri) return std::unexpected(take_message(error, "not a path"));
    uri = file_uri;
    g_free(file_uri);
  } else if (const auto colon = target.find("://"); colon != std::string_view::npos && colon > 0 &&
                                                   g_ascii_isalpha(target.front())) {
    uri = std::string(target);
  } else {
    return std::unexpected(std::string("not a path or an address"));
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(take_message(error, "no program opens it"));
  }
  return {};
}

}  // namespace lumaro::desktop
