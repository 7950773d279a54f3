/*
 * Checks how contact and pen records are turned into the system's pointer records, and how the
 * injector creates, feeds and destroys its two devices. The SyntheticRecords tests compare the
 * conversions with tables of expected values. The SyntheticInjectorTest tests run the injector
 * against the fixture's simulated system: they set a failure before the call it is meant for, then
 * read back the devices, destroy calls and accepted frames.
 */
#include "lumaro/input/synthetic_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "input_sim_fixture.h"

namespace lumaro::input {
namespace {

namespace pf = platform;
using host_core::ContactRecord;
using host_core::ContactState;
using host_core::PenKind;
using host_core::PenRecord;
using input_test::InputSimTest;
using ::testing::ElementsAre;

// `has_size` keeps a missing size apart from a size of 0: both store size 0, but the table below
// expects no contact area for the first and an area of one pixel for the second.
ContactRecord contact(std::uint32_t id, std::int32_t x, std::int32_t y, ContactState state, bool primary,
                      std::optional<std::uint32_t> size) {
  ContactRecord c;
  c.pointer_id = id;
  c.x = x;
  c.y = y;
  c.primary = primary ? 1 : 0;
  c.has_size = size ? 1 : 0;
  c.size = size.value_or(0);
  c.tag = static_cast<std::uint8_t>(state);
  return c;
}

platform::pointer_input::PointerTypeInfo touch_record(std::uint32_t id, std::uint32_t flags,
                                                      platform::pointer_input::Point at,
                                                      std::optional<platform::pointer_input::PointerRect> area) {
  platform::pointer_input::PointerTypeInfo r;
  r.type = platform::pointer_input::PT_TOUCH;
  r.touch_info.pointer_info.pointer_type = platform::pointer_input::PT_TOUCH;
  r.touch_info.pointer_info.pointer_id = id;
  r.touch_info.pointer_info.pointer_flags = flags;
  r.touch_info.pointer_info.pt_pixel_location = at;
  r.touch_info.pointer_info.pt_pixel_location_raw = at;
  // Without an area the mask and both rectangles stay as a new record has them, so the conversion
  // must leave them alone too.
  if (area) {
    r.touch_info.touch_mask = platform::pointer_input::TOUCH_MASK_CONTACTAREA;
    r.touch_info.rc_contact = *area;
    r.touch_info.rc_contact_raw = *area;
  }
  return r;
}

TEST(SyntheticRecords, TouchContactsBecomeWholeRecords) {
  // Positions for the last row: MAX + 5 and MIN - 5 do not fit 32 bits, so the area's edges must
  // stop at the limits instead of wrapping.
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* what;
    ContactRecord in;
    platform::pointer_input::PointerTypeInfo out;
  };
  // The area reaches half the size, rounded down, to each side of the point, and is at least one
  // pixel wide. Size 10 at 100 gives 95 to 105; size 3 at 10 has a half of 1 and gives 9 to 11;
  // size 0 at 10 has a half of 0 and is widened to 10 to 11. Flag 0x2000 is added in just the two
  // rows whose contact is primary.
  const Case cases[] = {
      {"down, primary, size 1", contact(0, 100, 100, ContactState::down, true, 1),
       touch_record(0, 0x14006 | 0x2000, {100, 100}, platform::pointer_input::PointerRect{100, 100, 101, 101})},
      {"move, size 10", contact(3, 100, 100, ContactState::move, false, 10),
       touch_record(3, 0x24006, {100, 100}, platform::pointer_input::PointerRect{95, 95, 105, 105})},
      {"up without size", contact(9, -5, 7, ContactState::up, false, std::nullopt),
       touch_record(9, 0x44000, {-5, 7}, std::nullopt)},
      {"cancel, primary", contact(1, 0, 0, ContactState::cancel, true, std::nullopt),
       touch_record(1, 0x48000 | 0x2000, {0, 0}, std::nullopt)},
      {"size 0 still covers a pixel", contact(2, 10, 20, ContactState::down, false, 0),
       touch_record(2, 0x14006, {10, 20}, platform::pointer_input::PointerRect{10, 20, 11, 21})},
      {"size 3 rounds the half down", contact(2, 10, 20, ContactState::move, false, 3),
       touch_record(2, 0x24006, {10, 20}, platform::pointer_input::PointerRect{9, 19, 11, 21})},
      {"held at the 32-bit limits", contact(4, MAX, MIN, ContactState::move, false, 10),
       touch_record(4, 0x24006, {MAX, MIN}, platform::pointer_input::PointerRect{MAX - 5, MIN, MAX, MIN + 5})},
  };
  for (const auto& c : cases) EXPECT_EQ(touch_pointer_info(c.in), c.out) << c.what;
}

TEST(SyntheticRecords, PenKindsAndButtonsSetTheFlags) {
  struct Case {
    PenKind kind;
    bool barrel;
    std::uint32_t flags;
  };
  // The barrel button alters the pointer flags of down (0x12016 to 0x12026) and move (0x22016 to
  // 0x22026), but not those of hover and up, although the pen flag checked below follows the
  // button there as well.
  const Case cases[] = {
      {PenKind::hover, false, 0x22002}, {PenKind::hover, true, 0x22002}, {PenKind::down, false, 0x12016},
      {PenKind::down, true, 0x12026},   {PenKind::move, false, 0x22016}, {PenKind::move, true, 0x22026},
      {PenKind::up, false, 0x42002},    {PenKind::up, true, 0x42002},    {PenKind::leave, false, 0x22000},
  };
  for (const auto& c : cases) {
    PenRecord pen;
    pen.kind = c.kind;
    pen.barrel = c.barrel;
    pen.x = 7;
    pen.y = -8;
    const platform::pointer_input::PointerTypeInfo r = pen_pointer_info(pen);
    EXPECT_EQ(r.type, platform::pointer_input::PT_PEN);
    EXPECT_EQ(r.pen_info.pointer_info.pointer_type, platform::pointer_input::PT_PEN);
    EXPECT_EQ(r.pen_info.pointer_info.pointer_id, 0u);
    EXPECT_EQ(r.pen_info.pointer_info.pointer_flags, c.flags) << static_cast<int>(c.kind) << " barrel " << c.barrel;
    EXPECT_EQ(r.pen_info.pointer_info.pt_pixel_location, (platform::pointer_input::Point{7, -8}));
    EXPECT_EQ(r.pen_info.pointer_info.pt_pixel_location_raw, (platform::pointer_input::Point{7, -8}));
    EXPECT_EQ(r.pen_info.pen_flags, c.barrel ? platform::pointer_input::PEN_FLAG_BARREL : 0u);
    EXPECT_EQ(r.touch_info, platform::pointer_input::PointerTouchInfo{});
  }
}

TEST(SyntheticRecords, PenValuesAreScaledToTheSystemsUnits) {
  struct Case {
    std::uint16_t pressure;
    std::int16_t tilt;
    std::uint16_t rotation;
    std::uint32_t pressure_out;
    std::int32_t tilt_out;
    std::uint32_t rotation_out;
    std::uint32_t mask;
  };
  // Pressure 0 to 65535 becomes 0 to 1024, rounded to the nearest: 32 gives 0.50001 and so 1, 31
  // gives 0.48 and so 0. Tilt is divided by 100, with halves rounded away from zero (-4550 gives
  // -46), and held within -90 to 90. Rotation is divided by 100 and cut off: 35999 gives 359.
  const Case cases[] = {
      {65535, -4550, 35999, 1024, -46, 359, 15},
      {32768, 9500, 0, 512, 90, 0, 13},
      {0, 4549, 99, 0, 45, 0, 15},
      {32, 50, 100, 1, 1, 1, 15},
      {31, -50, 0, 0, -1, 0, 13},
      {1, 49, 0, 0, 0, 0, 13},
      {100, -32768, 0, 2, -90, 0, 13},
  };
  for (const auto& c : cases) {
    PenRecord pen;
    pen.kind = PenKind::move;
    pen.pressure = c.pressure;
    pen.tilt_x = c.tilt;
    pen.rotation = c.rotation;
    const platform::pointer_input::PointerPenInfo r = pen_pointer_info(pen).pen_info;
    EXPECT_EQ(r.pressure, c.pressure_out) << c.pressure;
    EXPECT_EQ(r.tilt_x, c.tilt_out) << c.tilt;
    EXPECT_EQ(r.rotation, c.rotation_out) << c.rotation;
    // The mask depends on the rotation that came in, not on the scaled one: 99 becomes 0 and still
    // gives 15, while an incoming 0 gives 13.
    EXPECT_EQ(r.pen_mask, c.mask) << c.rotation;
  }
}

TEST(SyntheticRecords, PenButtonsMapToPenFlags) {
  PenRecord pen;
  pen.kind = PenKind::move;
  pen.eraser = true;
  pen.inverted = true;
  EXPECT_EQ(pen_pointer_info(pen).pen_info.pen_flags,
            platform::pointer_input::PEN_FLAG_ERASER | platform::pointer_input::PEN_FLAG_INVERTED);
  pen.barrel = true;
  EXPECT_EQ(pen_pointer_info(pen).pen_info.pen_flags, 7u);
}

class SyntheticInjectorTest : public InputSimTest {};

TEST_F(SyntheticInjectorTest, MakesATenContactTouchDeviceAndAPenAndDestroysThemInOrder) {
  {
    // The inner block ends the injector's life, so its destructor has run before the destroy calls
    // are looked at.
    auto made = SyntheticInjector::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    const auto devices = sim().devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].pointer_type, platform::pointer_input::PT_TOUCH);
    EXPECT_EQ(devices[0].max_count, 10u);
    EXPECT_EQ(devices[0].feedback_mode, platform::pointer_input::POINTER_FEEDBACK_DEFAULT);
    EXPECT_EQ(devices[1].pointer_type, platform::pointer_input::PT_PEN);
    EXPECT_EQ(devices[1].max_count, 1u);
    EXPECT_EQ((*made)->max_touch_contacts(), 10u);
  }
  // The simulation still lists destroyed devices here, which gives the handles to compare with:
  // touch must go first, then the pen.
  const auto devices = sim().devices();
  EXPECT_THAT(sim().destroy_calls(), ElementsAre(devices[0].handle, devices[1].handle));
  EXPECT_TRUE(sim().live_devices().empty());
}

TEST_F(SyntheticInjectorTest, CreationFailuresNameTheDeviceAndLeaveNothingBehind) {
  sim().fail_create(platform::pointer_input::PT_TOUCH, platform::win32::ERROR_ACCESS_DENIED);
  auto touch_failed = SyntheticInjector::create();
  ASSERT_FALSE(touch_failed.has_value());
  EXPECT_EQ(touch_failed.error().text(), "cannot create the synthetic touch device: Access is denied. (0x80070005)");
  EXPECT_TRUE(sim().devices().empty());

  // The touch failure set above no longer applies, so this creation gets as far as the pen and has
  // a touch device to take back. The code shown is 0x80070000 plus the system's error number, here
  // 8.
  sim().fail_create(platform::pointer_input::PT_PEN, platform::win32::ERROR_NOT_ENOUGH_MEMORY);
  auto pen_failed = create_synthetic_injector(std::make_shared<InputHandover>());
  ASSERT_FALSE(pen_failed.has_value());
  EXPECT_EQ(pen_failed.error().text(),
            "cannot create the synthetic pen device: Not enough memory resources are available to process this "
            "command. (0x80070008)");
  EXPECT_TRUE(sim().live_devices().empty());
  EXPECT_EQ(sim().devices().size(), 1u);  // the touch device, destroyed again
}

TEST_F(SyntheticInjectorTest, InjectionFailuresCarryTheSystemsError) {
  auto made = SyntheticInjector::create();
  ASSERT_TRUE(made.has_value());
  SyntheticInjector& injector = **made;
  const ContactRecord down = contact(0, 1, 1, ContactState::down, true, std::nullopt);
  sim().fail_inject(platform::pointer_input::PT_TOUCH, platform::win32::ERROR_INVALID_PARAMETER);
  auto touch = injector.inject_touch(5, std::span(&down, 1));
  ASSERT_FALSE(touch.has_value());
  EXPECT_EQ(touch.error().text(), "touch injection failed: The parameter is incorrect. (0x80070057)");
  // An error without a message text is shown by its code alone: 1460 is 0x5B4, which gives
  // 0x800705B4.
  sim().fail_inject(platform::pointer_input::PT_PEN, 1460);
  auto pen = injector.inject_pen(PenRecord{});
  ASSERT_FALSE(pen.has_value());
  EXPECT_EQ(pen.error().text(), "pen injection failed: 0x800705B4");

  // A frame goes out as one call with every contact in order.
  const ContactRecord two[] = {contact(0, 1, 1, ContactState::down, true, std::nullopt),
                               contact(1, 2, 2, ContactState::down, false, std::nullopt)};
  // The failures above must not stick: the same injector now has to accept a frame.
  ASSERT_TRUE(injector.inject_touch(6, two).has_value());
  EXPECT_TRUE(injector.inject_touch(7, {}).has_value());  // nothing to inject
  const auto accepted = frames(platform::pointer_input::PT_TOUCH);
  // Just the two-contact frame counts: the failed call was not accepted, and the empty one
  // succeeds without adding a frame.
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_THAT(accepted[0], ElementsAre(touch_pointer_info(two[0]), touch_pointer_info(two[1])));
}

}  // namespace
}  // namespace lumaro::input
