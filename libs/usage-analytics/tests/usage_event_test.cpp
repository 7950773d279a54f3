/*
 * Checks how usage events are built and cleaned before they are queued: the project configuration,
 * the filters for versions and labels, the random ids, and the property map of each kind of event.
 * The fixed app info and random bytes from installer_app and counting_random make whole maps
 * comparable with exact values. kind_properties then strips the common properties, so the table of
 * event kinds lists just what each kind adds.
 */
#include "lumaro/usage_analytics/usage_event.h"

#include <string>

#include <gtest/gtest.h>

namespace lumaro::usage_analytics {
namespace {

// Both arguments go in as raw JSON, quotes included, so a case can also pass null or a number.
std::string config_json(std::string_view region, std::string_view token) {
  return "{\"$comment\":\"x\",\"mixpanelProjectId\":123,\"region\":" + std::string(region) +
         ",\"token\":" + std::string(token) + "}";
}

TEST(UsageConfig, Parsing) {
  const std::string good = "\"7c1e5b3a0f9d2468ace13579bdf02468\"";
  struct Case {
    std::string text;
    std::optional<UsageConfig> expected;
  };
  // A token needs exactly 32 hex digits: the rows with 31 or 33 characters, or with a "g", are
  // refused, and upper case is kept as written. The region must match exactly, so "EU" and "eu "
  // fail. The last rows lack the region, the closing brace or the object itself.
  const Case cases[] = {
      {config_json("\"eu\"", good), UsageConfig{"7c1e5b3a0f9d2468ace13579bdf02468", UsageRegion::eu}},
      {config_json("\"us\"", good), UsageConfig{"7c1e5b3a0f9d2468ace13579bdf02468", UsageRegion::us}},
      {config_json("\"in\"", good), UsageConfig{"7c1e5b3a0f9d2468ace13579bdf02468", UsageRegion::in}},
      {config_json("\"us\"", "\"7C1E5B3A0F9D2468ACE13579BDF02468\""),
       UsageConfig{"7C1E5B3A0F9D2468ACE13579BDF02468", UsageRegion::us}},
      {config_json("\"EU\"", good), std::nullopt},
      {config_json("\"eu \"", good), std::nullopt},
      {config_json("null", good), std::nullopt},
      {config_json("1", good), std::nullopt},
      {config_json("\"eu\"", "null"), std::nullopt},
      {config_json("\"eu\"", "\"7c1e5b3a0f9d2468ace13579bdf0246\""), std::nullopt},
      {config_json("\"eu\"", "\"7c1e5b3a0f9d2468ace13579bdf024681\""), std::nullopt},
      {config_json("\"eu\"", "\"7c1e5b3a0f9d2468ace13579bdf0246g\""), std::nullopt},
      {"{\"token\":" + good + "}", std::nullopt},
      {"{\"region\":\"eu\",\"token\":" + good, std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_usage_config(c.text), c.expected) << c.text;
  }
}

TEST(UsageConfig, EmbeddedBlockIsTheShippedProject) {
  const auto config = embedded_usage_config();
  // Stops the test here, as the lines below dereference the config.
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->token, "7c1e5b3a0f9d2468ace13579bdf02468");
  EXPECT_EQ(config->region, UsageRegion::eu);
}

TEST(Sanitize, Version) {
  // Outer white space is trimmed first. What remains must be 1 to 32 characters without inner
  // blanks or underscores; otherwise the whole value becomes "other", with no attempt to repair or
  // shorten it. So 32 digits pass and 33 do not.
  const std::pair<std::string, std::string> cases[] = {
      {"0.1.2", "0.1.2"},
      {"  0.1.2\t\n", "0.1.2"},
      {"10.0.22631", "10.0.22631"},
      {"1.0-beta+Build.7", "1.0-beta+Build.7"},
      {"1.0 beta", "other"},
      {std::string(32, '1'), std::string(32, '1')},
      {std::string(33, '1'), "other"},
      {"", "other"},
      {"   ", "other"},
      {"1.0_1", "other"},
      {"unknown", "unknown"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_version(in), out) << in;
}

TEST(Sanitize, Label) {
  // Labels are trimmed and put in lower case, and may have up to 40 characters. Underscores pass,
  // but a dot, a hyphen or a non-ASCII letter turns the whole label into "other", which is why
  // "H.264" is lost while "h264_main" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"HEVC", "hevc"},
      {"av1 ", "av1"},
      {"H.264", "other"},
      {"h264_main", "h264_main"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), "other"},
      {"", "other"},
      {"a-b", "other"},
      {"caf\xc3\xa9", "other"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_label(in), out) << in;
}

TEST(UsageId, New) {
  UsageRandom ones;
  // With all bits set, the digits that new_usage_id forces stand out: the version digit becomes 4
  // and the variant digit b, as its top two bits are fixed to 10.
  ones.fill(0xFF);
  EXPECT_EQ(new_usage_id(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(new_usage_id(UsageRandom{}), "00000000-0000-4000-8000-000000000000");
  UsageRandom seq{};
  // Gives the bytes 00, 11, 22 up to ff, so each byte shows its place in the text. Byte 6 changes
  // from 66 to 46 for the version; byte 8 is 88, which already has the right variant bits.
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<std::uint8_t>(i * 17);
  const auto id = new_usage_id(seq);
  EXPECT_EQ(id, "00112233-4455-4677-8899-aabbccddeeff");
  // A new id must pass the parser, because find_usage_id reads it back from the file on later
  // calls.
  EXPECT_EQ(parse_usage_id(id), id);
}

TEST(UsageId, Parse) {
  // Upper case and outer white space, such as a line ending from a file, are normalised. The row
  // that moves a hyphen to the end still has 36 characters, so it shows that positions are checked
  // as well as length.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"0E8D1A2B-3C4D-4E5F-9A0B-1C2D3E4F5A6B\r\n", "0e8d1a2b-3c4d-4e5f-9a0b-1c2d3e4f5a6b"},
      {"  0e8d1a2b-3c4d-4e5f-8a0b-1c2d3e4f5a6b  ", "0e8d1a2b-3c4d-4e5f-8a0b-1c2d3e4f5a6b"},
      {"0e8d1a2b-3c4d-4e5f-ba0b-1c2d3e4f5a6b", "0e8d1a2b-3c4d-4e5f-ba0b-1c2d3e4f5a6b"},
      {"0e8d1a2b-3c4d-1e5f-9a0b-1c2d3e4f5a6b", std::nullopt},  // version 1
      {"0e8d1a2b-3c4d-4e5f-ca0b-1c2d3e4f5a6b", std::nullopt},  // wrong variant
      {"0e8d1a2b3c4d-4e5f-9a0b-1c2d3e4f5a6b-", std::nullopt},
      {"0e8d1a2b-3c4d-4e5f-9a0b-1c2d3e4f5a6", std::nullopt},
      {"0e8d1a2b-3c4d-4e5f-9a0b-1c2d3e4f5a6bb", std::nullopt},
      {"0e8d1a2g-3c4d-4e5f-9a0b-1c2d3e4f5a6b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_usage_id(in), out) << in;
}

UsageAppInfo installer_app() {
  // The blanks around the version are deliberate: the expected maps hold "0.1.2", which proves
  // that the builder cleans it.
  return {UsageSource::installer, " 0.1.2 ", UsageOs::windows, "10.0.22631", BuildChannel::test};
}

UsageRandom counting_random() {
  UsageRandom r{};
  // Yields a0, a1 up to af, sixteen distinct bytes that make a swapped or missing one visible in
  // the insert id.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(0xA0 + i);
  return r;
}

TEST(BuildQueuedEvent, CommonProperties) {
  const auto q = build_queued_event(SetupUninstalled{}, installer_app(), 1'700'000'000'123,
                                    counting_random());
  EXPECT_EQ(q.event, "setup_uninstalled");
  EXPECT_EQ(q.time_ms, 1'700'000'000'123u);
  // The time appears both as a field of the event and as a property. The insert id is the plain
  // hex of the random bytes, 32 digits without hyphens, and unlike a usage id it has no version or
  // variant bits forced: byte 6 stays a6.
  const PropertyMap expected = {
      {"app", std::string("installer")},
      {"app_version", std::string("0.1.2")},
      {"os", std::string("windows")},
      {"os_version", std::string("10.0.22631")},
      {"build_channel", std::string("test")},
      {"time", std::uint64_t{1'700'000'000'123}},
      {"$insert_id", std::string("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")},
  };
  EXPECT_EQ(q.properties, expected);

  // Covers the other enum names and a version with an inner blank, which is replaced, while the
  // word "unknown" passes as a version.
  UsageAppInfo odd{UsageSource::computer, "1.0 beta", UsageOs::macos, "unknown",
                   BuildChannel::release};
  const auto c = build_queued_event(AppOpened{true}, odd, 5, UsageRandom{});
  EXPECT_EQ(c.properties.at("app"), PropertyValue(std::string("computer")));
  EXPECT_EQ(c.properties.at("app_version"), PropertyValue(std::string("other")));
  EXPECT_EQ(c.properties.at("os"), PropertyValue(std::string("macos")));
  EXPECT_EQ(c.properties.at("os_version"), PropertyValue(std::string("unknown")));
  EXPECT_EQ(c.properties.at("build_channel"), PropertyValue(std::string("release")));
  EXPECT_EQ(c.properties.at("$insert_id"), PropertyValue(std::string(32, '0')));
}

// Only the properties an event adds on top of the seven common ones.
PropertyMap kind_properties(const UsageEvent& event) {
  auto map = build_queued_event(event, installer_app(), 1, UsageRandom{}).properties;
  for (const char* key :
       {"app", "app_version", "os", "os_version", "build_channel", "time", "$insert_id"}) {
    // The count of 1 also proves that each common property was present, whatever the kind of
    // event.
    EXPECT_EQ(map.erase(key), 1u) << key;
  }
  return map;
}

TEST(BuildQueuedEvent, KindProperties) {
  using S = std::string;
  using N = std::uint64_t;
  struct Case {
    UsageEvent event;
    std::string name;
    PropertyMap expected;
  };
  // An absent driver error leaves out its property instead of sending an empty one. An error that
  // holds a file path becomes "other" as a whole, so no part of the path gets into the event. The
  // largest 32-bit number of seconds must arrive unchanged in the 64-bit value, and an update's
  // old version goes through the same cleaning as the app version.
  const Case cases[] = {
      {SetupStarted{true, false, 22631, SecureBootState::on, SmartAppControlState::evaluation,
                    true},
       "setup_started",
       {{"upgrade", true},
        {"signed", false},
        {"windows_build", N{22631}},
        {"secure_boot", S("on")},
        {"smart_app_control", S("evaluation")},
        {"webview2_present", true}}},
      {SetupDriver{SetupDriverResult::installed, std::nullopt}, "setup_driver",
       {{"result", S("installed")}}},
      {SetupDriver{SetupDriverResult::failed, S("Cert_Untrusted ")}, "setup_driver",
       {{"result", S("failed")}, {"error", S("cert_untrusted")}}},
      {SetupDriver{SetupDriverResult::failed, S("C:\\Users\\anna\\x.inf")}, "setup_driver",
       {{"result", S("failed")}, {"error", S("other")}}},
      {SetupFinished{SetupFinishedResult::cancelled, 4294967295u}, "setup_finished",
       {{"result", S("cancelled")}, {"seconds", N{4294967295u}}}},
      {SetupUninstalled{}, "setup_uninstalled", {}},
      {AppOpened{false}, "app_opened", {{"first", false}}},
      {DevicePaired{UsageTransport::usb_apple}, "device_paired", {{"transport", S("usb_apple")}}},
      {StreamStarted{UsageTransport::usb_android, StreamMode::mirror, "H.264", 2560, 1600, 120},
       "stream_started",
       {{"transport", S("usb_android")},
        {"mode", S("mirror")},
        {"codec", S("other")},
        {"width", N{2560}},
        {"height", N{1600}},
        {"refresh_hz", N{120}}}},
      {StreamEnded{3600, StreamEndReason::device_left}, "stream_ended",
       {{"seconds", N{3600}}, {"reason", S("device_left")}}},
      {UpdateInstalled{" 0.1.1\n"}, "update_installed", {{"from_version", S("0.1.1")}}},
      {UpdateInstalled{"0.1.1 (old)"}, "update_installed", {{"from_version", S("other")}}},
  };
  for (const auto& c : cases) {
    // The name is checked apart from the map, since kind_properties returns just the properties.
    EXPECT_EQ(usage_event_name(c.event), c.name);
    EXPECT_EQ(kind_properties(c.event), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace lumaro::usage_analytics
