/*
 * Tests the text cleaning and the Shell itself: who owns the engine, where log lines go, and how
 * states, notifications and tray words travel. The Shell works on real files in a temporary
 * folder, while the engine, window and tray record what is asked of them. The engine slot starts
 * empty, is filled once and is closed by taking the engine out; log lines go to the engine while
 * it is filled and to the shell's file otherwise. Where timing matters, tests use threads with a
 * gate rather than sleeps.
 */
#include "lumaro/desktop/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lumaro/base/json.h"
#include "lumaro/host_app/ui_view.h"
#include "lumaro/test_support/temp_folder.h"
#include "shell_fakes.h"

namespace lumaro::desktop {
namespace {

using ::testing::ElementsAre;
using test::FakeEngine;
using test::FakeWindow;

// A file that does not exist reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ShellFixture : ::testing::Test {
  test_support::TempFolder folder{"lm-shell"};
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  // Declared last, since its initialiser needs folder and window.
  std::shared_ptr<Shell> shell = std::make_shared<Shell>(test::test_config(folder.path(), window));

  std::string shell_log() { return read_file(folder.path() / "logs" / "desktop-shell.log"); }
  void install() { ASSERT_EQ(shell->install_engine(std::make_unique<FakeEngine>(calls)), nullptr); }
};

TEST(ShellText, CleanTextTurnsControlsIntoBlanksAndTrims) {
  // The newline and 0x7F turn into inner blanks, while the leading tab, U+0085 and the wide blank
  // U+3000 are trimmed away. The literal is split after \x7f because the c would otherwise be read
  // as another hex digit.
  EXPECT_EQ(clean_text("\t a\nb\x7f" "c\u0085 \u3000"), "a b c");
  EXPECT_EQ(clean_text("\x01\x02"), "");
  // Counts characters, not bytes: two characters here are three bytes.
  EXPECT_EQ(first_chars("h\u00e9llo", 2), "h\u00e9");
  // U+1F600 takes two UTF-16 units: it does not fit after 126 others within 127.
  EXPECT_EQ(truncate_utf16(std::string(126, 'a') + "\U0001F600", 127), std::string(126, 'a'));
  EXPECT_EQ(truncate_utf16(std::string(125, 'a') + "\U0001F600", 127), std::string(125, 'a') + "\U0001F600");
}

TEST(ShellText, TrayWordsAreCleanedAgainstTheCurrentOnes) {
  const TrayWords current = default_tray_words();
  TrayWordsInput next = test::tray_input(std::string(200, 't'));
  // Only blanks, so the current label is kept. The empty update below has no such fallback and
  // ends up unset.
  next.open = "  ";
  next.disconnect = "Cut";
  next.turn_id = "forget:abc";
  next.turn_to = "landscape";
  next.update = "";
  next.disconnect_enabled = true;
  TrayWords words = clean_tray_words(next, current);
  EXPECT_EQ(words.tooltip, std::string(127, 't'));
  EXPECT_EQ(words.open, "Open KIVO");
  EXPECT_EQ(words.disconnect, "Cut");
  EXPECT_EQ(words.turn, "Turn to portrait");
  EXPECT_EQ(words.turn_id, "forget:abc");
  EXPECT_EQ(words.update, std::nullopt);
  EXPECT_TRUE(words.disconnect_enabled);

  // Controls turn into blanks and are trimmed, so nothing is left and the current tooltip is used.
  next.tooltip = "\x01\x02";
  next.turn_id = "paired:abc";
  EXPECT_EQ(clean_tray_words(next, current).tooltip, "KIVO");
  EXPECT_EQ(clean_tray_words(next, current).turn_id, std::nullopt);
  next.turn_id = "forget:abc";
  // A valid id does not help when the direction is unknown: the pair is dropped as a whole.
  next.turn_to = "sideways";
  EXPECT_EQ(clean_tray_words(next, current).turn_to, std::nullopt);
}

TEST_F(ShellFixture, SlotHandsBackEnginesOnceClosedAndTakeReturnsTheInstalledOne) {
  const auto connect = [&](std::string_view id) {
    return shell->with_engine([&](host_app::Engine& e) { return e.connect(id); });
  };
  // With no engine the callback does not run, and the result carries an error instead of the
  // callback's value.
  EXPECT_EQ(connect("a").error().text(), "no engine");
  // For a callback that returns nothing, the result tells only whether it ran.
  EXPECT_FALSE(shell->with_engine([](host_app::Engine& e) { e.refresh(); }));
  install();
  EXPECT_EQ(connect("a"), true);
  EXPECT_TRUE(shell->with_engine([](host_app::Engine& e) { e.refresh(); }));
  EXPECT_NE(shell->take_engine(std::chrono::seconds(30)), nullptr);
  EXPECT_EQ(shell->take_engine(std::chrono::seconds(30)), nullptr);
  // Taking the engine closed the slot for good, so a later engine is handed back and stays in the
  // caller's ownership.
  EXPECT_NE(shell->install_engine(std::make_unique<FakeEngine>(calls)), nullptr);
  EXPECT_FALSE(connect("b"));
  EXPECT_THAT(*calls, ElementsAre("connect a", "refresh"));
}

TEST_F(ShellFixture, TakeOnAnEmptySlotWaitsForAnInstallOrClosesAtTheLimit) {
  // With a limit of zero the wait ends at once, and giving up closes the slot too, as the next
  // line shows.
  EXPECT_EQ(shell->take_engine(std::chrono::nanoseconds(0)), nullptr);
  EXPECT_NE(shell->install_engine(std::make_unique<FakeEngine>(calls)), nullptr);

  auto other = std::make_shared<Shell>(test::test_config(folder.path(), nullptr));
  // Either thread may come first. If the take is first it waits for this install, and the hour
  // only bounds a run in which none arrives.
  std::jthread installer([&] { (void)other->install_engine(std::make_unique<FakeEngine>(calls)); });
  EXPECT_NE(other->take_engine(std::chrono::hours(1)), nullptr);
}

TEST_F(ShellFixture, CableTargetDoesNotHoldTheSlotDuringItsWait) {
  auto engine = std::make_unique<FakeEngine>(calls);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool inside = false;
  bool release = false;
  // Holds the cable thread inside the engine until release is set, so the test can use the slot in
  // the meantime.
  engine->on_cable_target = [&](std::string_view) -> std::optional<host_app::CableTargetInfo> {
    std::unique_lock lock(gate_mutex);
    inside = true;
    gate.notify_all();
    gate.wait(lock, [&] { return release; });
    host_app::CableTargetInfo info;
    info.name = "Tab";
    return info;
  };
  ASSERT_EQ(shell->install_engine(std::move(engine)), nullptr);
  std::optional<host_app::CableTargetInfo> target;
  std::jthread cable([&] { target = shell->cable_target("usb:1"); });
  {
    std::unique_lock lock(gate_mutex);
    // Makes sure that the cable call is really inside the engine; otherwise the checks below might
    // run before it and prove nothing.
    gate.wait(lock, [&] { return inside; });
  }
  // Commands and log lines go through while the wait is running.
  EXPECT_EQ(shell->with_engine([](host_app::Engine& e) { return e.forget("forget:x"); }), true);
  shell->log("app: line");
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  // target is written by the other thread, so it may be read only after the join.
  cable.join();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->name, "Tab");
  EXPECT_NE(shell->take_engine(std::chrono::seconds(1)), nullptr);
}

TEST_F(ShellFixture, LogGoesToTheEngineWhileOneIsInTheSlotElseToTheShellLog) {
  shell->log("before");
  install();
  shell->log("during");
  (void)shell->take_engine(std::chrono::seconds(1));
  shell->log_ui_line("a\tb\n" + std::string(3000, 'x'));
  EXPECT_THAT(*calls, ElementsAre("log during"));
  // The page's line is cut to 2000 characters: "a b " takes 4 and leaves room for 1996 of the 3000
  // x. The "ui: " in front is not counted.
  EXPECT_EQ(shell_log(), "1970-01-01T00:00:00Z before\n1970-01-01T00:00:00Z ui: a b " + std::string(1996, 'x') + "\n");
}

TEST_F(ShellFixture, NotificationsAreHeldUntilReadyKeepingTheLastSixteen) {
  // nullopt means that the text was kept. Seventeen go in and sixteen stay, so the oldest, "0", is
  // dropped.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(shell->hold_notification(std::to_string(i)), std::nullopt);
  HeldNotifications held = shell->take_held_notifications();
  ASSERT_EQ(held.texts.size(), 16u);
  EXPECT_EQ(held.texts.front(), "1");
  EXPECT_EQ(held.texts.back(), "16");
  // Taking the held texts ends the holding. From then on the text comes straight back, for the
  // caller to send on itself.
  EXPECT_EQ(shell->hold_notification("late"), "late");
  EXPECT_TRUE(shell->take_held_notifications().texts.empty());
}

TEST_F(ShellFixture, PublishedStatesSetThePromptFlagAndGoOutAsTextPayloads) {
  host_app::AppState with_code;
  with_code.pairing.emplace().code = "1234";
  shell->publish(with_code);
  shell->publish(host_app::AppState{});
  // The second state has no pairing, which clears the flag the first one set. The flag follows the
  // latest state.
  EXPECT_FALSE(shell->take_held_notifications().prompt_waiting);

  const std::string json = *host_app::to_json(host_app::AppState{});
  EXPECT_EQ(shell->last_state(), json);
  ASSERT_EQ(window->events().size(), 2u);
  EXPECT_EQ(window->events()[1].name, "lm-state");
  // One parse yields the state's JSON as a string, not as an object.
  EXPECT_EQ(*base::parse_json(window->events()[1].payload)->as_string(), json);

  host_app::NotificationView view;
  view.kind = "connected";
  // The page counts as ready since take_held_notifications above, so this goes out as an event and
  // is not held.
  shell->publish(view);
  ASSERT_EQ(window->events().size(), 3u);
  EXPECT_EQ(window->events()[2].name, "lm-notification");
}

TEST_F(ShellFixture, PublishedStatesReachUsageAndCrashReporting) {
  std::vector<std::string> seen;
  ShellConfig config = test::test_config(folder.path(), window);
  config.usage_on_state = [&](const host_app::AppState& state) { seen.push_back("usage " + state.host_name); };
  // Gets the state as parsed JSON, while the usage callback above gets the struct. Both run within
  // publish, usage first.
  config.crash_state = [&](const base::JsonValue& state) { seen.push_back("crash " + state.compact()); };
  Shell reporting(std::move(config));
  host_app::AppState state;
  state.host_name = "pc";
  reporting.publish(state);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "usage pc");
  EXPECT_EQ(seen[1], "crash " + *host_app::to_json(state));
}

TEST_F(ShellFixture, PromptBeforeReadyIsRemembered) {
  host_app::AppState with_prompt;
  // An orientation prompt sets the flag just as a pairing code does.
  with_prompt.orientation_prompt.emplace().id = "k";
  shell->publish(with_prompt);
  EXPECT_TRUE(shell->take_held_notifications().prompt_waiting);
}

TEST_F(ShellFixture, TheObserverPublishesSnapshotsAndEventsAndWritesLogTexts) {
  auto log = host_app::EngineLog::open(folder.path() / "engine", host_app::ENGINE_LOG_SPEC,
                                       [] { return std::chrono::system_clock::time_point{}; });
  ASSERT_TRUE(log);
  host_app::EngineObserver observer = engine_observer(shell, *log);
  observer(host_app::EngineSnapshot{});
  observer(host_app::LogUpdate{"engine: line"});
  // Only the snapshot became an event; the log update went to the engine's log file and nowhere
  // else.
  ASSERT_EQ(window->events().size(), 1u);
  EXPECT_EQ(window->events()[0].name, "lm-state");
  // The snapshot is turned into the page's view first, and it is that view which is stored as the
  // last state.
  EXPECT_EQ(shell->last_state(), *host_app::to_json(host_app::build_ui_view(host_app::EngineSnapshot{})));
  EXPECT_EQ(read_file(folder.path() / "engine" / "lumaro.log"), "1970-01-01T00:00:00Z engine: line\n");
}

// Keeps only the words it accepted; a refused set leaves no entry in applied.
class FakeTray final : public TrayHandle {
 public:
  std::expected<void, std::string> apply(const TrayWords& words) override {
    if (fail) return std::unexpected(std::string("no menu"));
    applied.push_back(words);
    return {};
  }
  bool fail = false;
  std::vector<TrayWords> applied;
};

TEST_F(ShellFixture, TrayWordsReachTheTrayAndARefusalKeepsTheOldOnes) {
  auto tray = std::make_shared<FakeTray>();
  shell->set_tray(tray);
  shell->set_tray_words(test::tray_input("Hi"));
  ASSERT_EQ(tray->applied.size(), 1u);
  EXPECT_EQ(shell->tray_words().tooltip, "Hi");
  tray->fail = true;
  shell->set_tray_words(test::tray_input("Other"));
  // The stored words change only when the tray accepts them, so they keep matching what the tray
  // shows.
  EXPECT_EQ(shell->tray_words().tooltip, "Hi");
  EXPECT_EQ(shell_log(), "1970-01-01T00:00:00Z ui: cannot update the tray: no menu\n");
}

TEST_F(ShellFixture, TrayMenuActions) {
  bool quit = false;
  ShellConfig config = test::test_config(folder.path(), window);
  config.request_quit = [&] { quit = true; };
  auto quitting = std::make_shared<Shell>(std::move(config));
  ASSERT_EQ(quitting->install_engine(std::make_unique<FakeEngine>(calls)), nullptr);
  quitting->on_tray_menu(TrayAction::turn);  // no target: nothing
  TrayWordsInput words = test::tray_input("t");
  words.turn_id = "forget:k";
  words.turn_to = "portrait";
  // This Shell has no tray handle, yet the words are stored, and the turn action reads its target
  // from them.
  quitting->set_tray_words(words);
  quitting->on_tray_menu(TrayAction::turn);
  quitting->on_tray_menu(TrayAction::disconnect);
  quitting->on_tray_menu(TrayAction::open);
  quitting->on_tray_menu(TrayAction::update);
  quitting->on_tray_menu(TrayAction::quit);
  EXPECT_THAT(*calls, ElementsAre("turn_device forget:k portrait", "disconnect"));
  // Both open and update bring up the window, each with its own lm-shown event. Turn and
  // disconnect go to the engine without showing it.
  EXPECT_EQ(window->shown(), 2);
  EXPECT_EQ(window->events(), (std::vector<FakeWindow::Event>{{"lm-shown", "null"}, {"lm-shown", "null"}}));
  EXPECT_TRUE(quit);
  EXPECT_TRUE(quitting->quit_requested());
}

}  // namespace
}  // namespace lumaro::desktop
