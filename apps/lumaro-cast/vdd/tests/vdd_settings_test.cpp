#include "lumaro/vdd/vdd_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "lumaro/test_support/comma_locale.h"

namespace lumaro::vdd {
namespace {

using Items = std::vector<SettingsItem>;

SettingsFile present(Items items, bool complete = true) {
  return {SettingsFile::Present{std::move(items), complete}};
}

// <name>text</name>
void add(Items& items, std::string name, std::string text) {
  items.push_back(SettingsItem::element(std::move(name)));
  items.push_back(SettingsItem::text(std::move(text)));
}

Items resolution(std::string w, std::string h, std::optional<std::string> rate = std::nullopt) {
  Items items{SettingsItem::element("resolution")};
  add(items, "width", std::move(w));
  add(items, "height", std::move(h));
  if (rate) add(items, "refresh_rate", *rate);
  return items;
}

Items concat(std::initializer_list<Items> parts) {
  Items all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(VddSettingsTest, FilesBecomeModes) {
  // Explicit modes first, then each global rate over the resolutions in ascending order.
  Items globals;
  add(globals, "g_refresh_rate", "90");
  add(globals, "g_refresh_rate", "120");
  add(globals, "friendlyname", "GPU A");
  add(globals, "friendlyname", "GPU B");
  auto s = parse_vdd_settings(present(concat({resolution("2560", "1440"), resolution(" 1920px", "1080", "59.94Hz"),
                                              globals})));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const std::vector<VddMode> want{{2997, 50, 1920, 1080}, {90, 1, 1920, 1080}, {90, 1, 2560, 1440},
                                  {120, 1, 1920, 1080},   {120, 1, 2560, 1440}};
  EXPECT_EQ(s->modes, want);
  EXPECT_EQ(vdd_refresh_mhz(s->modes[0]), 59940u);
  EXPECT_EQ(s->gpu_name, "GPU B");
  EXPECT_EQ(s->monitor_count, 1u);
  EXPECT_FALSE(s->built_in);
  EXPECT_FALSE(s->malformed);

  auto one = parse_vdd_settings(present(concat({resolution("1920", "1080", "60"), [] {
                                                 Items g;
                                                 add(g, "g_refresh_rate", "90");
                                                 return g;
                                               }()})));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->modes, (std::vector<VddMode>{{60, 1, 1920, 1080}, {90, 1, 1920, 1080}}));

  auto empty = parse_vdd_settings(present({}, false));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->modes.empty());
  EXPECT_TRUE(empty->malformed);
  EXPECT_TRUE(std::holds_alternative<NoVddMode>(choose_vdd_mode(empty->modes, 1920, 1080, 60000)));

  auto absent = parse_vdd_settings({SettingsFile::Absent{}});
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->built_in);
  ASSERT_EQ(absent->modes.size(), 36u);
  EXPECT_EQ(absent->modes[9], (VddMode{130, 1, 1280, 720}));
  EXPECT_EQ(absent->modes[35], (VddMode{165, 1, 3840, 2160}));

  for (const auto& [text, want_count] : {std::pair{"0", 1u}, {"2", 2u}, {"-1", 4294967295u}}) {
    Items items;
    add(items, "count", text);
    EXPECT_EQ(parse_vdd_settings(present(items))->monitor_count, want_count) << text;
  }
}

TEST(VddSettingsTest, RefusedFiles) {
  Items height_first;
  add(height_first, "height", "1080");
  Items rate_before_height;
  add(rate_before_height, "width", "1920");
  add(rate_before_height, "refresh_rate", "60");
  Items many;
  for (int i = 0; i < 4097; ++i) {
    auto r = resolution("1920", "1080", "60");
    many.insert(many.end(), r.begin(), r.end());
  }
  Items grid;  // 65 resolutions x 64 global rates = 4160
  for (int i = 0; i < 65; ++i) {
    auto r = resolution(std::to_string(1000 + 2 * i), "1000");
    grid.insert(grid.end(), r.begin(), r.end());
  }
  for (int i = 0; i < 64; ++i) add(grid, "g_refresh_rate", std::to_string(30 + i));
  struct Case {
    const char* name;
    SettingsFile file;
    std::string text;
  } cases[] = {
      {"option.txt only", {SettingsFile::OptionTxtOnly{}},
       "VDD's folder has option.txt but no vdd_settings.xml (VDD 23.x); the host reads only vdd_settings.xml"},
      {"height first", present(height_first),
       "a <height> or <refresh_rate> comes before the <width> or <height> it needs (VDD's device cannot start with "
       "this file)"},
      {"refresh before height", present(rate_before_height),
       "a <height> or <refresh_rate> comes before the <width> or <height> it needs (VDD's device cannot start with "
       "this file)"},
      {"width not a number", present(resolution("abc", "1080")),
       "<width> holds \"abc\", which is not a number (VDD's device cannot start with this file)"},
      {"width beyond 32 bits", present(resolution("2147483648", "1080")),
       "<width> holds \"2147483648\", which is not a number (VDD's device cannot start with this file)"},
      {"rate not finite", present(resolution("1920", "1080", "1e400")),
       "<refresh_rate> holds \"1e400\", which is not a number (VDD's device cannot start with this file)"},
      {"rate without digits", present(resolution("1920", "1080", "Hz")),
       "<refresh_rate> holds \"Hz\", which is not a number (VDD's device cannot start with this file)"},
      {"4097 explicit modes", present(many),
       "it lists 4097 modes, more than the 4096 the host reads (VDD itself fails with about 108)"},
      {"too many by the grid", present(grid),
       "it lists 4160 modes, more than the 4096 the host reads (VDD itself fails with about 108)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_vdd_settings(c.file);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.text);
  }
}

TEST(VddSettingsTest, RatesReadTheSameUnderACommaDecimalLocale) {
  test_support::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << comma.reason();
  auto s = parse_vdd_settings(present(resolution("1920", "1080", "59.94Hz")));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->modes, (std::vector<VddMode>{{2997, 50, 1920, 1080}}));
}

TEST(VddSettingsTest, Numbers) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  } cases[] = {
      {"1920", 1920}, {" \t1920px", 1920}, {"+5", 5}, {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt}, {"x1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = parse_vdd_number("width", c.text);
    EXPECT_EQ(n.has_value() ? std::optional(*n) : std::nullopt, c.want) << c.text;
  }
}

TEST(VddSettingsTest, ModeChoice) {
  const auto builtin = built_in_vdd_modes();
  struct Case {
    std::uint32_t w, h, refresh;
    std::variant<ChosenVddMode, NoVddMode> want;
  } cases[] = {
      {2560, 1600, 60000, ChosenVddMode{2560, 1440, 60000}},
      {1920, 1200, 60000, ChosenVddMode{1920, 1080, 60000}},
      {1280, 800, 60000, ChosenVddMode{1280, 720, 60000}},
      {2732, 2048, 60000, ChosenVddMode{800, 600, 60000}},
      {1080, 2400, 60000, NoVddMode{1080, 2400}},
      {1920, 1080, 59940, ChosenVddMode{1920, 1080, 60000}},
      {1920, 1080, 75000, ChosenVddMode{1920, 1080, 90000}},
      {1920, 1080, 200000, ChosenVddMode{1920, 1080, 165000}},
      {1920, 1080, 24000, ChosenVddMode{1920, 1080, 30000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_vdd_mode(builtin, c.w, c.h, c.refresh), c.want) << c.w << "x" << c.h << "@" << c.refresh;
  }
  // Odd widths and heights beyond 4320 are never candidates.
  const std::vector<VddMode> odd{{60, 1, 1365, 768}, {60, 1, 1920, 4400}};
  EXPECT_EQ(choose_vdd_mode(odd, 1366, 768, 60000), (std::variant<ChosenVddMode, NoVddMode>(NoVddMode{1366, 768})));
  EXPECT_EQ(choose_vdd_mode(odd, 1920, 4400, 60000), (std::variant<ChosenVddMode, NoVddMode>(NoVddMode{1920, 4400})));
}

}  // namespace
}  // namespace lumaro::vdd
