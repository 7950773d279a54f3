// The main window on the GTK window shell under a private X server: made hidden, shown from
// another thread, hidden again. Skips when there is neither a display nor Xvfb.
#include "lumaro/desktop/gtk_window_shell.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "lumaro/desktop/gtk_desktop_actions.h"
#include "lumaro/desktop/main_window_control.h"
#include "lumaro/platform/tray_fake.h"
#include "lumaro/test_support/web_view_display.h"

// fontconfig and JavaScriptCore keep process-wide caches that they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace lumaro::desktop {
namespace {

void check_main_window();

TEST(GtkWindowShellTest, MainWindowShowsAndHidesFromAnyThread) {
  if (!test_support::open_web_view_display()) GTEST_SKIP() << "no display";
  check_main_window();
}

// The checks on a live display; the shell and its window are gone when it returns.
void check_main_window() {
  platform::WebViewOptions options;
  options.serve = [](std::string_view) {
    platform::WebAnswer answer;
    answer.content_type = "text/html";
    const std::string_view page = "<!doctype html><title>t</title>";
    answer.body.assign(page.begin(), page.end());
    return answer;
  };
  GtkWindowShell shell(std::move(options), std::make_unique<platform::FakeTrayShell>());
  EXPECT_FALSE(shell.emit("lm-shown", "null")) << "no window to send to";
  ASSERT_TRUE(create_main_window(shell, false));
  EXPECT_FALSE(create_main_window(shell, false)) << "the main window is made once";
  platform::WebViewWindow* window = shell.window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->visible());

  std::thread([&] { show_main_window(shell); }).join();
  EXPECT_TRUE(test_support::run_main_loop_until([&] { return window->visible(); }));
  std::thread([&] { hide_main_window(shell); }).join();
  EXPECT_TRUE(test_support::run_main_loop_until([&] { return !window->visible(); }));
  EXPECT_FALSE(shell.show("other"));

  std::thread([] { ASSERT_TRUE(gtk_copy_text("code 123456")); }).join();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  EXPECT_TRUE(test_support::run_main_loop_until([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    const bool copied = text && std::string_view(text) == "code 123456";
    g_free(text);
    return copied;
  }));
  for (const char* target : {"relative/folder", "-x", "", "://x", "www.example.com"}) {
    EXPECT_EQ(gtk_open_target(target).error(), "not a path or an address") << target;
  }
}

}  // namespace
}  // namespace lumaro::desktop
