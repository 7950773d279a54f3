#include "lumaro/host_app/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::host_app {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string KEY_A = std::string(63, 'a') + "1";
const std::string KEY_B = std::string(63, 'b') + "2";

transport::PublicKey key_of(const std::string& hex) { return transport::PublicKey(*transport::parse_hex_key(hex)); }

std::string device_line(const std::string& key, std::string_view field, std::string_view value) {
  return "device." + key + "." + std::string(field) + "=" + std::string(value) + "\n";
}

// The settings of KEY_A after reading one line for it.
std::optional<DeviceSettings> read_one(std::string_view field, std::string_view value) {
  const HostSettings settings = parse_settings(device_line(KEY_A, field, value));
  const auto it = settings.devices.find(KEY_A);
  if (it == settings.devices.end()) return std::nullopt;
  return it->second;
}

TEST(SettingsFileTest, DefaultsAndTheAllowInputSwitch) {
  EXPECT_EQ(parse_settings(""), HostSettings{});
  EXPECT_EQ(parse_settings("# Lumaro settings, written by the app.\n"), HostSettings{});
  EXPECT_EQ(format_settings({}), "# Lumaro settings, written by the app.\nallow_input=true\n");
  struct Case {
    const char* text;
    bool allow_input;
  };
  const Case cases[] = {
      {"allow_input=False", true},
      {"allow_input = false", false},
      {"  allow_input=false\r\n", false},
      {"allow_input=false\nallow_input=yes", false},  // a bad value leaves the last valid one
      {"allow_input=false\nallow_input=true", true},
      {"Allow_input=false", true},               // keys are case-sensitive
      {"\xEF\xBB\xBF" "allow_input=false", true},  // a byte-order mark makes the key unknown
      {"#allow_input=false", true},
      {"allow_input false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_settings(c.text).allow_input, c.allow_input);
  }
}

TEST(SettingsFileTest, FieldValuesAcceptedAndRefused) {
  struct Case {
    const char* field;
    const char* value;
    bool stored;
  };
  const std::string nickname_41(41, 'n');
  const Case cases[] = {
      {"nickname", "   ", false},
      {"nickname", nickname_41.c_str(), false},
      {"nickname", "Tab\x01let", false},
      {"nickname", "  My = tablet # one ", true},
      {"model", "", false},
      {"model", "SM-X910", true},
      {"video", "HEVC", false},
      {"video", "hevc", true},
      {"video", "auto", false},  // the default leaves no entry
      {"frame_rate", "auto", false},
      {"frame_rate", "45", false},
      {"frame_rate", "30", true},
      {"decoders", "hevc,hevc", false},
      {"decoders", "h264,,hevc", false},
      {"decoders", "", false},
      {"decoders", "hevc, h264", true},
      {"favorite", "TRUE", false},
      {"favorite", "true", true},
      {"discovery_id", "00000000000000ff", true},
      {"discovery_id", "ABCDEF0123456789", true},
      {"discovery_id", "0ff", false},
      {"discovery_id", "000000000000000g", false},
      {"usb_serial", "R58M 123", false},
      {"usb_serial", "R58M123", true},
      {"panel", "0x100", false},
      {"panel", "9000x100", false},
      {"panel", "+5x5", false},
      {"panel", "5X5", false},
      {"panel", "8192x8192", true},
      {"last_connected", "1577836799", false},
      {"last_connected", "4102444801", false},
      {"last_connected", "4102444800", true},
      {"last_connected", "1577836800", true},
      {"last_link", "adb", true},
      {"last_link", "bluetooth", false},
      {"colour", "red", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    EXPECT_EQ(read_one(c.field, c.value).has_value(), c.stored);
  }
  EXPECT_EQ(read_one("nickname", "  My = tablet # one ")->nickname, "My = tablet # one");
  EXPECT_EQ(read_one("decoders", "hevc, h264")->decoders, DecoderSet{3});
  EXPECT_EQ(read_one("discovery_id", "ABCDEF0123456789")->discovery_id, 0xABCDEF0123456789u);
  EXPECT_EQ(read_one("panel", "8192x8192")->panel, (PanelSize{8192, 8192}));
}

TEST(SettingsFileTest, DeviceKeysAreLowerCasedAndLimitedTo256) {
  const std::string upper = std::string(63, 'A') + "1";
  const HostSettings settings = parse_settings(device_line(upper, "favorite", "true") +
                                               device_line(KEY_A, "nickname", "Tab") +
                                               device_line(KEY_A.substr(1), "favorite", "true") +
                                               "device." + KEY_A + "favorite=true\n");
  ASSERT_EQ(settings.devices.size(), 1u);
  EXPECT_TRUE(settings.devices.at(KEY_A).favorite);
  EXPECT_EQ(settings.devices.at(KEY_A).nickname, "Tab");

  std::string text;
  const auto key = [](int i) { return fmt::format("{:064x}", i); };
  for (int i = 0; i < 300; ++i) text += device_line(key(i), i == 0 ? "video" : "favorite", i == 0 ? "bad" : "true");
  text += device_line(key(0), "favorite", "true");  // the first key still counts
  text += device_line(key(299), "nickname", "late");
  const HostSettings many = parse_settings(text);
  EXPECT_EQ(many.devices.size(), 256u);
  EXPECT_TRUE(many.devices.contains(key(0)));
  EXPECT_TRUE(many.devices.contains(key(255)));
  EXPECT_FALSE(many.devices.contains(key(256)));
}

TEST(SettingsFileTest, FormatWritesEveryFieldInOrderAndReadsBack) {
  HostSettings settings;
  settings.allow_input = false;
  settings.orientations[KEY_A] = {true, OrientationSetting::portrait};
  settings.orientations[KEY_B] = {false, OrientationSetting::landscape};
  DeviceSettings& d = settings.devices[KEY_A];
  d.nickname = "Studio = tab";
  d.favorite = true;
  d.video = VideoChoice::av1;
  d.frame_rate = {60};
  d.decoders = DecoderSet{5};
  d.discovery_id = 0xff;
  d.usb_serial = "R58M123";
  d.model = "SM-X910";
  d.panel = PanelSize{1080, 2400};
  d.last_connected = 1700000000;
  d.last_link = LinkKind::usb;
  settings.devices[KEY_B].decoders = DecoderSet{0};
  const std::string want = "# Lumaro settings, written by the app.\nallow_input=false\n" +
                           device_line(KEY_A, "orientation", "portrait") +
                           device_line(KEY_A, "follow_rotation", "true") +
                           device_line(KEY_A, "nickname", "Studio = tab") + device_line(KEY_A, "favorite", "true") +
                           device_line(KEY_A, "video", "av1") + device_line(KEY_A, "frame_rate", "60") +
                           device_line(KEY_A, "decoders", "h264,av1") +
                           device_line(KEY_A, "discovery_id", "00000000000000ff") +
                           device_line(KEY_A, "usb_serial", "R58M123") + device_line(KEY_A, "model", "SM-X910") +
                           device_line(KEY_A, "panel", "1080x2400") +
                           device_line(KEY_A, "last_connected", "1700000000") +
                           device_line(KEY_A, "last_link", "usb") + device_line(KEY_B, "orientation", "landscape") +
                           device_line(KEY_B, "decoders", "");
  EXPECT_EQ(format_settings(settings), want);
  HostSettings read = parse_settings(want);
  settings.devices.erase(KEY_B);  // an empty decoder set is not read back
  EXPECT_EQ(read, settings);
}

TEST(SettingsFileTest, AMissingFileGivesTheDefaultsAndOneThatCannotBeReadIsLogged) {
  test_support::TempFolder folder;
  test_support::LogLines log;
  EXPECT_EQ(read_settings_file(folder / "missing.ini", log.sink()), HostSettings{});
  std::filesystem::create_directories(folder / "dir.ini");
  EXPECT_EQ(read_settings_file(folder / "dir.ini", log.sink()), HostSettings{});
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith("app: cannot read the settings in " + (folder / "dir.ini").string() + ": ")));
  HostSettings settings;
  settings.allow_input = false;
  ASSERT_TRUE(write_settings_file(folder / "data" / "settings.ini", settings));
  EXPECT_EQ(read_settings_file(folder / "data" / "settings.ini"), settings);
  EXPECT_EQ(settings_save_failure_line("/x/settings.ini", IoError{EACCES}),
            "app: cannot save the settings to /x/settings.ini: Permission denied (os error 13)");
}

TEST(SettingsFileTest, LinesThatAreNotUtf8AreSkippedAloneAndTheFileIsKeptAside) {
  test_support::TempFolder folder;
  test_support::LogLines log;
  const auto path = folder / "settings.ini";
  const std::string text = "allow_input=false\n" + device_line(KEY_A, "favorite", "true") +
                           device_line(KEY_A, "nickname", "Caf\xe9") + device_line(KEY_B, "video", "hevc");
  std::ofstream(path, std::ios::binary) << text;
  HostSettings expected;
  expected.allow_input = false;
  expected.devices[KEY_A].favorite = true;
  expected.devices[KEY_B].video = VideoChoice::hevc;
  EXPECT_EQ(read_settings_file(path, log.sink()), expected);
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path().filename().string().starts_with("settings.ini.unreadable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text);
  EXPECT_THAT(log.lines(), ElementsAre("app: 1 line of the settings in " + path.string() +
                                       " is not valid UTF-8 and was skipped; the file is kept as " + aside[0].string()));
  // The file now holds what was read, and reads whole.
  (void)log.take();
  EXPECT_EQ(read_settings_file(path, log.sink()), expected);
  EXPECT_TRUE(log.lines().empty());
}

TEST(DeviceSettingsMapTest, EditsAnswerWhetherAnythingChangedAndDropDefaults) {
  DeviceSettingsMap map;
  const auto a = key_of(KEY_A);
  EXPECT_TRUE(map.set_favorite(a, true));
  EXPECT_FALSE(map.set_favorite(a, true));
  EXPECT_TRUE(map.entries().contains(KEY_A));
  EXPECT_TRUE(map.set_favorite(a, false));
  EXPECT_TRUE(map.entries().empty());
  EXPECT_FALSE(map.set_video(a, VideoChoice::automatic));
  EXPECT_TRUE(map.set_frame_rate(a, {30}));
  EXPECT_TRUE(map.set_nickname(a, "Tab"));
  EXPECT_FALSE(map.set_nickname(a, "Tab"));
  EXPECT_EQ(map.get(a).nickname, "Tab");
  EXPECT_EQ(map.get(key_of(KEY_B)), DeviceSettings{});
  EXPECT_TRUE(map.remove(a));
  EXPECT_FALSE(map.remove(a));

  EXPECT_TRUE(map.record_connection(a, {"  SM-X910 ", PanelSize{1, 2}, DecoderSet{2}, LinkKind::adb}, 1700000000));
  EXPECT_FALSE(map.record_connection(a, {"\x01", std::nullopt, std::nullopt, LinkKind::adb}, 1700000000));
  const DeviceSettings d = map.get(a);
  EXPECT_EQ(d.model, "SM-X910");
  EXPECT_EQ(d.panel, (PanelSize{1, 2}));
  EXPECT_EQ(d.decoders, DecoderSet{2});
  EXPECT_EQ(d.last_connected, 1700000000u);
  EXPECT_EQ(d.last_link, LinkKind::adb);
}

TEST(DeviceSettingsMapTest, ASerialAndADiscoveryIdBelongToOneDevice) {
  const auto a = key_of(KEY_A);
  const auto b = key_of(KEY_B);
  DeviceSettingsMap map;
  ASSERT_TRUE(map.set_usb_serial(b, "abc123"));
  EXPECT_TRUE(map.set_usb_serial(a, "ABC123"));
  EXPECT_FALSE(map.entries().contains(KEY_B));  // B had only the serial
  EXPECT_EQ(map.get(a).usb_serial, "ABC123");
  EXPECT_FALSE(map.set_usb_serial(a, "ABC123"));

  ASSERT_TRUE(map.set_discovery_id(b, 7));
  ASSERT_TRUE(map.set_favorite(b, true));
  EXPECT_TRUE(map.set_discovery_id(a, 7));
  EXPECT_EQ(map.get(b).discovery_id, std::nullopt);
  EXPECT_TRUE(map.get(b).favorite);
  EXPECT_FALSE(map.set_discovery_id(a, 7));
}

TEST(StreamPreferencesTest, OnlyFixedChoicesAreSharedAndLookedUpByKey) {
  DeviceSettingsMap map;
  ASSERT_TRUE(map.set_video(key_of(KEY_A), VideoChoice::hevc));
  ASSERT_TRUE(map.set_favorite(key_of(KEY_B), true));
  SharedStreamPreferences shared;
  shared.replace(stream_preferences_from(map.entries()));
  EXPECT_EQ(shared.stream_preferences(key_of(KEY_A)), (std::pair{FrameRateChoice{}, VideoChoice::hevc}));
  EXPECT_EQ(shared.stream_preferences(key_of(KEY_B)), std::nullopt);
  EXPECT_EQ(frame_rate_choice_text({}), "auto");
  EXPECT_EQ(frame_rate_choice_text({60}), "60");
}

}  // namespace
}  // namespace lumaro::host_app
