/*
 * Pins the exact JSON of the desktop app's records and, for update views, the debug text too.
 * Records are built in place and their text is compared in full, apart from one search for a
 * fragment, so a renamed key, a changed key order or a dropped null fails here.
 */
#include "lumaro/desktop/app_records.h"

#include <gtest/gtest.h>

namespace lumaro::desktop {
namespace {

TEST(UpdateViewTest, WritesStateFirstAndOnlyTheStatesKeys) {
  const struct {
    UpdateView view;
    const char* json;
    const char* debug;
  } cases[] = {
      {UpdateOff{UpdateOffReason::NoKey}, R"({"state":"off","reason":"noKey"})", "Off(NoKey)"},
      {UpdateOff{UpdateOffReason::DebugBuild}, R"({"state":"off","reason":"debugBuild"})", "Off(DebugBuild)"},
      {UpdateIdle{}, R"({"state":"idle"})", "Idle"},
      {UpdateChecking{}, R"({"state":"checking"})", "Checking"},
      {UpdateReady{"1.2.3", "Faster \"USB\""}, R"({"state":"ready","version":"1.2.3","notes":"Faster \"USB\""})",
       R"(Ready { version: "1.2.3", notes: "Faster \"USB\"" })"},
      {UpdateUpdated{"0.1.2"}, R"({"state":"updated","version":"0.1.2"})", R"(Updated { version: "0.1.2" })"},
      {UpdateNotInstalled{"0.2.0", "C:\\data\\setup-0.2.0.log"},
       R"({"state":"notInstalled","version":"0.2.0","log":"C:\\data\\setup-0.2.0.log"})",
       R"(NotInstalled { version: "0.2.0", log: "C:\\data\\setup-0.2.0.log" })"},
  };
  // Both forms escape quotes and backslashes, so the log path, which has single backslashes in
  // memory, shows each of them doubled in both expected texts.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.view).value(), c.json);
    EXPECT_EQ(update_view_debug(c.view), c.debug);
  }
}

TEST(AppInfoTest, WritesElevenKeysWithNullsForUnknownFacts) {
  // The empty build and language must appear as null rather than be left out. The paths and the
  // demo flag come from the arguments; version, build and the other two flags do not.
  const AppInfo info = build_app_info("/data/logs", "/data/metrics", true, WindowsFacts{"Windows 11", {}, {}});
  EXPECT_EQ(to_json(info).value(),
            R"({"version":"0.1.2","build":863,"os":"Windows 11","osName":"windows","osBuild":null,)"
            R"("osLanguage":null,"logDir":"/data/logs","metricsDir":"/data/metrics","development":false,)"
            R"("demo":true,"firstRelease":false})");
  const AppInfo known = build_app_info("l", "m", false, WindowsFacts{"Windows 11", 22631, "pt-BR"});
  EXPECT_NE(to_json(known).value().find(R"("osBuild":22631,"osLanguage":"pt-BR")"), std::string::npos);
}

TEST(UiSettingsRecordTest, WritesDefaultsAndEscapedNonAsciiText) {
  EXPECT_EQ(to_json(UiSettings{}).value(),
            R"({"language":"system","introductionCompletedVersion":0,"updateAutomatically":true,"shareUsageData":true})");
  // 4294967295 is the largest 32-bit unsigned value and must not come out negative. The accented
  // letter's two UTF-8 bytes pass through unchanged, while the newline is escaped.
  UiSettings odd{"p\xc3\xa9\n", 4294967295u, false, false};
  EXPECT_EQ(to_json(odd).value(),
            "{\"language\":\"p\xc3\xa9\\n\",\"introductionCompletedVersion\":4294967295,"
            "\"updateAutomatically\":false,\"shareUsageData\":false}");
  // The byte 0xFF cannot occur in UTF-8, so this record has no JSON form and the call gives no
  // value.
  EXPECT_FALSE(to_json(UiSettings{"\xff"}).has_value());
}

}  // namespace
}  // namespace lumaro::desktop
