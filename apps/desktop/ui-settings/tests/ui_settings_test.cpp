#include "lumaro/desktop/ui_settings.h"


#include <fstream>

#include <gtest/gtest.h>

#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

using test_support::LogLines;
using test_support::TempFolder;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(UiSettingsTextTest, ReadsLenientlyOverTheDefaults) {
  const struct {
    const char* text;
    UiSettings expected;
  } cases[] = {
      {"", UiSettings{}},
      {"\xef\xbb\xbflanguage=en\r\nshare_usage_data=false\r\n", {"en", 0, true, false}},
      {"  language  =  pt-BR  \n", {"pt-BR", 0, true, true}},
      {"language=de\n", {}},
      {"language=en=fr\n", {}},
      {"language=en\nlanguage=klingon\n", {"en", 0, true, true}},
      {"introduction_completed_version=+7", {"system", 7, true, true}},
      {"introduction_completed_version=007\n", {"system", 7, true, true}},
      {"introduction_completed_version=3\nintroduction_completed_version=-1\n", {"system", 3, true, true}},
      {"introduction_completed_version=4294967296\n", {}},
      {"introduction_completed_version=4294967295\n", {"system", 4294967295u, true, true}},
      {"introduction_completed_version=1.0\nintroduction_completed_version=\n", {}},
      {"share_usage_data=False\nupdate_automatically=1\n", {}},
      {"update_automatically=false\n# share_usage_data=false\nno equals\nUnknown=1\n", {"system", 0, false, true}},
      {"LANGUAGE=en\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ui_settings_text(c.text), c.expected) << c.text;
}

TEST(UiSettingsFileTest, MissingOrInvalidUtf8FileGivesTheDefaults) {
  TempFolder folder;
  EXPECT_EQ(read_ui_settings_file(folder / "none.ini"), UiSettings{});
  write_file(folder / "bad.ini", "language=en\nshare_usage_data=false\n\xff\n");
  EXPECT_EQ(read_ui_settings_file(folder / "bad.ini"), UiSettings{});
  write_file(folder / "good.ini", "language=en\n");
  EXPECT_EQ(read_ui_settings_file(folder / "good.ini").language, "en");
}

TEST(UiSettingsFileTest, WrittenTextHasFiveLinesAndReadsBack) {
  const UiSettings settings{"pt-BR", 12, false, true};
  const std::string text = ui_settings_file_text(settings);
  EXPECT_EQ(text,
            "# Lumaro desktop app settings, written by the app.\nlanguage=pt-BR\n"
            "introduction_completed_version=12\nupdate_automatically=false\nshare_usage_data=true\n");
  EXPECT_EQ(parse_ui_settings_text(text), settings);
}

TEST(UiSettingsJsonTest, DecodesObjectsAndArrays) {
  const struct {
    const char* json;
    std::optional<UiSettings> expected;
  } cases[] = {
      {R"({"language":"en","introductionCompletedVersion":2})", UiSettings{"en", 2, true, true}},
      {R"({"language":"fr","introductionCompletedVersion":0,"updateAutomatically":false,"shareUsageData":false})",
       UiSettings{"fr", 0, false, false}},
      {R"(["en",3])", UiSettings{"en", 3, true, true}},
      {R"(["en",3,false,false])", UiSettings{"en", 3, false, false}},
      {R"(["en"])", std::nullopt},
      {R"(["en",3,true,true,true])", std::nullopt},
      {R"({"introductionCompletedVersion":2})", std::nullopt},
      {R"({"language":"en"})", std::nullopt},
      {R"({"language":"en","introductionCompletedVersion":-1})", std::nullopt},
      {R"({"language":"en","introductionCompletedVersion":4294967296})", std::nullopt},
      {R"({"language":"en","introductionCompletedVersion":2,"theme":"dark"})", std::nullopt},
      {R"({"language":1,"introductionCompletedVersion":2})", std::nullopt},
      {R"({"language":"en","introductionCompletedVersion":2,"shareUsageData":"no"})", std::nullopt},
      {R"("en")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = ui_settings_from_json(base::parse_json(c.json).value());
    if (c.expected) {
      EXPECT_EQ(decoded, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(decoded.has_value()) << c.json;
    }
  }
}

TEST(KeptUiSettingsTest, SavesWritesThenKeeps) {
  TempFolder folder;
  LogLines log;
  KeptUiSettings kept(folder / "data", UiSettings{}, log.sink());
  EXPECT_FALSE(kept.save_ui_settings_file(UiSettings{"fr"}));
  EXPECT_FALSE(std::filesystem::exists(folder / "data" / "desktop-app.ini"));
  EXPECT_TRUE(log.lines().empty());

  ASSERT_TRUE(kept.save_ui_settings_file(UiSettings{"en", 1, true, false}));
  EXPECT_EQ(kept.get(), (UiSettings{"en", 1, true, false}));
  EXPECT_EQ(read_file(folder / "data" / "desktop-app.ini"), ui_settings_file_text(kept.get()));
  EXPECT_FALSE(std::filesystem::exists(folder / "data" / "desktop-app.ini.new"));
}

TEST(KeptUiSettingsTest, FileSystemErrorKeepsTheOldValuesAndLogs) {
  TempFolder folder;
  // A folder in place of the file makes the rename fail.
  std::filesystem::create_directories(folder / "desktop-app.ini" / "inside");
  LogLines log;
  KeptUiSettings kept(folder.path(), UiSettings{"en"}, log.sink());
  EXPECT_FALSE(kept.save_ui_settings_file(UiSettings{"pt-BR"}));
  EXPECT_EQ(kept.get().language, "en");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("ui: cannot save desktop-app.ini: ")) << log.lines()[0];
  EXPECT_FALSE(std::filesystem::exists(folder / "desktop-app.ini.new"));
}

TEST(KeptUiSettingsTest, SwitchesFollowTheSharingSettingOnlyAfterTheFileWasWritten) {
  TempFolder folder;
  KeptUiSettings kept(folder.path(), UiSettings{}, {});
  const auto file = folder / "desktop-app.ini";
  std::vector<std::string> calls;
  const auto usage = [&](bool on) {
    calls.push_back(std::string("usage ") + (on ? "on" : "off") + (std::filesystem::exists(file) ? " saved" : ""));
  };
  const auto crash = [&](bool on) { calls.push_back(std::string("crash ") + (on ? "on" : "off")); };
  EXPECT_FALSE(save_ui_settings(kept, UiSettings{"fr", 0, true, false}, usage, crash));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(save_ui_settings(kept, UiSettings{"en", 0, true, false}, usage, crash));
  EXPECT_EQ(calls, (std::vector<std::string>{"usage off saved", "crash off"}));
}

}  // namespace
}  // namespace lumaro::desktop
