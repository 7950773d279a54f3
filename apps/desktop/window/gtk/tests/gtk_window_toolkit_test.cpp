// The main window on the GTK window toolkit under a private X server: made hidden, shown from
// another thread, hidden again. Skips when there is neither a display nor Xvfb.
#include "lumaro/desktop/gtk_window_toolkit.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "lumaro/desktop/app_icon.h"
#include "lumaro/desktop/gtk_desktop_actions.h"
#include "lumaro/desktop/main_window_control.h"
#include "lumaro/platform/tray_fake.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/web_view_display.h"

namespace lumaro::desktop {
namespace {

using namespace std::chrono_literals;

void check_main_window();

// First, before any test opens the display.
TEST(GtkWindowToolkitTest, ACopyWithoutADisplayFails) {
  // The display stays open once a test has opened it, so under another test order the
  // missing-display error cannot be provoked.
  if (gdk_display_get_default()) GTEST_SKIP() << "the display is open already";
  EXPECT_EQ(gtk_copy_text("x").error(), "there is no display for the clipboard");
}

TEST(GtkWindowToolkitTest, SettingsPagesAreTheDesktopsOwnSettingsPrograms) {
  using Words = std::vector<std::string>;
  const auto with = [](std::vector<std::string> programs) {
    return [programs](const char* name) { return std::find(programs.begin(), programs.end(), name) != programs.end(); };
  };
  const auto all = with({"gnome-control-center", "systemsettings", "xfce4-display-settings", "nm-connection-editor"});
  EXPECT_EQ(settings_command("ms-settings:display", "ubuntu:GNOME", all), (Words{"gnome-control-center", "display"}));
  EXPECT_EQ(settings_command("ms-settings:display", "KDE", all), (Words{"systemsettings", "kcm_kscreen"}));
  EXPECT_EQ(settings_command("ms-settings:display", "XFCE", all), (Words{"xfce4-display-settings"}));
  // The list also holds nm-connection-editor, yet gnome-control-center is chosen: the connection
  // editor comes later in the order of preference and wins only when it is alone, as in the next
  // check.
  EXPECT_EQ(settings_command("ms-settings:network-status", "XFCE", all), (Words{"gnome-control-center", "network"}))
      << "another desktop's program when this one has none";
  EXPECT_EQ(settings_command("ms-settings:network-status", "", with({"nm-connection-editor"})),
            (Words{"nm-connection-editor"}));
  // A known page without a program gives an empty command, while an unknown page gives no value.
  // The two cases become different error texts in gtk_open_target, which the next test checks.
  EXPECT_EQ(settings_command("ms-settings:display", "GNOME", with({})), Words{});
  EXPECT_FALSE(settings_command("ms-settings:sound", "GNOME", all));
}

TEST(GtkWindowToolkitTest, OpeningASettingsPageStartsItsProgram) {
  test_support::TempFolder folder("lm-settings-page");
  const auto marker = folder.path() / "started";
  const auto program = folder.path() / "xfce4-display-settings";
  // The script records that it ran. It needs no PATH of its own, since /bin/sh is absolute and
  // echo is built into the shell. The temporary stream closes at the end of the statement, so the
  // file is complete before it is started.
  std::ofstream(program) << "#!/bin/sh\necho \"$0 $*\" > '" << marker.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", folder.path().c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  // Both calls run while PATH holds just the temporary folder, so the display program is found and
  // no network program is. Their results are checked after the environment is restored, because a
  // failing ASSERT returns at once and would leave the changed PATH to later tests.
  const auto opened = gtk_open_target("ms-settings:display");
  const auto network = gtk_open_target("ms-settings:network-status");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ASSERT_TRUE(opened) << opened.error();
  // The program runs as a process of its own, so its marker may appear after the call has
  // returned; the loop waits up to 200 x 20 ms = 4 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(network.error(), "no network settings program is installed");
  EXPECT_EQ(gtk_open_target("ms-settings:sound").error(), "no settings page ms-settings:sound");
}

TEST(GtkWindowToolkitTest, TheWebViewRuntimeIsWebKitsWebProcess) {
  EXPECT_TRUE(web_view_runtime_installed()) << web_process_folder() << " (the tests' web views need it)";
  test_support::TempFolder folder("lm-web-process");
  EXPECT_FALSE(web_view_runtime_installed(folder.path()));
  // A folder normally carries execute permission, so a check of the permission bits alone would
  // accept it.
  std::filesystem::create_directory(folder.path() / "WebKitWebProcess");
  EXPECT_FALSE(web_view_runtime_installed(folder.path())) << "a folder in its place";
  std::filesystem::remove(folder.path() / "WebKitWebProcess");
  std::ofstream(folder.path() / "WebKitWebProcess") << "x";
  std::filesystem::permissions(folder.path() / "WebKitWebProcess", std::filesystem::perms::owner_read);
  EXPECT_FALSE(web_view_runtime_installed(folder.path())) << "not runnable";
  std::filesystem::permissions(folder.path() / "WebKitWebProcess", std::filesystem::perms::owner_all);
  EXPECT_TRUE(web_view_runtime_installed(folder.path()));
}

TEST(GtkWindowToolkitTest, MainWindowShowsAndHidesFromAnyThread) {
  if (!test_support::open_web_view_display()) GTEST_SKIP() << "no display";
  check_main_window();
}

// The checks on a live display; the shell and its window are gone when it returns.
void check_main_window() {
  platform::web_view::WebViewOptions options;
  // Every request gets the same minimal page, because these checks concern the window and not its
  // content.
  options.serve = [](std::string_view) {
    platform::web_view::WebAnswer answer;
    answer.content_type = "text/html";
    const std::string_view page = "<!doctype html><title>t</title>";
    answer.body.assign(page.begin(), page.end());
    return answer;
  };
  auto icon = load_app_icon(app_icon_images(), 48, 48);
  ASSERT_TRUE(icon) << icon.error();
  options.icon_width = icon->width;
  options.icon_height = icon->height;
  options.icon_rgba = icon->pixels;
  GtkWindowToolkit shell(std::move(options), std::make_unique<platform::tray::FakeTrayShell>());
  // The caller owns the list but not the pixbufs in it, hence g_list_free without unreferencing
  // the elements.
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u) << "the app's icon is GTK's default window icon";
  EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 48);
  g_list_free(icons);
  EXPECT_FALSE(shell.emit("lm-shown", "null")) << "no window to send to";
  ASSERT_TRUE(create_main_window(shell, false));
  EXPECT_FALSE(create_main_window(shell, false)) << "the main window is made once";
  platform::web_view::WebViewWindow* window = shell.window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->visible());

  // The thread is joined before the main loop runs again, so show_main_window must not wait for
  // the main loop: it would hang here. The window becomes visible while run_main_loop_until runs
  // the loop.
  std::thread([&] { show_main_window(shell); }).join();
  EXPECT_TRUE(test_support::run_main_loop_until([&] { return window->visible(); }));
  std::thread([&] { hide_main_window(shell); }).join();
  EXPECT_TRUE(test_support::run_main_loop_until([&] { return !window->visible(); }));
  EXPECT_FALSE(shell.show("other"));

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const auto clipboard_holds = [&](std::string_view expected) {
    // Runs the main loop while it waits and returns a new string, or null when the clipboard holds
    // no text; g_free accepts null.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    const bool holds = text && std::string_view(text) == expected;
    g_free(text);
    return holds;
  };
  // From another thread the copy's answer comes through the main loop.
  auto copied = std::async(std::launch::async, [] { return gtk_copy_text("code 123456"); });
  // Calling copied.get() straight away would block the main loop that the copy is waiting for, so
  // the future is only polled until it is ready.
  EXPECT_TRUE(test_support::run_main_loop_until([&] { return copied.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(copied.get());
  EXPECT_TRUE(clipboard_holds("code 123456"));
  // Here the copy is made on the main thread itself, where waiting for the main loop to deliver
  // the answer would never end.
  ASSERT_TRUE(gtk_copy_text("second text"));
  EXPECT_TRUE(clipboard_holds("second text")) << "a copy replaces what was there";
  for (const char* target : {"relative/folder", "-x", "", "://x", "www.example.com"}) {
    EXPECT_EQ(gtk_open_target(target).error(), "not a path or an address") << target;
  }
}

}  // namespace
}  // namespace lumaro::desktop
