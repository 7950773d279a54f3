#include "lumaro/host_app/ui_records.h"

#include <string>

#include <gtest/gtest.h>

namespace lumaro::host_app {
namespace {

NotificationView disconnected(std::string name) {
  NotificationView view;
  view.kind = "disconnected";
  view.title = "Disconnected";
  view.text = "Disconnected from " + name;
  view.device = std::move(name);
  return view;
}

TEST(UiRecordsJson, TextsUseTheRfcEscapesOnly) {
  const struct {
    std::string name;
    std::string written;
  } cases[] = {
      {"quote \" and \\ slash /", R"j(quote \" and \\ slash /)j"},
      {"line\nfeed\ttab\rreturn\b\f", R"j(line\nfeed\ttab\rreturn\b\f)j"},
      {std::string("nul\0\x01\x1f\x7f", 7), "nul\\u0000\\u0001\\u001f\x7f"},
      {"Ünïcode 平板 🙂", "Ünïcode 平板 🙂"},
  };
  for (const auto& c : cases) {
    const auto json = to_json(disconnected(c.name));
    ASSERT_TRUE(json.has_value()) << json.error();
    EXPECT_EQ(*json, R"j({"kind":"disconnected","title":"Disconnected","text":"Disconnected from )j" + c.written +
                         R"j(","problem":null,"device":")j" + c.written +
                         R"j(","link":null,"code":null,"attemptsLeft":null})j");
    const auto back = base::parse_json(*json);
    ASSERT_TRUE(back.has_value()) << *json;
    EXPECT_EQ(*back->find("device")->as_string(), c.name);
  }
}

TEST(UiRecordsJson, TextThatIsNotUtf8IsAnError) {
  const auto json = to_json(disconnected("bad \xff byte"));
  ASSERT_FALSE(json.has_value());
  EXPECT_NE(json.error().find("utf-8"), std::string::npos) << json.error();

  AppState state;
  state.engine.state = "starting";
  state.session.state = "idle";
  state.host_name = "\xc3";
  EXPECT_FALSE(to_json(state).has_value());
}

}  // namespace
}  // namespace lumaro::host_app
