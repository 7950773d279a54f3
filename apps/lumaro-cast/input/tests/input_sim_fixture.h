// Test support for the Windows host's input: a clock that moves only when told, control messages
// built as raw bytes and decoded as the input thread receives them, and a fixture that starts each
// test with fresh synthetic pointer devices and a simulated computer with one streamed monitor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/platform/pointer_input_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"

namespace lumaro::input::input_test {

class TestClock final : public host_core::MonotonicClock {
 public:
  host_core::Instant now() override { return now_; }
  void sleep_until(host_core::Instant deadline) override {
    if (deadline > now_) now_ = deadline;
  }
  void advance(host_core::Duration d) { now_ += d; }

 private:
  host_core::Instant now_ = host_core::Instant{} + std::chrono::hours(1);
};

// Wire phases: touch 1 down, 2 move, 3 up, 4 cancel; pen 1 hover, 2 down, 3 move, 4 up, 5 leave.
struct WireContact {
  std::uint8_t id = 0;
  std::uint8_t phase = 1;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t size = 0;
};
struct WirePen {
  std::uint64_t time = 0;
  std::uint8_t phase = 1;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t pressure = 0;
  std::int16_t tilt_x = 0;
  std::int16_t tilt_y = 0;
  std::uint16_t rotation = 0;
  std::uint8_t buttons = 0;
};

inline protocol::ControlMessage decoded(const base::Bytes& bytes) {
  auto m = protocol::decode_message(bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? *m : protocol::ControlMessage{protocol::Goodbye{}};
}

// A TouchFrame of one sample.
inline protocol::ControlMessage touch(std::uint64_t time, const std::vector<WireContact>& contacts) {
  base::Bytes b;
  base::ByteWriter w(b);
  w.u8(7).u8(1).u64(time).u8(static_cast<std::uint8_t>(contacts.size()));
  for (const auto& c : contacts) w.u8(c.id).u8(c.phase).u16(c.x).u16(c.y).u16(c.size);
  return decoded(b);
}

inline protocol::ControlMessage pen(const std::vector<WirePen>& samples) {
  base::Bytes b;
  base::ByteWriter w(b);
  w.u8(8).u8(static_cast<std::uint8_t>(samples.size()));
  for (const auto& s : samples) {
    w.u64(s.time)
        .u8(s.phase)
        .u16(s.x)
        .u16(s.y)
        .u16(s.pressure)
        .i16(s.tilt_x)
        .i16(s.tilt_y)
        .u16(s.rotation)
        .u8(s.buttons);
  }
  return decoded(b);
}

class NullControl final : public transport::ControlTransport {
 public:
  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& m) override {
    sent.push_back(m);
    return {};
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds) override {
    return std::optional<protocol::ControlMessage>{};
  }
  std::vector<protocol::ControlMessage> sent;
};

inline constexpr const char16_t* STREAMED = u"\\\\.\\DISPLAY2";

class InputSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim().reset();
    computer = std::make_shared<platform::sim::SimComputer>();
    const auto adapter = computer->add_adapter({u"Sim GPU", {0x1234, 0}});
    platform::sim::MonitorSpec main;
    main.device_name = u"\\\\.\\DISPLAY1";
    main.rect = {0, 0, 1920, 1080};
    main.content = platform::sim::MonitorContent::None;
    computer->add_monitor(adapter, main);
    platform::sim::MonitorSpec streamed = main;
    streamed.device_name = STREAMED;
    streamed.rect = {1920, 0, 3840, 1080};
    monitor = computer->add_monitor(adapter, streamed);
    platform::sim::SimComputer::install(computer);
  }
  void TearDown() override { sim().reset(); }

  static platform::pointer_input::sim::PointerInputSim& sim() {
    return platform::pointer_input::sim::PointerInputSim::instance();
  }

  // The records of accepted injections on devices of `type`, one vector per call.
  static std::vector<std::vector<platform::pointer_input::PointerTypeInfo>> frames(std::uint32_t type) {
    std::vector<std::vector<platform::pointer_input::PointerTypeInfo>> out;
    for (const auto& i : sim().injections()) {
      if (i.accepted() && i.device_type == type) out.push_back(i.records);
    }
    return out;
  }
  static std::vector<std::uint32_t> flags_of(const std::vector<platform::pointer_input::PointerTypeInfo>& records) {
    std::vector<std::uint32_t> out;
    for (const auto& r : records) {
      out.push_back(r.type == platform::pointer_input::PT_TOUCH ? r.touch_info.pointer_info.pointer_flags
                                                                : r.pen_info.pointer_info.pointer_flags);
    }
    return out;
  }

  std::shared_ptr<platform::sim::SimComputer> computer;
  platform::sim::MonitorId monitor = 0;
};

}  // namespace lumaro::input::input_test
