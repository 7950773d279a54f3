// The engine with the real serve host in process on the simulated computer, against the test
// device over loopback: the device is found by a search of its loopback port, invited (it answers
// LMIA), pairs with the code the engine shows (after a wrong one), streams the test pattern,
// drops its connection and comes back, and is forgotten; the snapshots, events and lumaro.log
// lines are checked on the way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "lumaro/base/bytes.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/cli/cli.h"
#include "lumaro/engine_host/host_log_route.h"
#include "lumaro/engine_host/serve_starter.h"
#include "lumaro/engine_platform/host_keyring.h"
#include "lumaro/host_app/engine_start.h"
#include "lumaro/host_app/engine_texts.h"
#include "lumaro/host_app/ui_records.h"
#include "lumaro/host_app/ui_view.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/transport/device_search.h"

namespace lumaro::engine_host {
namespace {

using namespace std::chrono_literals;
using host_app::EngineSnapshot;
using host_app::EngineUpdate;

constexpr auto WAIT = 30s;
constexpr std::uint64_t DEVICE_ID = 0x00c0ffee00000001;
constexpr const char* ONE_MONITOR = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=1280 height=720
)";

// Everything the engine's observer saw, waited on by the test.
class Updates {
 public:
  void add(EngineUpdate u) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(u));
    changed_.notify_all();
  }
  std::optional<EngineSnapshot> wait_snapshot(const std::function<bool(const EngineSnapshot&)>& done) {
    std::unique_lock lock(mutex_);
    std::optional<EngineSnapshot> found;
    changed_.wait_for(lock, WAIT, [&] {
      for (auto it = all_.rbegin(); it != all_.rend(); ++it) {
        if (const auto* s = std::get_if<EngineSnapshot>(&*it)) {
          if (done(*s)) found = *s;
          return found.has_value();
        }
      }
      return false;
    });
    return found;
  }
  bool wait_event(const std::function<bool(const host_app::EngineEvent&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] {
      for (const auto& u : all_) {
        if (const auto* e = std::get_if<host_app::EngineEvent>(&u); e && done(*e)) return true;
      }
      return false;
    });
  }
  std::vector<host_app::EngineEvent> events() const {
    std::lock_guard lock(mutex_);
    std::vector<host_app::EngineEvent> out;
    for (const auto& u : all_) {
      if (const auto* e = std::get_if<host_app::EngineEvent>(&u)) out.push_back(*e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineUpdate> all_;
};

// The device app's port: answers the search with an announcement and each invitation with
// answer 1 (accepted), remembering the invitations.
class DevicePort {
 public:
  DevicePort() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    auto address = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = bound;
    timeval tv{0, 50'000};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  const sockaddr_storage& address() const { return address_; }
  std::uint16_t port() const { return transport::socket_address_port(address_); }
  int invitations() const { return invitations_.load(); }
  // The host's control port as the last invitation named it.
  std::uint16_t control_port() const { return control_port_.load(); }

 private:
  void serve(const std::stop_token& stop) {
    std::array<std::uint8_t, 1500> buffer{};
    while (!stop.stop_requested()) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 6) continue;
      const std::string_view magic(reinterpret_cast<const char*>(buffer.data()), 4);
      base::Bytes reply;
      base::ByteWriter w(reply);
      if (magic == "LMHQ") {
        const std::string name = "Bench Tab";
        const std::string model = "Test Device";
        w.text("LMDA").u16(6).u64(DEVICE_ID).u16(2560).u16(1600).u32(60000).u8(80);
        w.u8(static_cast<std::uint8_t>(name.size())).text(name).u8(static_cast<std::uint8_t>(model.size())).text(model);
      } else if (magic == "LMIV" && n >= 26) {
        base::ByteReader r(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
        (void)r.bytes(4);
        (void)r.u16();
        const auto device_id = r.u64();
        (void)r.u64();
        const auto number = r.u32();
        const auto control_port = r.u16();
        if (!device_id || !number || !control_port) continue;
        control_port_ = *control_port;
        ++invitations_;
        w.text("LMIA").u16(6).u64(*device_id).u32(*number).u8(1);
      } else {
        continue;
      }
      ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    }
  }

  base::UniqueFd socket_;
  sockaddr_storage address_{};
  std::atomic<int> invitations_{0};
  std::atomic<std::uint16_t> control_port_{0};
  std::jthread thread_;
};

class EngineLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LM_USER_KEY_DIR", (root_.path() / "user-key").c_str(), 1);
    ::setenv("LUMARO_VAAPI", "0", 1);
    auto computer = platform::sim::load_scenario(ONE_MONITOR);
    ASSERT_TRUE(computer.has_value()) << computer.error().text();
    platform::sim::SimComputer::install(*computer);
    platform::media_foundation::sim::SimEncoderSpec spec;
    spec.friendly_name = u"Sim H264";
    spec.adapter_luid = 0x1234;
    spec.options.subtype = platform::media_foundation::MFVideoFormat_H264;
    encoders_ = platform::media_foundation::sim::install_sim_encoders({spec});
  }
  void TearDown() override {
    route_.reset();
    engine_.reset();
    starter_.reset();
    platform::media_foundation::install_transform_catalog(nullptr);
    platform::sim::SimComputer::install(nullptr);
    ::unsetenv("LM_USER_KEY_DIR");
  }

  void start() {
    std::vector<std::string> line{"lumaro-cast", "serve", "--source", "test-pattern", "--codec", "h264",
                                  "--listen", "127.0.0.1:0", "--metrics-dir", (root_.path() / "metrics").string()};
    auto parsed = cli::validate_cli(line);
    ASSERT_TRUE(parsed);
    const auto args = std::get<cli::ServeArgs>(parsed->command);
    const auto origin = host_core::system_clock().now();
    input_mode_ = std::make_shared<host_core::InputModeSetting>(host_core::InputMode::log);
    starter_ = std::make_unique<ServeStarter>(args, origin, input_mode_, serve::ServeEnvironment{});
    auto window = engine_platform::open_host_keys(root_.path() / "host-keys.bin", "Studio PC", 7,
                                                  engine_platform::HOST_PAIRING_SETTINGS, base::null_line_sink());
    ASSERT_TRUE(window) << window.error();
    window_ = *window;

    host_app::EngineStartOptions options;
    options.version = "0.1.2";
    options.config = host_app::EngineConfig::make(transport::DiscoveryConfig::for_name("Studio PC"),
                                                  window_->shared_keyring());
    options.config.device_port = device_.port();
    // The engine's own device search, of the device's loopback port only.
    options.config.discovery_targets = std::vector<sockaddr_storage>{device_.address()};
    options.config.search_interval = 100ms;
    options.config.search_window = 100ms;
    options.pairing = window_;
    options.platform = starter_.get();
    // The host's listeners and services follow the configuration.
    options.config.listen = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    options.config.mux_listen.reset();
    options.config.discovery_enabled = false;
    options.config.cable_streams = false;
    options.data_folder = root_.path() / "LumaroApp";
    options.observer = [this](EngineUpdate u) { updates_.add(std::move(u)); };
    options.media_origin = origin;
    options.input_mode = input_mode_;
    auto engine = host_app::start_engine(std::move(options));
    ASSERT_TRUE(engine) << engine.error();
    engine_ = std::move(*engine);
    route_ = std::make_unique<HostLogRoute>(*engine_);
  }

  std::string log_text() const {
    std::ifstream in(root_.path() / "LumaroApp" / "logs" / "lumaro.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::TempFolder root_{"lm-engine-loopback"};
  DevicePort device_;
  Updates updates_;
  std::vector<std::shared_ptr<platform::media_foundation::sim::SimEncoder>> encoders_;
  std::shared_ptr<host_core::InputModeSetting> input_mode_;
  std::unique_ptr<ServeStarter> starter_;
  std::shared_ptr<transport::PairingWindow> window_;
  std::unique_ptr<host_app::EngineHandle> engine_;
  std::unique_ptr<HostLogRoute> route_;
};

protocol::Hello small_hello() {
  protocol::Hello hello;
  hello.display.width = 320;
  hello.display.height = 180;
  hello.display.refresh_mhz = 60000;
  hello.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::h264);
  return hello;
}

// Sends Hello, waits for Accept, then takes datagrams on the video port until `count` came.
bool stream_some(test_device::SecureSession& session, const sockaddr_storage& host, int count) {
  if (!session.control->send(small_hello())) return false;
  std::optional<protocol::Accept> accept;
  for (int i = 0; i < 16 && !accept; ++i) {
    auto got = session.control->recv(10s);
    if (!got || !*got) return false;
    if (auto* a = std::get_if<protocol::Accept>(&**got)) accept = *a;
  }
  if (!accept) return false;
  sockaddr_storage video = host;
  reinterpret_cast<sockaddr_in&>(video).sin_port = htons(accept->video_port);
  auto udp = test_device::DeviceUdp::create(video);
  if (!udp) return false;
  std::shared_ptr<transport::DatagramTransport> link(session.seal_datagrams(std::move(*udp)));
  test_device::VideoReceiverConfig config;
  config.epoch = accept->epoch;
  test_device::VideoReceiver receiver(link, config, std::chrono::steady_clock::now());
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (receiver.stats().frames_completed < static_cast<std::uint64_t>(count) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!receiver.poll(std::chrono::steady_clock::now(), 10ms)) return false;
  }
  return receiver.stats().frames_completed >= static_cast<std::uint64_t>(count);
}

TEST_F(EngineLoopback, ADeviceIsInvitedPairsWithTheShownCodeStreamsDropsOutComesBackAndIsForgotten) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(updates_.wait_snapshot([](const EngineSnapshot& s) {
    return std::holds_alternative<host_app::engine_state::Ready>(s.engine) && !s.devices.empty();
  }));
  // connect -> inviting -> the device answers -> waiting.
  ASSERT_TRUE(engine_->connect(fmt::format("connect:net:{:016x}", DEVICE_ID)));
  auto waiting = updates_.wait_snapshot([](const EngineSnapshot& s) { return s.session.index() == host_app::phase_kind::waiting; });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(host_app::phase_device_name(waiting->session), "Bench Tab");
  EXPECT_EQ(device_.invitations(), 1);
  const std::uint16_t port = device_.control_port();
  ASSERT_NE(port, 0);
  const auto host = *test_device::socket_address("127.0.0.1", port);

  // An unpaired device: the engine shows a code; a wrong code first, then the shown one.
  test_device::SecureClient device(test_device::DeviceIdentity::generate("Bench Tab"));
  const auto attempt = [&](std::optional<std::string> code) {
    auto peer = test_device::connect_control(host);
    EXPECT_TRUE(peer.has_value());
    test_device::ConnectOptions options;
    if (code) {
      options.method = protocol::PairingMethod::Code;
      options.code = transport::PairingCode::parse(*code);
    }
    return device.connect(std::move(peer->channel), options);
  };
  {
    auto asked = attempt(std::nullopt);
    ASSERT_TRUE(asked.has_value()) << asked.error().text();
    EXPECT_EQ(asked->status.status, protocol::AuthStatusCode::PairingRequired);
  }
  auto shown = updates_.wait_snapshot([](const EngineSnapshot& s) { return s.pairing && s.pairing->for_device; });
  ASSERT_TRUE(shown) << log_text();
  EXPECT_EQ(shown->pairing->for_device, "Bench Tab");
  EXPECT_EQ(shown->session.index(), host_app::phase_kind::pairing);
  const std::string code = shown->pairing->code;
  const std::string wrong = code == "111111" ? "222222" : "111111";
  EXPECT_FALSE(attempt(wrong).has_value());  // the host cannot prove the device's code
  ASSERT_TRUE(updates_.wait_event([](const host_app::EngineEvent& e) {
    const auto* w = std::get_if<host_app::event::WrongCode>(&e);
    return w && w->name == "Bench Tab" && w->attempts_left == 2;
  })) << log_text();
  {
    // The pairing connection closes at once, so no host thread waits for its Hello.
    auto paired = attempt(code);
    ASSERT_TRUE(paired.has_value()) << paired.error().text();
    EXPECT_EQ(paired->status.status, protocol::AuthStatusCode::Accepted);
  }
  ASSERT_TRUE(updates_.wait_snapshot([](const EngineSnapshot& s) { return s.paired.size() == 1; }));

  // The paired device's session: starting, then streaming at its first video datagram.
  std::optional<test_device::SecureSession> session;
  {
    auto peer = test_device::connect_control(host);
    ASSERT_TRUE(peer.has_value());
    auto connected = device.connect(std::move(peer->channel), test_device::ConnectOptions{});
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    session.emplace(std::move(*connected));
  }
  ASSERT_TRUE(stream_some(*session, host, 3));
  auto streaming = updates_.wait_snapshot([](const EngineSnapshot& s) { return s.session.index() == host_app::phase_kind::streaming; });
  ASSERT_TRUE(streaming);
  EXPECT_EQ(streaming->session_key, streaming->paired[0].key);
  // What the embedding program shows: the snapshot and the event as JSON.
  const auto state_json = host_app::to_json(host_app::build_ui_view(*streaming));
  ASSERT_TRUE(state_json) << state_json.error();
  EXPECT_NE(state_json->find("\"state\":\"streaming\""), std::string::npos) << *state_json;
  EXPECT_NE(state_json->find("\"name\":\"Bench Tab\""), std::string::npos) << *state_json;
  const auto event_json =
      host_app::to_json(host_app::notification_view(host_app::event::Connected{"Bench Tab", host_app::LinkKind::wifi}));
  ASSERT_TRUE(event_json);
  EXPECT_NE(event_json->find("\"kind\":\"connected\""), std::string::npos) << *event_json;
  ASSERT_TRUE(updates_.wait_event([](const host_app::EngineEvent& e) { return std::holds_alternative<host_app::event::Connected>(e); }));

  // The device drops its connection without a Goodbye: reconnecting; it comes back: streaming.
  session.reset();
  ASSERT_TRUE(updates_.wait_snapshot([](const EngineSnapshot& s) { return s.session.index() == host_app::phase_kind::reconnecting; }));
  {
    auto peer = test_device::connect_control(host);
    ASSERT_TRUE(peer.has_value());
    auto connected = device.connect(std::move(peer->channel), test_device::ConnectOptions{});
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    session.emplace(std::move(*connected));
  }
  ASSERT_TRUE(stream_some(*session, host, 3));
  ASSERT_TRUE(updates_.wait_snapshot([](const EngineSnapshot& s) { return s.session.index() == host_app::phase_kind::streaming; }));
  // Coming back over the same link announces nothing more.
  EXPECT_EQ(std::ranges::count_if(updates_.events(), [](const auto& e) { return std::holds_alternative<host_app::event::Connected>(e); }), 1);

  // Input from devices turned off reaches the host's input mode.
  engine_->allow_input(false);
  ASSERT_TRUE(updates_.wait_snapshot([](const EngineSnapshot& s) { return !s.input_allowed; }));
  EXPECT_EQ(input_mode_->get(), host_core::InputMode::off);

  // Forget: the session ends and the paired list empties.
  ASSERT_TRUE(engine_->forget("forget:" + streaming->paired[0].key));
  ASSERT_TRUE(updates_.wait_snapshot([](const EngineSnapshot& s) { return s.paired.empty(); }));
  engine_->stop();

  const std::string log = log_text();
  for (const std::string& line :
       {fmt::format("connect: inviting Bench Tab at 127.0.0.1:{}", device_.port()),
        std::string("pairing: Bench Tab is not paired; a code is shown for it"),
        std::string("session: Bench Tab connected over network (127.0.0.1:"),
        std::string("notification: Connected: Connected to Bench Tab by Wi-Fi"), std::string("pairing: forgot the device "),
        fmt::format("pairing: Bench Tab used a wrong code, 2 attempts left"),
        std::string("pairing: Bench Tab paired (key "), std::string("Z session "),
        std::string("app: touch and pen input turned off"),
        std::string("app: stopped\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find(code), std::string::npos);  // the code never reaches the log
  EXPECT_EQ(log.find("app: stopped"), log.rfind("app: stopped"));
}

}  // namespace
}  // namespace lumaro::engine_host
