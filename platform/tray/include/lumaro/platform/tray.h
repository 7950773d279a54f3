// The window shell's tray: one status icon with a menu of items that keep their identity while
// their texts and enabled states change, and desktop notifications.
//
// A `TrayShell` makes menu items and icons. Items are shared between the icon's menu and their
// maker, so an item set aside from the menu keeps its text and state until it is put back.
// Handlers run on the shell's event-loop thread. Every fallible call answers a `TrayError`
// whose text says what failed.
//
// Threads: `TrayShell`, `TrayIcon` and `TrayMenuItem` are used on the event-loop thread (GTK's
// main thread for the Linux shell); `Notifier::notify` may be called from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::platform::tray {

struct TrayError {
  std::string message;
  std::string text() const { return message; }
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

// What happened on the icon itself (not on its menu).
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  // The id the menu reports back when the item is chosen.
  virtual const std::string& id() const = 0;
  [[nodiscard]] virtual std::expected<void, TrayError> set_text(std::string_view text) = 0;
  [[nodiscard]] virtual std::expected<void, TrayError> set_enabled(bool enabled) = 0;
};

using TrayMenu = std::vector<std::shared_ptr<TrayMenuItem>>;

struct TrayIconOptions {
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = true;
  // A themed icon name; the shell's own default when absent.
  std::optional<std::string> icon_name;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

// The icon stays in the notification area until the object goes.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual std::expected<void, TrayError> set_tooltip(std::string_view text) = 0;
  // Replaces the menu's items, in this order.
  [[nodiscard]] virtual std::expected<void, TrayError> set_menu(const TrayMenu& items) = 0;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<TrayMenuItem>, TrayError> make_menu_item(
      std::string id, std::string_view text, bool enabled) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<TrayIcon>, TrayError> make_tray_icon(
      TrayIconOptions options) = 0;
};

// Desktop notifications: a title and a body, shown once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual std::expected<void, TrayError> notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace lumaro::platform::tray
