/*
 * Feeds whole argument lists to `validate_cli` and compares the typed command, or the
 * `ParseError`, with what is expected. Refusals, help and version requests all arrive on the error
 * side and differ in kind, exit code and output stream. Messages are mostly compared word for
 * word, so rewording an option or a refusal means changing the tables here. The defaults are held
 * twice, as typed values in `default_serve` and as text in the command tree test, and both must
 * follow a change.
 */
#include "lumaro/cli/cli.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::cli {
namespace {

// Puts the program name in front, because `validate_cli` expects it as the first element. Tests
// that need another name or a ready-made vector call `validate_cli` directly.
std::expected<Cli, ParseError> parse(std::initializer_list<std::string> args) {
  std::vector<std::string> list{"lumaro-cast"};
  list.insert(list.end(), args);
  return validate_cli(list);
}

// Records a failure and still returns an empty `ServeArgs`, so the calling test goes on without
// touching a missing value. The fatal ASSERT macros cannot be used here, as they need a function
// that returns void.
ServeArgs serve_of(const std::expected<Cli, ParseError>& result) {
  // The conditional keeps `error()` from being called on a result that holds a value.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().render());
  if (!result) return {};
  const auto* serve = std::get_if<ServeArgs>(&result->command);
  EXPECT_NE(serve, nullptr);
  return serve != nullptr ? *serve : ServeArgs{};
}

// Written out by hand instead of taken from the parser, so that a changed default shows up as a
// difference. Fields not assigned here, such as `pattern_hz`, `pairing_code` and `usb_devices`,
// keep what a new `ServeArgs` gives them. Tests compare the whole struct, so an option with a new
// default must be added here too.
ServeArgs default_serve() {
  ServeArgs a;
  a.listen = SocketAddress::v4({0, 0, 0, 0}, 47800);
  a.mux_listen = SocketAddress::v4({127, 0, 0, 1}, 47801);
  a.discovery = OnOff::On;
  a.usb = OnOff::On;
  a.input = InputMode::On;
  a.monitor = MonitorChoice::of_index(0);
  a.virtual_driver = VirtualDriverChoice::Ours;
  a.source = SourceKind::Monitor;
  a.bitrate_kbps = 20000;
  a.min_bitrate_kbps = 1000;
  a.max_fps = 120;
  a.device_governor = OnOff::On;
  a.max_devices = 4;
  a.fec = FecMode::adaptive();
  a.codec = CodecChoice::Auto;
  a.metrics_dir = "metrics";
  a.usb_confirm = OnOff::Off;
  a.orientation = OrientationChoice::Landscape;
  a.follow_rotation = OnOff::Off;
  return a;
}

TEST(CliTest, ServeDefaults) { EXPECT_EQ(serve_of(parse({"serve"})), default_serve()); }

// The folder must arrive byte for byte: not trimmed, not refused when empty, and not mistaken for
// an option when it begins with a dash.
TEST(CliTest, DesktopAppListKeepsTheFolderUnchanged) {
  // "--usb" is the hardest of these, being the name of a real option: as the argument after
  // `--metrics-dir` it must still be taken as the value. "raw\xFF" is not valid UTF-8 and is
  // accepted here, although `--monitor` refuses such bytes.
  for (std::string folder : {"C:\\Users\\Ann Lee\\AppData\\Local\\LumaroApp\\metrics", " spaced ", "", "--usb",
                             "-x", "caf\xC3\xA9", "raw\xFF"}) {
    auto result = validate_cli(std::vector<std::string>{"lumaro-cast", "serve", "--metrics-dir", folder});
    // Just one field differs from the defaults, so the comparison also fails if the folder text
    // changed some other option.
    ServeArgs expected = default_serve();
    expected.metrics_dir = folder;
    EXPECT_EQ(serve_of(result), expected) << folder;
  }
}

TEST(CliTest, ServeOptionsParse) {
  // One long list covers many spellings at once: a value as the next argument or after "=", a
  // repeated option, a number with "+", an upper-case `VIRTUAL`, and spaces around a serial or
  // inside a pairing code.
  ServeArgs a = serve_of(parse({"serve", "--listen", "[::]:47800", "--mux-listen", "off", "--discovery", "off",
                                "--usb-device", " first ", "--usb-device=second", "--input", "log", "--monitor",
                                "VIRTUAL", "--virtual-driver", "auto", "--bitrate-kbps", "+800", "--min-bitrate-kbps",
                                "800", "--max-fps", "480", "--device-governor", "off", "--max-devices", "8", "--fec",
                                "7", "--codec", "h265", "--pairing-code", "123 456", "--usb-confirm", "on",
                                "--orientation", "ask", "--follow-rotation", "on", "--keys-file", "k.bin"}));
  EXPECT_EQ(a.listen.to_string(), "[::]:47800");
  // "off" is a successful parse that leaves the address empty, which differs from a refused one.
  EXPECT_EQ(a.mux_listen, std::nullopt);
  EXPECT_EQ(a.discovery, OnOff::Off);
  // Repeats add up in the order given, and the spaces around " first " are trimmed.
  EXPECT_EQ(a.usb_devices, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(a.input, InputMode::Log);
  EXPECT_EQ(a.monitor, MonitorChoice::virtual_monitor());
  EXPECT_EQ(a.virtual_driver, VirtualDriverChoice::Auto);
  EXPECT_EQ(a.bitrate_kbps, 800u);
  EXPECT_EQ(a.min_bitrate_kbps, 800u);  // equal values pass
  EXPECT_EQ(a.max_fps, 480u);
  EXPECT_EQ(a.device_governor, OnOff::Off);
  EXPECT_EQ(a.max_devices, 8u);
  EXPECT_EQ(a.fec, FecMode::fixed(7));
  // "h265" is accepted as another name for `hevc`; the help test below checks that it is not
  // listed.
  EXPECT_EQ(a.codec, CodecChoice::Hevc);
  // The space in "123 456" is dropped, so the stored code has one form however it was typed.
  EXPECT_EQ(a.pairing_code, "123456");
  EXPECT_EQ(a.usb_confirm, OnOff::On);
  EXPECT_EQ(a.orientation, OrientationChoice::Ask);
  EXPECT_EQ(a.follow_rotation, OnOff::On);
  EXPECT_EQ(a.keys.keys_file, std::filesystem::path("k.bin"));

  // Needs a list of its own: `--pattern-hz` requires the test pattern as source, and that source
  // refuses the virtual monitor chosen above.
  ServeArgs pattern = serve_of(parse({"serve", "--source", "test-pattern", "--monitor", "1", "--pattern-hz", "59.94"}));
  EXPECT_EQ(pattern.source, SourceKind::TestPattern);
  EXPECT_EQ(pattern.monitor, MonitorChoice::of_index(1));
  // The rate is stored in thousandths of a hertz: 59.94 * 1000 = 59940.
  EXPECT_EQ(pattern.pattern_hz, 59940u);
}

// Checks the rules between options, which are tried in a fixed order with the first broken one
// reported. Several cases break more than one rule on purpose, so reordering the checks would
// change the message and fail here.
TEST(CliTest, ServeChecksInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string kVirtualPattern =
      "--source test-pattern takes a monitor index (the pattern is encoded on that monitor's GPU), not --monitor "
      "virtual";
  const std::string kPatternHz = "--pattern-hz is the test pattern's own clock: it needs --source test-pattern";
  const std::string kUsb = "--usb-device limits the USB watcher, which --usb off turns off";
  // The first case breaks three rules: a virtual monitor with the pattern, a bitrate of 500 below
  // the default minimum of 1000, and a USB serial with USB off. The monitor rule must win. The
  // next case drops that conflict so the pattern clock rule wins over the bitrate, and the fourth
  // puts the bitrate before USB. The third sets no minimum, which shows that defaults take part in
  // these checks as well.
  const Case cases[] = {
      {{"--source", "test-pattern", "--monitor", "virtual", "--pattern-hz", "30", "--bitrate-kbps", "500", "--usb",
        "off", "--usb-device", "x"},
       kVirtualPattern},
      {{"--pattern-hz", "30", "--bitrate-kbps", "500"}, kPatternHz},
      {{"--bitrate-kbps", "800"}, "--min-bitrate-kbps (1000) is above --bitrate-kbps (800), the highest bitrate"},
      {{"--bitrate-kbps", "500", "--min-bitrate-kbps", "501", "--usb", "off", "--usb-device", "x"},
       "--min-bitrate-kbps (501) is above --bitrate-kbps (500), the highest bitrate"},
      {{"--usb", "off", "--usb-device", "R58M12ABCDE"}, kUsb},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list{"lumaro-cast", "serve"};
    list.insert(list.end(), c.args.begin(), c.args.end());
    auto result = validate_cli(list);
    // Fatal on purpose: the lines below call `error()`, which is not valid on a result that holds
    // a value.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), ParseErrorKind::ArgumentConflict);
    EXPECT_EQ(result.error().message(), c.message);
    // The path holds the subcommand names without the program, and tells which command's usage
    // line belongs under the error.
    EXPECT_EQ(result.error().path(), std::vector<std::string>{"serve"});
    EXPECT_EQ(result.error().exit_code(), 2);
    // `message()` is the bare sentence; `render()` puts "error: " before it and the usage text
    // after it.
    EXPECT_NE(result.error().render().find("error: " + c.message + "\n"), std::string::npos);
    EXPECT_NE(result.error().render().find("Usage: lumaro-cast serve [OPTIONS]"), std::string::npos);
  }
}

// Covers refusals that concern a single argument, with the exact kind and message for each. The
// command is part of every case because the table goes beyond `serve`.
TEST(CliTest, RefusedValuesAndBounds) {
  struct Case {
    std::vector<std::string> args;
    // `ValueValidation` is for text that an option's parser or range turned down, `InvalidValue`
    // for a word outside a fixed list or a missing value. Callers can tell these apart without
    // reading the message.
    ParseErrorKind kind;
    std::string message;
  };
  // Numbers sit just outside their ranges, such as 0 and 9 for 1..=8, or 499 for a minimum of 500.
  // "-5" is read as a number and then refused by the range, while "fast" fails as a digit. Fixed
  // words are matched exactly, so "H264" and "on " fail, though `--monitor` and `--mux-listen`
  // ignore case. The twenty nines overflow 64 bits, so they fail before any range applies.
  // `[DEVICE]` and `<DEVICE>` both appear: the argument is optional in a conflict, but required
  // when `--all` is absent.
  const Case cases[] = {
      {{"serve", "--max-devices", "9"}, ParseErrorKind::ValueValidation,
       "invalid value '9' for '--max-devices <MAX_DEVICES>': 9 is not in 1..=8"},
      {{"serve", "--max-devices", "0"}, ParseErrorKind::ValueValidation,
       "invalid value '0' for '--max-devices <MAX_DEVICES>': 0 is not in 1..=8"},
      {{"serve", "--max-fps", "481"}, ParseErrorKind::ValueValidation,
       "invalid value '481' for '--max-fps <MAX_FPS>': 481 is not in 1..=480"},
      {{"serve", "--bitrate-kbps", "499"}, ParseErrorKind::ValueValidation,
       "invalid value '499' for '--bitrate-kbps <BITRATE_KBPS>': 499 is not in 500..=500000"},
      {{"serve", "--bitrate-kbps=-5"}, ParseErrorKind::ValueValidation,
       "invalid value '-5' for '--bitrate-kbps <BITRATE_KBPS>': -5 is not in 500..=500000"},
      {{"serve", "--bitrate-kbps", "fast"}, ParseErrorKind::ValueValidation,
       "invalid value 'fast' for '--bitrate-kbps <BITRATE_KBPS>': invalid digit found in string"},
      {{"serve", "--monitor", "virt"}, ParseErrorKind::ValueValidation,
       "invalid value 'virt' for '--monitor <MONITOR>': `virt` is neither a monitor index (0, 1, ...) nor `virtual`"},
      {{"serve", "--listen", " 0.0.0.0:47800"}, ParseErrorKind::ValueValidation,
       "invalid value ' 0.0.0.0:47800' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"serve", "--usb-device", ""}, ParseErrorKind::ValueValidation,
       "invalid value '' for '--usb-device <SERIAL>': ``: a USB serial number cannot be empty"},
      {{"serve", "--codec", "H264"}, ParseErrorKind::InvalidValue,
       "invalid value 'H264' for '--codec <CODEC>' [possible values: auto, h264, hevc, av1]"},
      {{"serve", "--input", "on "}, ParseErrorKind::InvalidValue,
       "invalid value 'on ' for '--input <INPUT>' [possible values: on, off, log]"},
      {{"serve", "--monitor", "1", "--monitor", "2"}, ParseErrorKind::ArgumentConflict,
       "the argument '--monitor <MONITOR>' cannot be used multiple times"},
      {{"serve", "--monitor"}, ParseErrorKind::InvalidValue,
       "a value is required for '--monitor <MONITOR>' but none was supplied"},
      {{"serve", "--monitor", "\xFF"}, ParseErrorKind::InvalidUtf8,
       "invalid UTF-8 was detected in one or more arguments"},
      {{"serve", "--nope"}, ParseErrorKind::UnknownArgument, "unexpected argument '--nope' found"},
      {{"serve", "-m"}, ParseErrorKind::UnknownArgument, "unexpected argument '-m' found"},
      {{"serve", "extra"}, ParseErrorKind::UnknownArgument, "unexpected argument 'extra' found"},
      {{"serve", "--version"}, ParseErrorKind::UnknownArgument, "unexpected argument '--version' found"},
      {{"stream"}, ParseErrorKind::InvalidSubcommand, "unrecognized subcommand 'stream'"},
      {{"virtual-display", "remove"}, ParseErrorKind::InvalidSubcommand, "unrecognized subcommand 'remove'"},
      {{"pair", "--timeout-s", "0"}, ParseErrorKind::ValueValidation,
       "invalid value '0' for '--timeout-s <TIMEOUT_S>': 0 is not in 1..=86400"},
      {{"pair", "--timeout-s", "86401"}, ParseErrorKind::ValueValidation,
       "invalid value '86401' for '--timeout-s <TIMEOUT_S>': 86401 is not in 1..=86400"},
      {{"list-encoders", "--monitor", ""}, ParseErrorKind::ValueValidation,
       "invalid value '' for '--monitor <MONITOR>': cannot parse integer from empty string"},
      {{"list-encoders", "--monitor", "99999999999999999999"}, ParseErrorKind::ValueValidation,
       "invalid value '99999999999999999999' for '--monitor <MONITOR>': number too large to fit in target type"},
      {{"virtual-display", "add", "--width", "1920"}, ParseErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided: --height <HEIGHT>"},
      {{"virtual-display", "add", "--height", "1080"}, ParseErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided: --width <WIDTH>"},
      {{"virtual-display", "add"}, ParseErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided: --width <WIDTH>, --height <HEIGHT>"},
      {{"virtual-display", "add", "--width", "1919", "--height", "1080"}, ParseErrorKind::ValueValidation,
       "invalid value '1919' for '--width <WIDTH>': `1919` is not an even number of pixels from 640 to 7680"},
      {{"virtual-display", "add", "--width", "1920", "--height", "1080", "--refresh-hz", "23"},
       ParseErrorKind::ValueValidation, "invalid value '23' for '--refresh-hz <REFRESH_HZ>': 23 is not in 24..=240"},
      {{"unpair"}, ParseErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided: <DEVICE>"},
      {{"unpair", "1a2b-3c4d-5e6f-7a8b", "--all"}, ParseErrorKind::ArgumentConflict,
       "the argument '--all' cannot be used with '[DEVICE]'"},
      {{"unpair", "a", "b"}, ParseErrorKind::UnknownArgument, "unexpected argument 'b' found"},
      {{"unpair", "--all=yes"}, ParseErrorKind::TooManyValues,
       "unexpected value 'yes' for '--all' found; no more were expected"},
      {{"list-monitors", "--keys-file", "k"}, ParseErrorKind::UnknownArgument,
       "unexpected argument '--keys-file' found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list{"lumaro-cast"};
    list.insert(list.end(), c.args.begin(), c.args.end());
    auto result = validate_cli(list);
    // Stops at the first case that was wrongly accepted, and prints the message it should have had
    // to identify it.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), c.kind) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    // Refusals go to standard error with exit code 2, unlike requested help and version output.
    EXPECT_TRUE(result.error().use_stderr());
    EXPECT_EQ(result.error().exit_code(), 2);
  }
}

// Checks the variant type and the values of the commands other than `serve`, first with defaults
// and then with options set.
TEST(CliTest, OtherCommandsAndTheirDefaults) {
  auto monitors = parse({"list-monitors"});
  ASSERT_TRUE(monitors.has_value());
  EXPECT_TRUE(std::holds_alternative<ListMonitors>(monitors->command));

  auto encoders = parse({"list-encoders"});
  ASSERT_TRUE(encoders.has_value());
  EXPECT_EQ(std::get<ListEncodersArgs>(encoders->command).monitor, 0u);
  // Covers "=" together with a "+" sign. The reference into the temporary result stays valid
  // because the temporary lives until the end of the statement.
  EXPECT_EQ(std::get<ListEncodersArgs>(parse({"list-encoders", "--monitor=+3"})->command).monitor, 3u);

  auto status = parse({"virtual-display", "status"});
  ASSERT_TRUE(status.has_value());
  // Two `std::get` calls are needed, as `virtual-display` holds a second variant with its own
  // subcommands. A wrong type would throw and fail the test.
  EXPECT_EQ(std::get<StatusArgs>(std::get<VirtualDisplayCommand>(status->command)).virtual_driver,
            VirtualDriverChoice::Ours);

  auto add = parse({"virtual-display", "add", "--width", "1920", "--height", "1080"});
  ASSERT_TRUE(add.has_value());
  // With just the two required sizes given, the refresh rate is 60 and no physical size is set.
  EXPECT_EQ(std::get<AddDisplayArgs>(std::get<VirtualDisplayCommand>(add->command)),
            (AddDisplayArgs{VirtualDriverChoice::Ours, 1920, 1080, 60, std::nullopt}));
  // Height comes before width here, so the values must be matched by option and not by position. "
  // 4320" and "+7680" pass because the pixel parser trims and takes a plus sign; 7680 is also the
  // largest width allowed.
  auto add_all = parse({"virtual-display", "add", "--virtual-driver", "vdd", "--height", " 4320", "--width", "+7680",
                        "--refresh-hz", "240", "--size-mm", "300x200"});
  ASSERT_TRUE(add_all.has_value());
  EXPECT_EQ(std::get<AddDisplayArgs>(std::get<VirtualDisplayCommand>(add_all->command)),
            (AddDisplayArgs{VirtualDriverChoice::Vdd, 7680, 4320, 240, PhysicalSize{300, 200}}));

  auto pair = parse({"pair"});
  ASSERT_TRUE(pair.has_value());
  // The two addresses are the same defaults as for `serve`. No pairing code is set, and the
  // timeout is 300 seconds.
  EXPECT_EQ(std::get<PairArgs>(pair->command),
            (PairArgs{SocketAddress::v4({0, 0, 0, 0}, 47800), SocketAddress::v4({127, 0, 0, 1}, 47801), OnOff::On,
                      std::nullopt, 300, KeysArgs{}}));
  // Dashes in the code are dropped like spaces, "OFF" works in upper case, and 86400 is the
  // highest timeout accepted.
  auto pair_set = parse({"pair", "--pairing-code", "12-34-56", "--timeout-s", "86400", "--mux-listen", "OFF"});
  ASSERT_TRUE(pair_set.has_value());
  EXPECT_EQ(std::get<PairArgs>(pair_set->command).pairing_code, "123456");
  EXPECT_EQ(std::get<PairArgs>(pair_set->command).timeout_s, 86400u);
  EXPECT_EQ(std::get<PairArgs>(pair_set->command).mux_listen, std::nullopt);

  auto unpair = parse({"unpair", "1a2b-3c4d-5e6f-7a8b"});
  ASSERT_TRUE(unpair.has_value());
  // The device text is kept as typed, dashes included; nothing is looked up while parsing.
  EXPECT_EQ(std::get<UnpairArgs>(unpair->command), (UnpairArgs{"1a2b-3c4d-5e6f-7a8b", false, KeysArgs{}}));
  // With `--all` the device stays empty, so exactly one of the two is set in a valid result.
  auto unpair_all = parse({"unpair", "--all", "--keys-file", "keys.bin"});
  ASSERT_TRUE(unpair_all.has_value());
  EXPECT_EQ(std::get<UnpairArgs>(unpair_all->command),
            (UnpairArgs{std::nullopt, true, KeysArgs{std::filesystem::path("keys.bin")}}));
  // After "--" nothing is read as an option, so "--all" becomes the device name and the flag stays
  // unset.
  auto unpair_dash = parse({"unpair", "--", "--all"});
  ASSERT_TRUE(unpair_dash.has_value());
  EXPECT_EQ(std::get<UnpairArgs>(unpair_dash->command).device, "--all");

  auto paired = parse({"list-paired"});
  ASSERT_TRUE(paired.has_value());
  // `list-paired` has no argument type of its own: the variant holds `KeysArgs` directly.
  EXPECT_EQ(std::get<KeysArgs>(paired->command), KeysArgs{});
}

// A command that needs a subcommand and gets none answers with its own help text. This still
// counts as a mistake, so the exit code is 2, where help that was asked for gives 0.
TEST(CliTest, MissingSubcommandGivesThatCommandsHelp) {
  auto top = parse({});
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().kind(), ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  EXPECT_EQ(top.error().exit_code(), 2);
  EXPECT_TRUE(top.error().message().starts_with("Streams a monitor of this PC to an lumaro client.\n\n"
                                                "Usage: lumaro-cast <COMMAND>\n"));
  EXPECT_NE(top.error().message().find("Lists this host's key and its paired devices"), std::string::npos);
  // The help is printed as it is, without the "error: " prefix that refusals carry.
  EXPECT_EQ(top.error().render(), top.error().message());

  auto vd = parse({"virtual-display"});
  ASSERT_FALSE(vd.has_value());
  EXPECT_EQ(vd.error().kind(), ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  // The path shows that the help belongs to the inner command and not to the program as a whole.
  EXPECT_EQ(vd.error().path(), std::vector<std::string>{"virtual-display"});
  EXPECT_NE(vd.error().message().find("Usage: lumaro-cast virtual-display <COMMAND>"), std::string::npos);
  EXPECT_NE(vd.error().message().find("Adds a virtual monitor (VDD: attaches"), std::string::npos);
}

// Help and version requests come back as errors because there is no command to run, but with exit
// code 0. Callers should therefore go by `exit_code()` and `use_stderr()`, not by the mere
// presence of an error.
TEST(CliTest, HelpAndVersionRequests) {
  auto version = parse({"--version"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().kind(), ParseErrorKind::DisplayVersion);
  // The version is written out here, so raising it means changing this line too.
  EXPECT_EQ(version.error().render(), "lumaro-cast 0.1.2\n");
  EXPECT_EQ(version.error().exit_code(), 0);
  EXPECT_FALSE(version.error().use_stderr());
  EXPECT_EQ(parse({"-V"}).error().kind(), ParseErrorKind::DisplayVersion);

  // Three spellings must lead to the same top-level help: the long flag, the short flag and the
  // `help` subcommand.
  for (auto args : {std::vector<std::string>{"lumaro-cast", "--help"}, std::vector<std::string>{"lumaro-cast", "-h"},
                    std::vector<std::string>{"lumaro-cast", "help"}}) {
    auto result = validate_cli(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ParseErrorKind::DisplayHelp);
    EXPECT_EQ(result.error().exit_code(), 0);
    EXPECT_TRUE(result.error().message().starts_with("Streams a monitor of this PC to an lumaro client.\n"));
  }

  // The program is named by the file-name part of the first argument.
  auto serve_help = validate_cli(std::vector<std::string>{"/opt/lumaro/lumaro-cast", "help", "serve"});
  ASSERT_FALSE(serve_help.has_value());
  EXPECT_EQ(serve_help.error().kind(), ParseErrorKind::DisplayHelp);
  const std::string& text = serve_help.error().message();
  EXPECT_TRUE(text.starts_with("Waits for clients and streams a monitor to one client at a time, until Ctrl+C\n\n"
                               "Usage: lumaro-cast serve [OPTIONS]\n"));
  // The spaces are part of the check: six before the option's name and ten before its description.
  EXPECT_NE(text.find("      --keys-file <KEYS_FILE>\n          The DPAPI-protected keyring file. Default: "
                      "%LOCALAPPDATA%\\LumaroApp\\host-keys.bin, shared with the Lumaro app\n"),
            std::string::npos);
  EXPECT_NE(text.find("          - log: Log it instead of injecting it\n"), std::string::npos);
  EXPECT_NE(text.find("[default: 20000]"), std::string::npos);
  // The driver it names is where the setup helper puts it.
  EXPECT_NE(text.find("drivers\\aoa-winusb\\aoa-winusb.inf in the install folder"), std::string::npos) << text;
  // The help speaks to users of the installed program, so this path must not appear in it.
  EXPECT_EQ(text.find("installer/windows"), std::string::npos);
  EXPECT_NE(text.find("as a device's \"Frame rate\" of 60 or 30"), std::string::npos);
  EXPECT_EQ(text.find("h265"), std::string::npos);  // aliases are never listed

  auto add_help = parse({"virtual-display", "add", "-h"});
  ASSERT_FALSE(add_help.has_value());
  EXPECT_EQ(add_help.error().kind(), ParseErrorKind::DisplayHelp);
  // Required options are written out in the usage line, while the others are folded into
  // `[OPTIONS]`.
  EXPECT_NE(add_help.error().message().find(
                "Usage: lumaro-cast virtual-display add [OPTIONS] --width <WIDTH> --height <HEIGHT>\n"),
            std::string::npos);
  EXPECT_NE(add_help.error().message().find("[possible values: ours, vdd, auto]"), std::string::npos);
  // `help` takes a chain of names and walks down the tree with them, so nested commands can be
  // reached too.
  EXPECT_EQ(parse({"help", "virtual-display", "add"}).error().path(),
            (std::vector<std::string>{"virtual-display", "add"}));
  // Compares a position with a length: the usage line must begin right after the description and
  // one blank line. Since just the length of the expected text counts, a rewording of equal length
  // would still pass. A missing usage line gives `npos` and fails.
  EXPECT_EQ(parse({"unpair", "--help"}).error().message().find("Usage: lumaro-cast unpair [OPTIONS] [DEVICE]\n"),
            std::string("Forgets a paired device (by its key or fingerprint, as `list-paired` prints them), or every "
                        "one with `--all`. Its next connection needs pairing again. Exit 8 when no paired device has "
                        "that key\n\n")
                .size());

  // Asking for help on an unknown command is a mistake, not a help request, so its kind is that of
  // an unrecognised subcommand.
  auto unknown = parse({"help", "stream"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ParseErrorKind::InvalidSubcommand);
}

// Looks at the declared command tree without parsing anything, so order, value names and default
// texts are checked apart from how they are read.
TEST(CliTest, TreeDeclaresServeOptionsInOrderWithDefaults) {
  auto tree = build_command_tree();
  const Command* serve = tree->find_subcommand("serve");
  ASSERT_NE(serve, nullptr);
  struct Expected {
    const char* id;
    const char* value_name;
    // Empty means the option declares no default, which differs from a default that is an empty
    // string.
    std::optional<std::string> default_text;
  };
  // The rows must follow the order of declaration, because the loop below compares by position.
  // Default texts are what a user would type, such as "auto" for the typed `FecMode::adaptive()`.
  const Expected expected[] = {
      {"listen", "LISTEN", "0.0.0.0:47800"},
      {"mux-listen", "MUX_LISTEN", "127.0.0.1:47801"},
      {"discovery", "DISCOVERY", "on"},
      {"usb", "USB", "on"},
      {"usb-device", "SERIAL", std::nullopt},
      {"input", "INPUT", "on"},
      {"monitor", "MONITOR", "0"},
      {"virtual-driver", "VIRTUAL_DRIVER", "ours"},
      {"source", "SOURCE", "monitor"},
      {"pattern-hz", "PATTERN_HZ", std::nullopt},
      {"bitrate-kbps", "BITRATE_KBPS", "20000"},
      {"min-bitrate-kbps", "MIN_BITRATE_KBPS", "1000"},
      {"max-fps", "MAX_FPS", "120"},
      {"device-governor", "DEVICE_GOVERNOR", "on"},
      {"max-devices", "MAX_DEVICES", "4"},
      {"fec", "FEC", "auto"},
      {"codec", "CODEC", "auto"},
      {"metrics-dir", "METRICS_DIR", "metrics"},
      {"pairing-code", "PAIRING_CODE", std::nullopt},
      {"usb-confirm", "USB_CONFIRM", "off"},
      {"orientation", "ORIENTATION", "landscape"},
      {"follow-rotation", "FOLLOW_ROTATION", "off"},
      {"keys-file", "KEYS_FILE", std::nullopt},
  };
  // Must stop the test on a mismatch, since the loop runs over `serve->args` and would otherwise
  // index past the end of `expected`.
  ASSERT_EQ(serve->args.size(), std::size(expected));
  for (std::size_t i = 0; i < serve->args.size(); ++i) {
    EXPECT_EQ(serve->args[i].id, expected[i].id);
    EXPECT_EQ(serve->args[i].value_name, expected[i].value_name);
    EXPECT_EQ(serve->args[i].default_text, expected[i].default_text) << expected[i].id;
  }
  // Repeating `--usb-device` builds a list, whereas repeating `--monitor` is refused as a conflict
  // in the table above.
  EXPECT_TRUE(serve->find_arg("usb-device")->is_repeatable);

  std::vector<std::string> names;
  for (const Command& c : tree->subcommands) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"serve", "list-monitors", "list-encoders", "virtual-display", "pair",
                                             "unpair", "list-paired"}));
}

// Runs 8 threads with 20 parses each, 160 in total, to bring out state shared between calls. A
// data race may not show in every run, so a pass is no proof, and a thread checker makes this test
// stronger.
TEST(CliTest, ParsesOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed. The vector gets its full size before
  // the first thread starts and never grows, which keeps the captured reference valid.
  std::vector<int> ok(8, 0);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    // `t` is copied because the loop changes it while the threads run.
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < 20; ++i) {
        auto result = validate_cli(std::vector<std::string>{"lumaro-cast", "serve", "--metrics-dir", "m"});
        // Successes are counted here and checked later on the main thread, so a failing parse
        // shows as a count below 20.
        if (result && std::get<ServeArgs>(result->command).bitrate_kbps == 20000) ++ok[t];
      }
    });
  }
  // Joining comes before the counters are read, so those reads cannot race with the writes. It is
  // also required for destruction: a `std::thread` that is still joinable would end the program.
  for (std::thread& t : threads) t.join();
  for (int n : ok) EXPECT_EQ(n, 20);
}

}  // namespace
}  // namespace lumaro::cli
