// Touch and pen input end to end over the sealed control channel: the test device pairs with the
// host by the real handshake over an in-memory control link, then sends its input capabilities,
// touch frames and pen frames on its SecureControl. The host side runs the session's input loop
// (a tick before each wait of at most 50 ms for a control message, the relay for each message)
// with the Windows host's relay: synthetic devices behind the handover, over the simulated
// pointer-input layer, onto a portrait monitor at (1920, 0) of the simulated desktop. What the
// devices recorded is compared record by record; the device checks the InputStatus it is told.
//
// Host time is the test clock; every wait for a message is bounded, and the messages are queued
// before the host waits for them.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input_sim_fixture.h"
#include "lumaro/host_core/input_relay.h"
#include "lumaro/input/input_handover.h"
#include "lumaro/input/monitor_locator.h"
#include "lumaro/input/session_input.h"
#include "lumaro/platform/pointer_input.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/memory_control.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_control.h"
#include "lumaro/transport/secure_handshake.h"

namespace lumaro {
namespace platform::pointer_input {

// Readable failures; internal so that no other test file's printer clashes.
[[maybe_unused]] static void PrintTo(const PointerTypeInfo& r, std::ostream* os) {
  if (r.type == PT_PEN) {
    const PointerPenInfo& p = r.pen_info;
    *os << fmt::format("{{pen flags {:#x} at ({}, {}) pressure {} tilt ({}, {}) rotation {} pen flags {} mask {}}}",
                       p.pointer_info.pointer_flags, p.pointer_info.pt_pixel_location.x,
                       p.pointer_info.pt_pixel_location.y, p.pressure, p.tilt_x, p.tilt_y, p.rotation, p.pen_flags,
                       p.pen_mask);
    return;
  }
  const PointerTouchInfo& t = r.touch_info;
  *os << fmt::format("{{type {} #{} flags {:#x} at ({}, {}) mask {} contact {{{}, {}, {}, {}}}}}", r.type,
                     t.pointer_info.pointer_id, t.pointer_info.pointer_flags, t.pointer_info.pt_pixel_location.x,
                     t.pointer_info.pt_pixel_location.y, t.touch_mask, t.rc_contact.left, t.rc_contact.top,
                     t.rc_contact.right, t.rc_contact.bottom);
}

}  // namespace platform::pointer_input

namespace input {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;
using protocol::PenButtons;
using protocol::PenPhase;
using protocol::TouchPhase;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t HOST_ID = 0x4c4d4f4e0000c0deULL;
constexpr auto HANDSHAKE_WAIT = 5s;
constexpr auto MESSAGE_WAIT = 50ms;  // the input thread's wait for one control message
constexpr auto QUIET_WAIT = 20ms;    // how long the device listens for a message that must not come

// The streamed monitor: portrait, right of the 1920x1080 main monitor.
constexpr pf::sim::DesktopRect STREAMED_RECT{1920, 0, 3000, 1920};

// Pointer flags as the synthetic devices must receive them.
constexpr std::uint32_t PRIMARY = 0x2000;
constexpr std::uint32_t TOUCH_DOWN = 0x14006;
constexpr std::uint32_t TOUCH_MOVE = 0x24006;
constexpr std::uint32_t TOUCH_UP = 0x44000;
constexpr std::uint32_t TOUCH_CANCEL = 0x48000;
constexpr std::uint32_t PEN_HOVER = 0x20002 | PRIMARY;
constexpr std::uint32_t PEN_DOWN = 0x10006 | 0x10 | PRIMARY;  // first button
constexpr std::uint32_t PEN_MOVE = 0x20006 | 0x10 | PRIMARY;
constexpr std::uint32_t PEN_MOVE_BARREL = 0x20006 | 0x20 | PRIMARY;  // second button
constexpr std::uint32_t PEN_UP = 0x40002 | PRIMARY;
constexpr std::uint32_t PEN_LEAVE = 0x20000 | PRIMARY;
constexpr std::uint32_t ERASER_INVERTED =
    platform::pointer_input::PEN_FLAG_ERASER | platform::pointer_input::PEN_FLAG_INVERTED;
constexpr std::uint32_t MASK = 13;               // pressure, tilt x, tilt y
constexpr std::uint32_t MASK_WITH_ROTATION = 15;

platform::pointer_input::PointerTypeInfo touch_record(
    std::uint32_t id, std::uint32_t flags, std::int32_t x, std::int32_t y,
    std::optional<platform::pointer_input::PointerRect> contact = std::nullopt) {
  platform::pointer_input::PointerTypeInfo r;
  r.type = platform::pointer_input::PT_TOUCH;
  r.touch_info.pointer_info.pointer_type = platform::pointer_input::PT_TOUCH;
  r.touch_info.pointer_info.pointer_id = id;
  r.touch_info.pointer_info.pointer_flags = flags;
  r.touch_info.pointer_info.pt_pixel_location = {x, y};
  r.touch_info.pointer_info.pt_pixel_location_raw = {x, y};
  if (contact) {
    r.touch_info.touch_mask = platform::pointer_input::TOUCH_MASK_CONTACTAREA;
    r.touch_info.rc_contact = *contact;
    r.touch_info.rc_contact_raw = *contact;
  }
  return r;
}

struct PenExpect {
  std::uint32_t flags = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t pressure = 0;
  std::int32_t tilt_x = 0;
  std::int32_t tilt_y = 0;
  std::uint32_t rotation = 0;
  std::uint32_t pen_flags = 0;
  std::uint32_t mask = MASK;
};

platform::pointer_input::PointerTypeInfo pen_record(const PenExpect& e) {
  platform::pointer_input::PointerTypeInfo r;
  r.type = platform::pointer_input::PT_PEN;
  r.pen_info.pointer_info.pointer_type = platform::pointer_input::PT_PEN;
  r.pen_info.pointer_info.pointer_flags = e.flags;
  r.pen_info.pointer_info.pt_pixel_location = {e.x, e.y};
  r.pen_info.pointer_info.pt_pixel_location_raw = {e.x, e.y};
  r.pen_info.pen_flags = e.pen_flags;
  r.pen_info.pen_mask = e.mask;
  r.pen_info.pressure = e.pressure;
  r.pen_info.rotation = e.rotation;
  r.pen_info.tilt_x = e.tilt_x;
  r.pen_info.tilt_y = e.tilt_y;
  return r;
}

protocol::TouchSample touch_sample(std::uint64_t time_us, std::vector<protocol::TouchContact> contacts) {
  return protocol::TouchSample{time_us, std::move(contacts)};
}

protocol::ControlMessage touch_frame(std::vector<protocol::TouchSample> samples) {
  return protocol::TouchFrame{std::move(samples)};
}

protocol::ControlMessage pen_frame(std::vector<protocol::PenSample> samples) {
  return protocol::PenFrame{std::move(samples)};
}

constexpr PenButtons NO_BUTTONS{};
constexpr PenButtons BARREL{true, false, false};
constexpr PenButtons ERASER{false, true, true};  // the eraser end: eraser and inverted

class SealedInputTest : public input_test::InputSimTest {
 protected:
  void SetUp() override {
    InputSimTest::SetUp();
    computer->set_mode(monitor, STREAMED_RECT);

    auto keyring = transport::Keyring::open(
        std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
    ASSERT_TRUE(keyring.has_value()) << keyring.error().text();
    window_ = transport::PairingWindow::create("Studio PC", HOST_ID, *keyring, transport::PairingSettings{});

    // The handshake: the host on its own thread, the device pairing without a code.
    test_device::MemoryControlPair link = test_device::make_memory_control_pair();
    auto host = std::async(std::launch::async, [&, host_link = std::move(link.host)]() mutable {
      return transport::accept_secure_client(std::move(host_link), *window_, /*code_free=*/true, HANDSHAKE_WAIT);
    });
    test_device::SecureClient device(test_device::DeviceIdentity::generate("Sketch Tab"));
    test_device::ConnectOptions options;
    options.method = protocol::PairingMethod::CodeFree;
    options.timeout = HANDSHAKE_WAIT;
    auto session = device.connect(std::move(link.device), options);
    auto accepted = host.get();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    ASSERT_EQ(session->status.status, protocol::AuthStatusCode::Accepted);
    host_control_ = std::move(accepted->control);
    device_control_ = std::move(session->control);
  }

  void make_relay() {
    relay_.emplace(session_input_relay(handover_, mode_, monitor_locator(display(), input_test::STREAMED),
                                       [this](std::string_view line) { lines_.emplace_back(line); }));
  }

  // One turn of the input loop without a message.
  void tick() {
    clock_.advance(5ms);
    relay_->tick(clock_.now(), *host_control_);
  }

  // The input loop until `count` messages were received on the sealed channel and handed to the
  // relay; a turn whose wait ends without a message fails the test.
  void pump(std::size_t count) {
    for (std::size_t handled = 0; handled < count; ++handled) {
      tick();
      auto received = host_control_->recv(MESSAGE_WAIT);
      ASSERT_TRUE(received.has_value()) << received.error().text();
      ASSERT_TRUE(received->has_value()) << "message " << handled << " of " << count << " did not arrive";
      EXPECT_TRUE(relay_->handle_event(**received, clock_.now())) << "message " << handled;
    }
  }

  void device_sends(const protocol::ControlMessage& message) {
    auto sent = device_control_->send(message);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
  }

  // The InputStatus values the device has received since it last looked; any other message fails.
  std::vector<bool> statuses_at_device() {
    std::vector<bool> out;
    for (int i = 0; i < 16; ++i) {
      auto received = device_control_->recv(QUIET_WAIT);
      if (!received.has_value()) {
        ADD_FAILURE() << received.error().text();
        break;
      }
      if (!received->has_value()) break;
      const auto* status = std::get_if<protocol::InputStatus>(&**received);
      if (status == nullptr) {
        ADD_FAILURE() << "the device got another message than InputStatus";
        continue;
      }
      out.push_back(status->input_on);
    }
    return out;
  }

  static std::size_t refused_injections() {
    std::size_t refused = 0;
    for (const auto& i : sim().injections()) {
      if (!i.accepted()) ++refused;
    }
    return refused;
  }

  test_support::FakeClock clock_{1h};
  std::shared_ptr<InputHandover> handover_ = std::make_shared<InputHandover>(clock_);
  std::shared_ptr<host_core::InputModeSetting> mode_ = std::make_shared<host_core::InputModeSetting>();
  std::shared_ptr<transport::PairingWindow> window_;
  std::unique_ptr<transport::SecureControl> host_control_;
  std::unique_ptr<transport::SecureControl> device_control_;
  std::optional<host_core::InputRelay> relay_;
  std::vector<std::string> lines_;
};

TEST_F(SealedInputTest, SealedTouchAndPenReachTheSyntheticDevicesOnTheStreamedMonitor) {
  make_relay();
  tick();
  // The device learns that input is taken before it sends any.
  EXPECT_THAT(statuses_at_device(), ElementsAre(true));

  protocol::PenCapabilities pen_caps{true, true, true, true, true, true, 4096};
  device_sends(protocol::InputCapabilities{10, pen_caps});

  // Coordinates map onto 1080x1920 pixels at (1920, 0): x 0..60 -> 1920, 61 -> 1921,
  // 32768 -> 2460, 65534 and 65535 -> 2999 (the last column, never past it); y 0..34 -> 0,
  // 35 -> 1, 32768 -> 960, 65534 and 65535 -> 1919. Sizes scale by the width: 3035 -> 50 pixels,
  // 65535 -> 1080, 1 -> 1.
  device_sends(touch_frame({touch_sample(1000, {{7, TouchPhase::down, 0, 0, 0},  //
                                                {3, TouchPhase::down, 65535, 65535, 3035}})}));
  device_sends(touch_frame({touch_sample(2000, {{7, TouchPhase::move, 32768, 32768, 0},
                                                {3, TouchPhase::move, 65534, 65534, 0},
                                                {9, TouchPhase::down, 60, 34, 1}}),
                            touch_sample(2100, {{9, TouchPhase::move, 61, 35, 0}})}));
  // Lifted where it last was: no move first.
  device_sends(touch_frame({touch_sample(3000, {{7, TouchPhase::up, 32768, 32768, 0}})}));
  // Lifted elsewhere: a move there first; id 5 was never down and is ignored.
  device_sends(touch_frame({touch_sample(4000, {{3, TouchPhase::up, 0, 65535, 0},  //
                                                {5, TouchPhase::up, 100, 100, 0}})}));
  // A cancel keeps the contact's last position.
  device_sends(touch_frame({touch_sample(5000, {{9, TouchPhase::cancel, 30000, 30000, 0}})}));
  // A new finger takes the smallest free slot and is primary again; it stays down to the end.
  device_sends(touch_frame({touch_sample(6000, {{4, TouchPhase::down, 65535, 0, 65535}})}));

  device_sends(pen_frame({{10000, PenPhase::hover, 65535, 65535, 0, 0, 0, 0, NO_BUTTONS}}));
  device_sends(pen_frame({
      {10010, PenPhase::down, 32768, 32768, 65535, -4550, 9000, 35999, NO_BUTTONS},
      {10020, PenPhase::move, 32768, 65535, 32768, 4549, -9000, 150, BARREL},
      {10030, PenPhase::up, 0, 65535, 0, 50, -50, 0, NO_BUTTONS},  // lifted elsewhere
      {10040, PenPhase::hover, 65535, 0, 0, 0, 0, 0, ERASER},
      {10050, PenPhase::down, 65535, 0, 1, 0, 0, 0, ERASER},
      {10060, PenPhase::leave, 100, 200, 0, 0, 0, 0, ERASER},  // leaves while in contact
  }));
  // Out of range: an up and a leave have nothing to act on.
  device_sends(pen_frame({{10070, PenPhase::up, 0, 0, 0, 0, 0, 0, NO_BUTTONS},
                          {10080, PenPhase::leave, 0, 0, 0, 0, 0, 0, NO_BUTTONS}}));

  pump(10);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(sim().live_devices().size(), 2u);
  const host_core::InputReport report = relay_->finish();

  EXPECT_EQ(refused_injections(), 0u);
  const platform::pointer_input::PointerRect size_50{2999 - 25, 1919 - 25, 2999 + 25, 1919 + 25};
  const platform::pointer_input::PointerRect size_50_moved{1920 - 25, 1919 - 25, 1920 + 25, 1919 + 25};
  const platform::pointer_input::PointerRect size_1{1920, 0, 1921, 1};
  const platform::pointer_input::PointerRect size_1_moved{1921, 1, 1922, 2};
  const platform::pointer_input::PointerRect full_width{2999 - 540, -540, 2999 + 540, 540};
  EXPECT_THAT(
      frames(platform::pointer_input::PT_TOUCH),
      ElementsAre(
          ElementsAre(touch_record(0, TOUCH_DOWN | PRIMARY, 1920, 0), touch_record(1, TOUCH_DOWN, 2999, 1919, size_50)),
          ElementsAre(touch_record(0, TOUCH_MOVE | PRIMARY, 2460, 960),
                      touch_record(1, TOUCH_MOVE, 2999, 1919, size_50), touch_record(2, TOUCH_DOWN, 1920, 0, size_1)),
          ElementsAre(touch_record(0, TOUCH_MOVE | PRIMARY, 2460, 960),
                      touch_record(1, TOUCH_MOVE, 2999, 1919, size_50),
                      touch_record(2, TOUCH_MOVE, 1921, 1, size_1_moved)),
          ElementsAre(touch_record(0, TOUCH_UP | PRIMARY, 2460, 960), touch_record(1, TOUCH_MOVE, 2999, 1919, size_50),
                      touch_record(2, TOUCH_MOVE, 1921, 1, size_1_moved)),
          ElementsAre(touch_record(1, TOUCH_MOVE, 1920, 1919, size_50_moved),
                      touch_record(2, TOUCH_MOVE, 1921, 1, size_1_moved)),
          ElementsAre(touch_record(1, TOUCH_UP, 1920, 1919, size_50_moved),
                      touch_record(2, TOUCH_MOVE, 1921, 1, size_1_moved)),
          ElementsAre(touch_record(2, TOUCH_CANCEL, 1921, 1, size_1_moved)),
          ElementsAre(touch_record(0, TOUCH_DOWN | PRIMARY, 2999, 0, full_width)),
          // The end of the session lifts the finger still down.
          ElementsAre(touch_record(0, TOUCH_CANCEL | PRIMARY, 2999, 0, full_width))));

  std::vector<platform::pointer_input::PointerTypeInfo> pen_records;
  for (const auto& frame : frames(platform::pointer_input::PT_PEN)) {
    ASSERT_EQ(frame.size(), 1u);
    pen_records.push_back(frame[0]);
  }
  EXPECT_THAT(pen_records,
              ElementsAre(pen_record({.flags = PEN_HOVER, .x = 2999, .y = 1919}),
                          // 65535 -> 1024, tilt -45.50 -> -46 and 90.00 -> 90, 359.99 degrees -> 359.
                          pen_record({.flags = PEN_DOWN,
                                      .x = 2460,
                                      .y = 960,
                                      .pressure = 1024,
                                      .tilt_x = -46,
                                      .tilt_y = 90,
                                      .rotation = 359,
                                      .mask = MASK_WITH_ROTATION}),
                          // The barrel button is the second button; 32768 -> 512, 45.49 -> 45, 1.50 degrees -> 1.
                          pen_record({.flags = PEN_MOVE_BARREL,
                                      .x = 2460,
                                      .y = 1919,
                                      .pressure = 512,
                                      .tilt_x = 45,
                                      .tilt_y = -90,
                                      .rotation = 1,
                                      .pen_flags = platform::pointer_input::PEN_FLAG_BARREL,
                                      .mask = MASK_WITH_ROTATION}),
                          // The up elsewhere: a move there with the last pressure and buttons, then the up with the
                          // sample's; tilt 0.50 -> 1 and -0.50 -> -1.
                          pen_record({.flags = PEN_MOVE_BARREL,
                                      .x = 1920,
                                      .y = 1919,
                                      .pressure = 512,
                                      .tilt_x = 1,
                                      .tilt_y = -1,
                                      .pen_flags = platform::pointer_input::PEN_FLAG_BARREL}),
                          pen_record({.flags = PEN_UP, .x = 1920, .y = 1919, .tilt_x = 1, .tilt_y = -1}),
                          pen_record({.flags = PEN_HOVER, .x = 2999, .y = 0, .pen_flags = ERASER_INVERTED}),
                          pen_record({.flags = PEN_DOWN, .x = 2999, .y = 0, .pen_flags = ERASER_INVERTED}),
                          // The leave in contact: move there, up, leave.
                          pen_record({.flags = PEN_MOVE, .x = 1921, .y = 5, .pen_flags = ERASER_INVERTED}),
                          pen_record({.flags = PEN_UP, .x = 1921, .y = 5, .pen_flags = ERASER_INVERTED}),
                          pen_record({.flags = PEN_LEAVE, .x = 1921, .y = 5, .pen_flags = ERASER_INVERTED})));

  host_core::InputStats stats;
  stats.touch_messages = 6;
  stats.pen_messages = 3;
  stats.touch_frames_applied = 9;
  stats.pen_samples_applied = 10;
  stats.ignored = 3;
  EXPECT_EQ(report.stats, stats);
  EXPECT_EQ(report.mode, host_core::InputMode::on);
  EXPECT_EQ(report.client_capabilities,
            "10 touch contacts, a pen with pressure (4096 levels), tilt, hover, eraser, barrel button, rotation");
  EXPECT_EQ(report.injector_error, std::nullopt);
  EXPECT_EQ(report.ignored_while_off, 0u);
  EXPECT_THAT(lines_, ElementsAre("input: touch and pen input is on (input mode on)",
                                  "input: the stream maps to the desktop rectangle at (1920, 0), 1080x1920 pixels",
                                  "input: the client reports 10 touch contacts, a pen with pressure (4096 levels), "
                                  "tilt, hover, eraser, barrel button, rotation"));

  // The availability never changed: one InputStatus only. The devices went with the relay.
  EXPECT_THAT(statuses_at_device(), IsEmpty());
  EXPECT_THAT(sim().live_devices(), IsEmpty());
  EXPECT_EQ(handover_->owner(), std::nullopt);
}

TEST_F(SealedInputTest, InputStatusTellsTheDeviceWhenInputComesAndGoes) {
  const auto availability_lines = [this] {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with("input: touch and pen input is")) out.push_back(l);
    }
    return out;
  };

  // Off from the start: the device is told, the log is not.
  mode_->set(host_core::InputMode::off);
  make_relay();
  tick();
  EXPECT_THAT(statuses_at_device(), ElementsAre(false));
  EXPECT_THAT(availability_lines(), IsEmpty());
  device_sends(touch_frame({touch_sample(100, {{1, TouchPhase::down, 100, 100, 0}})}));
  pump(1);
  EXPECT_EQ(relay_->ignored_while_off(), 1u);
  EXPECT_THAT(sim().injections(), IsEmpty());

  mode_->set(host_core::InputMode::on);
  tick();
  EXPECT_THAT(statuses_at_device(), ElementsAre(true));
  EXPECT_THAT(availability_lines(), ElementsAre("input: touch and pen input is on (input mode on)"));
  ASSERT_EQ(sim().live_devices().size(), 2u);
  device_sends(touch_frame({touch_sample(200, {{1, TouchPhase::down, 65535, 65535, 0}})}));
  pump(1);
  EXPECT_THAT(frames(platform::pointer_input::PT_TOUCH),
              ElementsAre(ElementsAre(touch_record(0, TOUCH_DOWN | PRIMARY, 2999, 1919))));

  // Logging still takes input: nothing to tell the device, but the finger is lifted on the
  // devices before they go.
  mode_->set(host_core::InputMode::log);
  tick();
  EXPECT_THAT(statuses_at_device(), IsEmpty());
  EXPECT_THAT(frames(platform::pointer_input::PT_TOUCH),
              ElementsAre(ElementsAre(touch_record(0, TOUCH_DOWN | PRIMARY, 2999, 1919)),
                          ElementsAre(touch_record(0, TOUCH_CANCEL | PRIMARY, 2999, 1919))));
  EXPECT_THAT(sim().live_devices(), IsEmpty());
  device_sends(pen_frame({{300, PenPhase::hover, 65535, 65535, 0, 0, 0, 0, NO_BUTTONS}}));
  pump(1);
  EXPECT_EQ(lines_.back(), "input: pen hover (2999, 1919) t=300 us, pressure 0, tilt (0, 0), rotation 0, buttons none");

  mode_->set(host_core::InputMode::off);
  tick();
  EXPECT_THAT(statuses_at_device(), ElementsAre(false));
  EXPECT_THAT(availability_lines(), ElementsAre("input: touch and pen input is on (input mode on)",
                                                "input: touch and pen input is off (input mode off)"));
  EXPECT_THAT(sim().live_devices(), IsEmpty());

  const host_core::InputReport report = relay_->finish();
  EXPECT_EQ(report.mode, host_core::InputMode::off);
  EXPECT_EQ(report.ignored_while_off, 1u);
  EXPECT_EQ(report.stats.touch_messages, 1u);
  EXPECT_EQ(report.stats.pen_messages, 1u);
  EXPECT_EQ(report.stats.sink_errors, 0u);
  EXPECT_THAT(statuses_at_device(), IsEmpty());
}

}  // namespace
}  // namespace input
}  // namespace lumaro
