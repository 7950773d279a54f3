// The app's tray icon and its five menu items ("open", "disconnect", "turn", "update", "quit").
// The update item is made once and is in the menu only while the words carry an update label.
// Items stay the same objects for the life of the tray; only texts, states and the menu's order
// change. Used on the window toolkit's event-loop thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/desktop/shell.h"
#include "lumaro/desktop/shell_text.h"
#include "lumaro/platform/tray.h"

namespace lumaro::desktop {

inline constexpr std::string_view DEFAULT_UPDATE_LABEL = "Restart to update KIVO";

struct AppTray {
  std::unique_ptr<platform::tray::TrayIcon> icon;
  std::shared_ptr<platform::tray::TrayMenuItem> open;
  std::shared_ptr<platform::tray::TrayMenuItem> disconnect;
  std::shared_ptr<platform::tray::TrayMenuItem> turn;
  std::shared_ptr<platform::tray::TrayMenuItem> update;
  std::shared_ptr<platform::tray::TrayMenuItem> quit;
  bool update_shown = false;
};

// The action of a menu item id; nothing for an unknown id.
std::optional<TrayAction> tray_action_for_item(std::string_view item_id);
// Only the left button coming up on the icon opens; every other icon event is ignored.
std::optional<TrayAction> tray_action_for_icon_event(const platform::tray::TrayIconEvent& event);

// `on_action` gets the menu's and the icon's actions on the shell's event-loop thread.
[[nodiscard]] std::expected<AppTray, platform::tray::TrayError> build_tray_menu(
    platform::tray::TrayShell& shell, const TrayWords& words, std::function<void(TrayAction)> on_action,
    std::optional<std::string> icon_name = std::nullopt);

// Stops at the first failing step with its error; what was set before it stays.
[[nodiscard]] std::expected<void, platform::tray::TrayError> apply_tray_words(AppTray& tray, const TrayWords& words);

// The Shell's handle on the tray: apply_tray_words with the error's text. The Shell calls it
// under its tray lock; with the GTK tray that must be on the main thread, where commands run.
class AppTrayHandle final : public TrayHandle {
 public:
  explicit AppTrayHandle(AppTray tray) : tray_(std::move(tray)) {}
  std::expected<void, std::string> apply(const TrayWords& words) override;
  const AppTray& tray() const { return tray_; }

 private:
  AppTray tray_;
};

}  // namespace lumaro::desktop
