// The host server end to end: start_host with the test platform against the test device over
// loopback (framed TCP with UDP video, and LMUX on the stream listener): pairing, Hello, Accept,
// streamed frames, Goodbye, replacement of a reconnecting device, refusals, screening, display
// leases, bad input, and a clean stop without leaked threads or sockets.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/host_core/fake_host_platform.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/fake_host_platform.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/host_core/refusal_lines.h"
#include "lumaro/test_support/connection_flood.h"
#include "lumaro/test_support/host_server.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/loopback.h"
#include "lumaro/transport/control_channel.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using host_core::HostServerConfig;
using host_core::FakeHostPlatform;
using host_core::FakeHostPlatformConfig;
using protocol::ControlMessage;
using protocol::RejectReason;
using test_device::ConnectOptions;
using test_device::DeviceIdentity;
using test_device::SecureClient;
using test_device::SecureSession;
using test_support::ConnectionFlood;
using test_support::EngineLog;
using test_support::LogLines;
using test_support::loopback;

constexpr auto WAIT = 10s;

std::string local_text(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return host_core::socket_address_text(a);
}

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// --- The host ------------------------------------------------------------------------------------

// Builds a test platform for each serving cycle and keeps a view of the current one.
class TestStarter final : public host_core::PlatformStarter {
 public:
  TestStarter(FakeHostPlatformConfig config, base::LineSink log) : config_(std::move(config)), log_(std::move(log)) {}

  std::expected<host_core::StartedPlatform, host_core::PlatformStartError> serve_entry(bool) override {
    auto platform = std::make_unique<FakeHostPlatform>(config_, log_);
    {
      std::lock_guard lock(mutex_);
      current_ = platform.get();
      ++starts_;
    }
    changed_.notify_all();
    return host_core::StartedPlatform{std::move(platform), config_.codecs};
  }
  void shutdown_media_foundation() override {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
  }
  bool wait_for_starts(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] { return starts_ >= n; });
  }
  FakeHostPlatform* wait_for_platform() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, WAIT, [&] { return current_ != nullptr; });
    return current_;
  }

 private:
  const FakeHostPlatformConfig config_;
  const base::LineSink log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  FakeHostPlatform* current_ = nullptr;
  int starts_ = 0;
};

// Catches the listeners' addresses through the advertisement seam.
class ListenerSpy final : public host_core::HostServices {
 public:
  std::unique_ptr<host_core::ServiceHandle> advertise_host(const host_core::HostServer& server) override {
    std::lock_guard lock(mutex_);
    if (server.network) network_ = transport::socket_address_port(server.network->local);
    if (server.stream) stream_ = transport::socket_address_port(server.stream->local);
    changed_.notify_all();
    return nullptr;
  }
  std::unique_ptr<host_core::ServiceHandle> start_usb_watcher(
      std::shared_ptr<host_core::CableClientChannel> clients) override {
    std::lock_guard lock(mutex_);
    cable_ = std::move(clients);
    return nullptr;
  }
  std::unique_ptr<host_core::ServiceHandle> start_usbmux_watcher(
      std::shared_ptr<host_core::CableClientChannel>) override {
    return nullptr;
  }
  std::pair<std::uint16_t, std::uint16_t> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, WAIT, [&] { return network_ != 0; });
    return {network_, stream_};
  }
  std::shared_ptr<host_core::CableClientChannel> cable() {
    std::lock_guard lock(mutex_);
    return cable_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t network_ = 0;
  std::uint16_t stream_ = 0;
  std::shared_ptr<host_core::CableClientChannel> cable_;
};

// --- The device ----------------------------------------------------------------------------------

enum class Wire { Network, Stream };

// One device app: its identity, and the connection it has open.
class Device {
 public:
  explicit Device(std::string name) : client_(DeviceIdentity::generate(std::move(name))) {}
  explicit Device(DeviceIdentity identity) : client_(std::move(identity)) {}

  // The same device app on a second connection (same keys, id and name).
  DeviceIdentity identity() const {
    const DeviceIdentity& id = client_.identity();
    return DeviceIdentity{transport::KeyPair{id.keys.private_key.clone(), id.keys.public_key}, id.device_id, id.name};
  }

  // Runs the secure handshake over an LMUX link that is open already (a cable's stream).
  std::expected<void, std::string> connect_on(test_device::MuxPeer peer, ConnectOptions options) {
    drop();
    wire_ = Wire::Stream;
    std::unique_ptr<transport::ControlTransport> control = std::move(peer.control);
    mux_.emplace(std::move(peer));
    return handshake(std::move(control), options, {});
  }

  // Connects and runs the secure handshake; the error's text on failure.
  std::expected<void, std::string> connect(Wire wire, std::uint16_t port, ConnectOptions options = {}) {
    drop();
    wire_ = wire;
    std::unique_ptr<transport::ControlTransport> control;
    test_device::RawSender raw;
    if (wire == Wire::Network) {
      auto peer = test_device::connect_control(loopback(port));
      if (!peer) return std::unexpected(peer.error().text());
      peer_ = local_text(peer->raw_fd);
      raw = test_device::raw_tcp_sender(peer->raw_fd);
      control = std::move(peer->channel);
    } else {
      auto peer = test_device::connect_mux(loopback(port));
      if (!peer) return std::unexpected(peer.error().text());
      peer_ = local_text(peer->raw_fd);
      raw = test_device::raw_mux_sender(peer->raw_fd);
      control = std::move(peer->control);
      mux_.emplace(std::move(*peer));
    }
    return handshake(std::move(control), options, raw);
  }

  std::expected<void, std::string> handshake(std::unique_ptr<transport::ControlTransport> control,
                                             ConnectOptions options, const test_device::RawSender& raw) {
    options.timeout = 5s;
    auto session = client_.connect(std::move(control), options, raw);
    if (!session) return std::unexpected(session.error().text());
    if (session->status.status != protocol::AuthStatusCode::Accepted) {
      return std::unexpected(std::string(protocol::auth_status_name(session->status.status)));
    }
    session_.emplace(std::move(*session));
    return {};
  }

  void send_hello(protocol::Hello h = default_hello()) { (void)session_->control->send(h); }

  // Sends the Hello and gives the host's answer (Accept or Reject), or the failure's text.
  std::expected<ControlMessage, std::string> hello(protocol::Hello h = default_hello()) {
    if (auto sent = session_->control->send(h); !sent) return std::unexpected(sent.error().text());
    auto answer = next_message(5s);
    if (answer && std::holds_alternative<protocol::Accept>(*answer)) accept_ = std::get<protocol::Accept>(*answer);
    return answer;
  }

  // The next control message from the host within `timeout`.
  std::expected<ControlMessage, std::string> next_message(std::chrono::nanoseconds timeout) {
    auto got = session_->control->recv(timeout);
    if (!got) return std::unexpected(got.error().text());
    if (!*got) return std::unexpected(std::string("nothing in time"));
    return **got;
  }

  // Receives video until `n` frames are complete (the receiver also sends the host its feedback).
  std::uint64_t receive_frames(std::uint64_t n, std::chrono::nanoseconds timeout = WAIT) {
    if (!receiver_) start_video();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (receiver_->stats().frames_completed < n && std::chrono::steady_clock::now() < deadline) {
      (void)receiver_->poll(std::chrono::steady_clock::now(), 10ms);
    }
    return receiver_->stats().frames_completed;
  }

  void goodbye() { (void)session_->control->send(protocol::Goodbye{protocol::GoodbyeReason::Ended}); }

  void drop() {
    receiver_.reset();
    video_.reset();
    session_.reset();
    mux_.reset();
    accept_.reset();
  }

  const std::string& peer() const { return peer_; }
  const std::string& name() const { return client_.identity().name; }
  const std::optional<protocol::Accept>& accept() const { return accept_; }
  SecureSession& session() { return *session_; }
  host_core::DeviceKey key() const { return client_.identity().keys.public_key.bytes(); }

  static protocol::Hello default_hello() {
    protocol::Hello h;
    h.display.width = 1080;
    h.display.height = 2400;
    h.display.refresh_mhz = 60000;
    h.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::h264);
    return h;
  }

 private:
  void start_video() {
    std::unique_ptr<transport::DatagramTransport> link;
    if (wire_ == Wire::Network) {
      auto udp = test_device::DeviceUdp::create(loopback(accept_->video_port));
      EXPECT_TRUE(udp.has_value());
      link = std::move(*udp);
    } else {
      link = std::move(mux_->datagrams);
    }
    video_ = std::shared_ptr<transport::DatagramTransport>(session_->seal_datagrams(std::move(link)));
    test_device::VideoReceiverConfig config;
    config.epoch = accept_->epoch;
    receiver_.emplace(video_, config, std::chrono::steady_clock::now());
  }

  SecureClient client_;
  Wire wire_ = Wire::Network;
  std::string peer_;
  std::optional<test_device::MuxPeer> mux_;
  std::optional<SecureSession> session_;
  std::optional<protocol::Accept> accept_;
  std::shared_ptr<transport::DatagramTransport> video_;
  std::optional<test_device::VideoReceiver> receiver_;
};

bool is_reject(const std::expected<ControlMessage, std::string>& m, RejectReason reason) {
  return m && std::holds_alternative<protocol::Reject>(*m) && std::get<protocol::Reject>(*m).reason == reason &&
         std::get<protocol::Reject>(*m).version == 6;
}

// What a plain TCP client that never speaks is answered, read through the control framing.
std::expected<ControlMessage, std::string> plain_answer(int fd, std::chrono::nanoseconds timeout) {
  auto channel = transport::ControlChannel::create(fd);
  if (!channel) return std::unexpected(channel.error().text());
  auto got = (*channel)->recv(timeout);
  if (!got) return std::unexpected(got.error().text());
  if (!*got) return std::unexpected(std::string("nothing in time"));
  return **got;
}

// --- Fixture -------------------------------------------------------------------------------------

class HostServerTest : public ::testing::Test {
 protected:
  HostServerTest() {
    window_ = test_support::pairing_window(keys_);
    config_.network_listen = loopback();
    config_.stream_listen = loopback();
    config_.advertise = true;
    config_.timeouts.handshake = 1s;
    config_.timeouts.refusal = 500ms;
    config_.timeouts.session_pause = 100ms;
  }
  ~HostServerTest() override { stop(); }

  void start(FakeHostPlatformConfig platform = {}) {
    starter_.emplace(std::move(platform), log_.sink());
    host_ = std::thread([this] {
      host_core::HostEnvironment env(*starter_, window_, waiter_);
      env.orientation = std::make_shared<host_core::FixedOrientationHooks>();
      env.log = log_.sink();
      env.services = &spy_;
      env.engine = engine_.sink();
      host_core::start_host(config_, env);
    });
    std::tie(control_port_, stream_port_) = spy_.wait();
    platform_ = starter_->wait_for_platform();
    ASSERT_NE(platform_, nullptr);
  }

  std::chrono::nanoseconds stop() {
    if (!host_.joinable()) return {};
    const auto asked = std::chrono::steady_clock::now();
    waiter_.stop();
    host_.join();
    return std::chrono::steady_clock::now() - asked;
  }

  // Connects, pairing with a code the window shows now when the device is new to the host.
  void connect(Device& device, Wire wire = Wire::Network) {
    ConnectOptions options;
    if (window_->keyring().find_peer(transport::PublicKey(device.key()))) {
      options.paired_flag = true;
    } else {
      options.method = protocol::PairingMethod::Code;
      options.code = window_->open();
    }
    auto connected = device.connect(wire, wire == Wire::Network ? control_port_ : stream_port_, options);
    ASSERT_TRUE(connected.has_value()) << connected.error() << "\n" << log_.all();
  }

  // Connects, is accepted and receives some frames.
  void stream(Device& device, Wire wire = Wire::Network) {
    connect(device, wire);
    auto answer = device.hello();
    ASSERT_TRUE(answer && std::holds_alternative<protocol::Accept>(*answer))
        << (answer ? protocol::message_name(*answer) : answer.error()) << "\n" << log_.all();
    EXPECT_GE(device.receive_frames(5), 5u) << log_.all();
  }

  bool engine_got(const host_core::EngineCommand& command) { return engine_.has(command); }

  HostServerConfig config_;
  std::shared_ptr<secret_store::FakeSecretStoreState> keys_ = std::make_shared<secret_store::FakeSecretStoreState>();
  host_core::EngineWaiter waiter_{200ms};
  EngineLog engine_;
  std::shared_ptr<transport::PairingWindow> window_;
  LogLines log_;
  ListenerSpy spy_;
  std::optional<TestStarter> starter_;
  std::thread host_;
  FakeHostPlatform* platform_ = nullptr;
  std::uint16_t control_port_ = 0;
  std::uint16_t stream_port_ = 0;
};

// --- Sessions ------------------------------------------------------------------------------------

class WireTest : public HostServerTest, public ::testing::WithParamInterface<Wire> {};

TEST_P(WireTest, APairedDeviceStreamsUntilItSaysGoodbye) {
  start();
  Device tab("Tab");
  stream(tab, GetParam());
  const protocol::Accept& accept = *tab.accept();
  // Stream clients are told the stream listener's port, network clients their UDP video port.
  if (GetParam() == Wire::Stream) {
    EXPECT_EQ(accept.video_port, stream_port_);
  } else {
    EXPECT_NE(accept.video_port, control_port_);
  }
  EXPECT_EQ(accept.stream_width, 2400);
  EXPECT_EQ(accept.stream_height, 1080);
  EXPECT_EQ(accept.codec, protocol::VideoCodec::h264);
  EXPECT_EQ(accept.orientation.orientation, protocol::Orientation::landscape);

  tab.goodbye();
  ASSERT_TRUE(platform_->wait_for_finished(1, WAIT));
  const auto record = platform_->finished_sessions().at(0);
  EXPECT_EQ(record.reason, host_core::EndReason::client_goodbye());
  EXPECT_GE(record.frames_sent, 5u);
  EXPECT_EQ(record.keyframes_sent, 1u);  // the device asked for none

  const char* kind = GetParam() == Wire::Network ? "network" : "stream";
  EXPECT_TRUE(log_.has(fmt::format("session: {} connected ({})", tab.peer(), kind))) << log_.all();
  EXPECT_TRUE(log_.has(fmt::format("session: {} is Tab ({}), paired now", tab.peer(),
                                   transport::key_fingerprint(transport::PublicKey(tab.key())))))
      << log_.all();
  EXPECT_TRUE(log_.has("session: Tab in landscape"));

  // Paired now: the next connection goes through without a code.
  stream(tab, GetParam());
  EXPECT_EQ(log_.count(", paired now"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wires, WireTest, ::testing::Values(Wire::Network, Wire::Stream),
                         [](const auto& info) { return info.param == Wire::Network ? "Network" : "Stream"; });


// --- Replacement and refusals in the single-session mode ------------------------------------------

TEST_F(HostServerTest, AReconnectingDeviceReplacesItsRunningSession) {
  start();
  Device first("Tab");
  stream(first);
  Device second(first.identity());
  connect(second);
  auto answer = second.hello();
  ASSERT_TRUE(answer && std::holds_alternative<protocol::Accept>(*answer)) << log_.all();
  EXPECT_TRUE(log_.has(fmt::format("host: Tab connected again ({}) while its earlier session runs: that session ends "
                                   "and this one takes its place",
                                   second.peer())))
      << log_.all();
  EXPECT_EQ(first.next_message(WAIT), ControlMessage(protocol::Goodbye{protocol::GoodbyeReason::Ended}));
  ASSERT_TRUE(platform_->wait_for_finished(1, WAIT));
  EXPECT_EQ(platform_->finished_sessions()[0].reason, host_core::EndReason::stopped());
  EXPECT_GE(second.receive_frames(5), 5u);
}

TEST_F(HostServerTest, AnotherDeviceIsTurnedAwayWhileASessionRuns) {
  start();
  Device tab("Tab");
  stream(tab);
  Device pad("Pad");
  connect(pad);
  EXPECT_TRUE(is_reject(pad.hello(), RejectReason::Busy)) << log_.all();
  EXPECT_TRUE(log_.has(fmt::format("host: {} connected (network) while a session runs: checking which device it is",
                                   pad.peer())));
  EXPECT_TRUE(log_.has(fmt::format("host: Pad ({}) turned away (network): a session with another device is running",
                                   pad.peer())));
  EXPECT_EQ(platform_->running_sessions(), 1u);
}

// Eight screenings that fail must not leave the turn-away counter full.
TEST_F(HostServerTest, FailedScreeningsGiveTheirPlaceBack) {
  start();
  Device tab("Tab");
  stream(tab);
  const std::uint8_t garbage[] = {0, 0, 0, 3, 0x7f, 1, 2};
  for (std::size_t i = 1; i <= host_core::TURN_AWAY_LIMIT; ++i) {
    auto fd = test_device::connect_tcp(loopback(control_port_));
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(test_device::write_raw(*fd, garbage).has_value());
    EXPECT_TRUE(log_.wait_for("not let in", i)) << log_.all();
    ::close(*fd);
  }
  Device pad("Pad");
  connect(pad);
  EXPECT_TRUE(is_reject(pad.hello(), RejectReason::Busy)) << log_.all();
  EXPECT_EQ(log_.count("checking which device it is"), host_core::TURN_AWAY_LIMIT + 1);
  EXPECT_EQ(log_.count("clients are already being turned away"), 0u);
}

// A same-device reconnect sets the single-session stop flag that the wait for the monitor watches.
TEST_F(HostServerTest, AReconnectEndsTheEarlierConnectionsWaitForItsMonitor) {
  start();
  platform_->hold_monitors(true);
  Device first("Tab");
  connect(first);
  first.send_hello();
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (platform_->waiting_for_monitor() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(platform_->waiting_for_monitor(), 1u);
  Device second(first.identity());
  connect(second);
  EXPECT_TRUE(log_.wait_for("session: Tab's earlier connection gave way to a newer one while it waited for its monitor"))
      << log_.all();
  platform_->hold_monitors(false);
  auto answer = second.hello();
  ASSERT_TRUE(answer && std::holds_alternative<protocol::Accept>(*answer)) << log_.all();
  EXPECT_GE(second.receive_frames(5), 5u);
}

TEST_F(HostServerTest, AHostStopEndsAWaitForTheMonitor) {
  start();
  platform_->hold_monitors(true);
  Device tab("Tab");
  connect(tab);
  tab.send_hello();
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (platform_->waiting_for_monitor() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(platform_->waiting_for_monitor(), 1u);
  // The host looks at its stop flag every 50 ms; the margin is for the sanitizers.
  EXPECT_LT(stop(), 2s);
}

// --- Display leases --------------------------------------------------------------------------------

TEST_F(HostServerTest, AReturningDeviceGetsItsMonitorBackAndOneThatStaysAwayLosesIt) {
  FakeHostPlatformConfig platform;
  platform.keep_time = 1s;
  start(platform);
  Device tab("Tab");
  for (std::size_t n = 1; n <= 2; ++n) {
    stream(tab);
    tab.goodbye();
    ASSERT_TRUE(platform_->wait_for_finished(n, WAIT));
  }
  auto records = platform_->finished_sessions();
  EXPECT_FALSE(records[0].monitor_reused);
  EXPECT_TRUE(records[1].monitor_reused);
  EXPECT_EQ(records[1].monitor_id, records[0].monitor_id);

  EXPECT_TRUE(log_.wait_for("host: removed 1 virtual monitor(s): no device came back within 1 s")) << log_.all();
  EXPECT_EQ(platform_->kept_monitors(), 0u);
  stream(tab);
  tab.goodbye();
  ASSERT_TRUE(platform_->wait_for_finished(3, WAIT));
  records = platform_->finished_sessions();
  EXPECT_FALSE(records[2].monitor_reused);
  EXPECT_NE(records[2].monitor_id, records[0].monitor_id);
}

// --- The multi-session mode ----------------------------------------------------------------------

FakeHostPlatformConfig two_devices() {
  FakeHostPlatformConfig c;
  c.max_sessions = 2;
  return c;
}

TEST_F(HostServerTest, TwoDevicesStreamAtOnceAndAThirdIsBusy) {
  start(two_devices());
  Device tab("Tab");
  Device pad("Pad");
  stream(tab);
  stream(pad, Wire::Stream);
  EXPECT_TRUE(platform_->wait_for_running(2, WAIT));
  Device phone("Phone");
  connect(phone);
  EXPECT_TRUE(is_reject(phone.hello(), RejectReason::Busy)) << log_.all();
  EXPECT_TRUE(log_.wait_for(fmt::format("session: {} refused (Busy) for its 2400x1080 panel", phone.peer())));
  EXPECT_GE(tab.receive_frames(20), 20u);
  EXPECT_GE(pad.receive_frames(20), 20u);
}

TEST_F(HostServerTest, InTheMultiSessionModeAReconnectReplacesTheSession) {
  start(two_devices());
  Device first("Tab");
  stream(first);
  Device second(first.identity());
  connect(second);
  auto answer = second.hello();
  ASSERT_TRUE(answer && std::holds_alternative<protocol::Accept>(*answer)) << log_.all();
  EXPECT_EQ(first.next_message(WAIT), ControlMessage(protocol::Goodbye{protocol::GoodbyeReason::Ended}));
  ASSERT_TRUE(platform_->wait_for_finished(1, WAIT));
  EXPECT_EQ(platform_->finished_sessions()[0].reason, host_core::EndReason::stopped());
  EXPECT_GE(second.receive_frames(5), 5u);
  EXPECT_EQ(platform_->running_sessions(), 1u);
}

TEST_F(HostServerTest, NineDevicesAtTheLimitEightAreBusyAndTheNinthIsClosed) {
  config_.timeouts.handshake = 5s;
  config_.timeouts.refusal = 5s;
  start(two_devices());
  Device tab("Tab");
  Device pad("Pad");
  stream(tab);
  stream(pad);
  // A third device that sends no Hello holds the last session thread.
  Device quiet("Quiet");
  connect(quiet);
  ASSERT_TRUE(log_.wait_for("session: " + quiet.peer() + " is Quiet")) << log_.all();

  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < 9; ++i) {
    devices.push_back(std::make_unique<Device>(fmt::format("Phone {}", i)));
    connect(*devices.back());
    if (i < 8) {
      ASSERT_TRUE(log_.wait_for("turned away (network): a session is running", i + 1)) << log_.all();
    }
  }
  ASSERT_TRUE(log_.wait_for("clients are already being turned away")) << log_.all();
  EXPECT_TRUE(log_.has(fmt::format("host: {} closed (network): a session is running and 8 clients are already being "
                                   "turned away",
                                   devices[8]->peer())))
      << log_.all();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(is_reject(devices[i]->hello(), RejectReason::Busy)) << i;
  EXPECT_EQ(devices[8]->next_message(5s), std::unexpected(std::string("connection closed by the peer")));
}

// Connections that never speak wait out their handshake on their own threads: they take no
// session's place and no refusal's, so paired devices are served meanwhile in both modes.
class IdleConnectionTest : public HostServerTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(IdleConnectionTest, IdleConnectionsDoNotLockPairedDevicesOut) {
  config_.timeouts.handshake = 5s;
  FakeHostPlatformConfig platform;
  platform.max_sessions = GetParam();
  start(platform);
  Device tab("Tab");
  connect(tab);  // paired now
  tab.drop();
  ASSERT_TRUE(log_.wait_for("control channel failed")) << log_.all();
  // More than the refusals' bound, each from an address of its own.
  std::vector<int> idle;
  for (std::size_t i = 0; i <= host_core::TURN_AWAY_LIMIT; ++i) {
    const std::string source = fmt::format("127.0.0.{}", 2 + i);
    const int fd = test_support::connect_tcp_from(source.c_str(), control_port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    ASSERT_TRUE(log_.wait_for(fmt::format("session: {} connected (network)", local_text(fd)))) << log_.all();
  }
  stream(tab);
  // A device that pairs now while they wait is let in as well.
  if (GetParam() > 1) {
    Device pad("Pad");
    stream(pad, Wire::Stream);
  }
  EXPECT_EQ(log_.count("turned away"), 0u) << log_.all();
  EXPECT_EQ(log_.count("closed ("), 0u) << log_.all();
  for (int fd : idle) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, IdleConnectionTest, ::testing::Values(1u, 2u),
                         [](const auto& info) { return info.param == 1 ? "OneSession" : "TwoSessions"; });

// One address holds a few handshakes at most: a connection beyond its share is closed at once,
// while another address still gets in.
TEST_F(HostServerTest, AConnectionBeyondItsAddresssShareOfHandshakesIsClosed) {
  config_.timeouts.handshake = 10s;
  start();
  std::vector<int> idle;
  for (std::size_t i = 0; i < host_core::HANDSHAKES_PER_SOURCE; ++i) {
    const int fd = test_support::connect_tcp_from("127.0.0.2", control_port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(log_.wait_for("connected (network)", host_core::HANDSHAKES_PER_SOURCE)) << log_.all();
  const int extra = test_support::connect_tcp_from("127.0.0.2", control_port_);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(log_.wait_for(fmt::format("host: {} closed (network): {} connections from its address are already in "
                                        "their secure handshake",
                                        local_text(extra), host_core::HANDSHAKES_PER_SOURCE)))
      << log_.all();
  EXPECT_EQ(plain_answer(extra, 5s), std::unexpected(std::string("connection closed by the peer")));
  const int other = test_support::connect_tcp_from("127.0.0.3", control_port_);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(log_.wait_for(fmt::format("session: {} connected (network)", local_text(other)))) << log_.all();
  ::close(other);
  for (int fd : idle) ::close(fd);
  EXPECT_LT(stop(), 2s);
}

// 64 connections that hold on to their handshakes, renewed as soon as the host closes them: from
// one other address (saying nothing, or a byte a second), from eight addresses that fill every
// place, or from the device's own address on the other listener.
struct FloodCase {
  const char* name;
  std::vector<std::string> sources;
  ConnectionFlood::Mode mode;
  bool other_listener;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodTest : public HostServerTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodTest, APairedDeviceGetsInBesideAFloodAndTheLogStaysBounded) {
  const FloodCase& c = GetParam();
  config_.timeouts.handshake = 5s;
  start();
  Device tab("Tab");
  connect(tab);  // paired now
  tab.drop();
  ASSERT_TRUE(log_.wait_for("control channel failed")) << log_.all();
  const auto began = std::chrono::steady_clock::now();
  std::size_t made = 0;
  {
    ConnectionFlood flood(c.sources, c.other_listener ? stream_port_ : control_port_, 64 / c.sources.size(), c.mode);
    const auto deadline = began + WAIT;
    while (!flood.filled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(flood.filled());
    for (std::size_t i = 1; i <= 3; ++i) {
      stream(tab);
      tab.goodbye();
      ASSERT_TRUE(platform_->wait_for_finished(i, WAIT)) << log_.all();
      tab.drop();
    }
    made = flood.made();
  }
  EXPECT_GT(made, 64u) << "the host closed none of them";
  stop();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  // One line per address per interval, and one more for what the last interval held.
  const std::size_t intervals = static_cast<std::size_t>(seconds / host_core::REFUSAL_LINE_INTERVAL) + 2;
  const std::size_t closed = log_.count("already in their secure handshake");
  EXPECT_GE(closed, 1u);
  EXPECT_LE(closed, c.sources.size() * intervals) << made << " made\n" << log_.all();
  EXPECT_GE(log_.count("refused from its address since the last line"), 1u) << log_.all();
  // Each address's handshakes: a few places, each with two lines per handshake time-out.
  const std::size_t per_address = 2 * host_core::HANDSHAKES_PER_SOURCE * (static_cast<std::size_t>(seconds / 5s) + 2);
  EXPECT_LE(log_.lines().size(), 50 + c.sources.size() * (intervals + per_address)) << log_.all();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTest,
    ::testing::Values(FloodCase{"IdleFromOneAddress", {"127.0.0.2"}, ConnectionFlood::Mode::Idle, false},
                      FloodCase{"TricklingFromOneAddress", {"127.0.0.2"}, ConnectionFlood::Mode::Trickle, false},
                      FloodCase{"IdleFromEightAddresses",
                                {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                                 "127.0.0.8", "127.0.0.9"},
                                ConnectionFlood::Mode::Idle,
                                false},
                      FloodCase{"OnTheOtherListenerFromTheDevicesAddress", {"127.0.0.1"}, ConnectionFlood::Mode::Idle,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The keys file held by another program -------------------------------------------------------

// Another program holds the keys file's lock while a new device pairs: a paired device that comes
// back meanwhile gets in, and the pairing fails before the device's own wait ends, with a line
// that names the busy store; the code shown is closed.
TEST_F(HostServerTest, ABusyKeysFileFailsAPairingInTimeAndKeepsNoPairedDeviceOut) {
  config_.timeouts.handshake = 5s;
  keys_->lock_wait = 60s;
  start();
  Device tab("Tab");
  connect(tab);  // paired now
  tab.drop();
  std::mutex events_mutex;
  std::vector<transport::PairingEvent> events;
  window_->set_observer([&](const transport::PairingEvent& e) {
    std::lock_guard lock(events_mutex);
    events.push_back(e);
  });

  std::promise<void> held;
  std::promise<void> release;
  std::thread other_program([&] {
    secret_store::FakeSecretStore store(keys_);
    auto lock = store.lock_exclusive();
    EXPECT_TRUE(lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const int lock_calls = keys_->lock_calls.load();

  Device pad("Pad");
  ConnectOptions options;
  options.method = protocol::PairingMethod::Code;
  options.code = window_->open();
  auto pairing = std::async(std::launch::async, [&] { return pad.connect(Wire::Network, control_port_, options); });
  // The pairing waits for the store; meanwhile the paired device comes back.
  for (int i = 0; i < 1000 && keys_->lock_calls.load() == lock_calls; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(keys_->lock_calls.load(), lock_calls) << log_.all();
  stream(tab);
  const auto paired = pairing.get();
  ASSERT_FALSE(paired.has_value());
  EXPECT_THAT(paired.error(), ::testing::Not(::testing::HasSubstr("in time")));
  // The device may see the close before the host has written why.
  const std::string busy = fmt::format("not let in: the secret store failed: {}", secret_store::FakeSecretStore::BUSY_TEXT);
  EXPECT_TRUE(log_.wait_for(busy)) << log_.all();
  EXPECT_EQ(log_.count(busy), 1u) << log_.all();
  {
    std::lock_guard lock(events_mutex);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const transport::PairingEvent& e) {
      return std::holds_alternative<transport::pairing_event::CodeClosed>(e);
    }));
  }
  // The lock is let go only now: the paired device was served while it was held.
  release.set_value();
  other_program.join();
  EXPECT_FALSE(window_->keyring().find_peer(transport::PublicKey(pad.key())));
  tab.goodbye();
  ASSERT_TRUE(platform_->wait_for_finished(1, WAIT));
  connect(pad);
}

// --- Bad input -----------------------------------------------------------------------------------

TEST_F(HostServerTest, BadInputGetsItsAnswerOrNone) {
  start();
  // Says nothing at all.
  auto silent = test_device::connect_tcp(loopback(control_port_));
  ASSERT_TRUE(silent.has_value());
  EXPECT_TRUE(log_.wait_for(fmt::format("session: {} not let in: the peer did not finish the secure handshake in time",
                                        local_text(*silent))))
      << log_.all();
  ::close(*silent);

  // Garbage instead of SecureHello.
  auto garbage = test_device::connect_tcp(loopback(control_port_));
  ASSERT_TRUE(garbage.has_value());
  const std::string garbage_peer = local_text(*garbage);
  const std::uint8_t bytes[] = {0, 0, 0, 4, 0xee, 0xee, 0xee, 0xee};
  ASSERT_TRUE(test_device::write_raw(*garbage, bytes).has_value());
  EXPECT_TRUE(log_.wait_for(fmt::format("session: {} not let in:", garbage_peer))) << log_.all();
  ::close(*garbage);

  // Secured, then a Hello whose decoders are out of range, then one with Goodbye first, then none.
  Device tab("Tab");
  protocol::Hello bad = Device::default_hello();
  bad.display.decoders = protocol::DecoderSet{0};
  connect(tab);
  EXPECT_TRUE(is_reject(tab.hello(bad), RejectReason::InvalidHello));
  EXPECT_TRUE(log_.wait_for(fmt::format("session: handshake with {}: client refused: InvalidHello (its message cannot "
                                        "be read: invalid value in field `decoders`)",
                                        tab.peer())))
      << log_.all();

  connect(tab);
  (void)tab.session().control->send(protocol::Goodbye{});
  EXPECT_TRUE(is_reject(tab.next_message(5s), RejectReason::InvalidHello));
  EXPECT_TRUE(log_.wait_for(fmt::format("session: handshake with {}: client refused: InvalidHello (it sent Goodbye "
                                        "before its Hello)",
                                        tab.peer())))
      << log_.all();

  connect(tab);
  EXPECT_TRUE(log_.wait_for(fmt::format("session: handshake with {}: the client sent no Hello in time", tab.peer())))
      << log_.all();
  EXPECT_EQ(platform_->finished_sessions().size(), 0u);

  // The host still serves.
  stream(tab);
}

// --- Cable clients and host errors ---------------------------------------------------------------

TEST_F(HostServerTest, ACableClientStreamsOverItsByteStreamAndMayPairWithoutACode) {
  config_.cable_clients = true;
  start();
  auto cable = spy_.cable();
  ASSERT_NE(cable, nullptr);
  // Hands the host one end of a local stream, as a cable watcher does; the watcher's flag set
  // means the connection may not pair without a code.
  auto plug_in = [&](bool flag, std::string name) -> test_device::MuxPeer {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto host_end = transport::local_socket_stream(sv[0]);
    EXPECT_TRUE(host_end.has_value());
    EXPECT_TRUE(cable->send(host_core::ClientConnection{std::move(name), std::nullopt,
                                                        host_core::CableStream{std::move(*host_end), flag},
                                                        host_core::ClientKind::Usb}));
    auto device_end = test_device::open_mux_on_local(sv[1]);
    EXPECT_TRUE(device_end.has_value());
    return std::move(*device_end);
  };
  ConnectOptions code_free;
  code_free.method = protocol::PairingMethod::CodeFree;

  Device tab("Tab");
  auto connected = tab.connect_on(plug_in(false, "usb:serial-1"), code_free);
  ASSERT_TRUE(connected.has_value()) << connected.error() << "\n" << log_.all();
  auto answer = tab.hello();
  ASSERT_TRUE(answer && std::holds_alternative<protocol::Accept>(*answer)) << log_.all();
  EXPECT_EQ(tab.accept()->video_port, 1);
  EXPECT_GE(tab.receive_frames(5), 5u);
  EXPECT_TRUE(log_.has("session: usb:serial-1 connected (usb)"));
  EXPECT_EQ(log_.count(", paired now"), 1u);
  tab.goodbye();
  ASSERT_TRUE(platform_->wait_for_finished(1, WAIT));

  Device pad("Pad");
  EXPECT_FALSE(pad.connect_on(plug_in(true, "usb:serial-2"), code_free).has_value());
  EXPECT_TRUE(log_.wait_for("session: usb:serial-2 not let in: Pad is not paired")) << log_.all();
}

TEST_F(HostServerTest, AHostErrorEndsTheServingCycleAndThePlatformStartsAgain) {
  FakeHostPlatformConfig failing;
  failing.host_error = "the graphics device was removed";
  start(failing);
  Device tab("Tab");
  connect(tab);
  tab.send_hello();
  EXPECT_TRUE(starter_->wait_for_starts(2)) << log_.all();
  EXPECT_TRUE(engine_got(host_core::engine_command::HostState{
      host_core::engine_command::Failed{host_core::ProblemKind::setupFailed, "the graphics device was removed"}}));
  EXPECT_EQ(log_.count("session: the graphics device"), 0u) << "a host error is not a session error";
}

// --- Stopping ------------------------------------------------------------------------------------

TEST_F(HostServerTest, StopsPromptlyWithoutLeakingThreadsOrSockets) {
  config_.timeouts.handshake = 10s;
  const std::size_t tasks = entries_of("/proc/self/task");
  const std::size_t fds = entries_of("/proc/self/fd");
  {
    start(two_devices());
    Device tab("Tab");
    Device pad("Pad");
    stream(tab);
    stream(pad, Wire::Stream);
    // A third connection waits in its handshake.
    auto silent = test_device::connect_tcp(loopback(control_port_));
    ASSERT_TRUE(silent.has_value());
    ASSERT_TRUE(log_.wait_for(fmt::format("session: {} connected (network)", local_text(*silent))));
    // The sessions and every host thread end; the margin over the 50 ms polls is for the sanitizers.
    EXPECT_LT(stop(), 2s);
    ::close(*silent);
  }
  EXPECT_EQ(entries_of("/proc/self/task"), tasks);
  EXPECT_EQ(entries_of("/proc/self/fd"), fds);
}

TEST_F(HostServerTest, AStopCutsAHandshakeOnTheHostThreadShort) {
  config_.timeouts.handshake = 10s;
  start();
  auto silent = test_device::connect_tcp(loopback(control_port_));
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(log_.wait_for(fmt::format("session: {} connected (network)", local_text(*silent))));
  EXPECT_LT(stop(), 2s);
  ::close(*silent);
}

}  // namespace
}  // namespace lumaro
