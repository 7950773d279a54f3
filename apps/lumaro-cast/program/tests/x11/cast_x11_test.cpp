// lumaro-cast on an X desktop (a private Xvfb named by DISPLAY): the X server's monitors are the
// ones listed, no virtual display driver adds one to it, what is drawn there is streamed, and a
// device's touch and pen move and click the X pointer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cast_process.h"
#include "lumaro/test_support/fake_vdd_pipe.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::cast_program::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Fixture that gives each test its own X server, sized from width_ and height_ when SetUp runs.
// server_ is declared before machine_, so it is destroyed after it. A process held by a derived
// fixture goes before both, while its display and its files still exist.
class CastX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = test_support::find_xvfb();
    // A skip here, like the fatal ASSERT below, keeps the test body from running, so a body may
    // rely on a started server.
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X desktop is not tested";
    std::string error;
    ASSERT_TRUE(server_.start(xvfb, width_, height_, error)) << error;
  }
  // Environment for the child processes only; the test's own X clients take server_.display()
  // directly. The display name comes from the server, so call this after SetUp.
  EnvChanges on_x() const { return {{"DISPLAY", server_.display()}}; }

  // Read once, in SetUp. A derived fixture that wants another size has to set both in its
  // constructor, as CastX11Input does.
  int width_ = 800;
  int height_ = 600;
  test_support::XvfbServer server_;
  CastMachine machine_;
};

TEST_F(CastX11Test, ListsTheXMonitors) {
  const Finished f = run_cast(machine_, {"list-monitors"}, on_x());
  ASSERT_EQ(f.exit_code, 0) << f.err;
  // ElementsAre takes exactly one line, so a second monitor would fail the test as surely as a
  // wrong size.
  EXPECT_THAT(lines_of(f.out), ElementsAre("0: \\\\.\\DISPLAY1  800x600 at (0, 0)  on X server " + server_.display()));
  EXPECT_THAT(lines_of(f.err), ElementsAre("host: desktop: monitors of the X server " + server_.display()));
}

TEST_F(CastX11Test, NoDriverAddsAMonitorToTheXServer) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"virtual-display", "status"},
        std::vector<std::string>{"virtual-display", "add", "--width", "1280", "--height", "720"}}) {
    SCOPED_TRACE(args[1]);
    const Finished f = run_cast(machine_, args, on_x());
    // 7 is the exit code HostError keeps for a missing driver; 1 would mean a general failure.
    EXPECT_EQ(f.exit_code, 7) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_THAT(last_line(f.err), StartsWith("error: the Lumaro virtual display driver is not installed (no device "
                                             "offers the driver's interface; it is not installed or its device is "
                                             "disabled)"));
  }
}

TEST_F(CastX11Test, AnAnsweringOutsideDriverIsRefusedWithoutADisplayConfiguration) {
  std::filesystem::create_directories(machine_.path() / "root");
  // Lives to the end of the test, so the same answering pipe serves all four runs below.
  test_support::FakeVddPipe vdd(machine_.path() / "root", test_support::FakeVddPipe::Answer::Pong);
  const std::string refused =
      "error: the Virtual Display Driver answers, but this computer has no display configuration to show a virtual "
      "monitor in; mirror a monitor instead (--monitor <index>)";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"virtual-display", "status", "--virtual-driver", "vdd"},
        std::vector<std::string>{"virtual-display", "status", "--virtual-driver", "auto"},
        std::vector<std::string>{"virtual-display", "add", "--virtual-driver", "vdd", "--width", "1920", "--height",
                                 "1080"},
        std::vector<std::string>{"serve", "--monitor", "virtual", "--virtual-driver", "vdd", "--codec", "h264",
                                 "--listen", "127.0.0.1:0", "--mux-listen", "off", "--discovery", "off", "--usb",
                                 "off"}}) {
    // Every argument list needs at least four entries for this label. The last case reads "serve
    // --monitor --virtual-driver".
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[3]);
    const Finished f = run_cast(machine_, args, on_x());
    // The driver does answer, so this is the general failure 1 and not the "driver missing" 7 of
    // the test above.
    EXPECT_EQ(f.exit_code, 1) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(last_line(f.err), refused);
  }
}

// A loopback port the system chose, free again once this returns (a small race, as every such
// test has).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which asks the system for an unused port; getsockname then reads back which
  // one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  // 0 stands for failure: a socket that could not be made also fails in bind and ends here.
  return port;
}

// Studio-range BT.709 luma of 0xRRGGBB.
double luma(std::uint32_t rgb) {
  const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  // Black gives 16 and white 235. For 0xd02020 the weighted sum is 69.4, scaled to 59.6, so the
  // luma is about 75.6.
  return 16.0 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219.0 / 255.0;
}

// lumaro-cast serving the X desktop on a loopback port, and the test device paired with it
// (device.bin): the port, or empty after a failure.
class CastX11Serve : public CastX11Test {
 protected:
  // Failures are reported with ADD_FAILURE and an empty string because ASSERT macros only work in
  // functions returning void. A failed free_port adds no message of its own, so callers must
  // assert that the result is not empty.
  std::string serve_and_pair() {
    const std::uint16_t port = free_port();
    if (port == 0) return {};
    const std::string p = std::to_string(port);
    serve_.emplace(machine_,
                   std::vector<std::string>{"serve", "--monitor", "0", "--codec", "h264", "--listen", "127.0.0.1:" + p,
                                            "--mux-listen", "off", "--discovery", "off", "--usb", "off",
                                            "--pairing-code", "123456", "--metrics-dir",
                                            (machine_.path() / "metrics").string()},
                   CastRun::Input::Null, on_x());
    // Pairing must wait for this line: before it the port may not accept connections yet.
    if (!serve_->wait_for_err_line("host: listening on 127.0.0.1:" + p)) {
      ADD_FAILURE() << serve_->err();
      return {};
    }
    // Runs to its end here. Both sides use the code 123456, and the identity file is what the
    // later stream command presents to the host.
    CastRun pair(machine_, LUMARO_TEST_DEVICE,
                 {"pair", "--host", "127.0.0.1", "--port", p, "--code", "123456", "--identity",
                  (machine_.path() / "device.bin").string()});
    if (pair.wait().exit_code != 0) {
      ADD_FAILURE() << serve_->err();
      return {};
    }
    return p;
  }

  // Stops the host and checks that it ended cleanly.
  void stop_serve() {
    // The order matters: wait returns the finished output, whose last line is then checked. serve_
    // stays engaged, so its error text can still be read afterwards.
    serve_->signal(SIGINT);
    const Finished f = serve_->wait();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(lines_of(f.err).back(), "host: stopped");
  }

  std::optional<CastRun> serve_;
};

TEST_F(CastX11Serve, ServeStreamsWhatIsDrawnOnTheXServer) {
  // Four quadrants of known colours; the pointer parked in the far corner.
  constexpr int W = 800, H = 600;
  const std::uint32_t colours[4] = {0xd02020, 0x20c040, 0x3040e0, 0xf0f0f0};
  test_support::XClient x(server_.display());
  ASSERT_TRUE(x.ok());
  for (int q = 0; q < 4; ++q) {
    // q % 2 picks the column and q / 2 the row: q = 2 fills from (0, 300), the lower left quarter.
    x.fill(static_cast<std::int16_t>((q % 2) * W / 2), static_cast<std::int16_t>((q / 2) * H / 2), W / 2, H / 2,
           colours[q]);
  }
  x.warp(W - 1, H - 1);

  const std::string p = serve_and_pair();
  ASSERT_FALSE(p.empty());
  CastRun& serve = *serve_;
  const std::string identity = (machine_.path() / "device.bin").string();
  const auto raw = machine_.path() / "frames.i420";
  CastRun stream(machine_, LUMARO_TEST_DEVICE,
                 {"stream", "--host", "127.0.0.1", "--port", p, "--identity", identity, "--frames", "10", "--seconds",
                  "10", "--raw", raw.string()});
  const Finished streamed = stream.wait();
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err << serve.err();
  EXPECT_THAT(lines_of(streamed.out).front(), StartsWith("accepted: h264 800x600 at "));

  // The last decoded picture's luma against the drawn one.
  const std::string bytes = read_text(raw);
  // I420 holds a full luma plane and two quarter-size chroma planes: 480000 + 2 * 120000 = 720000
  // bytes for 800x600.
  constexpr std::size_t FRAME = std::size_t{W} * H * 3 / 2;
  ASSERT_GE(bytes.size(), FRAME);
  ASSERT_EQ(bytes.size() % FRAME, 0u);
  // Start of the last whole frame. Its luma plane comes first with no row padding, so row * W +
  // col addresses a pixel.
  const char* y = bytes.data() + bytes.size() - FRAME;
  double squared = 0;
  for (int row = 0; row < H; ++row) {
    for (int col = 0; col < W; ++col) {
      // The same numbering as the fill loop: row 400, column 100 gives 2, the blue quarter.
      const double want = luma(colours[(row >= H / 2) * 2 + (col >= W / 2)]);
      // The cast matters where char is signed: the light quarter's luma of about 222 would read as
      // -34.
      const double d = static_cast<unsigned char>(y[row * W + col]) - want;
      squared += d * d;
    }
  }
  const double mse = squared / (W * H);
  // Identical pictures would divide by zero, hence the fixed 99. The 35 dB limit allows a mean
  // squared error of about 20.5, or some 4.5 levels per pixel.
  const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GT(psnr, 35.0);

  stop_serve();
}

// The device taps at (0.25, 0.75) of its 1280x720 panel, then draws a pen stroke: a window over
// the 1280x720 screen sees button 1 go down and up where the stream shows them, and the pointer
// ends where the pen left.
class CastX11Input : public CastX11Serve {
 protected:
  // Runs before SetUp, so the server already starts at this size.
  CastX11Input() {
    width_ = 1280;
    height_ = 720;
  }
};

TEST_F(CastX11Input, ATapAndAPenStrokeClickTheXPointer) {
  // Opened before the stream starts, so that it is there to receive the clicks.
  test_support::XInputWindow window(server_.display());
  ASSERT_TRUE(window.ok());
  const std::string p = serve_and_pair();
  ASSERT_FALSE(p.empty());
  CastRun stream(machine_, LUMARO_TEST_DEVICE,
                 {"stream", "--host", "127.0.0.1", "--port", p, "--identity", (machine_.path() / "device.bin").string(),
                  "--panel", "1280x720", "--frames", "60", "--seconds", "10", "--tap", "0.25,0.75", "--pen-stroke",
                  "0.5,0.25,0.75,0.5"});
  const Finished streamed = stream.wait();
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err << serve_->err();
  // The fractions arrive as the nearest integers on a 0 to 65535 scale: 0.25 * 65535 = 16383.75
  // becomes 16384. Other output lines are allowed.
  EXPECT_THAT(lines_of(streamed.out),
              ::testing::IsSupersetOf({"tapped at (16384, 49151)", "drew a pen stroke from (32768, 16384) to (49151, "
                                                                   "32768)"}));

  // Scaled coordinates onto the 1280x720 monitor at (0, 0).
  const auto at = [](std::uint16_t c, std::int64_t extent) {
    // Integer division rounds down: 49151 * 720 / 65535 gives 539, not 540. The minimum keeps
    // 65535 on the last pixel, 1279 for a width of 1280.
    return static_cast<std::int16_t>(std::min<std::int64_t>(c * extent / 65535, extent - 1));
  };
  using test_support::XInputWindow;
  // Exactly these four events in this order: the tap at (320, 539), then the pen down at (640,
  // 180) and up at (959, 360). A stray click would fail the match.
  EXPECT_THAT(window.take_buttons(),
              ElementsAre(XInputWindow::press(at(16384, 1280), at(49151, 720)),
                          XInputWindow::release(at(16384, 1280), at(49151, 720)),
                          XInputWindow::press(at(32768, 1280), at(16384, 720)),
                          XInputWindow::release(at(49151, 1280), at(32768, 720))));
  EXPECT_EQ(window.pointer(), (std::pair<std::int16_t, std::int16_t>{at(49151, 1280), at(32768, 720)}));
  stop_serve();
  EXPECT_THAT(lines_of(serve_->err()),
              ::testing::Contains("input: the stream maps to the desktop rectangle at (0, 0), 1280x720 pixels"));
}

}  // namespace
}  // namespace lumaro::cast_program::test
