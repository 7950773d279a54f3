/*
 * Shows the app's tray icon through an indicator whose GTK menu is filled with widgets owned by
 * the menu items, not by the menu. Because of that ownership, replacing the menu means taking the
 * old widgets out before the new ones go in, and an item that was taken out keeps its label and
 * state. A chosen item calls a hook that the icon sets while the item is in its menu, and the hook
 * leads to the app's menu callback. Notifications go their own way through libnotify, which is
 * started on first use.
 */
#include "lumaro/platform/tray_linux.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace lumaro::platform::tray {
namespace {

// Default icon when the app names none and GTK has no default window icon name.
constexpr const char* FALLBACK_ICON = "video-display";

class LinuxMenuItem final : public TrayMenuItem {
 public:
  LinuxMenuItem(std::string id, std::string_view text, bool enabled) : id_(std::move(id)) {
    // The copy supplies the terminating nul that a string_view doesn't promise and GTK needs.
    widget_ = gtk_menu_item_new_with_label(std::string(text).c_str());
    g_object_ref_sink(widget_);  // the item outlives its place in any menu
    gtk_widget_set_sensitive(widget_, enabled);
    // GTK widgets start hidden, and a hidden item would take no place in the menu.
    gtk_widget_show(widget_);
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. `this`
    // is the signal's user data, so the item must stay at one address; this is why it can't be
    // copied.
    g_signal_connect(widget_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* item = static_cast<LinuxMenuItem*>(self);
                       if (item->on_activate) item->on_activate(item->id_);
                     }), this);
  }
  ~LinuxMenuItem() override {
    // Someone else may still hold a reference to the widget, so the handler is cut off first;
    // otherwise a late signal would reach a destroyed item.
    g_signal_handlers_disconnect_by_data(widget_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(widget_)) gtk_container_remove(GTK_CONTAINER(parent), widget_);
    g_object_unref(widget_);
  }
  LinuxMenuItem(const LinuxMenuItem&) = delete;
  LinuxMenuItem& operator=(const LinuxMenuItem&) = delete;

  const std::string& id() const override { return id_; }
  std::expected<void, TrayError> set_text(std::string_view text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), std::string(text).c_str());
    return {};
  }
  std::expected<void, TrayError> set_enabled(bool enabled) override {
    gtk_widget_set_sensitive(widget_, enabled);
    return {};
  }

  GtkWidget* widget() const { return widget_; }
  // Set by the icon while the item is in its menu and empty otherwise, so an item set aside
  // reports nothing.
  std::function<void(std::string_view)> on_activate;

 private:
  std::string id_;
  GtkWidget* widget_ = nullptr;
};

// The shell's PNG image as it was given, else the largest image of GTK's default window icon
// encoded as PNG, saved in a folder of its own for the indicator's host (another process) to
// read; removed with the object.
class DefaultIconFile {
 public:
  DefaultIconFile(const std::string& indicator_id, const std::vector<std::uint8_t>& png) {
    GdkPixbuf* largest = nullptr;
    // The list is asked for only when no PNG was given, so at most one of the two sources is in
    // play below.
    GList* icons = png.empty() ? gtk_window_get_default_icon_list() : nullptr;
    for (GList* node = icons; node; node = node->next) {
      auto* pixbuf = GDK_PIXBUF(node->data);
      // Only widths are compared, and a tie keeps the earlier image: of widths 16, 48 and 48 the
      // first 48 wins. The pixbufs still belong to GTK, so `largest` is borrowed and never
      // released here.
      if (!largest || gdk_pixbuf_get_width(pixbuf) > gdk_pixbuf_get_width(largest)) largest = pixbuf;
    }
    if (largest || !png.empty()) {
      GError* error = nullptr;
      // Makes a new folder with a unique name that only this user can enter, so icons with the
      // same indicator id don't overwrite each other's file.
      gchar* folder = g_dir_make_tmp("lumaro-tray-XXXXXX", &error);
      if (folder) {
        folder_ = folder;
        g_free(folder);
        const std::string file = folder_ + "/" + indicator_id + "-icon.png";
        const bool saved = largest ? gdk_pixbuf_save(largest, file.c_str(), "png", &error, nullptr)
                                   : g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()),
                                                         static_cast<gssize>(png.size()), &error);
        // Set only after a complete save. Any failure leaves it empty, and the icon then falls
        // back to a themed name instead of failing.
        if (saved) file_ = file;
      }
      if (error) g_error_free(error);
    }
    // Frees the list nodes alone, as GTK asks; the call accepts null for the case where no list
    // was fetched.
    g_list_free(icons);
  }
  ~DefaultIconFile() {
    // The file goes first because rmdir removes only an empty folder.
    if (file_) ::unlink(file_->c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  DefaultIconFile(const DefaultIconFile&) = delete;
  DefaultIconFile& operator=(const DefaultIconFile&) = delete;

  const std::optional<std::string>& file() const { return file_; }

 private:
  std::string folder_;
  std::optional<std::string> file_;
};

class LinuxTrayIcon final : public TrayIcon {
 public:
  LinuxTrayIcon(const std::string& indicator_id, const std::vector<std::uint8_t>& default_png, TrayIconOptions options)
      : options_(std::move(options)) {
    if (!options_.icon_name) default_icon_.emplace(indicator_id, default_png);
    // The name is picked in this order: the app's own, the saved file, GTK's default name, and
    // last the fallback, since GTK gives null when no default name is set.
    const bool own_file = default_icon_ && default_icon_->file();
    // An absolute icon name is the icon's file.
    const char* icon = options_.icon_name ? options_.icon_name->c_str()
                       : own_file         ? default_icon_->file()->c_str()
                                          : gtk_window_get_default_icon_name();
    indicator_ = app_indicator_new(indicator_id.c_str(), icon ? icon : FALLBACK_ICON,
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    // Takes a reference of the icon's own, so the menu stays valid until the destructor lets it
    // go, whatever the indicator does with its reference.
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Comes last because it needs both the indicator and the menu.
    place(options_.menu);
  }
  ~LinuxTrayIcon() override {
    // Has to precede destroying the menu: gtk_widget_destroy also destroys the children, and those
    // widgets belong to items the app may still hold and use again.
    unplace();
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  LinuxTrayIcon(const LinuxTrayIcon&) = delete;
  LinuxTrayIcon& operator=(const LinuxTrayIcon&) = delete;

  std::expected<void, TrayError> set_tooltip(std::string_view text) override {
    options_.tooltip = std::string(text);
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    return {};
  }
  std::expected<void, TrayError> set_menu(const TrayMenu& items) override {
    unplace();
    place(items);
    return {};
  }

  std::optional<std::string> icon_file() const {
    if (!default_icon_) return std::nullopt;
    return default_icon_->file();
  }

 private:
  void place(const TrayMenu& items) {
    // The copy shares ownership, so an item can't go away while its widget is in the menu, even if
    // the app drops it.
    placed_ = items;
    for (const auto& item : placed_) {
      // The cast is unchecked. make_tray_icon has tested its items by now; for set_menu the caller
      // must pass items made by a Linux shell.
      auto& linux_item = static_cast<LinuxMenuItem&>(*item);
      // The hook captures this icon, so unplace must clear it before the icon goes.
      linux_item.on_activate = [this](std::string_view id) {
        if (options_.on_menu_event) options_.on_menu_event(id);
      };
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), linux_item.widget());
    }
    // Middle click follows the current first item, so the target is set again with each menu, and
    // to none when the menu is empty.
    app_indicator_set_secondary_activate_target(
        indicator_, placed_.empty() ? nullptr : static_cast<LinuxMenuItem&>(*placed_.front()).widget());
  }
  void unplace() {
    // Cleared before the widgets leave, so the indicator isn't left pointing at an item that is no
    // longer in the menu.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    for (const auto& item : placed_) {
      auto& linux_item = static_cast<LinuxMenuItem&>(*item);
      linux_item.on_activate = nullptr;
      // Drops only the menu's reference. The item still holds its own, so the widget survives and
      // can be appended again later.
      gtk_container_remove(GTK_CONTAINER(menu_), linux_item.widget());
    }
    placed_.clear();
  }

  TrayIconOptions options_;
  // Members go after the destructor's body has run, so the image file is deleted only once the
  // indicator has been made passive and released.
  std::optional<DefaultIconFile> default_icon_;
  TrayMenu placed_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

class LinuxTrayShell final : public TrayShell {
 public:
  LinuxTrayShell(std::string indicator_id, std::vector<std::uint8_t> default_png)
      : indicator_id_(std::move(indicator_id)), default_png_(std::move(default_png)) {}

  std::expected<std::shared_ptr<TrayMenuItem>, TrayError> make_menu_item(std::string id, std::string_view text,
                                                                          bool enabled) override {
    // Without a default display GTK widgets can't be created, so this answers an error before any
    // GTK call is made.
    if (gdk_display_get_default() == nullptr) return std::unexpected(TrayError{"no display"});
    return std::make_shared<LinuxMenuItem>(std::move(id), text, enabled);
  }
  std::expected<std::unique_ptr<TrayIcon>, TrayError> make_tray_icon(TrayIconOptions options) override {
    if (gdk_display_get_default() == nullptr) return std::unexpected(TrayError{"no display"});
    for (const auto& item : options.menu) {
      // A null item gives a null cast and is refused with the same error.
      if (!dynamic_cast<LinuxMenuItem*>(item.get())) return std::unexpected(TrayError{"a menu item of another tray"});
    }
    return std::make_unique<LinuxTrayIcon>(indicator_id_, default_png_, std::move(options));
  }

 private:
  std::string indicator_id_;
  std::vector<std::uint8_t> default_png_;
};

class LinuxNotifier final : public Notifier {
 public:
  explicit LinuxNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~LinuxNotifier() override {
    // Balances notify_init only if it succeeded. Both act on the whole process, not on this object
    // alone.
    if (initialised_) notify_uninit();
  }

  std::expected<void, TrayError> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    // A failed start leaves the flag false, so the next notify tries again. The lock keeps two
    // threads from starting libnotify at once.
    if (!initialised_ && !notify_init(app_name_.c_str())) {
      return std::unexpected(TrayError{"cannot start the notifications"});
    }
    initialised_ = true;
    NotifyNotification* note =
        notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (shown) return {};
    // The message is copied before the error is freed; the fixed text covers a failure that comes
    // without an error object.
    TrayError failure{error ? error->message : "the notification was not shown"};
    if (error) g_error_free(error);
    return std::unexpected(std::move(failure));
  }

 private:
  std::mutex mutex_;
  std::string app_name_;
  bool initialised_ = false;
};

}  // namespace

std::unique_ptr<TrayShell> make_linux_tray_shell(std::string indicator_id, std::span<const std::uint8_t> default_png) {
  // Copies the bytes, so the caller's buffer is needed only during this call while icons may be
  // made much later.
  return std::make_unique<LinuxTrayShell>(std::move(indicator_id),
                                          std::vector<std::uint8_t>(default_png.begin(), default_png.end()));
}

std::optional<std::string> linux_tray_icon_file(const TrayIcon& icon) {
  const auto* linux_icon = dynamic_cast<const LinuxTrayIcon*>(&icon);
  // Also none for an icon with a themed name and for one whose image couldn't be saved.
  return linux_icon ? linux_icon->icon_file() : std::nullopt;
}

std::unique_ptr<Notifier> make_linux_notifier(std::string app_name) {
  // Can't fail for want of a notification service, as nothing is contacted until the first notify.
  return std::make_unique<LinuxNotifier>(std::move(app_name));
}

}  // namespace lumaro::platform::tray
