// The command line, the folders and the start-failure texts.
#include "lumaro/desktop/app_start.h"

#include <gtest/gtest.h>

#include <map>

namespace lumaro::desktop {
namespace {

using Args = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;

std::optional<Paths> paths(const std::optional<AppFolders>& folders) {
  if (!folders) return std::nullopt;
  return Paths{folders->data, folders->logs, folders->metrics};
}

TEST(ParseAppArgsTest, OptionsAndIgnoredArguments) {
  const auto parsed = parse_app_args({"--background", "-psn_0", "--demo", "a.json", "--QUIT", "--demo", "b.json",
                                      "--quit", "--probe-test-folder", "--quit"},
                                     true);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->quit && parsed->background && parsed->probe);
  EXPECT_EQ(parsed->demo_state_file, std::filesystem::path("b.json")) << "a later --demo replaces an earlier one";
  EXPECT_EQ(parsed->ignored, (Args{"-psn_0", "--QUIT"}));

  const auto file_like_option = parse_app_args({"--demo", "--quit"}, true);
  ASSERT_TRUE(file_like_option);
  EXPECT_EQ(file_like_option->demo_state_file, std::filesystem::path("--quit"));
  EXPECT_FALSE(file_like_option->quit) << "the file argument is consumed with the option";
}

TEST(ParseAppArgsTest, ErrorsEndTheWalk) {
  const struct {
    Args args;
    bool development;
    std::string error;
  } cases[] = {
      {{"--demo", "s.json"}, false, "--demo is for development builds only"},
      {{"--background", "--demo"}, true, "--demo needs a state file: --demo <state.json>"},
      {{"--probe-test-folder"}, false, "--probe-test-folder is for development builds only"},
      {{"--probe-test-folder", "--demo"}, false, "--probe-test-folder is for development builds only"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_app_args(c.args, c.development);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(text(parsed.error()), c.error);
  }
}

TEST(SecondStartActionTest, QuitThenBackgroundThenShow) {
  EXPECT_EQ(second_start_action({"--background", "--quit"}), SecondStartAction::quit);
  EXPECT_EQ(second_start_action({"--demo", "x", "--background"}), SecondStartAction::background);
  EXPECT_EQ(second_start_action({"--probe-test-folder", "other"}), SecondStartAction::show);
  EXPECT_EQ(second_start_action({"--quit", "--demo"}), SecondStartAction::show) << "an argument error shows";
  EXPECT_EQ(second_start_action({}), SecondStartAction::show);
}

TEST(ProbeTestFolderTest, RelativeFolderIsTakenAgainstTheCurrentOne) {
  EXPECT_EQ(probe_test_folder("build/app-data", "/work/x"), "test-folder=/work/x/build/app-data");
  EXPECT_EQ(probe_test_folder("/tmp/app", "/work/x"), "test-folder=/tmp/app");
  EXPECT_EQ(probe_test_folder(std::nullopt, "/work/x").error(),
            "LM_APP_DATA_DIR is not set: this start would use the app's own folder, not a test folder");
}

TEST(AppFoldersTest, BaseOrTheAppsDataFolder) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      const auto found = vars.find(std::string(name));
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  };
  EXPECT_EQ(paths(app_folders(std::filesystem::path("/tmp/LumaroAppDemo"), env({}))),
            (Paths{"/tmp/LumaroAppDemo", "/tmp/LumaroAppDemo/logs", "/tmp/LumaroAppDemo/metrics"}));
  EXPECT_EQ(paths(app_folders(std::nullopt, env({{"LOCALAPPDATA", "/home/u/local"}}))),
            (Paths{"/home/u/local/LumaroApp", "/home/u/local/LumaroApp/logs", "/home/u/local/LumaroApp/metrics"}));
  EXPECT_EQ(paths(app_folders(std::nullopt, env({{"LOCALAPPDATA", ""}}))), std::nullopt);
}

TEST(StartFailureMessageTest, BaseTextAndTrimmedDetail) {
  const std::string english = "KIVO could not start. Restart the computer and try again. If it still does not "
                              "start, run the KIVO installer again to repair it.";
  EXPECT_EQ(start_failure_message({"  cannot add the tray icon: no display \n", false}, false),
            english + "\n\ncannot add the tray icon: no display");
  EXPECT_EQ(start_failure_message({" \t\n", false}, false), english);
  EXPECT_TRUE(start_failure_message({"", false}, true).starts_with("O KIVO não conseguiu abrir."));

  for (const bool portuguese : {false, true}) {
    const std::string webview = start_failure_message({"x", true}, portuguese);
    EXPECT_EQ(webview.find("{{url}}"), std::string::npos);
    EXPECT_NE(webview.find("https://"), std::string::npos);
    EXPECT_TRUE(webview.ends_with("\n\nx"));
  }
}

TEST(IgnoredArgumentsLineTest, QuotesAndBackslashesAreEscaped) {
  EXPECT_EQ(ignored_arguments_line({"-x", R"(C:\a "b")"}), R"(app: ignored arguments ["-x", "C:\\a \"b\""])");
  EXPECT_EQ(ignored_arguments_line({}), "app: ignored arguments []");
}

}  // namespace
}  // namespace lumaro::desktop
