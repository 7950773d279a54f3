// The pointer path end to end: the host's pointer loop with the test pointer sends its shape
// messages on the sealed control channel and its positions as sealed datagrams through the
// FrameSender; a device on its own thread opens both, rebuilds the shapes from their chunks and
// records every position. Host and device are paired and connected by the real handshake over an
// in-memory control link, with an in-process datagram pair without loss underneath.
//
// Time on the host is a fake clock that moves only when the pointer loop sleeps, so seconds of
// pointer movement take milliseconds. Host and device go in lock step per datagram: the host
// goes on only once the device has taken the datagram just sent, so what the device finds on
// the control channel at that moment was sent before the datagram, and nothing after it.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/base/mutex.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/pointer_loop.h"
#include "lumaro/host_core/pointer_shape.h"
#include "lumaro/host_core/pointer_source.h"
#include "lumaro/host_core/pointer_tracker.h"
#include "lumaro/host_core/test_pointer.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/protocol/pointer_messages.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/memory_control.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/lossy_link.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_control.h"
#include "lumaro/transport/secure_handshake.h"

namespace lumaro {
namespace protocol {

// Readable failures; internal so that no other test program's printer clashes.
[[maybe_unused]] static void PrintTo(const PointerUpdate& u, std::ostream* os) {
  *os << fmt::format("{{epoch {:#x}, sequence {}, time {} us, visible {}, shape {}, x {}, y {}}}", u.epoch, u.sequence,
                     u.sample_time_us, u.visible, u.shape_id, u.x, u.y);
}

}  // namespace protocol

namespace {

using namespace std::chrono_literals;
using host_core::Instant;
using host_core::PictureSize;
using host_core::PointerPosition;
using host_core::PointerReport;
using host_core::PointerSample;
using host_core::PointerShape;
using host_core::PointerSource;
using host_core::SharedPointerShape;
using host_core::TestPointer;
using protocol::PointerShapeChunk;
using protocol::PointerUpdate;
using test_support::FakeClock;

constexpr std::uint64_t HOST_ID = 0x4c4d4f4e00000118ULL;
constexpr std::uint32_t EPOCH = 0x5eed0118;
// A portrait picture: the arrow is drawn at scale 3 (36 x 57 pixels, 8208 bytes, three chunks).
constexpr PictureSize PICTURE{1080, 1920};
const Instant T0 = Instant{} + 1000s;
constexpr auto HANDSHAKE_WAIT = 5s;
constexpr auto DEVICE_WAIT = 5s;   // for one datagram to reach the device
constexpr auto REAL_LIMIT = 60s;   // for a whole run of the pointer loop

// --- The device ------------------------------------------------------------------------------

// A pointer image as the device rebuilt it from its chunks.
struct ReceivedShape {
  PointerShapeChunk header;  // the fields every chunk repeats; no data
  std::vector<std::uint8_t> pixels;
  std::size_t chunks = 0;      // chunks of the delivery under way or last completed
  std::size_t deliveries = 0;  // times the whole image arrived
  bool complete = false;
};

bool same_header(const PointerShapeChunk& a, const PointerShapeChunk& b) {
  return a.shape_id == b.shape_id && a.width == b.width && a.height == b.height && a.hot_x == b.hot_x &&
         a.hot_y == b.hot_y && a.desktop_width == b.desktop_width && a.desktop_height == b.desktop_height;
}

// The device's pointer side: receives sealed datagrams on its own thread, takes in the sealed
// control messages waiting whenever a datagram arrives, and checks that every visible position
// names a shape it holds whole. Results may be read once it is stopped.
class PointerDevice {
 public:
  PointerDevice(transport::SecureControl& control, transport::DatagramSealer& datagrams)
      : control_(control), datagrams_(datagrams) {}
  ~PointerDevice() { stop(); }

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // Joins the thread, then takes in what the control channel still holds.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    take_control();
  }

  // Waits until `count` datagrams have been handled.
  bool wait_handled(std::size_t count, std::chrono::nanoseconds timeout) {
    base::MutexLock lock(mutex_);
    return lock.wait_for(handled_cv_, timeout, [&]() REQUIRES(mutex_) { return handled_ >= count; });
  }

  const std::vector<PointerUpdate>& updates() const { return updates_; }
  const std::map<std::uint16_t, ReceivedShape>& shapes() const { return shapes_; }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  void run(const std::stop_token& stop) {
    std::array<std::uint8_t, transport::MAX_SEALED_DATAGRAM + 1> buffer{};
    while (!stop.stop_requested()) {
      const transport::RecvResult got = datagrams_.recv(buffer, 20ms);
      if (!got) {
        faults_.push_back(fmt::format("datagram receive failed: {}", got.error().text()));
        break;
      }
      if (!got->has_value()) continue;
      on_datagram(base::ByteView(buffer.data(), **got));
      base::MutexLock lock(mutex_);
      ++handled_;
      handled_cv_.notify_all();
    }
  }

  void on_datagram(base::ByteView bytes) {
    const auto decoded = protocol::decode_datagram(bytes);
    if (!decoded) {
      faults_.push_back(fmt::format("undecodable datagram: {}", decoded.error().text()));
      return;
    }
    const auto* update = std::get_if<PointerUpdate>(&*decoded);
    if (update == nullptr) {
      faults_.push_back(fmt::format("a datagram of kind {}", protocol::datagram_kind(*decoded)));
      return;
    }
    // Every shape message the host sent before this datagram is waiting by now.
    take_control();
    if (update->visible) {
      const auto shape = shapes_.find(update->shape_id);
      if (shape == shapes_.end() || !shape->second.complete) {
        faults_.push_back(fmt::format("position {} names shape {} before it arrived whole", update->sequence,
                                      update->shape_id));
      }
    }
    updates_.push_back(*update);
  }

  void take_control() {
    for (;;) {
      const transport::ControlRecvResult got = control_.recv(0ns);
      if (!got) {
        faults_.push_back(fmt::format("control receive failed: {}", got.error().text()));
        return;
      }
      if (!got->has_value()) return;
      if (const auto* chunk = std::get_if<PointerShapeChunk>(&**got)) {
        on_chunk(*chunk);
      } else {
        faults_.push_back(fmt::format("unexpected control message {}", protocol::message_name(**got)));
      }
    }
  }

  void on_chunk(const PointerShapeChunk& chunk) {
    ReceivedShape& shape = shapes_[chunk.shape_id];
    if (chunk.offset == 0) {
      // The first chunk of a delivery, perhaps of an id used again.
      shape.header = chunk;
      shape.header.data.clear();
      shape.pixels.clear();
      shape.chunks = 0;
      shape.complete = false;
    } else if (shape.complete || !same_header(shape.header, chunk) || shape.pixels.size() != chunk.offset) {
      faults_.push_back(fmt::format("shape {}: chunk at {} out of order ({} bytes held)", chunk.shape_id,
                                    chunk.offset, shape.pixels.size()));
      shape.complete = false;
      return;
    }
    shape.pixels.insert(shape.pixels.end(), chunk.data.begin(), chunk.data.end());
    ++shape.chunks;
    if (shape.pixels.size() == std::size_t{shape.header.width} * shape.header.height * 4) {
      shape.complete = true;
      ++shape.deliveries;
    }
  }

  transport::SecureControl& control_;
  transport::DatagramSealer& datagrams_;

  // Touched only by the device's thread while it runs.
  std::vector<PointerUpdate> updates_;
  std::map<std::uint16_t, ReceivedShape> shapes_;
  std::vector<std::string> faults_;

  base::Mutex mutex_;
  std::condition_variable handled_cv_;
  std::size_t handled_ GUARDED_BY(mutex_) = 0;

  std::jthread thread_;
};

// --- Shapes and positions --------------------------------------------------------------------

// A shape made of uniform `block` x `block` squares: block (bx, by) has red bx, green by, blue
// bx + by (mod 256) and the given alpha, so halving it down to one pixel per block gives the
// blocks' colours unchanged.
std::vector<std::uint8_t> block_pixels_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t block,
                                            std::uint8_t alpha) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t bx = x / block;
      const std::uint32_t by = y / block;
      rgba.push_back(static_cast<std::uint8_t>(bx));
      rgba.push_back(static_cast<std::uint8_t>(by));
      rgba.push_back(static_cast<std::uint8_t>(bx + by));
      rgba.push_back(alpha);
    }
  }
  return rgba;
}

// The same shape as the capture hands it over: BGRA, built by the host's constructor.
SharedPointerShape block_shape(std::uint32_t width, std::uint32_t height, std::uint32_t block, std::uint8_t alpha,
                               std::uint32_t hot_x, std::uint32_t hot_y) {
  std::vector<std::uint8_t> bgra = block_pixels_rgba(width, height, block, alpha);
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  auto shape = PointerShape::from_bgra(width, height, hot_x, hot_y, bgra);
  EXPECT_TRUE(shape.has_value());
  return shape ? std::make_shared<const PointerShape>(std::move(*shape)) : nullptr;
}

// What the device must be told for a sample at `t_us`: the test pointer's position scaled to
// 0..65535 (rounded up), or all zero when it is off the picture.
PointerUpdate expected_update(std::uint64_t t_us, std::uint16_t shape_id) {
  const host_core::PicturePoint at = host_core::test_pointer_position(t_us, PICTURE.width, PICTURE.height);
  PointerUpdate want;
  want.epoch = EPOCH;
  want.sample_time_us = t_us;
  if (at.x >= 0 && at.x < std::int64_t{PICTURE.width} && at.y >= 0 && at.y < std::int64_t{PICTURE.height}) {
    want.visible = true;
    want.shape_id = shape_id;
    want.x = static_cast<std::uint16_t>((std::uint64_t(at.x) * 65535 + PICTURE.width - 1) / PICTURE.width);
    want.y = static_cast<std::uint16_t>((std::uint64_t(at.y) * 65535 + PICTURE.height - 1) / PICTURE.height);
  }
  return want;
}

// The test pointer with its arrow replaced by other shapes in stretches of media time.
class ReshapedPointer final : public PointerSource {
 public:
  struct Stretch {
    std::uint64_t from_us = 0;
    std::uint64_t to_us = 0;
    SharedPointerShape shape;
  };

  ReshapedPointer(TestPointer& pointer, std::vector<Stretch> stretches)
      : pointer_(pointer), stretches_(std::move(stretches)) {}

  PictureSize size() const override { return pointer_.size(); }
  std::optional<PointerSample> next_sample(host_core::Duration timeout) override {
    std::optional<PointerSample> sample = pointer_.next_sample(timeout);
    if (sample) {
      for (const Stretch& s : stretches_) {
        if (sample->time_us >= s.from_us && sample->time_us < s.to_us) sample->shape = s.shape;
      }
    }
    return sample;
  }

 private:
  TestPointer& pointer_;
  std::vector<Stretch> stretches_;
};

// --- The session -----------------------------------------------------------------------------

struct HostRun {
  PointerReport report;
  std::map<std::uint32_t, Instant> sent_at;  // host time of each datagram, by sequence
  bool stalled = false;                      // the device did not take a datagram in time
  bool out_of_time = false;                  // the real-time limit ended the run
};

class PointerPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keyring = transport::Keyring::open(
        std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
    ASSERT_TRUE(keyring.has_value()) << keyring.error().text();
    window_ = transport::PairingWindow::create("Studio PC", HOST_ID, *keyring, transport::PairingSettings{});

    // The handshake: the host on its own thread, the device pairing without a code.
    test_device::MemoryControlPair control = test_device::make_memory_control_pair();
    auto host = std::async(std::launch::async, [&, link = std::move(control.host)]() mutable {
      return transport::accept_secure_client(std::move(link), *window_, /*code_free=*/true, HANDSHAKE_WAIT);
    });
    test_device::SecureClient device(test_device::DeviceIdentity::generate("Tab"));
    test_device::ConnectOptions options;
    options.method = protocol::PairingMethod::CodeFree;
    auto session = device.connect(std::move(control.device), options);
    auto accepted = host.get();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    ASSERT_EQ(session->status.status, protocol::AuthStatusCode::Accepted);

    // The sealed channels on both sides.
    auto [host_link, device_link] =
        transport::make_lossy_pair(transport::LossyLinkConfig{}, transport::LossyLinkConfig{});
    host_control_ = std::move(accepted->control);
    host_datagrams_ =
        std::make_shared<transport::DatagramSealer>(std::move(host_link), std::move(accepted->video_keys));
    sender_ = std::make_unique<transport::FrameSender>(host_datagrams_, EPOCH, T0, transport::SenderConfig{},
                                                       [this] { return clock_.now(); });
    device_control_ = std::move(session->control);
    device_datagrams_ = session->seal_datagrams(std::move(device_link));
    device_ = std::make_unique<PointerDevice>(*device_control_, *device_datagrams_);
  }

  // Runs the pointer loop over `source` until host time `stop_at`, wired as a session wires it:
  // shape messages on the sealed control channel, positions through FrameSender::send_pointer.
  HostRun run(PointerSource& source, Instant stop_at) {
    HostRun out;
    std::size_t sent = 0;
    const auto real_deadline = std::chrono::steady_clock::now() + REAL_LIMIT;
    const auto stop = [&] {
      if (std::chrono::steady_clock::now() > real_deadline) out.out_of_time = true;
      return out.stalled || out.out_of_time || clock_.now() >= stop_at;
    };
    const auto send_message = [&](const PointerShapeChunk& chunk) {
      return host_control_->send(protocol::ControlMessage(chunk)).has_value();
    };
    const auto send_datagram = [&](const PointerPosition& position) {
      const bool ok = sender_->send_pointer(host_core::pointer_update(position)).has_value();
      out.sent_at[position.sequence] = clock_.now();
      if (ok && !device_->wait_handled(++sent, DEVICE_WAIT)) out.stalled = true;
      return ok;
    };
    device_->start();
    out.report = host_core::run_pointer_loop(source, host_core::PointerTracker(source.size()), stop, send_message,
                                             send_datagram, clock_);
    device_->stop();
    return out;
  }

  // Checks what both sides must agree on after any run; gives the device's positions.
  const std::vector<PointerUpdate>& expect_clean_run(const HostRun& run) {
    EXPECT_FALSE(run.stalled);
    EXPECT_FALSE(run.out_of_time);
    EXPECT_THAT(device_->faults(), ::testing::IsEmpty());
    EXPECT_EQ(run.report.send_errors, 0u);
    const auto& updates = device_->updates();
    EXPECT_EQ(run.report.positions_sent, updates.size());
    EXPECT_EQ(sender_->report(clock_.now()).pointer_datagrams, updates.size());
    EXPECT_EQ(device_datagrams_->stats()->opened.load(), updates.size());
    EXPECT_EQ(device_datagrams_->stats()->rejected.load(), 0u);
    EXPECT_EQ(device_datagrams_->stats()->replayed.load(), 0u);
    // Sequence numbers rise by one: nothing was lost, reordered or numbered twice.
    for (std::size_t i = 0; i < updates.size(); ++i) {
      EXPECT_EQ(updates[i].sequence, i);
      if (updates[i].sequence != i) break;
    }
    return updates;
  }

  void expect_shape(std::uint16_t id, std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                    std::uint32_t hot_y, PictureSize desktop, const std::vector<std::uint8_t>& pixels) {
    SCOPED_TRACE(fmt::format("shape {}", id));
    const auto found = device_->shapes().find(id);
    ASSERT_NE(found, device_->shapes().end());
    const ReceivedShape& shape = found->second;
    EXPECT_TRUE(shape.complete);
    EXPECT_EQ(shape.deliveries, 1u);  // sent once, named by its id afterwards
    EXPECT_EQ(shape.chunks, (pixels.size() + protocol::MAX_POINTER_CHUNK - 1) / protocol::MAX_POINTER_CHUNK);
    EXPECT_EQ(shape.header.width, width);
    EXPECT_EQ(shape.header.height, height);
    EXPECT_EQ(shape.header.hot_x, hot_x);
    EXPECT_EQ(shape.header.hot_y, hot_y);
    EXPECT_EQ(shape.header.desktop_width, desktop.width);
    EXPECT_EQ(shape.header.desktop_height, desktop.height);
    EXPECT_TRUE(shape.pixels == pixels) << "the rebuilt image differs";
  }

  FakeClock clock_{T0};
  std::shared_ptr<transport::PairingWindow> window_;
  std::unique_ptr<transport::SecureControl> host_control_;
  std::shared_ptr<transport::DatagramSealer> host_datagrams_;
  std::unique_ptr<transport::FrameSender> sender_;
  std::unique_ptr<transport::SecureControl> device_control_;
  std::unique_ptr<transport::DatagramSealer> device_datagrams_;
  std::unique_ptr<PointerDevice> device_;  // last: its thread stops before the channels go
};

TEST_F(PointerPathTest, TheCirclingTestPointerReachesTheDevice) {
  TestPointer pointer(PICTURE.width, PICTURE.height, T0, clock_);
  // A whole cycle of the test pointer: two turns, 0.4 s off the picture, back at the start.
  const HostRun result = run(pointer, T0 + 4100ms);
  const std::vector<PointerUpdate>& updates = expect_clean_run(result);

  const PointerShape arrow = host_core::test_pointer_shape(PICTURE.width, PICTURE.height);
  ASSERT_EQ(arrow.width, 36u);
  expect_shape(0, 36, 57, 0, 0, PICTURE, arrow.pixels);
  EXPECT_EQ(device_->shapes().size(), 1u);
  EXPECT_EQ(result.report.shapes_sent, 1u);
  EXPECT_EQ(result.report.shape_messages, 3u);
  EXPECT_EQ(result.report.shapes_reused, 0u);

  // Every position is the test pointer's at its sample time; a still (hidden) pointer is repeated
  // under a new sequence number with its original sample time, 250 ms after it was sent.
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().sample_time_us, 0u);
  EXPECT_GE(updates.back().sample_time_us, 4000000u);
  std::vector<std::size_t> repeats;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    PointerUpdate want = expected_update(updates[i].sample_time_us, 0);
    want.sequence = updates[i].sequence;
    EXPECT_EQ(updates[i], want) << "at " << updates[i].sample_time_us << " us";
    if (i == 0) continue;
    EXPECT_GE(updates[i].sample_time_us, updates[i - 1].sample_time_us);
    if (updates[i].sample_time_us == updates[i - 1].sample_time_us) repeats.push_back(i);
  }
  ASSERT_EQ(repeats.size(), 1u);
  const std::size_t r = repeats.front();
  EXPECT_EQ(updates[r].sample_time_us, 3600000u);
  EXPECT_FALSE(updates[r].visible);
  const auto gap = result.sent_at.at(updates[r].sequence) - result.sent_at.at(updates[r - 1].sequence);
  EXPECT_GE(gap, 250ms);
  EXPECT_LE(gap, 252ms);  // the next pass of the loop, one sample spacing at most
  ASSERT_LT(r + 1, updates.size());
  EXPECT_EQ(updates[r + 1].sample_time_us, 4000000u);  // back on the picture
  EXPECT_TRUE(updates[r + 1].visible);
  EXPECT_EQ(result.report.repeats, 1u);
}

TEST_F(PointerPathTest, ChangedShapesArriveWholeBeforeTheirFirstUse) {
  TestPointer arrow_pointer(PICTURE.width, PICTURE.height, T0, clock_);
  // 600 x 600 halves twice to 150 x 150 against a quartered desktop (23 chunks); 300 x 40 with
  // half opacity halves once to 150 x 20 (3 chunks). The arrow and the large shape come back.
  const SharedPointerShape large = block_shape(600, 600, 4, 255, 300, 300);
  const SharedPointerShape wide = block_shape(300, 40, 2, 128, 299, 39);
  ASSERT_TRUE(large && wide);
  ReshapedPointer pointer(arrow_pointer, {{1000000, 1600000, large}, {2200000, 2800000, wide},
                                          {2800000, 4000000, large}});
  const HostRun result = run(pointer, T0 + 3300ms);
  const std::vector<PointerUpdate>& updates = expect_clean_run(result);

  expect_shape(0, 36, 57, 0, 0, PICTURE, host_core::test_pointer_shape(PICTURE.width, PICTURE.height).pixels);
  expect_shape(1, 150, 150, 75, 75, {270, 480}, block_pixels_rgba(150, 150, 1, 255));
  expect_shape(2, 150, 20, 149, 19, {540, 960}, block_pixels_rgba(150, 20, 1, 128));
  EXPECT_EQ(device_->shapes().size(), 3u);
  EXPECT_EQ(result.report.shapes_sent, 3u);
  EXPECT_EQ(result.report.shapes_reused, 2u);  // the arrow at 1.6 s, the large shape at 2.8 s
  EXPECT_EQ(result.report.shape_messages, 3u + 23u + 3u);

  // Each position names the shape its sample carried; the pointer never leaves the picture here.
  const auto shape_at = [](std::uint64_t t) -> std::uint16_t {
    if (t >= 1000000 && t < 1600000) return 1;
    if (t >= 2200000 && t < 2800000) return 2;
    if (t >= 2800000) return 1;
    return 0;
  };
  ASSERT_FALSE(updates.empty());
  EXPECT_GE(updates.back().sample_time_us, 3200000u);
  for (const PointerUpdate& u : updates) {
    PointerUpdate want = expected_update(u.sample_time_us, shape_at(u.sample_time_us));
    want.sequence = u.sequence;
    EXPECT_EQ(u, want) << "at " << u.sample_time_us << " us";
  }
  EXPECT_EQ(result.report.repeats, 0u);
}

}  // namespace
}  // namespace lumaro
