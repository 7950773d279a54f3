/*
 * Checks StartAtSignIn against both stores: the registry one over a simulated registry kept in a
 * temporary folder, and the autostart one over real files. The registry tests build a new store
 * for each step over the same folder, so what one step sees of another has gone through the stored
 * value. The file tests also compare the written text, and read files made by hand.
 */
#include "lumaro/desktop/start_at_sign_in.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lumaro/platform/registry_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

namespace registry = platform::registry;
using test_support::TempFolder;

constexpr const char* EXE = "/opt/KIVO/lumaro";

class StartAtSignInTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE here ends only this helper; the test that called it goes on with the failure
  // recorded.
  void store(std::string_view text) {
    ASSERT_TRUE(registry::sim::set_string(root_, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE, text));
  }
  std::optional<std::string> stored() {
    // value() throws when the read fails, so this serves only tests whose value can be read.
    return registry_run_value_store(registry::sim::file_registry(root_)).read().value();
  }
  StartAtSignIn sign_in(const char* exe = EXE) {
    return StartAtSignIn(exe, registry_run_value_store(registry::sim::file_registry(root_)));
  }

  // Declared before root_, whose initializer uses it.
  TempFolder folder_;
  std::string root_ = folder_.path().string();
};

TEST_F(StartAtSignInTest, StoredTextCountsAsOnOnlyForThisExecutableWithBackground) {
  // Letter case and outer white space do not matter; a missing argument, another path or missing
  // quotes do.
  const struct {
    const char* text;
    bool on;
  } cases[] = {
      {"\"/opt/KIVO/lumaro\" --background", true},
      {"  \"/OPT/kivo/LUMARO\" --BACKGROUND \t", true},
      {"\"/opt/KIVO/lumaro\"", false},
      {"\"/opt/Old/lumaro\" --background", false},
      {"/opt/KIVO/lumaro --background", false},
  };
  for (const auto& c : cases) {
    store(c.text);
    EXPECT_EQ(sign_in().is_on(), c.on) << c.text;
  }
}

TEST_F(StartAtSignInTest, TurningOnReplacesAnOlderPathAndOffRemovesIt) {
  EXPECT_FALSE(sign_in().is_on());
  EXPECT_TRUE(sign_in().set(false).has_value());  // nothing to delete
  store("\"/opt/Old/lumaro\" --background");
  ASSERT_TRUE(sign_in().set(true).has_value());
  EXPECT_EQ(stored(), "\"/opt/KIVO/lumaro\" --background");
  EXPECT_TRUE(sign_in().is_on());
  EXPECT_FALSE(sign_in("/home/me/lumaro").is_on());  // the app was moved
  ASSERT_TRUE(sign_in().set(false).has_value());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(sign_in().is_on());
}

TEST_F(StartAtSignInTest, RegistryFaultsReadAsOffAndReportTheSystemsText) {
  // The one simulated failure meets read, write and delete alike; is_on has no way to report it
  // and answers false.
  ASSERT_TRUE(registry::sim::set_failure(root_, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE,
                                         registry::ERROR_ACCESS_DENIED));
  EXPECT_FALSE(sign_in().is_on());
  EXPECT_EQ(sign_in().set(true).error(), platform::win32::win32_error_text(registry::ERROR_ACCESS_DENIED));
  EXPECT_EQ(sign_in().set(false).error(), platform::win32::win32_error_text(registry::ERROR_ACCESS_DENIED));
  // A value of another type is an error of the read, hence off.
  ASSERT_TRUE(registry::sim::set_dword(root_, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE, 1));
  EXPECT_FALSE(sign_in().is_on());
}

}  // namespace
}  // namespace lumaro::desktop

namespace lumaro::desktop {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AutostartEntryTest, TheFileIsInTheUsersConfigFolder) {
  EXPECT_EQ(autostart_entry_path("/cfg", "/home/me"), std::filesystem::path("/cfg/autostart/lumaro.desktop"));
  // A relative XDG_CONFIG_HOME falls through to HOME, just as an unset one does.
  EXPECT_EQ(autostart_entry_path("relative", "/home/me"),
            std::filesystem::path("/home/me/.config/autostart/lumaro.desktop"));
  EXPECT_EQ(autostart_entry_path(std::nullopt, "/home/me"),
            std::filesystem::path("/home/me/.config/autostart/lumaro.desktop"));
  EXPECT_EQ(autostart_entry_path(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(autostart_entry_path("", ""), std::nullopt);
}

TEST(AutostartEntryTest, OnWritesTheEntryAndOffRemovesIt) {
  TempFolder folder;
  // Neither folder exists yet, so set(true) must make both.
  const auto file = folder / "config" / "autostart" / "lumaro.desktop";
  const StartAtSignIn sign_in("/opt/KIVO/lumaro", autostart_run_value_store(file));
  EXPECT_FALSE(sign_in.is_on());
  EXPECT_TRUE(sign_in.set(false).has_value()) << "nothing to remove";
  ASSERT_TRUE(sign_in.set(true).has_value());
  // The path holds no reserved character and stands unquoted; reading puts the quotes back, which
  // is why is_on still matches.
  EXPECT_EQ(file_text(file),
            "[Desktop Entry]\nType=Application\nName=KIVO\nExec=/opt/KIVO/lumaro --background\nIcon=lumaro\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(sign_in.is_on());
  EXPECT_FALSE(StartAtSignIn("/home/me/lumaro", autostart_run_value_store(file)).is_on()) << "the app was moved";
  ASSERT_TRUE(sign_in.set(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(sign_in.is_on());
}

TEST(AutostartEntryTest, AnyProgramPathSurvivesTheExecQuoting) {
  TempFolder folder;
  const auto file = folder / "lumaro.desktop";
  // The first path needs quotes for its space; the second holds every character that is escaped or
  // doubled inside them.
  for (const char* exe : {"/opt/My Apps/KIVO/lumaro", "/opt/a\"b/$HOME/`x`/100%/back\\slash/lumaro"}) {
    const StartAtSignIn sign_in(exe, autostart_run_value_store(file));
    ASSERT_TRUE(sign_in.set(true).has_value()) << exe;
    EXPECT_TRUE(sign_in.is_on()) << exe << "\n" << file_text(file);
  }
  EXPECT_NE(file_text(file).find(R"(Exec="/opt/a\\"b/\\$HOME/\\`x\\`/100%%/back\\\\slash/lumaro" --background)"),
            std::string::npos)
      << file_text(file);
}

TEST(AutostartEntryTest, HiddenOrTurnedOffEntriesAndMissingFoldersReadAsOff) {
  TempFolder folder;
  const auto file = folder / "lumaro.desktop";
  const StartAtSignIn sign_in("/opt/KIVO/lumaro", autostart_run_value_store(file));
  // Both keys stand after a matching Exec line, so the file would read as on without them.
  for (const char* extra : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // is_on reads it.
    std::ofstream(file) << "[Desktop Entry]\nExec=\"/opt/KIVO/lumaro\" --background\n" << extra;
    EXPECT_FALSE(sign_in.is_on()) << extra;
  }
  std::ofstream(file) << "[Desktop Entry]\r\nName=KIVO\r\n[Other]\r\nExec=/opt/KIVO/lumaro --background\r\n";
  EXPECT_FALSE(sign_in.is_on()) << "Exec of another group";
  // The comment, CRLF, the spaces around "=" and the double space between the words all leave the
  // entry the same.
  std::ofstream(file) << "# made by hand\n[Desktop Entry]\r\n Exec = \"/opt/KIVO/lumaro\"  --background \r\n";
  EXPECT_TRUE(sign_in.is_on());

  const StartAtSignIn nowhere("/opt/KIVO/lumaro", autostart_run_value_store(std::nullopt));
  // Reading fails too, but only set passes the reason on.
  EXPECT_FALSE(nowhere.is_on());
  EXPECT_EQ(nowhere.set(true).error(), "there is no folder for the autostart entry (XDG_CONFIG_HOME or HOME is not set)");
}

}  // namespace
}  // namespace lumaro::desktop
