/*
 * Builds the tray icon with its menu from a set of words and keeps both in step when the words
 * change. build_tray_menu makes the items and the icon, and sends menu choices and icon events
 * through two lookups into one action callback. apply_tray_words later edits those same items in
 * place and swaps the menu when the update item has to appear or go. AppTray::update_shown links
 * the two: it records which layout the icon has now, so it must change only after the icon
 * accepted a menu.
 */
#include "lumaro/desktop/app_tray.h"

#include <array>
#include <utility>

namespace lumaro::desktop {
namespace {

using platform::tray::TrayError;
using platform::tray::TrayMenu;

// These ids must match the ones build_tray_menu gives its items; an item whose id is missing here
// can be chosen but leads to no action.
constexpr std::array<std::pair<std::string_view, TrayAction>, 5> ITEM_ACTIONS{{
    {"open", TrayAction::open},
    {"disconnect", TrayAction::disconnect},
    {"turn", TrayAction::turn},
    {"update", TrayAction::update},
    {"quit", TrayAction::quit},
}};

TrayMenu menu_order(const AppTray& tray, bool with_update) {
  if (with_update) return {tray.open, tray.disconnect, tray.turn, tray.update, tray.quit};
  return {tray.open, tray.disconnect, tray.turn, tray.quit};
}

}  // namespace

// The match is exact. An unknown or empty id gives nothing, which the menu callback drops.
std::optional<TrayAction> tray_action_for_item(std::string_view item_id) {
  for (const auto& [id, action] : ITEM_ACTIONS) {
    if (id == item_id) return action;
  }
  return std::nullopt;
}

std::optional<TrayAction> tray_action_for_icon_event(const platform::tray::TrayIconEvent& event) {
  using Kind = platform::tray::TrayIconEvent::Kind;
  // Counts the release and not the press, so one click of the left button opens once although it
  // arrives as two events.
  if (event.kind == Kind::click && event.button == platform::tray::MouseButton::left &&
      event.state == platform::tray::ButtonState::up) {
    return TrayAction::open;
  }
  return std::nullopt;
}

std::expected<AppTray, TrayError> build_tray_menu(platform::tray::TrayShell& shell, const TrayWords& words,
                                                  std::function<void(TrayAction)> on_action,
                                                  std::optional<std::string> icon_name) {
  AppTray tray;
  // Fills the slot only on success, so a failed item leaves its pointer null and the caller
  // returns before using it.
  const auto make = [&](std::shared_ptr<platform::tray::TrayMenuItem>& slot, std::string id, std::string_view text,
                        bool enabled) -> std::expected<void, TrayError> {
    auto item = shell.make_menu_item(std::move(id), text, enabled);
    if (!item) return std::unexpected(item.error());
    slot = std::move(*item);
    return {};
  };
  if (auto made = make(tray.open, "open", words.open, true); !made) return std::unexpected(made.error());
  if (auto made = make(tray.disconnect, "disconnect", words.disconnect, words.disconnect_enabled); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = make(tray.turn, "turn", words.turn, words.turn_id.has_value()); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = make(tray.quit, "quit", words.quit, true); !made) return std::unexpected(made.error());
  // Made even without an update label, under the default text, so that apply_tray_words can later
  // rename it and put it in the menu without creating anything.
  if (auto made = make(tray.update, "update", words.update.value_or(std::string(DEFAULT_UPDATE_LABEL)), true);
      !made) {
    return std::unexpected(made.error());
  }

  const bool with_update = words.update.has_value();
  platform::tray::TrayIconOptions options;
  options.tooltip = words.tooltip;
  options.menu = menu_order(tray, with_update);
  // Leaves the left click to on_icon_event below, which turns it into the open action.
  options.menu_on_left_click = false;
  options.icon_name = std::move(icon_name);
  // Both callbacks hold their own copy of on_action because they run after this function has
  // returned. An empty on_action is allowed and makes them do nothing.
  options.on_menu_event = [on_action](std::string_view id) {
    if (auto action = tray_action_for_item(id); action && on_action) on_action(*action);
  };
  options.on_icon_event = [on_action](const platform::tray::TrayIconEvent& event) {
    if (auto action = tray_action_for_icon_event(event); action && on_action) on_action(*action);
  };
  auto icon = shell.make_tray_icon(std::move(options));
  if (!icon) return std::unexpected(icon.error());
  tray.icon = std::move(*icon);
  tray.update_shown = with_update;
  return tray;
}

std::expected<void, TrayError> apply_tray_words(AppTray& tray, const TrayWords& words) {
  const bool turn_enabled = words.turn_id.has_value();
  // The steps run in this order and the first failure ends the update, with the earlier steps left
  // applied. If disabling the disconnect item fails, the tooltip and the texts of open and
  // disconnect are already new, while turn and quit keep the old ones.
  for (auto step : {
           std::function([&] { return tray.icon->set_tooltip(words.tooltip); }),
           std::function([&] { return tray.open->set_text(words.open); }),
           std::function([&] { return tray.disconnect->set_text(words.disconnect); }),
           std::function([&] { return tray.disconnect->set_enabled(words.disconnect_enabled); }),
           std::function([&] { return tray.turn->set_text(words.turn); }),
           std::function([&] { return tray.turn->set_enabled(turn_enabled); }),
           std::function([&] { return tray.quit->set_text(words.quit); }),
       }) {
    if (auto done = step(); !done) return done;
  }
  // Renamed before the menu is swapped, so the item enters the menu with its new label.
  if (words.update) {
    if (auto done = tray.update->set_text(*words.update); !done) return done;
  }
  const bool with_update = words.update.has_value();
  // With update_shown false and a label given, the five-item menu is set once; the same words
  // again find the flag true and leave the menu alone.
  if (with_update != tray.update_shown) {
    if (auto done = tray.icon->set_menu(menu_order(tray, with_update)); !done) return done;
    // Reached only after set_menu succeeded. A failed swap leaves the flag as it was, so the next
    // call tries again.
    tray.update_shown = with_update;
  }
  return {};
}

// Passes the error on as text. Steps done before the failure stay in effect here too.
std::expected<void, std::string> AppTrayHandle::apply(const TrayWords& words) {
  if (auto done = apply_tray_words(tray_, words); !done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace lumaro::desktop
