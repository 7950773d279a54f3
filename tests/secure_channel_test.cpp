// The secure channel end to end: the host's accept_secure_client against the test device over
// loopback TCP (the control channel), LMUX over a local socket pair and LMUX over loopback TCP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/dpapi_file_store.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/tamper_link.h"
#include "lumaro/test_support/loopback.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/transport/control_channel.h"
#include "lumaro/transport/mux_link.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_handshake.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::AuthStatusCode;
using protocol::PairingMethod;
using test_device::ConnectOptions;
using test_device::DeviceIdentity;
using test_device::SecureClient;
using test_device::SecureSession;
using test_device::Silence;
using transport::AuthenticatedClient;
using transport::AuthError;
using transport::ControlTransport;
using transport::DatagramTransport;
using transport::HandshakeError;
using transport::PairingCode;
using transport::PairingEvent;
using transport::PairingWindow;

constexpr std::uint64_t HOST_ID = 0x4c4d4f4e00000006ULL;
constexpr auto HOST_WAIT = 5s;
constexpr auto SHORT_WAIT = 300ms;

// --- Links -------------------------------------------------------------------------------------

// The device's end of a network session's datagram path: a UDP socket connected to the host's
// video port on loopback.
class UdpDeviceSocket final : public DatagramTransport {
 public:
  explicit UdpDeviceSocket(std::uint16_t host_port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(host_port);
    if (!fd_.valid() || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("udp connect");
    }
  }
  std::expected<void, transport::TransportError> send(base::ByteView datagram) override {
    if (::send(fd_.get(), datagram.data(), datagram.size(), 0) < 0) {
      return std::unexpected(transport::TransportError::io_errno(errno));
    }
    return {};
  }
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    if (::poll(&p, 1, ms) <= 0) return std::optional<std::size_t>();
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::unexpected(transport::TransportError::io_errno(errno));
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
  void confirm_peer() override {}

 private:
  base::UniqueFd fd_;
};

// The device's control channel with the spare handle of its socket: dropping the channel closes
// both, as a device closes its connection when it gives up.
class DeviceControl final : public ControlTransport {
 public:
  DeviceControl(std::unique_ptr<ControlTransport> inner, base::UniqueFd spare)
      : inner_(std::move(inner)), spare_(std::move(spare)) {}
  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override {
    return inner_->send(message);
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds timeout) override { return inner_->recv(timeout); }

 private:
  std::unique_ptr<ControlTransport> inner_;
  base::UniqueFd spare_;
};

// Whether the peer of `fd` closed its end: reads until the end of the stream, at most 5 s.
bool sees_end_of_stream(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::uint8_t buffer[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
  return false;
}

enum class LinkKind { Tcp, MuxSocketPair, MuxTcp };

std::string kind_name(const ::testing::TestParamInfo<LinkKind>& info) {
  switch (info.param) {
    case LinkKind::Tcp: return "Tcp";
    case LinkKind::MuxSocketPair: return "MuxSocketPair";
    case LinkKind::MuxTcp: return "MuxTcp";
  }
  return "Unknown";
}

// One connection's two ends. LMUX handles are kept: dropping one would close the link.
struct Link {
  std::unique_ptr<ControlTransport> host_control;
  std::unique_ptr<ControlTransport> device_control;
  std::unique_ptr<DatagramTransport> host_datagrams;    // UDP or LMUX channel 1
  std::unique_ptr<DatagramTransport> device_datagrams;
  std::optional<transport::MuxLink> host_mux;
  std::optional<transport::MuxLink> device_mux;
  int device_fd = -1;               // the device's socket
  test_device::RawSender device_raw;  // bytes the codec cannot make, through a spare handle
};

transport::MuxLink start_mux(std::expected<transport::MuxLink, transport::TransportError> started) {
  if (!started) throw std::runtime_error(started.error().text());
  return std::move(*started);
}

Link make_link(LinkKind kind) {
  Link link;
  int host_fd = -1;
  int device_fd = -1;
  if (kind == LinkKind::MuxSocketPair) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    host_fd = sv[0];
    device_fd = sv[1];
  } else {
    const test_support::TcpPair pair = test_support::make_tcp_pair();
    host_fd = pair.accepted;
    device_fd = pair.client;
  }
  link.device_fd = device_fd;
  base::UniqueFd spare(::dup(device_fd));
  const int spare_fd = spare.get();
  switch (kind) {
    case LinkKind::Tcp: {
      auto host = transport::ControlChannel::create(host_fd);
      auto device = transport::ControlChannel::create(device_fd);
      if (!host || !device) throw std::runtime_error("control channel");
      link.host_control = std::move(*host);
      link.device_control = std::move(*device);
      link.device_raw = test_device::raw_tcp_sender(spare_fd);
      const auto loopback = transport::IpAddress::v4_of({127, 0, 0, 1});
      auto udp = transport::UdpEndpoint::create(transport::make_socket_address(loopback, 0), loopback);
      if (!udp) throw std::runtime_error(udp.error().text());
      auto port = (*udp)->local_port();
      if (!port) throw std::runtime_error(port.error().text());
      link.host_datagrams = std::move(*udp);
      link.device_datagrams = std::make_unique<UdpDeviceSocket>(*port);
      break;
    }
    case LinkKind::MuxSocketPair:
    case LinkKind::MuxTcp: {
      if (kind == LinkKind::MuxTcp) {
        link.host_mux = start_mux(transport::MuxLink::start_on_stream(host_fd));
        link.device_mux = start_mux(transport::MuxLink::start_on_stream(device_fd));
      } else {
        auto host_stream = transport::local_socket_stream(host_fd);
        auto device_stream = transport::local_socket_stream(device_fd);
        if (!host_stream || !device_stream) throw std::runtime_error("stream");
        link.host_mux = start_mux(transport::MuxLink::start(std::move(*host_stream)));
        link.device_mux = start_mux(transport::MuxLink::start(std::move(*device_stream)));
      }
      link.host_control = link.host_mux->control_transport();
      link.device_control = link.device_mux->control_transport();
      link.host_datagrams = link.host_mux->datagram_transport();
      link.device_datagrams = link.device_mux->datagram_transport();
      link.device_raw = test_device::raw_mux_sender(spare_fd);
      break;
    }
  }
  link.device_control = std::make_unique<DeviceControl>(std::move(link.device_control), std::move(spare));
  return link;
}

// --- The host ----------------------------------------------------------------------------------

// The codes the window showed, as its observer saw them.
class CodeBoard {
 public:
  transport::PairingObserver observer() {
    return [this](const PairingEvent& e) {
      std::lock_guard lock(mutex_);
      if (const auto* shown = std::get_if<transport::pairing_event::CodeShown>(&e)) {
        codes_.push_back(*shown);
        ready_.notify_all();
      }
      if (std::holds_alternative<transport::pairing_event::Paired>(e)) ++paired_;
      if (std::holds_alternative<transport::pairing_event::WrongCode>(e)) ++wrong_;
    };
  }
  // The latest code shown, waiting up to 5 s for one.
  std::optional<transport::pairing_event::CodeShown> latest() {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, 5s, [&] { return !codes_.empty(); });
    if (codes_.empty()) return std::nullopt;
    return codes_.back();
  }
  int paired() {
    std::lock_guard lock(mutex_);
    return paired_;
  }
  int wrong() {
    std::lock_guard lock(mutex_);
    return wrong_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<transport::pairing_event::CodeShown> codes_;
  int paired_ = 0;
  int wrong_ = 0;
};

struct Outcome {
  std::expected<AuthenticatedClient, AuthError> host;
  std::expected<SecureSession, HandshakeError> device;
};

// Runs the host on its own thread and the device on this one.
Outcome run(Link& link, PairingWindow& window, SecureClient& device, const ConnectOptions& options,
            std::chrono::nanoseconds host_wait = HOST_WAIT, bool code_free = false) {
  auto host = std::async(std::launch::async, [&, control = std::move(link.host_control)]() mutable {
    return transport::accept_secure_client(std::move(control), window, code_free, host_wait);
  });
  auto device_result = device.connect(std::move(link.device_control), options, link.device_raw);
  return Outcome{host.get(), std::move(device_result)};
}

std::string text_of(const std::expected<SecureSession, HandshakeError>& d) {
  if (!d) return d.error().text();
  return std::string(protocol::auth_status_name(d->status.status));
}

PairingCode another_code(const PairingCode& code) {
  std::string digits(code.as_str());
  digits[5] = digits[5] == '9' ? '0' : static_cast<char>(digits[5] + 1);
  return *PairingCode::parse(digits);
}

class SecureChannelTest : public ::testing::TestWithParam<LinkKind> {
 protected:
  void SetUp() override {
    auto keyring = transport::Keyring::open(
        std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
    ASSERT_TRUE(keyring.has_value());
    window_ = PairingWindow::create("Studio PC", HOST_ID, *keyring, transport::PairingSettings{});
    window_->set_observer(board_.observer());
  }

  Outcome connect(const ConnectOptions& options, std::chrono::nanoseconds host_wait = HOST_WAIT) {
    link_ = make_link(GetParam());
    return run(link_, *window_, device_, options, host_wait);
  }

  // Pairs the device the way a user does: a refused first try shows a code, the device uses it.
  void pair_with_shown_code() {
    Outcome refused = connect(ConnectOptions{});
    ASSERT_FALSE(refused.host.has_value());
    EXPECT_EQ(refused.host.error().text(), "Tab is not paired (PairingRequired)");
    ASSERT_TRUE(refused.device.has_value()) << refused.device.error().text();
    EXPECT_EQ(refused.device->status.status, AuthStatusCode::PairingRequired);

    auto shown = board_.latest();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->device_name, "Tab");
    EXPECT_EQ(shown->valid_for, std::chrono::nanoseconds(300s));

    ConnectOptions pairing;
    pairing.method = PairingMethod::Code;
    pairing.code = shown->code;
    Outcome paired = connect(pairing);
    ASSERT_TRUE(paired.host.has_value()) << paired.host.error().text();
    ASSERT_TRUE(paired.device.has_value()) << paired.device.error().text();
    EXPECT_TRUE(paired.host->paired_now);
    EXPECT_EQ(paired.device->status.status, AuthStatusCode::Accepted);
    EXPECT_TRUE(paired.device->host_proved_code);
    EXPECT_EQ(paired.device->status.host_id, HOST_ID);
    EXPECT_EQ(paired.device->status.host_name, "Studio PC");
    EXPECT_EQ(paired.device->host_key, window_->keyring().public_key());
    EXPECT_EQ(board_.paired(), 1);
  }

  SecureClient device_{DeviceIdentity::generate("Tab")};
  std::shared_ptr<PairingWindow> window_;
  CodeBoard board_;
  Link link_;
};

TEST_P(SecureChannelTest, PairsWithTheShownCodeAndReconnectsAsPaired) {
  pair_with_shown_code();
  Outcome again = connect(ConnectOptions{});
  ASSERT_TRUE(again.host.has_value()) << again.host.error().text();
  ASSERT_TRUE(again.device.has_value()) << again.device.error().text();
  EXPECT_FALSE(again.host->paired_now);
  EXPECT_EQ(again.host->device_name, "Tab");
  EXPECT_EQ(again.host->device_key, device_.identity().keys.public_key);
  EXPECT_EQ(again.device->status.status, AuthStatusCode::Accepted);
}

TEST_P(SecureChannelTest, AWrongCodeIsRefused) {
  const PairingCode code = window_->open();
  struct Case {
    const char* name;
    bool confirm_anyway;  // the device confirms although the host's MAC did not verify
    std::string device_text;
  };
  const Case cases[] = {
      {"device confirms", true, "WrongCode"},
      {"device gives up", false, "the secure handshake failed: the host did not prove the same pairing code"},
  };
  for (const Case& c : cases) {
    ConnectOptions options;
    options.method = PairingMethod::Code;
    options.code = another_code(code);
    options.confirm_anyway = c.confirm_anyway;
    link_ = make_link(GetParam());
    // A watching handle of the device's socket, where the device waits for the host to hang up.
    base::UniqueFd watch;
    if (GetParam() == LinkKind::Tcp && c.confirm_anyway) watch = base::UniqueFd(::dup(link_.device_fd));
    Outcome out = run(link_, *window_, device_, options);
    ASSERT_FALSE(out.host.has_value()) << c.name;
    EXPECT_EQ(out.host.error().text(), "Tab used a wrong pairing code") << c.name;
    EXPECT_EQ(text_of(out.device), c.device_text) << c.name;
    if (watch.valid()) {
      EXPECT_TRUE(sees_end_of_stream(watch.get())) << c.name;
    }
  }
  EXPECT_EQ(board_.wrong(), 2);
  EXPECT_TRUE(window_->keyring().peers().empty());
}

TEST_P(SecureChannelTest, HandshakeFailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    ConnectOptions options;
    std::string host_text;
  };
  const std::string unexpected = "unexpected message during the secure handshake";
  const std::string timed_out = "the peer did not finish the secure handshake in time";
  auto with = [](auto change) {
    ConnectOptions o;
    o.timeout = 5s;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"63-byte last message", with([](ConnectOptions& o) { o.last_message_length = 63; }), unexpected},
      {"65-byte last message", with([](ConnectOptions& o) { o.last_message_length = 65; }), unexpected},
      {"silent from the start", with([](ConnectOptions& o) { o.silence = Silence::BeforeHello; }), timed_out},
      {"silent before the last message", with([](ConnectOptions& o) { o.silence = Silence::BeforeLastMessage; }),
       timed_out},
      {"silent before the introduction", with([](ConnectOptions& o) { o.silence = Silence::BeforeIntroduce; }),
       timed_out},
  };
  for (const Case& c : cases) {
    // Only a silent device waits out the host; the others fail at once.
    Outcome out = connect(c.options, c.options.silence == Silence::Never ? HOST_WAIT : SHORT_WAIT);
    ASSERT_FALSE(out.host.has_value()) << c.name;
    EXPECT_EQ(out.host.error().text(), c.host_text) << c.name;
    EXPECT_FALSE(out.device.has_value()) << c.name;
  }
  EXPECT_TRUE(window_->keyring().peers().empty());
}

TEST_P(SecureChannelTest, AnotherProtocolVersionIsRejected) {
  ConnectOptions options;
  options.hello_version = 5;
  Outcome out = connect(options);
  ASSERT_FALSE(out.host.has_value());
  EXPECT_EQ(out.host.error().kind, AuthError::Kind::VersionMismatch);
  EXPECT_EQ(out.host.error().text(), "the client uses another protocol version");
  ASSERT_FALSE(out.device.has_value());
  if (GetParam() == LinkKind::Tcp) {
    // The control channel drops the bad frame and carries the Reject back.
    EXPECT_EQ(out.device.error(), HandshakeError::refused(protocol::RejectReason::UnsupportedVersion, 6));
    EXPECT_EQ(out.device.error().text(), "the host refused the session: UnsupportedVersion (host protocol version 6)");
  } else {
    // An LMUX link ends at the first record that does not decode, so the Reject cannot leave.
    EXPECT_EQ(out.device.error().text(), "connection closed by the peer");
  }
}

TEST_P(SecureChannelTest, PairingFailuresAreWrongCodes) {
  const PairingCode code = window_->open();
  struct Case {
    const char* name;
    bool small_order_point;
    Silence silence;
  };
  const Case cases[] = {
      {"small-order point", true, Silence::Never},
      {"no confirmation", false, Silence::BeforeConfirm},
  };
  for (const Case& c : cases) {
    ConnectOptions options;
    options.method = PairingMethod::Code;
    options.code = code;
    options.small_order_point = c.small_order_point;
    options.silence = c.silence;
    Outcome out = connect(options, c.silence == Silence::Never ? HOST_WAIT : SHORT_WAIT);
    ASSERT_FALSE(out.host.has_value()) << c.name;
    EXPECT_EQ(out.host.error().text(), "Tab used a wrong pairing code") << c.name;
    ASSERT_TRUE(out.device.has_value()) << c.name << ": " << out.device.error().text();
    EXPECT_EQ(out.device->status.status, AuthStatusCode::WrongCode) << c.name;
    EXPECT_FALSE(out.device->host_proved_code) << c.name;
  }
  // The third try of the code closes the window.
  EXPECT_EQ(window_->state().tries_left, 1);
}

TEST_P(SecureChannelTest, AFlippedBitInASealedMessageIsRefused) {
  pair_with_shown_code();
  link_ = make_link(GetParam());
  auto tamper = std::make_unique<test_device::TamperControl>(std::move(link_.device_control));
  test_device::TamperControl* tap = tamper.get();
  link_.device_control = std::move(tamper);
  Outcome out = run(link_, *window_, device_, ConnectOptions{});
  ASSERT_TRUE(out.host.has_value()) << out.host.error().text();
  ASSERT_TRUE(out.device.has_value()) << out.device.error().text();

  const protocol::ControlMessage report = protocol::OrientationReport{protocol::Orientation::portrait};
  tap->flip_next_sealed();
  ASSERT_TRUE(out.device->control->send(report));
  ASSERT_TRUE(out.device->control->send(report));
  auto bad = out.host->control->recv(HOST_WAIT);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "a message failed authentication");
  auto good = out.host->control->recv(HOST_WAIT);
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ(**good, report);

  // The host's sealed messages reach the device.
  ASSERT_TRUE(out.host->control->send(protocol::Goodbye{protocol::GoodbyeReason::Ended}));
  auto back = out.device->control->recv(HOST_WAIT);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE(std::holds_alternative<protocol::Goodbye>(**back));
}

TEST_P(SecureChannelTest, AFlippedBitInASealedDatagramIsRefused) {
  pair_with_shown_code();
  link_ = make_link(GetParam());
  Outcome out = run(link_, *window_, device_, ConnectOptions{});
  ASSERT_TRUE(out.host.has_value()) << out.host.error().text();
  ASSERT_TRUE(out.device.has_value()) << out.device.error().text();

  transport::DatagramSealer host_sealer(std::move(link_.host_datagrams), std::move(out.host->video_keys));
  auto tamper = std::make_unique<test_device::TamperDatagrams>(std::move(link_.device_datagrams));
  test_device::TamperDatagrams* tap = tamper.get();
  auto device_sealer = out.device->seal_datagrams(std::move(tamper));

  const base::Bytes first = {1, 2, 3, 4, 5};
  const base::Bytes second = {6, 7, 8};
  tap->flip_next();
  ASSERT_TRUE(device_sealer->send(first));
  ASSERT_TRUE(device_sealer->send(second));
  std::array<std::uint8_t, 1200> buffer{};
  auto got = host_sealer.recv(buffer, HOST_WAIT);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got)), second);
  EXPECT_EQ(host_sealer.stats()->rejected.load(), 1u);
  EXPECT_EQ(host_sealer.stats()->opened.load(), 1u);

  host_sealer.confirm_peer();  // an authentic datagram fixes where the host sends (UDP)
  ASSERT_TRUE(host_sealer.send(first));
  auto back = device_sealer->recv(buffer, HOST_WAIT);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**back)), first);
}

TEST_P(SecureChannelTest, CodeFreePairingOnAPermittingLink) {
  link_ = make_link(GetParam());
  ConnectOptions options;
  options.method = PairingMethod::CodeFree;
  Outcome out = run(link_, *window_, device_, options, HOST_WAIT, /*code_free=*/true);
  ASSERT_TRUE(out.host.has_value()) << out.host.error().text();
  EXPECT_TRUE(out.host->paired_now);
  ASSERT_TRUE(out.device.has_value());
  EXPECT_EQ(out.device->status.status, AuthStatusCode::Accepted);
}

INSTANTIATE_TEST_SUITE_P(Links, SecureChannelTest,
                         ::testing::Values(LinkKind::Tcp, LinkKind::MuxSocketPair, LinkKind::MuxTcp), kind_name);

// --- The keyring across a restart --------------------------------------------------------------

class SecureChannelRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LM_USER_KEY_DIR", (root_ / "user-key").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LM_USER_KEY_DIR"); }

  // A host as it starts: the keyring opened from the file, a closed window.
  std::shared_ptr<PairingWindow> start_host() {
    auto keyring = transport::Keyring::open(std::make_unique<platform::protected_data::DpapiFileStore>(
        root_ / "LumaroApp" / "host-keys.bin", platform::protected_data::HOST_KEYS_ENTROPY_LABEL));
    EXPECT_TRUE(keyring.has_value()) << keyring.error().text();
    if (!keyring) return nullptr;
    return PairingWindow::create("Studio PC", HOST_ID, *keyring, transport::PairingSettings{});
  }

  test_support::TempFolder root_{"lm-secure-channel"};
};

TEST_F(SecureChannelRestartTest, APairedDeviceIsStillTrustedAfterTheHostRestarts) {
  SecureClient device(DeviceIdentity::generate("Tab"));
  transport::PublicKey host_key;
  {
    auto window = start_host();
    ASSERT_TRUE(window);
    host_key = window->keyring().public_key();
    ConnectOptions pairing;
    pairing.method = PairingMethod::Code;
    pairing.code = window->open();
    Link link = make_link(LinkKind::Tcp);
    Outcome out = run(link, *window, device, pairing);
    ASSERT_TRUE(out.host.has_value()) << out.host.error().text();
  }
  auto window = start_host();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->keyring().public_key(), host_key);
  Link link = make_link(LinkKind::MuxTcp);
  Outcome out = run(link, *window, device, ConnectOptions{});
  ASSERT_TRUE(out.host.has_value()) << out.host.error().text();
  EXPECT_FALSE(out.host->paired_now);
  ASSERT_TRUE(out.device.has_value());
  EXPECT_EQ(out.device->status.status, AuthStatusCode::Accepted);
}

}  // namespace
}  // namespace lumaro
