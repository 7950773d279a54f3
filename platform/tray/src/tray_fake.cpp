/*
 * Keeps a tray in plain memory so that tests can read what an app put there and play the user's
 * part. The shell and the icon object it hands out share one record: the icon writes to it, the
 * shell's getters read it, and simulated choices and icon events go through it to the app's
 * callbacks. Fallible shell, icon and item calls first ask the shell's table of chosen failures,
 * so the shell has to outlive the items and icons it made. The notifier stands apart, with its own
 * lock.
 */
#include "lumaro/platform/tray_fake.h"

namespace lumaro::platform::tray {

struct FakeTrayShell::Item final : TrayMenuItem {
  Item(const FakeTrayShell& shell, std::string id, std::string_view text, bool enabled)
      : shell(shell), state{std::move(id), std::string(text), enabled} {}
  const std::string& id() const override { return state.id; }
  std::expected<void, TrayError> set_text(std::string_view text) override {
    // Asked before the change, so a failed call leaves the old text in place, as the other setters
    // do with their state.
    if (auto error = shell.failure("set_text")) return std::unexpected(*error);
    state.text = std::string(text);
    return {};
  }
  std::expected<void, TrayError> set_enabled(bool enabled) override {
    if (auto error = shell.failure("set_enabled")) return std::unexpected(*error);
    state.enabled = enabled;
    return {};
  }
  const FakeTrayShell& shell;
  FakeMenuItemState state;
};

// Shared by the shell and the icon object, so it can still be looked at after the icon has gone;
// `alive` tells the two situations apart.
struct FakeTrayShell::Icon {
  TrayIconOptions options;
  bool alive = true;
  int menu_sets = 0;
};

namespace {

class FakeIcon final : public TrayIcon {
 public:
  FakeIcon(std::shared_ptr<FakeTrayShell::Icon> icon,
           std::function<std::optional<TrayError>(const std::string&)> failure)
      : icon_(std::move(icon)), failure_(std::move(failure)) {}
  // Only marks the record. The shell still holds it, but has_icon turns false and the getters
  // answer as if there were no icon.
  ~FakeIcon() override { icon_->alive = false; }
  std::expected<void, TrayError> set_tooltip(std::string_view text) override {
    if (auto error = failure_("set_tooltip")) return std::unexpected(*error);
    icon_->options.tooltip = std::string(text);
    return {};
  }
  std::expected<void, TrayError> set_menu(const TrayMenu& items) override {
    if (auto error = failure_("set_menu")) return std::unexpected(*error);
    icon_->options.menu = items;
    // Counts successful replacements only; the menu given when the icon was made leaves the count
    // at 0.
    ++icon_->menu_sets;
    return {};
  }

 private:
  std::shared_ptr<FakeTrayShell::Icon> icon_;
  std::function<std::optional<TrayError>(const std::string&)> failure_;
};

}  // namespace

// The failure repeats on each call of that operation until succeed removes it; a second fail for
// the same operation replaces the text.
void FakeTrayShell::fail(std::string operation, std::string text) { failures_[std::move(operation)] = std::move(text); }
void FakeTrayShell::succeed(const std::string& operation) { failures_.erase(operation); }

std::optional<TrayError> FakeTrayShell::failure(const std::string& operation) const {
  const auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  return TrayError{found->second};
}

std::expected<std::shared_ptr<TrayMenuItem>, TrayError> FakeTrayShell::make_menu_item(std::string id,
                                                                                       std::string_view text,
                                                                                       bool enabled) {
  if (auto error = failure("make_menu_item")) return std::unexpected(*error);
  return std::make_shared<Item>(*this, std::move(id), text, enabled);
}

std::expected<std::unique_ptr<TrayIcon>, TrayError> FakeTrayShell::make_tray_icon(TrayIconOptions options) {
  if (auto error = failure("make_tray_icon")) return std::unexpected(*error);
  // A fresh record per icon means that an older icon destroyed later marks its own record and not
  // the new one.
  icon_ = std::make_shared<Icon>();
  icon_->options = std::move(options);
  return std::make_unique<FakeIcon>(icon_, [this](const std::string& op) { return failure(op); });
}

bool FakeTrayShell::has_icon() const { return icon_ && icon_->alive; }
std::string FakeTrayShell::tooltip() const { return has_icon() ? icon_->options.tooltip : std::string(); }
bool FakeTrayShell::menu_on_left_click() const { return has_icon() && icon_->options.menu_on_left_click; }
int FakeTrayShell::menu_sets() const { return has_icon() ? icon_->menu_sets : 0; }

std::vector<FakeMenuItemState> FakeTrayShell::menu() const {
  std::vector<FakeMenuItemState> items;
  if (!has_icon()) return items;
  // Copies the state as it is now, so later changes don't show in the result. The unchecked cast
  // requires that the menu holds only items made by a fake shell.
  for (const auto& item : icon_->options.menu) items.push_back(static_cast<const Item&>(*item).state);
  return items;
}

void FakeTrayShell::choose(std::string_view item_id) const {
  // The id is passed on as given, without looking it up in the menu or checking that the item is
  // enabled.
  if (has_icon() && icon_->options.on_menu_event) icon_->options.on_menu_event(item_id);
}

void FakeTrayShell::icon_event(const TrayIconEvent& event) const {
  if (has_icon() && icon_->options.on_icon_event) icon_->options.on_icon_event(event);
}

std::expected<void, TrayError> FakeNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // A failing call records nothing, so shown() lists only the notifications that succeeded.
  if (failure_) return std::unexpected(TrayError{*failure_});
  shown_.emplace_back(std::string(title), std::string(body));
  return {};
}

std::vector<std::pair<std::string, std::string>> FakeNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeNotifier::fail(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace lumaro::platform::tray
