/*
 * Checks the path of the UI settings through their three forms: the key=value file, the JSON and
 * the copy kept in memory. Reading the file is lenient and falls back line by line, whereas
 * decoding JSON refuses the whole input on one bad field. Saving writes the file first and changes
 * the kept copy only when that worked. The file tests use real files in temporary folders, so
 * reading and writing are tested against each other as well as against literal text.
 */
#include "lumaro/desktop/ui_settings.h"


#include <fstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

using test_support::LogLines;
using test_support::TempFolder;

// Binary mode keeps \r\n and invalid bytes exactly as given. The temporary stream closes at the
// end of the statement, so the text is on disk before the caller reads it back.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The extra parentheses around the first iterator keep this from being parsed as a function
// declaration. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A line with an unknown key or a bad value changes nothing, so an earlier good value survives:
// version 3 followed by -1 stays 3. Keys, language codes and true/false must match in exact case,
// while a byte order mark, carriage returns and spaces around key and value are dropped. Versions
// end at 4294967295; one more is refused, not wrapped to 0.
TEST(UiSettingsTextTest, ReadsLenientlyOverTheDefaults) {
  const struct {
    const char* text;
    UiSettings expected;
  } cases[] = {
      {"", UiSettings{}},
      {"\xef\xbb\xbflanguage=en\r\nshare_usage_data=false\r\n", {"en", 0, true, false}},
      {"  language  =  pt-BR  \n", {"pt-BR", 0, true, true}},
      {"language=de\n", {"de", 0, true, true}},
      {"language=zh-Hant\n", {"zh-Hant", 0, true, true}},
      {"language=DE\nlanguage=zh-hant\nlanguage=pt\nlanguage=zh-TW\n", {}},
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

// A missing file is a normal first start: the defaults apply, with both switches on and nothing
// reported. A file that exists but cannot be read may hold a user's "off", so both switches are
// then taken as false and the reason is reported.
TEST(UiSettingsFileTest, AMissingFileGivesTheDefaultsAndAnUnreadableOneTurnsTheSwitchesOff) {
  TempFolder folder;
  EXPECT_EQ(read_ui_settings_file(folder / "none.ini").settings, UiSettings{});
  EXPECT_TRUE(read_ui_settings_file(folder / "none.ini").unread.empty());
  write_file(folder / "good.ini", "language=en\n");
  EXPECT_EQ(read_ui_settings_file(folder / "good.ini").settings.language, "en");
  EXPECT_TRUE(read_ui_settings_file(folder / "good.ini").unread.empty());
  // A folder under the file's name exists but cannot be read as text, which brings about the read
  // error without changing permissions.
  std::filesystem::create_directories(folder / "dir.ini");
  const auto dir = read_ui_settings_file(folder / "dir.ini");
  EXPECT_EQ(dir.settings, (UiSettings{"system", 0, false, false}));
  ASSERT_EQ(dir.unread.size(), 1u);
  EXPECT_THAT(dir.unread[0], testing::StartsWith("ui: cannot read desktop-app.ini: "));
}

// Validity is judged per line, so one bad byte costs only its own line. If the key is readable,
// just that switch is in doubt; if the key itself is damaged, both are. A doubtful switch becomes
// false unless a readable line sets it. The damaged comment in the second case puts neither switch
// in doubt.
TEST(UiSettingsFileTest, LinesThatAreNotUtf8AreSkippedAloneAndNeverTurnASwitchOn) {
  const struct {
    const char* text;
    UiSettings expected;
    std::vector<std::string> unread;
  } cases[] = {
      // The user's choices on readable lines stay.
      {"language=en\nupdate_automatically=false\nshare_usage_data=false\n\xff\n",
       {"en", 0, false, false},
       {"ui: line 4 of desktop-app.ini is not valid UTF-8 and was skipped"}},
      {"language=pt-BR\nintroduction_completed_version=3\n# caf\xe9\n",
       {"pt-BR", 3, true, true},
       {"ui: line 3 of desktop-app.ini is not valid UTF-8 and was skipped"}},
      // A switch on an unreadable line is off.
      {"language=en\nshare_usage_data=tr\xffue\n",
       {"en", 0, true, false},
       {"ui: line 2 of desktop-app.ini is not valid UTF-8 and was skipped",
        "ui: share_usage_data could not be read and is taken as false"}},
      // A later readable line still wins.
      {"share_usage_data=\xff\nshare_usage_data=true\n",
       {"system", 0, true, true},
       {"ui: line 1 of desktop-app.ini is not valid UTF-8 and was skipped"}},
      // An unreadable key may be either switch: those no line sets are off.
      {"update_automatically=true\nsh\xffre_usage_data=false\n",
       {"system", 0, true, false},
       {"ui: line 2 of desktop-app.ini is not valid UTF-8 and was skipped",
        "ui: share_usage_data could not be read and is taken as false"}},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    // Each case overwrites the same file, since opening it for writing empties it first.
    write_file(folder / "desktop-app.ini", c.text);
    const auto read = read_ui_settings_file(folder / "desktop-app.ini");
    EXPECT_EQ(read.settings, c.expected) << c.text;
    EXPECT_EQ(read.unread, c.unread) << c.text;
    // Parsing the text directly must give the same settings as reading the file, although it has
    // no list of messages to return.
    EXPECT_EQ(parse_ui_settings_text(c.text), c.expected) << c.text;
  }
}

// The five lines are one comment and four keys. The comment line must be skipped on reading, or
// the round trip in the last check would fail.
TEST(UiSettingsFileTest, WrittenTextHasFiveLinesAndReadsBack) {
  const UiSettings settings{"pt-BR", 12, false, true};
  const std::string text = ui_settings_file_text(settings);
  EXPECT_EQ(text,
            "# Lumaro desktop app settings, written by the app.\nlanguage=pt-BR\n"
            "introduction_completed_version=12\nupdate_automatically=false\nshare_usage_data=true\n");
  EXPECT_EQ(parse_ui_settings_text(text), settings);
}

// Language and version are required and the two switches default to true. An array gives the
// fields by position, so ["en",3] sets only the first two, while one element or five are refused.
// Unlike the file reader, this refuses unknown keys and wrong types outright.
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
    // Every input here is well-formed JSON, so value() succeeds and each refusal comes from the
    // settings decoder, not from the parser.
    auto decoded = ui_settings_from_json(base::parse_json(c.json).value());
    if (c.expected) {
      // A result without a value compares unequal to the expected settings, so a wrongly refused
      // input fails here without a separate check.
      EXPECT_EQ(decoded, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(decoded.has_value()) << c.json;
    }
  }
}

TEST(KeptUiSettingsTest, SavesWritesThenKeeps) {
  TempFolder folder;
  LogLines log;
  // The test does not create the "data" folder, so the save has to. The last check makes sure that
  // the intermediate .new file is gone once the save has succeeded.
  KeptUiSettings kept(folder / "data", UiSettings{}, log.sink());
  ASSERT_EQ(kept.save_ui_settings_file(UiSettings{"en", 1, true, false}), KeptUiSettings::Saved::whole);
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
  // The kept copy must not run ahead of the disk: after a failed save it still says "en", one line
  // is logged and the .new file is removed.
  EXPECT_EQ(kept.save_ui_settings_file(UiSettings{"pt-BR"}), KeptUiSettings::Saved::not_written);
  EXPECT_EQ(kept.get().language, "en");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("ui: cannot save desktop-app.ini: ")) << log.lines()[0];
  EXPECT_FALSE(std::filesystem::exists(folder / "desktop-app.ini.new"));
}

TEST(KeptUiSettingsTest, EveryLanguageThePageOffersIsSavedAndReadBackWithTheOtherFields) {
  const std::string_view page_languages[] = {"system", "en", "pt-BR", "pt-PT", "es-419", "es-ES",
                                             "de",     "fr", "it",    "nl",    "sv",     "da",
                                             "nb",     "fi", "pl",    "ja",    "ko",     "zh-Hant"};
  // Equal counts, together with each language below being saved whole, tie this list to
  // UI_LANGUAGES: a language added there fails here until it is listed too.
  EXPECT_EQ(std::size(page_languages), UI_LANGUAGES.size());
  for (const std::string_view language : page_languages) {
    // A fresh folder for each language means that no file from an earlier round can satisfy the
    // checks. The empty log sink also shows that saving works without one.
    TempFolder folder;
    KeptUiSettings kept(folder.path(), UiSettings{}, {});
    const UiSettings settings{std::string(language), 3, false, false};
    ASSERT_EQ(kept.save_ui_settings_file(settings), KeptUiSettings::Saved::whole) << language;
    EXPECT_EQ(kept.get(), settings) << language;
    const std::string text = read_file(folder / "desktop-app.ini");
    EXPECT_EQ(text, fmt::format("# Lumaro desktop app settings, written by the app.\nlanguage={}\n"
                                "introduction_completed_version=3\nupdate_automatically=false\nshare_usage_data=false\n",
                                language));
    EXPECT_EQ(read_ui_settings_file(folder / "desktop-app.ini").settings, settings) << language;
  }
}

// An unknown language does not reject the save. The kept language "de" is written in its place
// with the new version and switches, and the result language_kept tells the caller so. Even the
// empty string and "DE" count as unknown. This is not an error, so nothing is logged.
TEST(KeptUiSettingsTest, AnUnknownLanguageKeepsTheKeptOneAndTheOtherFieldsAreSaved) {
  TempFolder folder;
  LogLines log;
  KeptUiSettings kept(folder.path(), UiSettings{"de"}, log.sink());
  for (const char* language : {"xx", "DE", "", "zh-TW"}) {
    EXPECT_EQ(kept.save_ui_settings_file(UiSettings{language, 4, true, false}), KeptUiSettings::Saved::language_kept);
    EXPECT_EQ(kept.get(), (UiSettings{"de", 4, true, false})) << language;
    EXPECT_EQ(read_ui_settings_file(folder / "desktop-app.ini").settings, (UiSettings{"de", 4, true, false})) << language;
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace lumaro::desktop
