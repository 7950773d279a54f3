// The program's command line as a table: what each argument list parses to, or why it does not.
#include "lumaro/test_device/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaro::test_device {
namespace {

using protocol::VideoCodec;

// Most rows use plain TCP, so a row names the wire only when it expects LMUX.
HostAddress loopback(std::uint16_t port, WireKind kind = WireKind::Tcp) { return {"127.0.0.1", port, kind}; }

// Fields other than the host keep the defaults of StreamCommand, so an expected value spells out
// just what its arguments change.
StreamCommand stream_to(HostAddress host) {
  StreamCommand c;
  c.host = std::move(host);
  return c;
}

// The arguments start at the command word, without a program name. They are views of string
// literals, which live as long as the program, so the table can hold them without copies.
struct Case {
  std::vector<std::string_view> args;
  std::expected<Command, base::TextError> expected;
};

// Returns the unexpected wrapper and not a full result, so that it converts to the expected type
// of a row in the table.
std::unexpected<base::TextError> error(std::string text) { return std::unexpected(base::TextError{std::move(text)}); }

// Whole results are compared, so a successful row also fails when an option touches a field it
// should not, and a refused row fixes the exact wording of its message.
TEST(CommandLine, ParsesEveryCommandAndRefusesBadUsage) {
  StreamCommand full = stream_to(loopback(9000, WireKind::Lmux));
  full.identity = {"/tmp/tab.id", "Bench Tab"};
  // The argument is "2.5" seconds, so fractions must survive the change to milliseconds.
  full.milliseconds = 2500;
  full.frames = 40;
  full.panel_width = 2560;
  full.panel_height = 1600;
  // The rate is held in thousandths of a hertz: "59.94" gives 59940.
  full.refresh_mhz = 59940;
  full.codec = VideoCodec::hevc;
  full.png_dir = "shots";
  full.png_every = 5;
  full.raw_file = "out.i420";
  // Fractions from 0 to 1 are scaled to 0..65535 and rounded to the nearest whole number: 0.25
  // gives 16383.75, so 16384, and 0.75 gives 49151.25, so 49151. Cutting off or always rounding up
  // would miss one of the two.
  full.tap = ScaledPoint{16384, 49151};
  // The ends map to exactly 0 and 65535. The half-way value 0.5 gives 32767.5 and rounds up to
  // 32768, while 0.2 gives 13107 with nothing to round.
  full.pen_stroke = std::array{ScaledPoint{0, 65535}, ScaledPoint{32768, 13107}};

  // Expected for a line that names hevc and then av1: when an option is repeated, its last value
  // counts. The row after it shows "any" undoing an earlier choice.
  StreamCommand av1 = stream_to(loopback(9000));
  av1.codec = VideoCodec::av1;

  // Accepted lines come first, refusals after the blank line. Among them: --help wins even where
  // --port is missing, the code stays text so that "012345" keeps its leading zero, and an option
  // at the end without its value is itself reported as unexpected. The range rows sit just outside
  // a limit where there is one, such as port 65536 or a panel 8193 wide.
  const Case cases[] = {
      {{"--help"}, HelpCommand{}},
      {{"stream", "--host", "127.0.0.1", "--help"}, HelpCommand{}},
      {{"ping", "--host", "127.0.0.1", "--port", "9000"}, PingCommand{loopback(9000)}},
      {{"ping", "--lmux", "--port", "9001", "--host", "127.0.0.1"}, PingCommand{loopback(9001, WireKind::Lmux)}},
      {{"pair", "--host", "127.0.0.1", "--port", "9000", "--code", "012345"},
       PairCommand{loopback(9000), IdentityOptions{}, "012345"}},
      {{"pair", "--host", "::1", "--port", "9000", "--code", "999999", "--identity", "a.id", "--name", "Pad"},
       PairCommand{{"::1", 9000, WireKind::Tcp}, IdentityOptions{"a.id", "Pad"}, "999999"}},
      // The defaults: 5 s, 1920x1080 at 60 Hz, any codec, PNGs every 30th picture.
      {{"stream", "--host", "127.0.0.1", "--port", "9000"}, stream_to(loopback(9000))},
      {{"stream", "--host", "127.0.0.1", "--port", "9000", "--lmux", "--identity", "/tmp/tab.id", "--name",
        "Bench Tab", "--seconds", "2.5", "--frames", "40", "--panel", "2560x1600", "--refresh-hz", "59.94", "--codec",
        "hevc", "--png-dir", "shots", "--png-every", "5", "--raw", "out.i420", "--tap", "0.25,0.75", "--pen-stroke",
        "0,1,0.5,0.2"},
       full},
      {{"stream", "--host", "127.0.0.1", "--port", "9000", "--codec", "hevc", "--codec", "av1"}, av1},
      {{"stream", "--host", "127.0.0.1", "--port", "9000", "--codec", "hevc", "--codec", "any"},
       stream_to(loopback(9000))},

      {{}, error("no command")},
      {{"listen"}, error("unknown command \"listen\"")},
      {{"ping", "--host", "127.0.0.1"}, error("ping needs --host and --port")},
      {{"stream", "--port", "9000"}, error("stream needs --host and --port")},
      {{"ping", "--host", "127.0.0.1", "--port", "0"}, error("invalid port \"0\"")},
      {{"ping", "--host", "127.0.0.1", "--port", "65536"}, error("invalid port \"65536\"")},
      {{"ping", "--host", "127.0.0.1", "--port", "90x"}, error("invalid port \"90x\"")},
      {{"ping", "--host", "127.0.0.1", "--port"}, error("unexpected argument \"--port\"")},
      {{"ping", "extra", "--host", "127.0.0.1", "--port", "1"}, error("unexpected argument \"extra\"")},
      // Options of other commands.
      {{"ping", "--host", "127.0.0.1", "--port", "1", "--identity", "a"}, error("unexpected argument \"--identity\"")},
      {{"pair", "--host", "127.0.0.1", "--port", "1", "--seconds", "1"}, error("unexpected argument \"--seconds\"")},
      {{"stream", "--host", "127.0.0.1", "--port", "1", "--code", "123456"}, error("unexpected argument \"--code\"")},
      {{"pair", "--host", "127.0.0.1", "--port", "1"}, error("pair needs --code")},
      {{"pair", "--host", "127.0.0.1", "--port", "1", "--code", "12345a"}, error("invalid code \"12345a\"")},
      {{"pair", "--host", "127.0.0.1", "--port", "1", "--code", "1234567"}, error("invalid code \"1234567\"")},
      {{"pair", "--host", "127.0.0.1", "--port", "1", "--code", "123456", "--name", ""}, error("invalid name \"\"")},
      // Values out of range.
      {{"stream", "--host", "h", "--port", "1", "--seconds", "0"}, error("invalid seconds \"0\"")},
      {{"stream", "--host", "h", "--port", "1", "--seconds", "-1"}, error("invalid seconds \"-1\"")},
      {{"stream", "--host", "h", "--port", "1", "--frames", "0"}, error("invalid frames \"0\"")},
      {{"stream", "--host", "h", "--port", "1", "--panel", "1920"}, error("invalid panel \"1920\"")},
      {{"stream", "--host", "h", "--port", "1", "--panel", "0x1080"}, error("invalid panel \"0x1080\"")},
      {{"stream", "--host", "h", "--port", "1", "--panel", "8193x1080"}, error("invalid panel \"8193x1080\"")},
      {{"stream", "--host", "h", "--port", "1", "--refresh-hz", "0.5"}, error("invalid refresh-hz \"0.5\"")},
      {{"stream", "--host", "h", "--port", "1", "--refresh-hz", "481"}, error("invalid refresh-hz \"481\"")},
      {{"stream", "--host", "h", "--port", "1", "--codec", "vp9"}, error("invalid codec \"vp9\"")},
      {{"stream", "--host", "h", "--port", "1", "--png-every", "0"}, error("invalid png-every \"0\"")},
      {{"stream", "--host", "h", "--port", "1", "--tap", "0.5"}, error("invalid tap \"0.5\"")},
      {{"stream", "--host", "h", "--port", "1", "--tap", "0.5,1.5"}, error("invalid tap \"0.5,1.5\"")},
      {{"stream", "--host", "h", "--port", "1", "--tap", "0.5,0.5,0"}, error("invalid tap \"0.5,0.5,0\"")},
      {{"stream", "--host", "h", "--port", "1", "--pen-stroke", "0,0,1"}, error("invalid pen-stroke \"0,0,1\"")},
  };
  for (const auto& c : cases) {
    // The arguments joined by spaces are printed with a failure, since the rows have no names.
    // EXPECT lets the remaining rows run after one fails.
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(parse_command_line(c.args), c.expected) << line;
  }
}

}  // namespace
}  // namespace lumaro::test_device
