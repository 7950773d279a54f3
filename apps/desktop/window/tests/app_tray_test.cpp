// The tray's menu, its words and its actions, on the fake window toolkit.
#include "lumaro/desktop/app_tray.h"

#include <gtest/gtest.h>

#include <vector>

#include "lumaro/desktop/app_window_actions.h"
#include "lumaro/desktop/main_window_control.h"
#include "lumaro/desktop/window_toolkit_fake.h"

namespace lumaro::desktop {
namespace {

using platform::tray::ButtonState;
using platform::tray::FakeMenuItemState;
using platform::tray::MouseButton;
using platform::tray::TrayIconEvent;
using Kind = platform::tray::TrayIconEvent::Kind;

// The menu as "id:text:on|off" lines.
std::vector<std::string> menu_lines(const platform::tray::FakeTrayShell& tray) {
  // Reads the menu as the fake shell holds it now, so an update item that was made but left out of
  // the menu does not appear.
  std::vector<std::string> lines;
  for (const FakeMenuItemState& item : tray.menu()) {
    lines.push_back(item.id + ":" + item.text + ":" + (item.enabled ? "on" : "off"));
  }
  return lines;
}

// Default words with just the update label changed, so a difference in the menu comes from that
// label.
TrayWords with_update(std::string label) {
  TrayWords words = default_tray_words();
  words.update = std::move(label);
  return words;
}

class AppTrayTest : public testing::Test {
 protected:
  AppTray build(const TrayWords& words) {
    // The callback records into actions_ in order of arrival, which lets a test check both which
    // actions came and their sequence.
    auto tray = build_tray_menu(shell_.tray(), words, [this](TrayAction a) { actions_.push_back(a); });
    EXPECT_TRUE(tray.has_value()) << tray.error().text();
    return std::move(*tray);
  }

  FakeWindowToolkit shell_;
  std::vector<TrayAction> actions_;
};

// The default words carry no turn target and leave disconnecting disabled, hence the two items
// that are off. The update item is made as well but stays out of the menu.
TEST_F(AppTrayTest, DefaultWordsGiveFourItemsWithoutUpdate) {
  const AppTray tray = build(default_tray_words());
  EXPECT_EQ(menu_lines(shell_.tray()),
            (std::vector<std::string>{"open:Open KIVO:on", "disconnect:Disconnect:off", "turn:Turn to portrait:off",
                                      "quit:Quit:on"}));
  EXPECT_EQ(shell_.tray().tooltip(), "KIVO");
  EXPECT_FALSE(shell_.tray().menu_on_left_click());
  EXPECT_FALSE(tray.update_shown);
}

TEST_F(AppTrayTest, WordsWithUpdateBuildTheUpdateItemBeforeQuit) {
  TrayWords words = with_update("Restart to install 2.0");
  // Having a turn_id is what enables the turn item. The label comes from words.turn alone, so it
  // still says portrait although turn_to is landscape.
  words.turn_id = "dev-1";
  words.turn_to = "landscape";
  words.disconnect_enabled = true;
  const AppTray tray = build(words);
  EXPECT_EQ(menu_lines(shell_.tray()),
            (std::vector<std::string>{"open:Open KIVO:on", "disconnect:Disconnect:on", "turn:Turn to portrait:on",
                                      "update:Restart to install 2.0:on", "quit:Quit:on"}));
  EXPECT_TRUE(tray.update_shown);
}

TEST_F(AppTrayTest, UpdateLabelMovesTheItemInAndOut) {
  AppTray tray = build(default_tray_words());
  ASSERT_TRUE(apply_tray_words(tray, with_update("Update now")));
  // Index 3 is the place between turn and quit.
  EXPECT_EQ(menu_lines(shell_.tray())[3], "update:Update now:on");
  EXPECT_EQ(shell_.tray().menu().size(), 5u);
  EXPECT_TRUE(tray.update_shown);
  // The first menu came with the icon's options and is not counted, so this one is the swap made
  // by apply_tray_words.
  EXPECT_EQ(shell_.tray().menu_sets(), 1);

  ASSERT_TRUE(apply_tray_words(tray, with_update("Update now")));
  EXPECT_EQ(shell_.tray().menu_sets(), 1) << "the same words leave the menu alone";

  // Without a label the item leaves the menu, but it stays in tray.update for the next time.
  ASSERT_TRUE(apply_tray_words(tray, default_tray_words()));
  EXPECT_EQ(shell_.tray().menu().size(), 4u);
  EXPECT_FALSE(tray.update_shown);
}

TEST_F(AppTrayTest, NewWordsSetLabelsAndStates) {
  AppTray tray = build(default_tray_words());
  // The values are positional: tooltip, open, disconnect, turn, quit, turn_id, turn_to, update and
  // disconnect_enabled.
  TrayWords words{"KIVO: streaming", "Öffnen", "Trennen", "Hochformat", "Beenden", "d", "portrait", std::nullopt,
                  true};
  ASSERT_TRUE(apply_tray_words(tray, words));
  EXPECT_EQ(menu_lines(shell_.tray()), (std::vector<std::string>{"open:Öffnen:on", "disconnect:Trennen:on",
                                                                  "turn:Hochformat:on", "quit:Beenden:on"}));
  EXPECT_EQ(shell_.tray().tooltip(), "KIVO: streaming");

  // Clearing turn_id must disable the item while its new text is still applied.
  words.turn_id.reset();
  words.turn_to.reset();
  words.turn = "Turn to landscape";
  ASSERT_TRUE(apply_tray_words(tray, words));
  EXPECT_EQ(menu_lines(shell_.tray())[2], "turn:Turn to landscape:off") << "no target disables the turn item";
}

TEST_F(AppTrayTest, FirstFailingStepEndsTheUpdate) {
  AppTray tray = build(default_tray_words());
  // The first set_enabled call is the fourth step, after the tooltip and the texts of open and
  // disconnect.
  shell_.tray().fail("set_enabled", "the menu is gone");
  TrayWords words = with_update("Update");
  words.open = "Open";
  words.disconnect = "Drop";
  const auto done = apply_tray_words(tray, words);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "the menu is gone");
  // Open and disconnect have their new texts, and disconnect is still off because its enabling
  // failed. The menu keeps four items as the swap was not reached.
  EXPECT_EQ(menu_lines(shell_.tray()),
            (std::vector<std::string>{"open:Open:on", "disconnect:Drop:off", "turn:Turn to portrait:off",
                                      "quit:Quit:on"}));
  EXPECT_FALSE(tray.update_shown);

  // Now the texts and states go through and the failure moves to the menu swap at the end.
  shell_.tray().succeed("set_enabled");
  shell_.tray().fail("set_menu", "no menu");
  EXPECT_FALSE(apply_tray_words(tray, words));
  EXPECT_FALSE(tray.update_shown) << "a menu that was not set is not shown";

  // The handle takes over a tray whose update_shown is still false, so applying the same words
  // tries set_menu again and returns its error as text.
  AppTrayHandle handle(std::move(tray));
  EXPECT_EQ(handle.apply(words).error(), "no menu");
}

TEST_F(AppTrayTest, BuildFailuresAnswerTheShellsError) {
  // One case fails at the first item and the other after the items are made, at the icon itself.
  // Both must pass the shell's error through and leave no icon.
  for (const char* operation : {"make_menu_item", "make_tray_icon"}) {
    FakeWindowToolkit shell;
    shell.tray().fail(operation, std::string(operation) + " refused");
    const auto tray = build_tray_menu(shell.tray(), default_tray_words(), nullptr);
    ASSERT_FALSE(tray) << operation;
    EXPECT_EQ(tray.error().text(), std::string(operation) + " refused");
    EXPECT_FALSE(shell.tray().has_icon());
  }
}

TEST_F(AppTrayTest, MenuItemsAndIconEventsBecomeActions) {
  const AppTray tray = build(with_update("Update"));
  // The last two ids match no entry in the action table and must add nothing to the list.
  for (const char* id : {"open", "disconnect", "turn", "update", "quit", "other", ""}) shell_.tray().choose(id);
  EXPECT_EQ(actions_, (std::vector<TrayAction>{TrayAction::open, TrayAction::disconnect, TrayAction::turn,
                                               TrayAction::update, TrayAction::quit}));

  actions_.clear();
  // Each event differs from the accepted one in a single field, be it kind, button or state, so
  // each shows that this field is checked.
  const TrayIconEvent ignored[] = {
      {Kind::click, MouseButton::left, ButtonState::down},  {Kind::click, MouseButton::right, ButtonState::up},
      {Kind::click, MouseButton::middle, ButtonState::up},  {Kind::double_click, MouseButton::left, ButtonState::up},
      {Kind::enter, MouseButton::left, ButtonState::up},    {Kind::move, MouseButton::left, ButtonState::up},
      {Kind::leave, MouseButton::left, ButtonState::up},
  };
  for (const auto& event : ignored) shell_.tray().icon_event(event);
  EXPECT_TRUE(actions_.empty());
  // The left button's release is the one event that opens the window.
  shell_.tray().icon_event({Kind::click, MouseButton::left, ButtonState::up});
  EXPECT_EQ(actions_, std::vector<TrayAction>{TrayAction::open});
}

TEST(MainWindowControlTest, CreatedWindowHasTheAppsShape) {
  FakeWindowToolkit shell;
  ASSERT_TRUE(create_main_window(shell, false));
  // The label is written out here, so changing MAIN_WINDOW_LABEL makes this lookup fail.
  const auto window = shell.window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.page, "/index.html");
  EXPECT_EQ(window->spec.title, "KIVO");
  EXPECT_EQ(std::pair(window->spec.width, window->spec.height), std::pair(1040, 700));
  EXPECT_EQ(std::pair(window->spec.min_width, window->spec.min_height), std::pair(860, 600));
  EXPECT_FALSE(window->visible);

  // Unlike showing and hiding, creation hands the toolkit's error to the caller.
  FakeWindowToolkit failing;
  failing.fail("create_window");
  EXPECT_EQ(create_main_window(failing, true).error().text(), "create_window failed");
}

TEST(MainWindowControlTest, HiddenWindowComesBackRestoredAndFocused) {
  FakeWindowToolkit shell;
  ASSERT_TRUE(create_main_window(shell, true));
  // The window is both minimized and hidden, so showing it must undo the two states separately and
  // then give it focus.
  shell.minimize("main");
  hide_main_window(shell);
  EXPECT_FALSE(shell.window("main")->visible);

  show_main_window(shell);
  const auto window = shell.window("main");
  EXPECT_TRUE(window->visible && window->focused && !window->minimized);
  // One event so far: hiding sends none, and showing sends lm-shown with a JSON null.
  EXPECT_EQ(shell.events(), (std::vector<std::pair<std::string, std::string>>{{"lm-shown", "null"}}));

  bring_main_window_forward(shell);
  EXPECT_EQ(shell.events().size(), 1u) << "bringing forward sends no lm-shown";
}

TEST(MainWindowControlTest, FailuresAreIgnoredAndEveryStepIsTried) {
  FakeWindowToolkit shell;
  ASSERT_TRUE(create_main_window(shell, false));
  // The first two steps and the event fail while focus is left working, which shows that a failure
  // does not stop what comes after it.
  shell.fail("unminimize");
  shell.fail("show");
  shell.fail("emit");
  show_main_window(shell);
  // The fake lists an operation even when it fails, so this proves each one was tried and in which
  // order.
  EXPECT_EQ(shell.operations(), (std::vector<std::string>{"create_window main", "unminimize main", "show main",
                                                          "focus main", "emit lm-shown"}));
  EXPECT_TRUE(shell.window("main")->focused);
}

TEST(MainWindowControlTest, NothingHappensWithoutAWindow) {
  FakeWindowToolkit shell;
  bring_main_window_forward(shell);
  hide_main_window(shell);
  EXPECT_TRUE(shell.operations().empty());
  // Only the event is sent, since show_main_window emits it without asking whether a window
  // exists.
  show_main_window(shell);
  EXPECT_EQ(shell.operations(), std::vector<std::string>{"emit lm-shown"});
}

TEST(AppWindowActionsTest, ShellFacilitiesReachTheWindowToolkit) {
  FakeWindowToolkit windows;
  platform::tray::FakeNotifier notifier;
  std::vector<std::string> copied;
  // The copy callback records its text, and the null argument after it leaves open_target without
  // a callback.
  AppWindowActions window(windows, notifier, [&](std::string_view t) -> std::expected<void, std::string> {
    copied.emplace_back(t);
    return {};
  }, nullptr);
  ASSERT_TRUE(create_main_window(windows, false));
  window.show_window();
  window.emit("lm-state", "{}");
  EXPECT_TRUE(windows.window("main")->visible);
  // The list holds just the event sent by hand, although the window was shown before it.
  EXPECT_EQ(windows.events(), (std::vector<std::pair<std::string, std::string>>{{"lm-state", "{}"}}))
      << "show_window sends no lm-shown";

  ASSERT_TRUE(window.notify("KIVO", "Tablet connected"));
  EXPECT_EQ(notifier.shown(), (std::vector<std::pair<std::string, std::string>>{{"KIVO", "Tablet connected"}}));
  // From here the notifier refuses, and its message must come back unchanged as the error text.
  notifier.fail("no notification service");
  EXPECT_EQ(window.notify("KIVO", "x").error(), "no notification service");

  ASSERT_TRUE(window.copy_text("code 123456"));
  EXPECT_EQ(copied, std::vector<std::string>{"code 123456"});
  // With no callback set, the call returns an error and does not try to open anything.
  EXPECT_EQ(window.open_target("/tmp").error(), "not available");
}

}  // namespace
}  // namespace lumaro::desktop
