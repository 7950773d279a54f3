// lumaro-cast serve as a program: its start lines, its set-up failures with their exit codes, and
// a whole device session with the reference test device (itself a program) on loopback, ended by
// Ctrl+C.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cast_process.h"
#include "lumaro/test_support/connection_flood.h"
#include "lumaro/test_support/fake_vdd_pipe.h"
#include "lumaro/test_support/loopback.h"

namespace lumaro::cast_program::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A loopback TCP socket bound to a port the system chose; closing it leaves the port free for the
// program (a small race with other programs, as every such test has).
struct BoundPort {
  int fd = -1;
  std::uint16_t port = 0;
  explicit BoundPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    if (listening) ::listen(fd, 1);
  }
  ~BoundPort() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

std::vector<std::string> serve_args(const std::string& listen, std::vector<std::string> more) {
  std::vector<std::string> args = {"serve", "--listen", listen, "--mux-listen", "off", "--discovery", "off",
                                   "--usb", "off"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One computer, a loopback address for the host and the test device's identity file.
class ServeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoundPort free_port(false);
    ASSERT_NE(free_port.port, 0);
    port_ = std::to_string(free_port.port);
    address_ = free_port.address();
  }

  // `lumaro-cast serve` on the address with a fixed pairing code, once it listens.
  std::unique_ptr<CastRun> serve(std::vector<std::string> more, CastRun::Input input = CastRun::Input::Null) {
    more.insert(more.end(), {"--pairing-code", "123456", "--metrics-dir", metrics().string()});
    auto run = std::make_unique<CastRun>(machine_, serve_args(address_, more), input);
    EXPECT_TRUE(run->wait_for_err_line("host: listening on " + address_)) << run->err();
    return run;
  }
  // The test device program with the host's address and the device's identity.
  std::unique_ptr<CastRun> device(const std::string& command, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {command, "--host", "127.0.0.1", "--port", port_, "--identity", identity()};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<CastRun>(machine_, LUMARO_TEST_DEVICE, args);
  }
  Finished pair_device(const std::string& code = "123456", std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--code", code});
    return device("pair", more)->wait();
  }
  // Ctrl+C, then the host's exit.
  static Finished stop(CastRun& serve) {
    serve.signal(SIGINT);
    return serve.wait();
  }

  std::filesystem::path metrics() const { return machine_.path() / "metrics"; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(port_)); }
  std::string identity() const { return (machine_.path() / "device.bin").string(); }

  CastMachine machine_;
  std::string port_;
  std::string address_;
};

TEST_F(ServeProgramTest, SetUpFailuresEndWithTheirExitCodes) {
  BoundPort taken(true);
  ASSERT_NE(taken.port, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string last_err;
  };
  const std::vector<Case> cases = {
      {"a monitor past the end", serve_args("127.0.0.1:0", {"--monitor", "5"}), 3,
       "error: there is no monitor 5: this PC has 1 (see `lumaro-cast list-monitors`)"},
      {"a listen address in use", serve_args(taken.address(), {}), 5,
       "error: cannot listen on " + taken.address() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished f = run_cast(machine_, c.args);
    EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
    EXPECT_THAT(last_line(f.err), ::testing::StartsWith(c.last_err));
    EXPECT_EQ(f.out, "");
  }
}

TEST_F(ServeProgramTest, StreamsToTheTestDeviceUntilCtrlC) {
  const auto frames = machine_.path() / "frames";
  auto serve = this->serve({"--source", "test-pattern"});
  const Finished paired = pair_device();
  ASSERT_EQ(paired.exit_code, 0) << paired.err << serve->err();
  EXPECT_THAT(paired.out, HasSubstr("paired with host"));

  const Finished streamed =
      device("stream", {"--seconds", "3", "--png-dir", frames.string(), "--png-every", "20"})->wait();
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err << serve->err();
  const auto device_lines = lines_of(streamed.out);
  ASSERT_FALSE(device_lines.empty());
  EXPECT_TRUE(std::regex_match(device_lines.front(), std::regex(R"(accepted: \w+ \d+x\d+ at [\d.]+ fps)")))
      << device_lines.front();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(streamed.out, m, std::regex(R"(frames (\d+) decoded)"))) << streamed.out;
  // A stream of frames, whatever rate a loaded machine allows.
  EXPECT_GT(std::stoul(m[1]), 1u);
  EXPECT_TRUE(std::filesystem::exists(frames / "frame-00001.png")) << streamed.out;

  // The session's report, with its first keys in their order.
  ASSERT_TRUE(serve->wait_until([&] { return serve->err().find(": report written to ") != std::string::npos; }))
      << serve->err();
  std::vector<std::filesystem::path> reports;
  for (const auto& e : std::filesystem::directory_iterator(metrics())) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex(R"(host-\d+\.json)")));
  const std::string report = read_text(reports[0]);
  // The report and the folder made for it are the user's alone.
  EXPECT_EQ(std::filesystem::status(reports[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(metrics()).permissions(), std::filesystem::perms::owner_all);
  const auto role = report.find("\"role\": \"host\"");
  const auto transport = report.find("\"transport\": \"network\"");
  const auto source = report.find("\"source\": \"test-pattern\"");
  ASSERT_NE(role, std::string::npos) << report;
  EXPECT_LT(role, transport);
  EXPECT_LT(transport, source);

  const Finished f = stop(*serve);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  const auto lines = lines_of(f.err);
  EXPECT_THAT(lines, Contains("host: stopping (Ctrl+C)"));
  EXPECT_THAT(lines, Contains("pairing: code 123 456 shown (enter it on the device to pair)"));
  EXPECT_EQ(lines.back(), "host: stopped");
  const std::string err = f.err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(session \d+: 127\.0\.0\.1:\d+ over network, \w+ \d+x\d+ at \d+\.\d\d fps, )")))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(session \d+: ended after \d+\.\d s \(client_goodbye\); )"))) << err;
}

// Peers that connect and say nothing wait out their handshake without taking the session's
// place or a refusal's: the paired device streams meanwhile.
TEST_F(ServeProgramTest, IdleConnectionsDoNotKeepThePairedDeviceOut) {
  auto serve = this->serve({"--source", "test-pattern"});
  ASSERT_EQ(pair_device().exit_code, 0) << serve->err();
  // Each from an address of its own: one address holds only a few handshakes.
  std::vector<int> idle;
  for (int i = 0; i < 9; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i);
    const int fd = test_support::connect_tcp_from(source.c_str(), port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The pairing connection and the nine.
  ASSERT_TRUE(serve->wait_until([&] {
    const auto lines = lines_of(serve->err());
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("connected (network)") != std::string::npos;
           }) >= 10;
  })) << serve->err();
  const Finished streamed = device("stream", {"--seconds", "2"})->wait();
  EXPECT_EQ(streamed.exit_code, 0) << streamed.err << serve->err();
  EXPECT_THAT(streamed.out, HasSubstr("accepted: ")) << streamed.err;
  for (int fd : idle) ::close(fd);
  const Finished f = stop(*serve);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_THAT(f.err, ::testing::Not(HasSubstr("turned away"))) << f.err;
}

// Connections that hold on to their handshakes, renewed as soon as the host closes them: from
// another address saying nothing or a byte a second, and on the stream listener from the device's
// own address. The paired device streams beside each, and the lines about them stay few.
TEST_F(ServeProgramTest, FloodsOfHandshakesDoNotKeepThePairedDeviceOut) {
  BoundPort mux(false);
  ASSERT_NE(mux.port, 0);
  mux.release();
  std::vector<std::string> args = serve_args(address_, {"--source", "test-pattern", "--codec", "h264", "--pairing-code",
                                                        "123456", "--metrics-dir", metrics().string()});
  *std::next(std::find(args.begin(), args.end(), "--mux-listen")) = mux.address();
  CastRun serve(machine_, args);
  ASSERT_TRUE(serve.wait_for_err_line("host: listening on " + address_)) << serve.err();
  ASSERT_EQ(pair_device().exit_code, 0) << serve.err();

  using test_support::ConnectionFlood;
  struct Phase {
    const char* name;
    const char* source;
    ConnectionFlood::Mode mode;
    std::uint16_t port;
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Phase& phase : {Phase{"idle", "127.0.0.2", ConnectionFlood::Mode::Idle, port()},
                             Phase{"trickling", "127.0.0.2", ConnectionFlood::Mode::Trickle, port()},
                             Phase{"the other listener", "127.0.0.1", ConnectionFlood::Mode::Idle, mux.port}}) {
    SCOPED_TRACE(phase.name);
    ConnectionFlood flood({phase.source}, phase.port, 64, phase.mode);
    for (int i = 0; i < 500 && !flood.filled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flood.filled());
    const Finished streamed = device("stream", {"--seconds", "2"})->wait();
    EXPECT_EQ(streamed.exit_code, 0) << streamed.out << streamed.err << serve.err();
    EXPECT_THAT(streamed.out, HasSubstr("accepted: ")) << streamed.err;
    flood.stop();
    EXPECT_GT(flood.made(), 64u);
  }
  const Finished f = stop(serve);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  // One line per address and interval, and one for what the last interval held.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const auto lines = lines_of(f.err);
  const auto closed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("already in their secure handshake") != std::string::npos;
  });
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 2 * (seconds.count() / 10 + 2)) << f.err;
  EXPECT_THAT(f.err, HasSubstr("refused from its address since the last line"));
  EXPECT_LT(lines.size(), 400u) << f.err;
}

// Another program holds the keys file's lock while a new device pairs: the paired device that
// comes back meanwhile streams, and the pairing fails within the device's wait with a line that
// names the busy file; once the lock is let go the new device pairs.
TEST_F(ServeProgramTest, ABusyKeysFileFailsAPairingInTimeAndKeepsNoPairedDeviceOut) {
  auto serve = this->serve({"--source", "test-pattern", "--codec", "h264"});
  ASSERT_EQ(pair_device().exit_code, 0) << serve->err();
  const std::filesystem::path keys = machine_.path() / "local" / "LumaroApp" / "host-keys.bin";
  const int lock = ::open((keys.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  // A second device of its own identity.
  const auto pair_second = [&] {
    return std::make_unique<CastRun>(
        machine_, LUMARO_TEST_DEVICE,
        std::vector<std::string>{"pair", "--host", "127.0.0.1", "--port", port_, "--code", "123456", "--identity",
                                 (machine_.path() / "second-device.bin").string(), "--name", "Second Tablet"});
  };
  auto pairing = pair_second();
  ASSERT_TRUE(serve->wait_until([&] {
    return serve->err().find("connected (network)") != serve->err().rfind("connected (network)");
  })) << serve->err();
  const Finished streamed = device("stream", {"--seconds", "2"})->wait();
  const Finished refused = pairing->wait();
  ::close(lock);  // lets go of the lock only now

  EXPECT_EQ(streamed.exit_code, 0) << streamed.err << serve->err();
  EXPECT_THAT(streamed.out, HasSubstr("accepted: "));
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  EXPECT_THAT(refused.err, ::testing::Not(HasSubstr("in time"))) << refused.err;
  EXPECT_THAT(serve->err(), HasSubstr("not let in: the secret store failed: " + keys.string() +
                                      ": timed out waiting for another user of the file to finish"));
  const Finished paired = pair_second()->wait();
  EXPECT_EQ(paired.exit_code, 0) << paired.err << serve->err();
  const Finished f = stop(*serve);
  EXPECT_EQ(f.exit_code, 0) << f.err;
}

TEST_F(ServeProgramTest, TheDevicesVirtualMonitorIsSeenByAnotherProgramAndRemovedWhenItStaysAway) {
  auto serve = this->serve({"--monitor", "virtual", "--codec", "h264"});
  ASSERT_EQ(pair_device().exit_code, 0) << serve->err();
  auto stream = device("stream", {"--seconds", "30", "--panel", "1280x800"});
  ASSERT_TRUE(serve->wait_for_err_line("host: created virtual monitor \"Test Device\" (\\\\.\\DISPLAY2) for a 1280x800"))
      << serve->err();

  const Finished listed = run_cast(machine_, {"list-monitors"});
  EXPECT_THAT(lines_of(listed.out), Contains("1: \\\\.\\DISPLAY2  1280x800 at (1920, 0)  on Sim GPU")) << listed.out;
  const Finished status = run_cast(machine_, {"virtual-display", "status"});
  EXPECT_THAT(status.out, HasSubstr("1 of 4 monitors in use (by every program)")) << status.out;

  // The device goes away: its monitor is kept for it 10 s, then removed.
  stream->signal(SIGTERM);
  (void)stream->wait();
  ASSERT_TRUE(serve->wait_for_err_line("host: removed 1 virtual monitor(s): no device came back within 10 s"))
      << serve->err();
  EXPECT_THAT(run_cast(machine_, {"virtual-display", "status"}).out, HasSubstr("0 of 4 monitors in use"));
  const Finished f = stop(*serve);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  const auto lines = lines_of(f.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2], "host: removed the virtual monitors");
  EXPECT_EQ(lines.back(), "host: stopped");
  EXPECT_THAT(run_cast(machine_, {"virtual-display", "status"}).out, HasSubstr("0 of 4 monitors in use"));
}

TEST_F(ServeProgramTest, TheOutsideDriverServesOneHostOfTheUserAtATime) {
  test_support::FakeVddPipe vdd(machine_.path() / "root", test_support::FakeVddPipe::Answer::PongThenClose);
  auto first = serve({"--monitor", "virtual", "--virtual-driver", "vdd", "--codec", "h264"});
  EXPECT_THAT(lines_of(first->err()),
              Contains("host: virtual monitor mode: the Virtual Display Driver (1 monitor(s), 36 modes from VDD's "
                       "built-in list (there is no C:\\VirtualDisplayDriver\\vdd_settings.xml)); its monitor is "
                       "attached to the desktop for each session in the nearest mode it lists"));

  BoundPort other(false);
  other.release();
  const Finished second =
      CastRun(machine_, serve_args(other.address(), {"--monitor", "virtual", "--virtual-driver", "vdd"})).wait();
  EXPECT_NE(second.exit_code, 0);
  EXPECT_EQ(last_line(second.err), "error: another KIVO host of this user is using the Virtual Display Driver (" +
                                       (machine_.path() / "local" / "LumaroApp" / "vdd-host.lock").string() +
                                       " is locked by another process); stop it first");
  EXPECT_EQ(stop(*first).exit_code, 0);
}

TEST_F(ServeProgramTest, PairListAndUnpairWithTheTestDevice) {
  CastRun pair(machine_, {"pair", "--listen", address_, "--mux-listen", "off", "--discovery", "off", "--pairing-code",
                          "654321", "--timeout-s", "60"});
  ASSERT_TRUE(pair.wait_for_err_line("pairing: code 654 321 (enter it on the device to pair)")) << pair.err();
  EXPECT_EQ(pair_device("654321", {"--name", "Tablet"}).exit_code, 0);
  const Finished paired = pair.wait();
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  std::smatch m;
  const std::string out = paired.out;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(paired (\S+)  ([0-9a-f]{64})  Tablet\n)"))) << out;
  const std::string fingerprint = m[1], hex = m[2];

  const Finished listed = run_cast(machine_, {"list-paired"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 2u) << listed.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("host key: "));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(fingerprint + "  " + hex +
                                                     R"(  Tablet  id [0-9a-f]{16}  paired \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << lines[1];

  // By its key in capital letters, then nothing is left for --all.
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Finished forgot = run_cast(machine_, {"unpair", upper});
  EXPECT_EQ(forgot.exit_code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "forgot " + fingerprint + "\n");
  const Finished all = run_cast(machine_, {"unpair", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "");
  EXPECT_THAT(lines_of(run_cast(machine_, {"list-paired"}).out), Contains("no paired devices"));
}

TEST_F(ServeProgramTest, TheOrientationQuestionIsAnsweredOnTheTerminal) {
  auto serve = this->serve({"--source", "test-pattern", "--orientation", "ask"}, CastRun::Input::Terminal);
  EXPECT_THAT(lines_of(serve->err()), Contains("host: orientation: asked here for each device"));
  ASSERT_EQ(pair_device().exit_code, 0) << serve->err();
  auto stream = device("stream", {"--seconds", "20"});
  ASSERT_TRUE(serve->wait_for_err_line(
      "orientation: Test Device streams in landscape for now; type l (landscape) or p (portrait), then Enter"))
      << serve->err();
  serve->write_input("x\n");
  ASSERT_TRUE(serve->wait_for_err_line("orientation: type l or p for Test Device")) << serve->err();
  // The answer turns the running session: it ends to start again in portrait.
  serve->write_input("  P  \n");
  ASSERT_TRUE(serve->wait_until([&] { return serve->err().find("(orientation_changed)") != std::string::npos; }))
      << serve->err();
  stream->signal(SIGTERM);
  (void)stream->wait();

  const Finished f = stop(*serve);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(lines_of(f.err).back(), "host: stopped");
}

}  // namespace
}  // namespace lumaro::cast_program::test
