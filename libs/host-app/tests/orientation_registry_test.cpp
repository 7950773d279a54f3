#include "lumaro/host_app/orientation_registry.h"

#include <gtest/gtest.h>

namespace lumaro::host_app {
namespace {

transport::PublicKey key_of(std::uint8_t b) {
  transport::KeyBytes bytes{};
  bytes.fill(b);
  return transport::PublicKey(bytes);
}

const auto TAB = key_of(1);
const auto PHONE = key_of(2);

TEST(OrientationRegistryTest, DefaultsHaveNoEntryAndSettersAnswerChanged) {
  OrientationRegistry r;
  EXPECT_EQ(r.setting_of(TAB), OrientationEntry{});
  EXPECT_FALSE(r.set_follow(TAB, false));
  EXPECT_TRUE(r.entries().empty());
  EXPECT_TRUE(r.set_follow(TAB, true));
  EXPECT_EQ(r.entries().size(), 1u);
  EXPECT_TRUE(r.set_follow(TAB, false));  // back to (false, ask): the entry goes
  EXPECT_TRUE(r.entries().empty());
  EXPECT_TRUE(r.set_setting(TAB, OrientationSetting::portrait));
  EXPECT_FALSE(r.set_setting(TAB, OrientationSetting::portrait));
  EXPECT_TRUE(r.set_setting(TAB, OrientationSetting::ask));
  EXPECT_TRUE(r.entries().empty());
}

TEST(OrientationRegistryTest, AskRaisesThePromptAndAChoiceClearsIt) {
  OrientationRegistry r;
  EXPECT_EQ(r.orientation_at_start("Tab", TAB), (CurrentOrientation{Orientation::landscape, false}));
  ASSERT_TRUE(r.prompt());
  EXPECT_EQ(r.prompt()->id, transport::hex_key(TAB));
  EXPECT_EQ(r.prompt()->device, "Tab");
  EXPECT_EQ(r.current_orientation(TAB).orientation, std::nullopt);

  EXPECT_FALSE(r.choose(TAB, Orientation::portrait, false));
  EXPECT_FALSE(r.prompt());
  EXPECT_EQ(r.current_orientation(TAB), (CurrentOrientation{Orientation::portrait, false}));
  EXPECT_TRUE(r.entries().empty());

  // Remembered: the setting is stored.
  EXPECT_TRUE(r.choose(TAB, Orientation::landscape, true));
  EXPECT_EQ(r.setting_of(TAB).orientation, OrientationSetting::landscape);
}

TEST(OrientationRegistryTest, OffGivesNothingAndRaisesNoPrompt) {
  OrientationRegistry r({{transport::hex_key(TAB), {false, OrientationSetting::portrait}}});
  r.orientation_at_start("Phone", PHONE);
  ASSERT_TRUE(r.prompt());
  r.set_off(true);
  EXPECT_FALSE(r.prompt());
  EXPECT_EQ(r.orientation_at_start("Phone", PHONE), CurrentOrientation{});
  EXPECT_FALSE(r.prompt());
  EXPECT_EQ(r.current_orientation(TAB), CurrentOrientation{});
  EXPECT_EQ(r.device_rotated(TAB, Orientation::landscape), std::nullopt);
}

TEST(OrientationRegistryTest, TurnStoresAFixedSettingButOnlyAnswersForAFollowingDevice) {
  OrientationRegistry r({{transport::hex_key(TAB), {false, OrientationSetting::portrait}},
                         {transport::hex_key(PHONE), {true, OrientationSetting::portrait}}});
  EXPECT_TRUE(r.turn(TAB, Orientation::landscape));
  EXPECT_EQ(r.setting_of(TAB).orientation, OrientationSetting::landscape);

  EXPECT_FALSE(r.turn(PHONE, Orientation::landscape));
  EXPECT_EQ(r.setting_of(PHONE).orientation, OrientationSetting::portrait);
  EXPECT_EQ(r.current_orientation(PHONE), (CurrentOrientation{Orientation::landscape, true}));
  EXPECT_EQ(r.device_rotated(PHONE, Orientation::portrait), Orientation::portrait);
  EXPECT_EQ(r.device_rotated(TAB, Orientation::portrait), std::nullopt);  // does not follow
}

TEST(OrientationRegistryTest, SessionEndedClearsAnswerAndPromptByKey) {
  OrientationRegistry r;
  r.orientation_at_start("Tab", TAB);
  r.choose(PHONE, Orientation::portrait, false);
  r.orientation_at_start("Tab", TAB);
  r.session_ended(PHONE);  // the prompt belongs to another device
  EXPECT_TRUE(r.prompt());
  EXPECT_FALSE(r.answer());
  r.session_ended(TAB);
  EXPECT_FALSE(r.prompt());

  r.orientation_at_start("Tab", TAB);
  r.choose(TAB, Orientation::portrait, false);
  r.orientation_at_start("Phone", PHONE);
  r.session_ended(std::nullopt);
  EXPECT_FALSE(r.prompt());
  EXPECT_FALSE(r.answer());
}

TEST(OrientationRegistryTest, ForgetDropsEverythingOfTheDevice) {
  OrientationRegistry r({{transport::hex_key(TAB), {true, OrientationSetting::ask}}});
  r.choose(TAB, Orientation::portrait, false);
  EXPECT_TRUE(r.forget(TAB));
  EXPECT_FALSE(r.answer());
  EXPECT_FALSE(r.forget(TAB));
}

}  // namespace
}  // namespace lumaro::host_app
