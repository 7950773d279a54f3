// serve_until_stopped and run_pairing_server over a server bound by open_listeners, against the
// test device on loopback.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/test_support/host_server.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/loopback.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/fake_host_platform.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/transport/control_channel.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using test_support::LogLines;

class ServerModesTest : public ::testing::Test {
 protected:
  ServerModesTest() {
    auto keyring = transport::Keyring::open(
        std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
    EXPECT_TRUE(keyring.has_value());
    window_ = transport::PairingWindow::create("Studio PC", 7, *keyring, transport::PairingSettings{});
    HostServerConfig config;
    // Port 0 gives each test its own free port, which port() reads back from the bound listener.
    config.network_listen = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    // Without this listener the network one on loopback is the way in for the test device.
    config.stream_listen.reset();
    auto opened = open_listeners(config, window_, HostTimeouts{});
    EXPECT_TRUE(opened.has_value());
    server_ = std::move(*opened);
  }

  std::uint16_t port() const { return transport::socket_address_port(server_->network->local); }

  // Connects a new device that pairs with the code the window shows now.
  std::expected<test_device::SecureSession, std::string> pair(test_device::SecureClient& device) {
    auto peer = test_device::connect_control(transport::ipv4_socket_address(INADDR_LOOPBACK, port()));
    if (!peer) return std::unexpected(peer.error().text());
    test_device::ConnectOptions options;
    options.method = protocol::PairingMethod::Code;
    // The code is taken from the window just before it is used, so a later call pairs with a code
    // of its own and not with one already spent.
    options.code = window_->open();
    auto session = device.connect(std::move(peer->channel), options);
    if (!session) return std::unexpected(session.error().text());
    return std::move(*session);
  }

  // Sends a Hello and answers whether the host accepted it.
  static bool accepted(test_device::SecureSession& session) {
    // The answer has two layers: the outer one is empty when the channel failed, the inner one
    // when nothing came within 5 s. Both count as not accepted, as does a message of another type.
    if (!session.control->send(test_support::hello(1920, 1080))) return false;
    auto answer = session.control->recv(5s);
    return answer && answer->has_value() && std::holds_alternative<protocol::Accept>(**answer);
  }

  std::shared_ptr<transport::PairingWindow> window_;
  std::unique_ptr<HostServer> server_;
  std::atomic<bool> stop_{false};
  LogLines log_;
};

TEST_F(ServerModesTest, EachModeServesADeviceUntilStopped) {
  // Both rounds serve from the same bound server, so the first run must leave its listener usable
  // for the second.
  for (const std::size_t sessions : {std::size_t{1}, std::size_t{3}}) {
    FakeHostPlatformConfig config;
    config.max_sessions = sessions;
    FakeHostPlatform platform(config);
    stop_ = false;
    std::optional<std::expected<void, ServeError>> result;
    // The host thread writes the result and the test reads it after join, which orders the two
    // without a lock.
    std::thread host([&] { result = serve_until_stopped(*server_, platform, stop_, log_.sink()); });

    test_device::SecureClient device(test_device::DeviceIdentity::generate("Tab"));
    auto session = pair(device);
    EXPECT_TRUE(session && session->status.status == protocol::AuthStatusCode::Accepted && accepted(*session))
        << sessions << (session ? "" : session.error());

    // The run does not return until this flag is set, so it must come before the join.
    stop_ = true;
    host.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << sessions;
  }
  // The line belongs to the round with three places; the round with one writes no such line.
  EXPECT_EQ(log_.count("host: up to 3 devices at the same time"), 1u);
}

TEST_F(ServerModesTest, AHostErrorOfASessionEndsServingWithItsText) {
  FakeHostPlatformConfig config;
  config.host_error = "the graphics adapter is gone";
  FakeHostPlatform platform(config);
  std::optional<std::expected<void, ServeError>> result;
  std::thread host([&] { result = serve_until_stopped(*server_, platform, stop_, log_.sink()); });

  test_device::SecureClient device(test_device::DeviceIdentity::generate("Tab"));
  auto session = pair(device);
  // The host error is raised by a session, so the Hello is needed to get one started. The answer
  // does not matter here.
  if (session) (void)session->control->send(test_support::hello(1920, 1080));
  EXPECT_TRUE(session.has_value()) << session.error();
  // If pairing failed, no session would raise the error, and without this flag the join below
  // would block forever.
  if (!session) stop_ = true;
  host.join();  // ends without the stop flag
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // The kind marks the failure as the host's own, and the text is passed on unchanged.
  EXPECT_EQ(result->error().kind, ServeError::Kind::Host);
  EXPECT_EQ(result->error().text, "the graphics adapter is gone");
}

TEST_F(ServerModesTest, ADevicesOwnNameCannotBreakALogLine) {
  FakeHostPlatform platform{FakeHostPlatformConfig{}};
  std::thread host([&] { (void)serve_until_stopped(*server_, platform, stop_, log_.sink()); });

  // Line and paragraph separators pass the handshake's name rules; the lines carry them escaped.
  test_device::SecureClient paired(test_device::DeviceIdentity::generate("Tab\xE2\x80\xA8session: forged"));
  auto session = pair(paired);
  EXPECT_TRUE(session && accepted(*session)) << (session ? "" : session.error());
  EXPECT_TRUE(log_.wait_for("is Tab\\u2028session: forged ("));

  // A second device takes the other path on which a name reaches the log, that of a refused
  // pairing.
  test_device::SecureClient wrong(test_device::DeviceIdentity::generate("Pen\xE2\x80\xA9host: forged"));
  auto peer = test_device::connect_control(transport::ipv4_socket_address(INADDR_LOOPBACK, port()));
  ASSERT_TRUE(peer.has_value());
  test_device::ConnectOptions options;
  options.method = protocol::PairingMethod::Code;
  const transport::PairingCode code = window_->open();
  // The guess is 000000 unless that is the real code, in which case it is 111111, so it is wrong
  // whatever the window shows.
  options.code = transport::PairingCode::parse(code.as_str() == "000000" ? "111111" : "000000");
  (void)wrong.connect(std::move(peer->channel), options);
  EXPECT_TRUE(log_.wait_for("Pen\\u2029host: forged used a wrong pairing code")) << log_.all();

  stop_ = true;
  host.join();
  // The raw bytes are counted after the join, when the host thread can add no more lines.
  EXPECT_EQ(log_.count("\xE2\x80\xA8"), 0u) << log_.all();
  EXPECT_EQ(log_.count("\xE2\x80\xA9"), 0u) << log_.all();
}

TEST_F(ServerModesTest, ThePairingModeRecordsTheServedDeviceAndRunsNoSession) {
  std::mutex mutex;
  std::vector<transport::PublicKey> served;
  std::optional<std::expected<void, ServeError>> result;
  EngineWaiter done;
  std::thread host([&] {
    result = run_pairing_server(
        *server_, done,
        [&](const transport::PublicKey& key) {
          // The callback is run by the host side while this vector belongs to the test thread, so
          // both take the lock to touch it.
          std::lock_guard lock(mutex);
          served.push_back(key);
        },
        log_.sink());
  });

  test_device::SecureClient device(test_device::DeviceIdentity::generate("Tab"));
  auto session = pair(device);
  EXPECT_TRUE(session && session->status.status == protocol::AuthStatusCode::Accepted);
  // The device must be in the window's keyring as well as reported to the callback, since it has
  // to be known when it connects again.
  EXPECT_TRUE(window_->keyring().find_peer(device.identity().keys.public_key).has_value());
  // The host closes the link after the handshake: a Hello gets no Accept.
  if (session) {
    EXPECT_FALSE(accepted(*session));
  }

  // Pairing a device does not end the run by itself; the waiter does.
  done.stop();
  host.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  std::lock_guard lock(mutex);
  EXPECT_THAT(served, ::testing::ElementsAre(device.identity().keys.public_key));
}

// The pairing run ends on a device's pairing, which the window announces on the device's
// handshake before the host's last message. Here that message is held back until the run's end
// has cut the other handshake in progress: the spared handshake still writes it.
TEST_F(ServerModesTest, ThePairingRunEndsOnlyOnceThePairedDeviceHasTheHostsLastMessage) {
  server_->timeouts.handshake = 30s;  // only the run's end cuts the silent connection in time
  EngineWaiter done;
  std::optional<std::expected<void, ServeError>> result;
  std::thread host([&] { result = run_pairing_server(*server_, done, {}, log_.sink()); });

  auto silent = transport::ControlChannel::create(test_support::connect_tcp_from("127.0.0.2", port()));
  EXPECT_TRUE(silent.has_value());
  // The silent connection must have reached the host before the device pairs, or the end of the
  // run might find no other handshake to cut.
  EXPECT_TRUE(log_.wait_for("connected (network)")) << log_.all();
  std::atomic<bool> silent_cut{false};
  window_->set_observer([&](const transport::PairingEvent& event) {
    if (!std::holds_alternative<transport::pairing_event::Paired>(event)) return;
    // The handshake running this observer must be spared before the stop, or the stop would cut it
    // together with the silent one.
    HandshakeRegistry::spare_current();
    done.stop();
    // A timed-out recv still has a value, an empty message. No value means the channel failed, so
    // this proves that the connection was cut within 3 s.
    if (silent) silent_cut = !(*silent)->recv(3s).has_value();
  });
  test_device::SecureClient device(test_device::DeviceIdentity::generate("Tab"));
  auto session = pair(device);
  // If the pairing failed, the observer never called stop, and this call keeps the join from
  // hanging. Otherwise it repeats a stop already made.
  done.stop();
  host.join();
  // The observer refers to local variables of this test, so it is removed before they go out of
  // scope.
  window_->set_observer({});

  EXPECT_TRUE(silent_cut);
  ASSERT_TRUE(session.has_value()) << session.error();
  // The device can know this status only from the host's last message, so that message was written
  // after the run had been told to end.
  EXPECT_EQ(session->status.status, protocol::AuthStatusCode::Accepted);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

// Stopped while a handshake is in progress, the run cuts it short at once.
TEST_F(ServerModesTest, AStoppedPairingRunCutsItsHandshakesShort) {
  server_->timeouts.handshake = 30s;
  EngineWaiter done;
  std::thread host([&] { (void)run_pairing_server(*server_, done, {}, log_.sink()); });
  auto silent = transport::ControlChannel::create(test_support::connect_tcp_from("127.0.0.2", port()));
  EXPECT_TRUE(silent.has_value());
  EXPECT_TRUE(log_.wait_for("connected (network)")) << log_.all();
  // The log line above shows that the host has taken the connection, so the stop comes during its
  // handshake and not before it.
  done.stop();
  if (silent) {
    // The handshake may take 30 s, so a channel that fails within 3 s was cut by the stop. A mere
    // timeout would return a value and fail the check.
    EXPECT_FALSE((*silent)->recv(3s).has_value());
  }
  host.join();
}

}  // namespace
}  // namespace lumaro::host_core
