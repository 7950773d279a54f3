/*
 * Carries out desktop requests through GTK and GLib: putting text on the clipboard, opening paths
 * and addresses, and starting a settings program. A copy runs directly when the calling thread can
 * own the main context, else it is posted to the main loop and its answer comes back through a
 * future. Opening sorts the target into settings name, absolute path or address; settings names
 * are looked up in the program tables and spawned, the others go to the default handler as a URI.
 * A separate check tells whether WebKitGTK's web process can be run.
 */
#include "lumaro/desktop/gtk_desktop_actions.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <span>
#include <chrono>
#include <future>
#include <memory>

#include "lumaro/platform/web_view.h"

namespace lumaro::desktop {
namespace {

using namespace std::chrono_literals;

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. A null error
// gives the fallback.
std::string take_message(GError* error, std::string_view fallback) {
  std::string message = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return message;
}

// How long a copy from another thread waits for the main loop.
constexpr auto CLIPBOARD_WAIT = 5s;

// Must run on a thread that may use GTK, with the main context owned. The text is not handed over
// here: GTK calls back for it when another program pastes, so a heap copy has to outlive this
// call.
std::expected<void, std::string> copy_here(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("there is no display for the clipboard"));
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  int count = 0;
  // The text target list becomes a table with one entry for each text format GTK can offer; GTK
  // keeps its own copy of it, so the table is freed right after the call.
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(text);  // the clipboard's until its clear callback
  const bool set = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      +[](GtkClipboard*, GtkSelectionData* data, guint, gpointer text) {
        const auto* held = static_cast<const std::string*>(text);
        gtk_selection_data_set_text(data, held->data(), static_cast<gint>(held->size()));
      },
      +[](GtkClipboard*, gpointer text) { delete static_cast<std::string*>(text); }, owned);
  gtk_target_table_free(targets, count);
  if (!set) {
    // When the call fails GTK ignores both callbacks, so the clear callback will not free the
    // string.
    delete owned;
    return std::unexpected(std::string("the display did not give the clipboard to the app"));
  }
  // Null with 0 offers all formats to a clipboard manager, so that the text can outlast the app.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

// One settings program: the desktop it belongs to ("" for any) and its command.
struct SettingsProgram {
  std::string_view desktop;
  std::array<const char*, 2> argv;  // a null second word: none
};

// Order within a table is the order of preference: for KDE, systemsettings is tried before
// kcmshell5.
constexpr SettingsProgram DISPLAY_PROGRAMS[] = {
    {"GNOME", {"gnome-control-center", "display"}}, {"KDE", {"systemsettings", "kcm_kscreen"}},
    {"KDE", {"kcmshell5", "kcm_kscreen"}},          {"XFCE", {"xfce4-display-settings", nullptr}},
    {"MATE", {"mate-display-properties", nullptr}}, {"X-Cinnamon", {"cinnamon-settings", "display"}},
    {"LXQt", {"lxqt-config-monitor", nullptr}},     {"", {"arandr", nullptr}},
};
constexpr SettingsProgram NETWORK_PROGRAMS[] = {
    {"GNOME", {"gnome-control-center", "network"}},   {"KDE", {"systemsettings", "kcm_networkmanagement"}},
    {"KDE", {"kcmshell5", "kcm_networkmanagement"}},  {"X-Cinnamon", {"cinnamon-settings", "network"}},
    {"", {"nm-connection-editor", nullptr}},
};

// Compares whole list entries, case-sensitively. For "ubuntu:GNOME" the first round compares
// "ubuntu", the second "GNOME", which matches; without a colon left, substr(0, npos) is the whole
// rest.
bool on_desktop(std::string_view desktop, std::string_view current) {
  while (!current.empty()) {
    const auto colon = current.find(':');
    if (current.substr(0, colon) == desktop) return true;
    current = colon == std::string_view::npos ? std::string_view() : current.substr(colon + 1);
  }
  return false;
}

// Taken by value because the argv array needs writable pointers into the words, which stay alive
// until the call returns. Success means only that the program started; its exit is not waited for.
std::expected<void, std::string> spawn(std::vector<std::string> command) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    return std::unexpected(take_message(error, "it did not start"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> gtk_copy_text(std::string_view text) {
  GMainContext* context = g_main_context_default();
  // This also succeeds on the thread that already owns the context, so GTK's main thread copies
  // directly instead of waiting for itself.
  if (g_main_context_acquire(context)) {
    // No other thread runs the main loop: this one may use GTK.
    auto copied = copy_here(std::string(text));
    g_main_context_release(context);
    return copied;
  }
  // Shared between this call and the posted task, because the task may run after the wait has
  // timed out; it then still has a promise to fill and its own copy of the text.
  auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto copied = answer->get_future();
  platform::web_view::post_to_main_loop([answer, text = std::string(text)] { answer->set_value(copy_here(text)); });
  if (copied.wait_for(CLIPBOARD_WAIT) != std::future_status::ready) {
    return std::unexpected(std::string("the window did not answer in time"));
  }
  return copied.get();
}

// Three outcomes to keep apart: no value for an unknown target, an empty list when nothing is
// installed, else the command. On KDE with only kcmshell5 installed, the display target gives
// "kcmshell5 kcm_kscreen".
std::optional<std::vector<std::string>> settings_command(std::string_view target, std::string_view current_desktop,
                                                         const std::function<bool(const char*)>& installed) {
  std::span<const SettingsProgram> programs;
  if (target == "ms-settings:display") programs = DISPLAY_PROGRAMS;
  else if (target == "ms-settings:network-status") programs = NETWORK_PROGRAMS;
  else return std::nullopt;
  const auto command = [](const SettingsProgram& p) {
    std::vector<std::string> words{p.argv[0]};
    if (p.argv[1]) words.emplace_back(p.argv[1]);
    return words;
  };
  for (const SettingsProgram& p : programs) {
    if (!p.desktop.empty() && on_desktop(p.desktop, current_desktop) && installed(p.argv[0])) return command(p);
  }
  // The second pass ignores the desktop and takes table order. XFCE has no network entry, so its
  // first hit there may be another desktop's program, with nm-connection-editor tried last.
  for (const SettingsProgram& p : programs) {
    if (installed(p.argv[0])) return command(p);
  }
  return std::vector<std::string>{};
}

std::expected<void, std::string> gtk_open_target(std::string_view target) {
  // Tested first, since these names have no "://" and would be refused below.
  if (target.starts_with("ms-settings:")) {
    const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
    auto command = settings_command(target, desktop ? desktop : "", [](const char* program) {
      gchar* found = g_find_program_in_path(program);
      g_free(found);
      return found != nullptr;
    });
    if (!command) return std::unexpected("no settings page " + std::string(target));
    if (command->empty()) {
      return std::unexpected(std::string(target == "ms-settings:display" ? "no display settings program is installed"
                                                                          : "no network settings program is installed"));
    }
    return spawn(std::move(*command));
  }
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

namespace lumaro::desktop {

std::filesystem::path web_process_folder() { return LUMARO_WEBKIT_PROCESS_FOLDER; }

// The regular file test is needed besides access(), which also grants X_OK on a folder that may be
// searched. The error_code overload turns a missing or unreadable path into false instead of an
// exception.
bool web_view_runtime_installed(const std::filesystem::path& folder) {
  const std::filesystem::path process = folder / "WebKitWebProcess";
  std::error_code error;
  return std::filesystem::is_regular_file(process, error) && ::access(process.c_str(), X_OK) == 0;
}

}  // namespace lumaro::desktop
