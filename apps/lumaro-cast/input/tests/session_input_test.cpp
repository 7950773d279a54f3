// The whole input path of the Windows host: decoded control messages through the input relay,
// the handover and the synthetic devices, onto a monitor of the simulated computer.
#include "lumaro/input/session_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input_sim_fixture.h"
#include "lumaro/input/monitor_locator.h"
#include "lumaro/test_support/control_fakes.h"
#include "lumaro/test_support/fixed_display_settings.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/input_wire.h"

namespace lumaro::input {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;
using test_support::pen;
using test_support::touch;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test builds a relay, ticks it so that the mode and monitor are read and the devices exist,
// feeds it events, then compares the injections the simulation recorded with literal flags and
// pixels. The mode setting, handover, clock and log lines live here, so two relays in one test
// share them.
class SessionInputTest : public input_test::InputSimTest {
 protected:
  // Callable more than once per test; every relay gets the same handover, which is what makes two
  // of them compete for input. The log callback captures this, so a relay must not outlive the
  // fixture.
  host_core::InputRelay make_relay() {
    return session_input_relay(handover, mode, monitor_locator(display(), input_test::STREAMED),
                               [this](std::string_view line) { lines.emplace_back(line); });
  }
  // Time moves before the relay is ticked, so the relay sees the later time. With the default of
  // zero a tick acts at the current time, which is enough for the first one.
  void tick(host_core::InputRelay& relay, host_core::Duration after = host_core::Duration::zero()) {
    clock.advance(after);
    relay.tick(clock.now(), control);
  }
  // Keeps the logged order, so a caller can check a sequence of state changes while ignoring
  // unrelated lines. No match gives an empty vector.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  test_support::FakeClock clock{1h};
  // Built from clock, so clock has to stay declared above it.
  std::shared_ptr<InputHandover> handover = std::make_shared<InputHandover>(clock);
  std::shared_ptr<host_core::InputModeSetting> mode = std::make_shared<host_core::InputModeSetting>();
  test_support::RecordingControl control;
  std::vector<std::string> lines;
};

// A null settings object makes the locator use the graphics outputs. A fresh locator is made for
// each lookup, so the answers reflect the computer at that moment; an unknown, detached or removed
// monitor gives nullopt.
TEST_F(SessionInputTest, TheLocatorFindsTheStreamedMonitorByName) {
  // The display's current settings, and the graphics outputs where no display configuration is
  // offered, answer alike.
  for (bool by_settings : {true, false}) {
    SCOPED_TRACE(by_settings ? "current display settings" : "graphics outputs");
    // The body moves, detaches and removes the monitor, so the second pass needs the computer set
    // up anew.
    SetUp();
    auto locate = [&](std::u16string name) {
      return monitor_locator(by_settings ? display() : nullptr, std::move(name))();
    };
    EXPECT_EQ(locate(input_test::STREAMED), (host_core::MonitorRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(locate(u"\\\\.\\DISPLAY1"), (host_core::MonitorRect{0, 0, 1920, 1080}));
    EXPECT_EQ(locate(u"\\\\.\\DISPLAY9"), std::nullopt);
    // set_mode takes left, top, right and bottom, while MonitorRect holds x, y, width and height:
    // {-1280, -720, 0, 0} comes back as 1280x720 at (-1280, -720).
    computer->set_mode(monitor, {-1280, -720, 0, 0});
    EXPECT_EQ(locate(input_test::STREAMED), (host_core::MonitorRect{-1280, -720, 1280, 720}));
    computer->set_attached(monitor, false);
    EXPECT_EQ(locate(input_test::STREAMED), std::nullopt);
    computer->set_attached(monitor, true);
    computer->remove_monitor(monitor);
    EXPECT_EQ(locate(input_test::STREAMED), std::nullopt);
  }
}

// The settings object disagrees with the simulated computer, which has the streamed monitor at
// (1920, 0), so the result shows which source was read. DISPLAY1 exists on that computer but not
// in these settings, and nullopt shows there is no fallback to the outputs.
TEST_F(SessionInputTest, TheLocatorReadsTheDisplaysCurrentSettingsNotTheGraphicsOutputs) {
  // The settings say where the display is; the output's coordinates are not asked.
  auto settings = std::make_shared<test_support::FixedDisplaySettings>(input_test::STREAMED, -1920, 300, 1920, 1200);
  EXPECT_EQ(monitor_locator(settings, input_test::STREAMED)(), (host_core::MonitorRect{-1920, 300, 1920, 1200}));
  EXPECT_EQ(monitor_locator(settings, u"\\\\.\\DISPLAY1")(), std::nullopt);
}

// Three events give four frames, because a finger that lifts away from its last position is first
// moved there and then lifted. A frame carries both fingers even when one of them has not moved.
TEST_F(SessionInputTest, FingersReachTheTouchDeviceAsWholeRecords) {
  auto relay = make_relay();
  tick(relay);
  EXPECT_THAT(lines, ElementsAre("input: touch and pen input is on (input mode on)",
                                 "input: the stream maps to the desktop rectangle at (1920, 0), 1920x1080 pixels"));
  // Positions scale as value * size / 65536, rounded down: 32768 * 1920 / 65536 = 960, plus the
  // monitor's left edge 1920, gives 2880. The contact size 3414 scales by the width on both axes
  // to 100 pixels, hence 50 on each side of the centre.
  relay.handle_event(touch(10, {{5, 1, 32768, 32768, 3414}}), clock.now());
  relay.handle_event(touch(20, {{5, 2, 65535, 65535, 3414}, {6, 1, 0, 0}}), clock.now());
  relay.handle_event(touch(30, {{5, 3, 65535, 65535}, {6, 3, 1000, 1000}}), clock.now());  // 6 lifts elsewhere

  const auto f = frames(platform::pointer_input::PT_TOUCH);
  ASSERT_EQ(f.size(), 4u);
  platform::pointer_input::PointerTypeInfo first;
  first.type = platform::pointer_input::PT_TOUCH;
  first.touch_info.pointer_info.pointer_type = platform::pointer_input::PT_TOUCH;
  // The wire's finger 5 becomes pointer 0; device ids are assigned separately from wire ids.
  first.touch_info.pointer_info.pointer_id = 0;
  first.touch_info.pointer_info.pointer_flags = 0x14006 | 0x2000;
  first.touch_info.pointer_info.pt_pixel_location = {2880, 540};
  first.touch_info.pointer_info.pt_pixel_location_raw = {2880, 540};
  first.touch_info.touch_mask = platform::pointer_input::TOUCH_MASK_CONTACTAREA;
  first.touch_info.rc_contact = {2830, 490, 2930, 590};
  first.touch_info.rc_contact_raw = first.touch_info.rc_contact;
  EXPECT_THAT(f[0], ElementsAre(first));

  // 0x2000 is the primary pointer flag and stays with the first finger. Finger 5 is an update
  // while finger 6 is a new contact in the same frame.
  EXPECT_THAT(flags_of(f[1]), ElementsAre(0x24006 | 0x2000, 0x14006));
  EXPECT_EQ(f[1][0].touch_info.pointer_info.pt_pixel_location, (platform::pointer_input::Point{3839, 1079}));
  EXPECT_EQ(f[1][1].touch_info.pointer_info.pt_pixel_location, (platform::pointer_input::Point{1920, 0}));
  // Finger 6 came without a contact size, so no contact area is claimed for it.
  EXPECT_EQ(f[1][1].touch_info.touch_mask, 0u);
  EXPECT_THAT(flags_of(f[2]), ElementsAre(0x24006 | 0x2000, 0x24006));  // the move before the lift
  EXPECT_EQ(f[2][1].touch_info.pointer_info.pt_pixel_location, (platform::pointer_input::Point{1949, 16}));
  EXPECT_THAT(flags_of(f[3]), ElementsAre(0x44000 | 0x2000, 0x44000));
  EXPECT_TRUE(sim().device(sim().live_devices()[0].handle)->in_contact.empty());
  EXPECT_EQ(relay.finish().stats.sink_errors, 0u);
}

// The six samples of one event become six frames of one record each: hover, down, move, up while
// still in range, hover with the eraser, and leaving range.
TEST_F(SessionInputTest, APenStrokeReachesThePenDevice) {
  auto relay = make_relay();
  tick(relay);
  relay.handle_event(pen({{1, 1, 0, 0, 0, 0, 0, 0, 0},
                          {2, 2, 0, 0, 65535, -4550, 9000, 35999, 1},
                          {3, 3, 100, 0, 32768, 0, 0, 0, 1},
                          {4, 4, 100, 0, 0, 0, 0, 0, 0},
                          {5, 1, 100, 0, 0, 0, 0, 0, 6},
                          {6, 5, 100, 0, 0, 0, 0, 0, 0}}),
                     clock.now());
  const auto f = frames(platform::pointer_input::PT_PEN);
  ASSERT_EQ(f.size(), 6u);
  std::vector<std::uint32_t> flags;
  for (const auto& frame : f) {
    ASSERT_EQ(frame.size(), 1u);
    flags.push_back(flags_of(frame)[0]);
  }
  // 0x20 accompanies the held barrel button in the down and move frames. The in-range bit 0x2
  // survives the lift and goes away in the last frame.
  EXPECT_THAT(flags, ElementsAre(0x22002, 0x12026, 0x22026, 0x42002, 0x22002, 0x22000));
  const platform::pointer_input::PointerPenInfo& down = f[1][0].pen_info;
  // Full pressure 65535 maps to 1024, and 32768 to 512. Tilt arrives in hundredths of a degree and
  // is rounded, -4550 to -46, but rotation 35999 is cut to 359, since rounding up would give 360,
  // outside the range 0 to 359.
  EXPECT_EQ(down.pressure, 1024u);
  EXPECT_EQ(down.tilt_x, -46);
  EXPECT_EQ(down.tilt_y, 90);
  EXPECT_EQ(down.rotation, 359u);
  EXPECT_EQ(down.pen_mask, 15u);
  EXPECT_EQ(down.pen_flags, platform::pointer_input::PEN_FLAG_BARREL);
  EXPECT_EQ(f[2][0].pen_info.pressure, 512u);
  EXPECT_EQ(f[2][0].pen_info.pointer_info.pt_pixel_location, (platform::pointer_input::Point{1922, 0}));
  EXPECT_EQ(f[4][0].pen_info.pen_flags,
            platform::pointer_input::PEN_FLAG_ERASER | platform::pointer_input::PEN_FLAG_INVERTED);
}

// Switching off takes effect at the next tick: contacts are lifted, the devices destroyed and the
// handover released. Switching on again builds a new pair with new handles.
TEST_F(SessionInputTest, SwitchingInputOffLiftsEverythingAndOnMakesNewDevices) {
  auto relay = make_relay();
  tick(relay);
  relay.handle_event(touch(1, {{1, 1, 100, 100}, {2, 1, 200, 200}}), clock.now());
  relay.handle_event(pen({{2, 2, 300, 300, 1000}}), clock.now());
  const auto first_devices = sim().live_devices();
  ASSERT_EQ(first_devices.size(), 2u);
  // Empties the log, so the injections read below are just the lifts.
  sim().take_injections();

  mode->set(host_core::InputMode::off);
  tick(relay, 50ms);
  const auto lifts = sim().injections();
  ASSERT_EQ(lifts.size(), 3u);
  // Both fingers end in one frame with the cancelled bit 0x8000. The pen needs two steps, up while
  // in range and then out of range.
  EXPECT_THAT(flags_of(lifts[0].records), ElementsAre(0x48000 | 0x2000, 0x48000));
  EXPECT_THAT(flags_of(lifts[1].records), ElementsAre(0x42002));
  EXPECT_THAT(flags_of(lifts[2].records), ElementsAre(0x22000));
  for (const auto& l : lifts) EXPECT_TRUE(l.accepted());
  EXPECT_THAT(sim().live_devices(), IsEmpty());
  EXPECT_EQ(handover->owner(), std::nullopt);

  // Arrives while the relay is off, so it is counted in ignored_while_off and reaches no device.
  relay.handle_event(touch(3, {{1, 1, 1, 1}}), clock.now());
  mode->set(host_core::InputMode::on);
  tick(relay, 50ms);
  const auto second_devices = sim().live_devices();
  ASSERT_EQ(second_devices.size(), 2u);
  EXPECT_NE(second_devices[0].handle, first_devices[0].handle);
  const auto report = relay.finish();
  EXPECT_EQ(report.ignored_while_off, 1u);
  EXPECT_THAT(lines_starting("input: touch and pen input is"),
              ElementsAre("input: touch and pen input is on (input mode on)",
                          "input: touch and pen input is off (input mode off)",
                          "input: touch and pen input is on (input mode on)"));
  EXPECT_THAT(sim().live_devices(), IsEmpty());  // finish destroys them
}

// Contacts placed on the old rectangle are cancelled before the new one is used, so no finger
// jumps across the desktop. The relay asks for the monitor at intervals: 100 ms after the first
// tick it has not asked again, at 250 ms it has.
TEST_F(SessionInputTest, AMovedMonitorLiftsTheFingersAndMapsTheNewRectangle) {
  auto relay = make_relay();
  tick(relay);
  relay.handle_event(touch(1, {{1, 1, 0, 0}}), clock.now());
  computer->set_mode(monitor, {-1920, 0, 0, 1080});
  tick(relay, 100ms);  // not asked yet
  EXPECT_EQ(relay.contacts_in_flight(), 1u);
  tick(relay, 150ms);
  EXPECT_EQ(relay.contacts_in_flight(), 0u);
  EXPECT_THAT(flags_of(frames(platform::pointer_input::PT_TOUCH).back()), ElementsAre(0x48000 | 0x2000));
  // The new left edge is -1920, so 65535 maps to -1920 + 1919 = -1.
  relay.handle_event(touch(2, {{1, 1, 65535, 0}}), clock.now());
  EXPECT_EQ(frames(platform::pointer_input::PT_TOUCH).back()[0].touch_info.pointer_info.pt_pixel_location,
            (platform::pointer_input::Point{-1, 0}));

  computer->set_attached(monitor, false);
  tick(relay, 250ms);
  relay.handle_event(touch(3, {{1, 2, 5, 5}}), clock.now());
  EXPECT_EQ(relay.stats().without_target, 1u);
  EXPECT_THAT(lines_starting("input: the stream"),
              ElementsAre("input: the stream maps to the desktop rectangle at (1920, 0), 1920x1080 pixels",
                          "input: the stream maps to the desktop rectangle at (-1920, 0), 1920x1080 pixels",
                          "input: the streamed monitor is gone; input is dropped"));
}

// After a refused lift the device may still hold the finger, so the relay drops the touch and pen
// devices at once and the next tick makes new ones.
TEST_F(SessionInputTest, ALiftThePlatformRefusesLeadsToNewDevices) {
  auto relay = make_relay();
  tick(relay);
  relay.handle_event(touch(1, {{1, 1, 0, 0}}), clock.now());
  const auto before = sim().live_devices();
  // The lift at the same position needs no preceding move, so this failure meets the lift itself.
  sim().fail_inject(platform::pointer_input::PT_TOUCH, platform::win32::ERROR_GEN_FAILURE);
  relay.handle_event(touch(2, {{1, 3, 0, 0}}), clock.now());
  EXPECT_THAT(lines_starting("input: the platform"),
              ElementsAre("input: the platform refused a lift; recreating its input devices"));
  EXPECT_THAT(sim().live_devices(), IsEmpty());
  tick(relay, 50ms);
  ASSERT_EQ(sim().live_devices().size(), 2u);
  EXPECT_NE(sim().live_devices()[0].handle, before[0].handle);
  relay.handle_event(touch(3, {{1, 1, 0, 0}}), clock.now());  // a fresh start on the new devices
  EXPECT_THAT(flags_of(frames(platform::pointer_input::PT_TOUCH).back()), ElementsAre(0x14006 | 0x2000));
  // The failure summary is written by finish, so it has to run before the line is looked up.
  // 0x8007001F is ERROR_GEN_FAILURE (31) as an HRESULT.
  relay.finish();
  EXPECT_THAT(lines_starting("input: 1 input"),
              ElementsAre("input: 1 input calls failed, the first: touch injection failed: A device attached to the "
                          "system is not functioning. (0x8007001F)"));
}

// Ownership lasts as long as a finger is down and does not lapse in the second that passes. The
// other session's whole stroke is dropped, not queued, and it gets in with a new contact after the
// first one's lift.
TEST_F(SessionInputTest, ASecondSessionTakesInputOnlyOnceTheFirstHasLifted) {
  auto first = make_relay();
  auto second = make_relay();
  tick(first);
  tick(second);
  ASSERT_EQ(sim().live_devices().size(), 4u);
  // Each session's tick adds a touch device and then a pen device, so indexes 0 and 2 are the two
  // touch devices.
  const platform::pointer_input::SyntheticPointerDevice first_touch = sim().live_devices()[0].handle;
  const platform::pointer_input::SyntheticPointerDevice second_touch = sim().live_devices()[2].handle;
  const auto on = [&](platform::pointer_input::SyntheticPointerDevice device) {
    std::size_t n = 0;
    for (const auto& i : sim().injections()) n += i.accepted() && i.device == device ? 1 : 0;
    return n;
  };

  first.handle_event(touch(1, {{1, 1, 0, 0}}), clock.now());
  second.handle_event(touch(1, {{1, 1, 0, 0}}), clock.now());
  clock.advance(1s);
  second.handle_event(touch(2, {{1, 2, 5, 5}}), clock.now());
  second.handle_event(touch(3, {{1, 3, 5, 5}}), clock.now());
  EXPECT_EQ(on(second_touch), 0u);  // dropped while the first session holds its finger
  first.handle_event(touch(4, {{1, 3, 0, 0}}), clock.now());
  EXPECT_EQ(on(first_touch), 2u);
  EXPECT_EQ(handover->owner(), std::nullopt);
  second.handle_event(touch(5, {{2, 1, 7, 7}}), clock.now());
  EXPECT_EQ(on(second_touch), 1u);
  // Dropped input does not count as an injection failure for either session.
  EXPECT_EQ(first.finish().stats.sink_errors + second.finish().stats.sink_errors, 0u);
}

}  // namespace
}  // namespace lumaro::input
