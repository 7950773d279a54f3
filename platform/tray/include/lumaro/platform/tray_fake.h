// An in-memory tray for tests: records the icon, its menu and notifications, delivers menu and
// icon events on the test's thread, and fails a chosen operation on request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/platform/tray.h"

namespace lumaro::platform::tray {

struct FakeMenuItemState {
  std::string id;
  std::string text;
  bool enabled = false;
};

class FakeTrayShell final : public TrayShell {
 public:
  struct Item;
  struct Icon;

  // Operations that can be made to fail: "make_menu_item", "make_tray_icon", "set_tooltip",
  // "set_menu", "set_text", "set_enabled". The failure's text is `text`.
  void fail(std::string operation, std::string text);
  void succeed(const std::string& operation);

  std::expected<std::shared_ptr<TrayMenuItem>, TrayError> make_menu_item(std::string id, std::string_view text,
                                                                          bool enabled) override;
  std::expected<std::unique_ptr<TrayIcon>, TrayError> make_tray_icon(TrayIconOptions options) override;

  bool has_icon() const;
  std::string tooltip() const;
  bool menu_on_left_click() const;
  // The menu as it reads now: each item's id, text and state.
  std::vector<FakeMenuItemState> menu() const;
  // Counts of set_menu calls since the icon was made.
  int menu_sets() const;

  void choose(std::string_view item_id) const;
  void icon_event(const TrayIconEvent& event) const;

 private:
  std::optional<TrayError> failure(const std::string& operation) const;
  std::map<std::string, std::string> failures_;
  std::shared_ptr<Icon> icon_;  // the live icon's record; dropped with the icon
  friend struct Item;
  friend struct Icon;
};

class FakeNotifier final : public Notifier {
 public:
  std::expected<void, TrayError> notify(std::string_view title, std::string_view body) override;
  std::vector<std::pair<std::string, std::string>> shown() const;
  void fail(std::string text);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::optional<std::string> failure_;
};

}  // namespace lumaro::platform::tray
