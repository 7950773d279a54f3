// Whole runs of `serve` in process on the simulated computer, over loopback with ports that the
// system chooses: the lines the runner prints, a failure before any of them, the stop flag with
// no device, and a device session end to end: the test device pairs with the fixed code, comes
// back as paired, streams the test pattern encoded by libx264, decodes the pictures and says
// Goodbye; the session's report lands in the metrics folder.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "lumaro/base/unique_fd.h"
#include "lumaro/console_serve/serve_command.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/video_decoder.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/platform/usb_sim.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/test_support/fake_usbmux_service.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/transport/discovery.h"
#ifdef LUMARO_HAVE_LIBAV
#include "lumaro/platform/media_foundation_linux.h"
#endif

namespace lumaro::console_serve {
namespace {

using namespace std::chrono_literals;
using serve::HostError;

// Upper bound for each wait on a line and for a whole streaming session. A wait ends as soon as
// its condition holds, so the full 30 s are spent only when something failed to happen.
constexpr auto WAIT = 30s;
// The adapter's luid has to match the one that sim_encoder() gives its encoder. The raw string
// passes the backslashes on exactly as written, still doubled, to the scenario loader.
constexpr const char* ONE_MONITOR = R"(
adapter description="Sim GPU A" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=1280 height=720
)";
// The host gets this through --pairing-code and the test device parses the same text, so the two
// sides agree on the code.
constexpr const char* CODE = "314159";

// Lines as they come, from the runner's sink or from host_log, and waits for them.
class Lines {
 public:
  // Called from the run's thread while the test thread may be waiting. Each new line wakes the
  // waiters, which then look through the whole list again.
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  // The sink keeps a pointer to this object, so the object must outlive whatever holds the sink.
  // In the fixture, lines_ is declared before console_ and is therefore destroyed after it.
  base::LineSink sink() {
    return [this](std::string_view line) { add(line); };
  }
  // Needed between two runs in one test, since a wait also matches lines that came before it began
  // and would accept those of the previous run.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Whether `done` came true of the lines within the wait.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must work on the vector it is given. Calling a method
    // of the same Lines from it would lock the mutex twice.
    return changed_.wait_for(lock, WAIT, [&] { return done(lines_); });
  }
  // The first line that matches, once it came.
  std::optional<std::string> wait_for(const std::regex& pattern) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The result of the wait is not needed: after a timeout `found` is still empty. The line is
    // copied out because the list may grow as soon as the lock is released.
    changed_.wait_for(lock, WAIT, [&] {
      for (const std::string& l : lines_) {
        if (std::regex_search(l, pattern)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A snapshot that does not wait. To compare the full output of a run, call it after stop_run(),
  // when the run's thread can add nothing more.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The port numbers of 127.0.0.1 addresses replaced by "*".
std::vector<std::string> without_ports(std::vector<std::string> lines) {
  static const std::regex port(R"(127\.0\.0\.1:\d+)");
  // The system picks the ports, so they differ from run to run. With port 40213, for example, the
  // digits after the colon become "*" and the line can be compared with a fixed text.
  for (std::string& l : lines) l = std::regex_replace(l, port, "127.0.0.1:*");
  return lines;
}

// Holds everything that a run refers to while its thread is alive: the console settings, the stop
// flag, the USB bus and clock, and the two line collectors. A test changes console_ and installs
// encoders first, then calls start_run(), and reads result_ only after stop_run().
class ServeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LM_USER_KEY_DIR", (root_ / "user-key").c_str(), 1);
    ::setenv("LUMARO_VAAPI", "0", 1);
    auto computer = platform::sim::load_scenario(ONE_MONITOR);
    ASSERT_TRUE(computer.has_value()) << computer.error().text();
    platform::sim::SimComputer::install(*computer);
    // Host log lines go to host_lines_, apart from the runner's own lines in lines_. The hook
    // captures the fixture, so TearDown must remove it before the fixture is gone.
    serve::set_host_log_hook([this](std::string_view line) { host_lines_.add(line); });
    console_.err = lines_.sink();
    console_.host_name = "Studio PC";
    // Port 0 lets the system choose a free port, so the run does not depend on a fixed one being
    // available.
    console_.discovery_bind = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    console_.usbmux_service = test_support::unused_loopback_address();
    // A null service stands for a computer without DNS-SD, which is the case that the Bonjour test
    // expects a line about.
    console_.dns_sd = [] { return std::shared_ptr<dns_sd::DnsSd>(); };
    // Every lookup answers "not set", so variables of the machine that runs the tests cannot reach
    // the runner through this function.
    console_.environment = [](std::string_view) { return std::optional<std::string>(); };
    // The bus is shared with the run: a simulated phone that a test puts on usb_bus_ is the one
    // that the run's USB watcher finds.
    console_.usb = usb_bus_;
    console_.usb_clock = &usb_clock_;
  }
  void TearDown() override {
    // The run has to be joined first, because its thread may still use the log hook, the encoder
    // catalog and the simulated computer that the next lines take away. This also covers a test
    // that left early through a failed assertion.
    stop_run();
    serve::set_host_log_hook({});
    // Undoes either kind of installation, the simulated encoders or the libavcodec ones, so that
    // no encoder carries over into the next test.
    platform::media_foundation::install_transform_catalog(nullptr);
    platform::sim::SimComputer::install(nullptr);
    ::unsetenv("LM_USER_KEY_DIR");
  }

  // For tests that decode no pictures. Call it before the run starts; the tests that stream
  // install the libavcodec encoders instead.
  void sim_encoder() {
    platform::media_foundation::sim::SimEncoderSpec spec;
    spec.friendly_name = u"Sim H264";
    spec.adapter_luid = 0x1234;
    spec.options.subtype = platform::media_foundation::MFVideoFormat_H264;
    // The fixture keeps the returned pointers, so the encoders stay alive for the whole test.
    encoders_ = platform::media_foundation::sim::install_sim_encoders({spec});
  }

  // The options of a loopback run, each of `extra` (option, value) in place of the default one.
  cli::ServeArgs args(std::vector<std::pair<std::string, std::string>> extra) const {
    // Both listeners take a port chosen by the system, and the key file and the reports go into
    // the test's temporary folder, so a run leaves the user's own files alone.
    std::vector<std::pair<std::string, std::string>> options{
        {"--source", "test-pattern"},
        {"--codec", "h264"},
        {"--listen", "127.0.0.1:0"},
        {"--mux-listen", "127.0.0.1:0"},
        {"--keys-file", (root_ / "host-keys.bin").string()},
        {"--metrics-dir", (root_ / "metrics").string()}};
    for (auto& [option, value] : extra) {
      // Replacing the value in place keeps each option on the command line once. For example, a
      // new "--listen" value overwrites the default entry, while "--usb", which has no default
      // here, is appended.
      auto same = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == option; });
      if (same != options.end()) {
        same->second = value;
      } else {
        options.emplace_back(option, value);
      }
    }
    std::vector<std::string> line{"lumaro-cast", "serve"};
    for (auto& [option, value] : options) line.insert(line.end(), {option, value});
    // The options pass through the program's own command-line parser, so a test runs with the same
    // defaults and checks as a real call.
    auto parsed = cli::validate_cli(line);
    if (!parsed) {
      // ASSERT_ macros return without a value and cannot be used in a function that returns one,
      // so the failure is recorded and default arguments are returned.
      ADD_FAILURE() << "the options do not parse";
      return {};
    }
    return std::get<cli::ServeArgs>(parsed->command);
  }

  void start_run(const cli::ServeArgs& a) {
    // The arguments are copied into the thread because callers pass temporaries. The thread writes
    // result_ without a lock, so it may be read only after the join. An earlier run must have been
    // joined too: assigning to a std::thread that is still joinable ends the program.
    run_ = std::thread([this, a] { result_ = run_serve_command(a, stop_, serve::ServeEnvironment{}, console_); });
  }
  // Sets the stop flag and waits for the run's end.
  void stop_run() {
    // Calling this twice is fine: the second call, usually from TearDown, finds nothing to join.
    // The flag stays set, so a test that starts another run must clear it first.
    stop_.store(true);
    if (run_.joinable()) run_.join();
  }
  // The run's network port, from its listening line.
  std::uint16_t network_port() {
    // Requiring "(network" keeps the stream listener's line, which looks the same up to that
    // point, from being taken. Gives 0 when the line does not come in time.
    auto line = lines_.wait_for(std::regex(R"(^host: listening on 127\.0\.0\.1:\d+ \(network)"));
    if (!line) return 0;
    std::smatch m;
    // The colon must be followed directly by digits and then a space. The one in "host: " is
    // followed by a space, so the first match is the port: ":40213 (network" gives 40213.
    std::regex_search(*line, m, std::regex(R"(:(\d+) )"));
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  test_support::TempFolder root_{"lm-console-serve"};
  std::shared_ptr<platform::usb::sim::SimUsbContext> usb_bus_ = std::make_shared<platform::usb::sim::SimUsbContext>();
  test_support::FakeClock usb_clock_{std::chrono::hours(1)};
  Lines lines_;
  Lines host_lines_;
  ServeConsole console_;
  std::atomic<bool> stop_{false};
  std::thread run_;
  std::optional<CommandResult> result_;
  std::vector<std::shared_ptr<platform::media_foundation::sim::SimEncoder>> encoders_;
};

TEST_F(ServeCommand, TheStartLinesSayWhatTheHostDoesAndTheStopFlagEndsTheRun) {
  // `lines` holds the complete expected "host: " output in order, with "host: stopped" last and
  // the line that shows the host is serving just before it.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    std::vector<std::string> lines;
  };
  const std::string listening = "host: listening on 127.0.0.1:* (network: TCP control, UDP video)";
  const std::string streaming = "host: listening on 127.0.0.1:* (stream: control and video over one TCP connection)";
  const std::string usb_on = "host: watching USB for every Android device (Android Open Accessory)";
  const std::string landscape = "host: orientation: every device in landscape";
  const std::string serving = "host: up to 4 devices at the same time";  // the server's, once it serves
  const std::string governed =
      "host: frame rate: each panel's rate up to 120 fps, lowered to 60 and 30 while a device drops frames";
  const std::vector<Case> cases = {
      // On loopback there is no host record: neither the discovery nor the Bonjour line.
      {"defaults on loopback", {}, {landscape, governed, listening, streaming, usb_on, serving, "host: stopped"}},
      {"usb off, portrait, fixed rate",
       {{"--usb", "off"},
        {"--orientation", "portrait"},
        {"--follow-rotation", "on"},
        {"--device-governor", "off"},
        {"--max-fps", "60"},
        {"--discovery", "off"},
        {"--mux-listen", "off"}},
       {"host: orientation: every device in portrait, following each device's rotation (mirroring a landscape "
        "monitor letterboxes it)",
        "host: frame rate: each panel's rate up to 60 fps, fixed (no device governor)", listening, serving,
        "host: stopped"}},
      {"asking", {{"--orientation", "ask"}, {"--usb", "off"}},
       {"host: orientation: asked here for each device", governed, listening, streaming, serving, "host: stopped"}},
  };
  sim_encoder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // The previous case left the flag set; without this the new run would be told to stop from its
    // beginning.
    stop_.store(false);
    start_run(args(c.extra));
    // The run serves once its last start line is out; the stop flag then ends it.
    const std::string last = c.lines[c.lines.size() - 2];
    // Waits for the last line before "host: stopped". The ports are masked in the received lines
    // because the expected texts have "*" in their place.
    ASSERT_TRUE(lines_.wait_until([&](const std::vector<std::string>& lines) {
      const auto plain = without_ports(lines);
      return std::find(plain.begin(), plain.end(), last) != plain.end();
    }));
    stop_run();
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(result_->has_value()) << result_->error().text();
    // Comparing whole lists checks the order as well, and fails on any additional "host: " line,
    // such as a USB line when USB is off.
    EXPECT_EQ(without_ports(lines_.starting("host: ")), c.lines);
    EXPECT_TRUE(host_lines_.starting("host: removed").empty());  // the test pattern makes no monitor
  }
}

// A host record to announce and no DNS-SD service: the line says what this computer lacks.
TEST_F(ServeCommand, WithoutADnsSdServiceTheHostSaysWhatIsMissing) {
  sim_encoder();
  // Listening on all interfaces gives the host a record to announce, which the loopback default
  // does not. USB and the stream listener play no part here and are off.
  start_run(args({{"--listen", "0.0.0.0:0"}, {"--usb", "off"}, {"--mux-listen", "off"}}));
  const std::string line = "host: not advertised over Bonjour: this computer has no DNS-SD (avahi-daemon does not answer)";
  EXPECT_TRUE(lines_.wait_until([&](const std::vector<std::string>& lines) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }));
  stop_run();
  // Counted after the run has ended, so a repeat printed late would be noticed as well.
  EXPECT_TRUE(lines_.starting("host: not advertised").size() == 1u);
}

TEST_F(ServeCommand, AListenAddressInUseFailsBeforeAnyLineOfTheRunner) {
  sim_encoder();
  // Keeps the port occupied until the end of the test; the run must find it in use while it
  // starts.
  base::UniqueFd taken(::socket(AF_INET, SOCK_STREAM, 0));
  const auto address = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // The socket was bound to port 0, so the port that the system picked has to be read back before
  // it can be given to --listen.
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string in_use = fmt::format("127.0.0.1:{}", transport::socket_address_port(bound));

  // Runs on the test's own thread, because the call is expected to return by itself with the error
  // and needs no stop flag.
  const CommandResult result = run_serve_command(args({{"--listen", in_use}}), stop_, {}, console_);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<HostError::CannotListen>()) << result.error().text();
  EXPECT_EQ(std::get<HostError::CannotListen>(result.error().value).address, in_use);
  EXPECT_EQ(result.error().exit_code(), 5);
  // Not even the orientation and frame-rate lines appear, so the listeners are opened before the
  // runner prints its start lines.
  EXPECT_TRUE(lines_.starting("host: ").empty());
}

TEST_F(ServeCommand, AnAppleDeviceOnTheCableIsDialledThroughUsbmuxAndItsTunnelCarriesASession) {
  sim_encoder();
  test_support::FakeUsbmuxService usbmux;
  usbmux.answer_connect({3});  // the app opens a moment later
  console_.usbmux_service = usbmux.address();
  start_run(args({{"--pairing-code", CODE}, {"--discovery", "off"}, {"--mux-listen", "off"}}));
  // The run must be watching before the attachment is announced, so the test waits for its watcher
  // first.
  ASSERT_TRUE(usbmux.wait_for_watchers(1));
  usbmux.push(test_support::FakeUsbmuxService::attached({3, "00008120-0042", 0x12AB, "USB"}));

  // release() gives up the descriptor, so from here on the mux connection is responsible for the
  // tunnel and not the object that take_tunnel() returned.
  auto peer = test_device::open_mux_on_tcp(usbmux.take_tunnel().release());
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  EXPECT_TRUE(lines_.wait_for(std::regex("^usbmux: usbmux 00008120-0042: connected to the app$")));
  test_device::SecureClient device(test_device::DeviceIdentity::generate("Cable Pad"));
  test_device::ConnectOptions pairing;
  pairing.method = protocol::PairingMethod::Code;
  pairing.code = transport::PairingCode::parse(CODE);
  auto session = device.connect(std::move(peer->control), pairing);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(session->status.status, protocol::AuthStatusCode::Accepted);
  protocol::Hello hello;
  hello.display.width = 320;
  hello.display.height = 180;
  hello.display.refresh_mhz = 60000;
  hello.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::h264);
  ASSERT_TRUE(session->control->send(hello));
  std::optional<protocol::Accept> accept;
  // Other messages may come before Accept, so up to 16 are read and the rest ignored. An error or
  // 10 s without a message ends the loop, and the assertion after it reports the missing Accept.
  for (int i = 0; i < 16 && !accept; ++i) {
    auto got = session->control->recv(10s);
    if (!got || !*got) break;
    if (auto* a = std::get_if<protocol::Accept>(&**got)) accept = *a;
  }
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(accept->video_port, 1);  // a cable client's
  // Two connect requests: one that got the queued answer 3, and the repeat that opened the tunnel.
  // The host therefore tries again by itself while the device stays attached.
  EXPECT_EQ(usbmux.connects(), (std::vector<std::uint32_t>{3, 3}));
  // The device is still connected here and has not said Goodbye, so the stop must also end an open
  // session and still give a successful result.
  stop_run();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value()) << result_->error().text();
}

#ifdef LUMARO_HAVE_LIBAV

// The device's side of one session: Hello, Accept, pictures decoded until `pictures`, Goodbye,
// then the host hangs up.
struct DeviceRun {
  std::optional<protocol::Accept> accept;
  std::uint64_t pictures = 0;
  // Set when receiving fails after the device's Goodbye; a receive that merely times out does not
  // count.
  bool host_hung_up = false;
  bool goodbye_after_ours = false;  // the host answered the device's Goodbye with its own
};

// The device's video path for an Accept.
using VideoPath = std::function<std::unique_ptr<transport::DatagramTransport>(const protocol::Accept&)>;

// Declared ahead because stream_as_device() calls it. The default for `goodbye` stands only here,
// as C++ does not allow it to be repeated at the definition.
DeviceRun stream_pictures(test_device::SecureSession& session, const VideoPath& video_path, std::uint64_t pictures,
                          bool goodbye = true);

DeviceRun stream_as_device(test_device::SecureSession& session, const sockaddr_storage& host, std::uint64_t pictures) {
  return stream_pictures(session, [&](const protocol::Accept& accept) -> std::unique_ptr<transport::DatagramTransport> {
    sockaddr_storage video = host;
    // Video goes to the same address as the control connection, with only the port taken from
    // Accept and put into network byte order. The cast makes this usable for IPv4 hosts only.
    reinterpret_cast<sockaddr_in&>(video).sin_port = htons(accept.video_port);
    auto udp = test_device::DeviceUdp::create(video);
    if (!udp) return nullptr;
    return std::move(*udp);
  }, pictures);
}

DeviceRun stream_pictures(test_device::SecureSession& session, const VideoPath& video_path, std::uint64_t pictures,
                          bool goodbye) {
  // Returned early, as far as it was filled, when a step fails. Callers therefore check `accept`
  // first and then the picture count to see how far the session got.
  DeviceRun run;
  protocol::Hello hello;
  hello.display.width = 320;
  hello.display.height = 180;
  hello.display.refresh_mhz = 60000;
  hello.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::h264);
  if (!session.control->send(hello)) return run;
  for (int i = 0; i < 16 && !run.accept; ++i) {
    auto got = session.control->recv(10s);
    if (!got || !*got) return run;
    if (auto* accept = std::get_if<protocol::Accept>(&**got)) run.accept = *accept;
  }
  if (!run.accept) return run;
  auto path = video_path(*run.accept);
  if (!path) return run;
  // The session takes over the plain path and wraps it. The receiver gets only the wrapped link,
  // so its datagrams pass through the session's keys.
  std::shared_ptr<transport::DatagramTransport> link(session.seal_datagrams(std::move(path)));
  test_device::VideoReceiverConfig config;
  config.epoch = run.accept->epoch;
  test_device::VideoReceiver receiver(link, config, std::chrono::steady_clock::now());
  auto decoder = test_device::VideoDecoder::create(run.accept->codec);
  if (!decoder) return run;
  std::uint64_t taken = 0;
  // One deadline covers both the streaming and the later wait for the host to hang up, so together
  // they take about 30 s at most.
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (run.pictures < pictures && std::chrono::steady_clock::now() < deadline) {
    if (!receiver.poll(std::chrono::steady_clock::now(), 10ms)) break;
    const auto& frames = receiver.frames();
    // The newest frames are at the back, and only those completed since the last round are
    // decoded. With 7 completed, 4 taken and 5 held, the last 3 are fresh. With only 2 held, the
    // minimum gives 2, which keeps the start index from going below zero.
    const std::size_t fresh = static_cast<std::size_t>(
        std::min<std::uint64_t>(receiver.stats().frames_completed - taken, frames.size()));
    for (std::size_t i = frames.size() - fresh; i < frames.size(); ++i) {
      // One frame may give no picture or several, so the pictures are counted and not the frames.
      // A frame that fails to decode adds nothing and streaming goes on.
      if (auto out = decoder->decode(frames[i].bytes)) run.pictures += out->size();
    }
    taken = receiver.stats().frames_completed;
  }
  if (!goodbye) return run;
  (void)session.control->send(protocol::Goodbye{protocol::GoodbyeReason::Ended});
  while (std::chrono::steady_clock::now() < deadline) {
    // Three outcomes: an error means that the connection ended, an empty value means that nothing
    // came within 100 ms, and a message is checked for the host's own Goodbye.
    auto got = session.control->recv(100ms);
    if (!got) {
      run.host_hung_up = true;
      break;
    }
    if (*got && std::holds_alternative<protocol::Goodbye>(**got)) run.goodbye_after_ours = true;
  }
  return run;
}

TEST_F(ServeCommand, ADevicePairsThenStreamsTheTestPatternUntilItSaysGoodbye) {
  platform::media_foundation::linux::install_libavcodec_encoders();
  // Checked before the run starts, so a machine without the decoder skips the test with no thread
  // to stop.
  if (!test_device::VideoDecoder::create(protocol::VideoCodec::h264)) GTEST_SKIP() << "no H.264 decoder";
  start_run(args({{"--pairing-code", CODE}, {"--discovery", "off"}, {"--usb", "off"}, {"--mux-listen", "off"}}));
  const std::uint16_t port = network_port();
  ASSERT_NE(port, 0);
  const auto host = *test_device::socket_address("127.0.0.1", port);

  test_device::SecureClient device(test_device::DeviceIdentity::generate("Bench Tab"));
  {
    // The block ends the first connection: its peer and session are destroyed at the closing
    // brace, before the device connects again.
    auto peer = test_device::connect_control(host);
    ASSERT_TRUE(peer.has_value());
    test_device::ConnectOptions pairing;
    pairing.method = protocol::PairingMethod::Code;
    pairing.code = transport::PairingCode::parse(CODE);
    auto paired = device.connect(std::move(peer->channel), pairing);
    ASSERT_TRUE(paired.has_value()) << paired.error().text();
    ASSERT_EQ(paired->status.status, protocol::AuthStatusCode::Accepted);
  }
  // The next connection brings no code and relies on the stored pairing, so the test first waits
  // until the host reports it.
  ASSERT_TRUE(lines_.wait_for(std::regex("^pairing: Bench Tab paired \\(key ")));

  auto peer = test_device::connect_control(host);
  ASSERT_TRUE(peer.has_value());
  // Empty options carry no pairing code. The host can accept only because it knows this device's
  // key from the first connection, which is why the same SecureClient is used.
  auto session = device.connect(std::move(peer->channel), test_device::ConnectOptions{});
  ASSERT_TRUE(session.has_value()) << session.error().text();
  ASSERT_EQ(session->status.status, protocol::AuthStatusCode::Accepted);
  const DeviceRun run = stream_as_device(*session, host, 10);
  ASSERT_TRUE(run.accept.has_value());
  EXPECT_EQ(run.accept->codec, protocol::VideoCodec::h264);
  // The count may pass 10, since it is compared only between polls and one poll can bring several
  // frames.
  EXPECT_GE(run.pictures, 10u);
  EXPECT_TRUE(run.host_hung_up);
  EXPECT_FALSE(run.goodbye_after_ours);

  // The report is written after the session has ended, on the host's side, so the file may be
  // opened only once this line has come.
  const auto written = host_lines_.wait_for(std::regex(R"(^session (\d+): report written to (.+)$)"));
  ASSERT_TRUE(written.has_value());
  std::smatch m;
  // wait_for() gives back the line alone, so it is matched again to get the session number and the
  // path.
  ASSERT_TRUE(std::regex_search(*written, m, std::regex(R"(^session (\d+): report written to (.+)$)")));
  const std::filesystem::path report = root_ / "metrics" / fmt::format("host-{}.json", m[1].str());
  EXPECT_EQ(std::filesystem::path(m[2].str()), report);
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  std::size_t at = 0;
  for (const char* key : {"\"role\": \"host\"", "\"transport\": \"network\"", "\"source\": \"test-pattern\"",
                          "\"codec\": \"h264\"", "\"end_reason\": \"client_goodbye\"", "\"pipeline\": {"}) {
    // Each search starts where the previous key was found, which checks the order of the keys too.
    // A missing key leaves the position unchanged, so the remaining ones are still looked for.
    const std::size_t found = json.find(key, at);
    EXPECT_NE(found, std::string::npos) << key << "\n" << json;
    if (found != std::string::npos) at = found;
  }
  EXPECT_FALSE(host_lines_.starting("session " + m[1].str() + ": ended after").empty());

  stop_run();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value()) << result_->error().text();
  EXPECT_EQ(lines_.starting("host: ").back(), "host: stopped");
}

TEST_F(ServeCommand, APhoneOnTheCableStreamsThroughItsAccessoryLinkAndStopEndsItsSession) {
  platform::media_foundation::linux::install_libavcodec_encoders();
  if (!test_device::VideoDecoder::create(protocol::VideoCodec::h264)) GTEST_SKIP() << "no H.264 decoder";
  // The phone is on the shared bus before the run starts, so the watcher finds it without any
  // later plug-in event.
  platform::usb::sim::SimAndroidPhone phone(usb_bus_);
  transport::MuxStream app = phone.accessory()->far_end();
  start_run(args({{"--pairing-code", CODE}, {"--discovery", "off"}, {"--mux-listen", "off"}}));
  const std::string accessory = "usb SAMSUNG Galaxy Tab (18d1:2d01, bus 1 port [3])";
  ASSERT_TRUE(lines_.wait_for(std::regex("^usb: .*: its accessory link is open$")));
  // The request to switch precedes the open link, but waiting for it second works because
  // wait_for() also searches the lines already received.
  EXPECT_TRUE(lines_.wait_for(std::regex("^usb: usb SAMSUNG Galaxy Tab \\(04e8:6860, bus 1 port \\[3\\]\\): asked to "
                                         "switch to accessory mode \\(AOA 2\\)$")));

  // Whatever the app wrote before its link is skipped by the host's search for the preamble.
  ASSERT_TRUE(app.writer->write_all(base::Bytes{0x00, 'L', 'M', 0xff}));
  auto peer = test_device::open_mux(app);
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  test_device::SecureClient device(test_device::DeviceIdentity::generate("Cable Tab"));
  test_device::ConnectOptions pairing;
  pairing.method = protocol::PairingMethod::Code;
  pairing.code = transport::PairingCode::parse(CODE);
  auto session = device.connect(std::move(peer->control), pairing);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  ASSERT_EQ(session->status.status, protocol::AuthStatusCode::Accepted);
  const DeviceRun run = stream_pictures(
      *session, [&](const protocol::Accept&) { return std::move(peer->datagrams); }, 10, false);
  ASSERT_TRUE(run.accept.has_value());
  EXPECT_EQ(run.accept->video_port, 1);
  EXPECT_GE(run.pictures, 10u);
  EXPECT_FALSE(host_lines_.starting("session ").empty());

  // Stopping with the cable session open ends it, the watcher and the run.
  stop_run();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value()) << result_->error().text();
  EXPECT_EQ(lines_.starting("host: ").back(), "host: stopped");
  // The closing line gives the stop as its reason, which tells it apart from a link lost because
  // the phone went away.
  EXPECT_TRUE(lines_.wait_for(std::regex("^usb: .*: accessory link closed \\(the host is stopping\\)$")));
}

#endif

}  // namespace
}  // namespace lumaro::console_serve
