// The indicator tray on a private X server: its menu items report their ids when activated and
// follow set_menu. Skips when there is neither a display nor Xvfb.
#include "lumaro/platform/tray_linux.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::platform::tray {
namespace {

// The menu items that GTK shows in the indicator's menu, found through the toplevels.
std::vector<GtkWidget*> indicator_menu_items() {
  std::vector<GtkWidget*> items;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* node = toplevels; node; node = node->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* item = children; item; item = item->next) items.push_back(GTK_WIDGET(item->data));
    g_list_free(children);
  }
  g_list_free(toplevels);
  return items;
}

std::vector<std::string> labels(const std::vector<GtkWidget*>& items) {
  std::vector<std::string> texts;
  for (GtkWidget* item : items) texts.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  return texts;
}

// The checks on a live display; the shell's objects are gone when it returns.
void check_menu(TrayShell& shell);

// GTK on the display, or a private X server when there is none; false without either.
bool open_display(test_support::XvfbServer& xvfb) {
  if (!std::getenv("DISPLAY")) {
    const std::string program = test_support::find_xvfb();
    std::string error;
    if (program.empty() || !xvfb.start(program, 640, 480, error)) return false;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  }
  ::setenv("NO_AT_BRIDGE", "1", 0);
  return gtk_init_check(nullptr, nullptr);
}

TEST(TrayLinuxTest, TheIconShowsTheDefaultWindowIcon) {
  test_support::XvfbServer xvfb;
  if (!open_display(xvfb)) GTEST_SKIP() << "no display";
  auto shell = make_linux_tray_shell("lumaro-tray-icon-test");
  TrayIconOptions themed;
  themed.icon_name = "video-display";
  auto named = shell->make_tray_icon(themed);
  ASSERT_TRUE(named);
  EXPECT_FALSE(linux_tray_icon_file(**named)) << "a themed icon needs no file";

  GdkPixbuf* small = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  GdkPixbuf* large = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  gdk_pixbuf_fill(small, 0x00ff00ff);
  gdk_pixbuf_fill(large, 0xff0000ff);
  GList* list = g_list_append(g_list_append(nullptr, small), large);
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
  g_object_unref(small);
  g_object_unref(large);

  std::string file;
  {
    auto icon = shell->make_tray_icon(TrayIconOptions{});
    ASSERT_TRUE(icon);
    auto shown = linux_tray_icon_file(**icon);
    ASSERT_TRUE(shown);
    file = *shown;
    GdkPixbuf* saved = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(saved), 48) << "the largest image";
    EXPECT_EQ(gdk_pixbuf_get_pixels(saved)[0], 0xff);
    g_object_unref(saved);
  }
  EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) << "removed with the icon";

  // A shell given a PNG image writes its bytes as they are, whatever GTK's default.
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  auto given = make_linux_tray_shell("lumaro-tray-png-test", png);
  auto icon = given->make_tray_icon(TrayIconOptions{});
  ASSERT_TRUE(icon);
  auto shown = linux_tray_icon_file(**icon);
  ASSERT_TRUE(shown);
  const std::string written = test_support::read_file_text(*shown);
  EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), png);
  gtk_window_set_default_icon_list(nullptr);
}

TEST(TrayLinuxTest, MenuItemsReportTheirIdsAndFollowTheMenu) {
  test_support::XvfbServer xvfb;
  if (!open_display(xvfb)) GTEST_SKIP() << "no display";
  check_menu(*make_linux_tray_shell("lumaro-tray-test"));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void check_menu(TrayShell& shell) {
  auto open = shell.make_menu_item("open", "Open", true);
  auto update = shell.make_menu_item("update", "Update", true);
  auto quit = shell.make_menu_item("quit", "Quit", true);
  ASSERT_TRUE(open && update && quit);

  std::vector<std::string> chosen;
  TrayIconOptions options;
  options.tooltip = "KIVO";
  options.menu = {*open, *quit};
  options.on_menu_event = [&](std::string_view id) { chosen.emplace_back(id); };
  auto icon = shell.make_tray_icon(std::move(options));
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_EQ(labels(indicator_menu_items()), (std::vector<std::string>{"Open", "Quit"}));

  ASSERT_TRUE((*quit)->set_text("Beenden"));
  ASSERT_TRUE((*update)->set_enabled(false));
  ASSERT_TRUE((*icon)->set_tooltip("KIVO: streaming"));
  ASSERT_TRUE((*icon)->set_menu({*open, *update, *quit}));
  const auto items = indicator_menu_items();
  ASSERT_EQ(labels(items), (std::vector<std::string>{"Open", "Update", "Beenden"}));
  EXPECT_FALSE(gtk_widget_get_sensitive(items[1]));

  for (GtkWidget* item : items) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  EXPECT_EQ(chosen, (std::vector<std::string>{"open", "update", "quit"}));

  ASSERT_TRUE((*icon)->set_menu({*open, *quit}));
  chosen.clear();
  gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));
  EXPECT_TRUE(chosen.empty()) << "an item set aside reports nothing";
}

}  // namespace
}  // namespace lumaro::platform::tray
