/*
 * Turns a command line into a typed record for one subcommand, or into an error that can be shown
 * to the user. The command tree is built first, with each option carrying a parser that stores its
 * value as `std::any`. `validate_cli` runs the arguments through that tree, then a `Reader` pulls
 * the values out by id and by exact type and fills the record. Ids and stored types are therefore
 * written twice, in the tree and in the reading code, and both places have to change together. For
 * `serve`, checks across options follow once the record is read.
 */
#include "lumaro/cli/cli.h"

#include <any>
#include <array>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace lumaro::cli {

namespace {

// --- Defaults ------------------------------------------------------------------------------

constexpr std::string_view kListenDefault = "0.0.0.0:47800";
// A loopback address, so by default only programs on this PC can connect to the stream transport.
constexpr std::string_view kMuxListenDefault = "127.0.0.1:47801";
// Kept as plain text because the option also takes a group size, so it has no fixed list of names
// to render from.
constexpr std::string_view kFecDefault = "auto";
constexpr std::string_view kMetricsDirDefault = "metrics";
constexpr std::string_view kEncoderMonitorDefault = "0";

// These numbers become the default texts through `render_default`. Each has to lie inside the
// bounds given at its option, which are written separately: 20000 is within 500 to 500000, for
// example, and 60 within 24 to 240. `kMinBitrateKbps` must also stay at or below `kBitrateKbps`,
// or a plain `serve` would be refused by `check_serve`.
constexpr std::uint32_t kBitrateKbps = 20000;
constexpr std::uint32_t kMinBitrateKbps = 1000;
constexpr std::uint32_t kMaxFps = 120;
constexpr std::uint32_t kMaxDevices = 4;
constexpr std::uint64_t kPairTimeoutS = 300;
constexpr std::uint32_t kRefreshHz = 60;

// The limits for `virtual-display add`, both ends written out again in the help texts of `--width`
// and `--height`. A change here needs the same change there.
constexpr std::uint32_t kMinWidth = 640;
constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMinHeight = 480;
constexpr std::uint32_t kMaxHeight = 4320;

// The options whose default is a typed value; its text is rendered from the value.
enum class TypedDefault : std::uint8_t {
  // Each option has its own entry even where several share a text today, so one default can change
  // without moving the others.
  ServeDiscovery,
  ServeUsb,
  ServeInput,
  ServeMonitor,
  ServeVirtualDriver,
  ServeSource,
  ServeBitrate,
  ServeMinBitrate,
  ServeMaxFps,
  ServeDeviceGovernor,
  ServeMaxDevices,
  ServeCodec,
  ServeUsbConfirm,
  ServeOrientation,
  ServeFollowRotation,
  PairDiscovery,
  PairTimeout,
  StatusVirtualDriver,
  AddVirtualDriver,
  AddRefreshHz,
  // Has to stay last: its value is the number of entries above and sizes the arrays in
  // `default_text`.
  Count,
};

// Goes from the typed value to its text, so the default follows a renamed value without a second
// spelling here. The text has to be one that the option's own parser accepts, since the reading
// code asks for the typed value and not for the text.
std::string render_default(TypedDefault which) {
  switch (which) {
    case TypedDefault::ServeDiscovery:
    case TypedDefault::ServeUsb:
    case TypedDefault::ServeDeviceGovernor:
    case TypedDefault::PairDiscovery:
      return std::string(value_name(OnOff::On));
    case TypedDefault::ServeUsbConfirm:
    case TypedDefault::ServeFollowRotation:
      return std::string(value_name(OnOff::Off));
    case TypedDefault::ServeInput:
      return std::string(value_name(InputMode::On));
    case TypedDefault::ServeMonitor:
      return MonitorChoice::of_index(0).to_string();
    // Three commands share this choice of driver; changing it for one means splitting its case
    // off.
    case TypedDefault::ServeVirtualDriver:
    case TypedDefault::StatusVirtualDriver:
    case TypedDefault::AddVirtualDriver:
      return std::string(value_name(VirtualDriverChoice::Ours));
    case TypedDefault::ServeSource:
      return std::string(value_name(SourceKind::Monitor));
    case TypedDefault::ServeBitrate:
      return fmt::format("{}", kBitrateKbps);
    case TypedDefault::ServeMinBitrate:
      return fmt::format("{}", kMinBitrateKbps);
    case TypedDefault::ServeMaxFps:
      return fmt::format("{}", kMaxFps);
    case TypedDefault::ServeMaxDevices:
      return fmt::format("{}", kMaxDevices);
    case TypedDefault::ServeCodec:
      return std::string(value_name(CodecChoice::Auto));
    case TypedDefault::ServeOrientation:
      return std::string(value_name(OrientationChoice::Landscape));
    case TypedDefault::PairTimeout:
      return fmt::format("{}", kPairTimeoutS);
    case TypedDefault::AddRefreshHz:
      return fmt::format("{}", kRefreshHz);
    // Named instead of using a `default` label, so a compiler that checks enum switches can still
    // point out a new entry without a case.
    case TypedDefault::Count:
      break;
  }
  // Reached only for `Count`, or for a number outside the enum.
  return {};
}

// Each typed default's text, computed on first use and kept for the rest of the process.
const std::string& default_text(TypedDefault which) {
  constexpr auto kCount = static_cast<std::size_t>(TypedDefault::Count);
  // One flag per text, so rendering one default does not hold up a caller that needs another.
  static std::array<std::once_flag, kCount> once;
  static std::array<std::string, kCount> texts;
  const auto i = static_cast<std::size_t>(which);
  // The first caller renders while others asking for the same entry wait. After that the string is
  // only read, which is why a plain reference can be handed out without a lock. If rendering
  // throws, the flag stays unset and the next call tries again. `which` must be a real entry:
  // `Count` would index one past the end.
  std::call_once(once[i], [&] { texts[i] = render_default(which); });
  return texts[i];
}

// --- Value parsers as the argument-list parser takes them ----------------------------------

using ParserResult = std::expected<std::any, std::string>;

// What the parsers below give: it becomes a ParserResult only through its conversion function.
// Returning ParserResult itself makes clang check whether any can hold one, which asks again
// whether ParserResult can be copied (a constraint that depends on itself); move-only, this type
// is never a candidate for std::any.
class Parsed {
 public:
  // Deliberately not explicit, like the next constructor: the parser lambdas return a `std::any`
  // or a `std::unexpected` directly and rely on the implicit conversion.
  Parsed(std::any value) : value_(std::move(value)) {}
  Parsed(std::unexpected<std::string> error) : error_(std::move(error.error())) {}
  Parsed(Parsed&&) = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(Parsed&&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() = default;

  // Callable only on an rvalue, because it moves the content out. Whether `value_` is set decides
  // between success and error, so an empty error text still counts as an error.
  operator ParserResult() && {
    // `std::in_place` moves the stored `any` straight into the result's own `any`, avoiding the
    // constructor checks that a plain conversion would go through.
    if (value_) return ParserResult(std::in_place, std::move(*value_));
    return ParserResult(std::unexpect, std::move(error_));
  }

 private:
  // Empty exactly when the object was built from an error.
  std::optional<std::any> value_;
  std::string error_;
};

// Adapts a parse function whose result is tested like an `expected` and whose error offers
// `text()`. The function object is captured by copy, because the returned parser outlives this
// call.
template <class F>
ValueParser typed(F parse) {
  return [parse](std::string_view text) -> Parsed {
    auto value = parse(text);
    if (!value) return std::unexpected(value.error().text());
    // The `any` holds precisely the type that `parse` yields. For `parse_listen_or_off` that is an
    // optional address, so `off` is a present value with an empty optional inside, which differs
    // from an option without a value.
    return std::any(std::move(*value));
  };
}

// Gives an option its list of accepted names and the matching parser from the same table for `T`,
// so the names in the list and the enum that is read cannot be set up for different types. It
// takes the argument by value and returns it, which lets the call wrap a whole `Arg::option(...)`
// chain.
template <NamedValueType T>
Arg named(Arg arg) {
  std::vector<PossibleValue> possible;
  for (const NamedValue<T>& v : all_values<T>()) {
    PossibleValue p{std::string(v.name), std::string(v.help), {}};
    // An empty alias means the value has none; adding it anyway would list an empty word as
    // another spelling.
    if (!v.alias.empty()) p.aliases.emplace_back(v.alias);
    possible.push_back(std::move(p));
  }
  arg.possible_values(std::move(possible));
  arg.parser([](std::string_view text) -> Parsed {
    auto value = parse_named<T>(text);
    if (!value) return std::unexpected(fmt::format("`{}` is not a possible value", text));
    // Stores the enum itself, so the reading code has to ask for `T` and not for a string.
    return std::any(*value);
  });
  return arg;
}

// The parser's integer parse, then the option's inclusive bounds.
template <class T>
ValueParser bounded(std::int64_t min, std::int64_t max) {
  // The check runs on the wide integer before the cast, so no value is cut down to `T` unnoticed,
  // provided the bounds themselves fit in `T`. With bounds 1 and 8, the text `8` passes and `9`
  // gives "9 is not in 1..=8".
  return [min, max](std::string_view text) -> Parsed {
    auto value = parse_signed_integer(text);
    if (!value) return std::unexpected(value.error().text());
    if (*value < min || *value > max) return std::unexpected(fmt::format("{} is not in {}..={}", *value, min, max));
    // The cast picks the type that is stored. `bounded<std::uint32_t>` has to be read as
    // `std::uint32_t` and the pair timeout as `std::uint64_t`, since `std::any` does not convert
    // between integer types.
    return std::any(static_cast<T>(*value));
  };
}

// Has no failing case: whether the path exists or can be opened is not looked at here, and an
// empty text becomes an empty path.
ValueParser path_parser() {
  return [](std::string_view text) -> Parsed {
    return std::any(std::filesystem::path(std::string(text)));
  };
}

// Accepts any text as it is. `unpair` uses it for DEVICE, so a malformed key or fingerprint is not
// refused by this parser.
ValueParser text_parser() {
  return [](std::string_view text) -> Parsed { return std::any(std::string(text)); };
}

// Shared by the four commands that work with the keyring, so they agree on the id and the type
// that `Reader::keys` reads. It sets no default value: when the option is left out the record
// holds an empty optional, and the location named in the help is not filled in here.
Arg keys_file_arg() {
  return Arg::option("keys-file", "KEYS_FILE")
      .help("The DPAPI-protected keyring file. Default: %LOCALAPPDATA%\\LumaroApp\\host-keys.bin, shared with the "
            "Lumaro app")
      .raw_text()
      .parser(path_parser());
}

// --- The tree ------------------------------------------------------------------------------

Command serve_command() {
  // Options with a default value are read with `Reader::one` in `read_serve`. Those without one
  // (`usb-device`, `pattern-hz`, `pairing-code`, `keys-file`) may be absent and are read as a list
  // or an optional.
  Command c;
  c.name = "serve";
  c.about = "Waits for clients and streams a monitor to one client at a time, until Ctrl+C";
  c.arg(Arg::option("listen", "LISTEN")
            .help("Address and TCP port to accept clients on. The video port (UDP) is picked per session and sent to "
                  "the client in the handshake")
            .default_value(std::string(kListenDefault))
            .parser(typed(parse_socket_address)));
  c.arg(Arg::option("mux-listen", "MUX_LISTEN")
            .help("Address and TCP port for the stream transport: control and video over one TCP connection, for "
                  "clients behind `adb reverse tcp:47801 tcp:47801`. `off` disables it. The default accepts only "
                  "connections from this PC, which is where `adb` connects from")
            .default_value(std::string(kMuxListenDefault))
            .parser(typed(parse_listen_or_off)));
  c.arg(named<OnOff>(Arg::option("discovery", "DISCOVERY")
                         .help("Answer discovery queries (UDP port 47802), so the app lists this PC without an address "
                               "being typed. Only listeners reachable from the network are announced")
                         .default_value(default_text(TypedDefault::ServeDiscovery))));
  c.arg(named<OnOff>(Arg::option("usb", "USB")
                         .help("Switch Android devices plugged into this PC into accessory mode (Android Open "
                               "Accessory) and stream over USB. Needs the WinUSB driver for the accessory once: "
                               "drivers\\aoa-winusb\\aoa-winusb.inf in the install folder, which `lumaro-setup "
                               "install` adds (on Linux: a udev rule that lets this user open the device)")
                         .default_value(default_text(TypedDefault::ServeUsb))));
  // Repeatable, so the values are collected in a list that stays empty without the option.
  // `check_serve` uses that emptiness to tell whether the option was given.
  c.arg(Arg::option("usb-device", "SERIAL")
            .help("Limit the USB watcher to the Android device with this USB serial number (repeat the option for "
                  "several): every other device is never switched into accessory mode nor opened. The serial is the "
                  "device's USB serial number string, which Android sets to `ro.serialno`, so it is the serial `adb "
                  "devices` lists for the device on a cable (not the accessory serial this host sends in the AOA "
                  "handshake). A device that comes back from the switch with another serial or none is still "
                  "followed by the USB port it was switched on. Without it, every Android device is switched. Needs "
                  "`--usb on`")
            .repeatable()
            .parser(typed(parse_usb_serial_arg)));
  c.arg(named<InputMode>(Arg::option("input", "INPUT")
                             .help("Touch and pen input from the device, applied to the streamed monitor only: `on` "
                                   "injects it (synthetic pointer devices: touch, and pen with pressure and tilt), "
                                   "`off` ignores it (the device is told), `log` writes one line per event to stderr "
                                   "instead of injecting anything, for tests")
                             .default_value(default_text(TypedDefault::ServeInput))));
  // Not a `named` option, because it takes an index as well as a word. The default is rendered
  // from index 0, so a plain `serve` mirrors a monitor and needs no virtual display driver.
  c.arg(Arg::option("monitor", "MONITOR")
            .help("What to stream: a monitor by index (see `list-monitors`), mirroring it, or `virtual` to create a "
                  "monitor sized for the client's panel that extends the desktop. `virtual` needs the Lumaro driver "
                  "(drivers/windows-idd/README.md); without it the host exits with code 7")
            .default_value(default_text(TypedDefault::ServeMonitor))
            .parser(typed(parse_monitor_choice)));
  c.arg(named<VirtualDriverChoice>(
      Arg::option("virtual-driver", "VIRTUAL_DRIVER")
          .help("Which virtual display driver `--monitor virtual` uses: `ours` (default; drivers/windows-idd), `vdd` "
                "(the open-source Virtual Display Driver, if installed: its one monitor in a mode from its own list, "
                "docs/vdd-evaluation.md), or `auto` (ours when installed, otherwise VDD when installed). Exit code 7 "
                "when the chosen driver is not installed")
          .default_value(default_text(TypedDefault::ServeVirtualDriver))));
  c.arg(named<SourceKind>(
      Arg::option("source", "SOURCE")
          .help("What each session streams: `monitor` (what `--monitor` names) or `test-pattern`, a generated picture "
                "at the client's panel size (at most 1920x1080) that changes every frame at the session's rate, with "
                "a large frame counter and moving bars, so tests need no desktop activity. The pattern is encoded on "
                "the GPU of the `--monitor` index")
          .default_value(default_text(TypedDefault::ServeSource))));
  // Read back as an integer in millihertz, so `59.94` is held as 59940 and the decimals survive
  // without floating point. It has no default because its absence carries meaning: the pattern
  // then changes at each capture.
  c.arg(Arg::option("pattern-hz", "PATTERN_HZ")
            .help("With `--source test-pattern`: the pattern changes on its own clock, this many times a second (1 to "
                  "480, decimals allowed: `59.94`), like a desktop whose monitor refreshes at its own rate, instead "
                  "of at every capture. Each capture then takes the newest picture and the report measures how long "
                  "it waited (`present_to_capture`). Stored in millihertz")
            .parser(typed(parse_pattern_hz)));
  c.arg(Arg::option("bitrate-kbps", "BITRATE_KBPS")
            .help("Highest video bitrate, in kilobits per second. The congestion controller starts below it on small "
                  "panels and moves between `--min-bitrate-kbps` and this value as the link allows")
            .default_value(default_text(TypedDefault::ServeBitrate))
            .parser(bounded<std::uint32_t>(500, 500000)));
  // These bounds look at this value alone. That it is not above `--bitrate-kbps` can only be
  // checked once both are known, which `check_serve` does.
  c.arg(Arg::option("min-bitrate-kbps", "MIN_BITRATE_KBPS")
            .help("Lowest video bitrate the congestion controller may choose at the full frame rate, in kilobits per "
                  "second; at most `--bitrate-kbps` (equal values fix the bitrate). On a link too weak even for this, "
                  "the frame rate is lowered (down to a quarter) and the bitrate with it, so each frame keeps this "
                  "bitrate's budget per frame")
            .default_value(default_text(TypedDefault::ServeMinBitrate))
            .parser(bounded<std::uint32_t>(100, 500000)));
  c.arg(Arg::option("max-fps", "MAX_FPS")
            .help("Highest frame rate to send. The session also never exceeds the client panel's refresh rate, so by "
                  "default a 90 Hz tablet streams at 90 fps and a 60 Hz one at 60. A frame the encoder is not ready "
                  "for waits for the next capture slot, so an encoder slower than the panel lowers the frame rate "
                  "rather than the picture")
            .default_value(default_text(TypedDefault::ServeMaxFps))
            .parser(bounded<std::uint32_t>(1, 480)));
  c.arg(named<OnOff>(
      Arg::option("device-governor", "DEVICE_GOVERNOR")
          .help("Lower the frame rate while the device drops frames (its decoder falls behind), down to 60 and then 30 "
                "fps, and raise it again after a calm half minute (`host_core::device_load`). `off` fixes the frame "
                "rate at the panel's rate up to `--max-fps`, as a device's \"Frame rate\" of 60 or 30 in the app "
                "does; the encoder's and the network's limits still apply. Needs a device app that sends display "
                "reports")
          .default_value(default_text(TypedDefault::ServeDeviceGovernor))));
  // The range is checked without regard to `--monitor` or `--source`. The default of 4 therefore
  // passes together with the default mirrored monitor, and a check tying the two together would
  // have to tell a given value from the default.
  c.arg(Arg::option("max-devices", "MAX_DEVICES")
            .help("How many devices may stream at the same time, each its own extra monitor and encoder, as on the "
                  "Mac. Only with `--monitor virtual` (at most as many as the driver keeps: 4; VDD: 1) or `--source "
                  "test-pattern`: mirroring a monitor serves one device at a time. 1 serves one after the other, as "
                  "before; the next device is told the PC is busy, and so is a device the GPU has no encoder left for")
            .default_value(default_text(TypedDefault::ServeMaxDevices))
            .parser(bounded<std::uint32_t>(1, 8)));
  // `auto`, `off` and a number share one option, so a parse function yields a `FecMode` in place
  // of a list of names.
  c.arg(Arg::option("fec", "FEC")
            .help("Parity after each frame (forward error correction, `docs/protocol.md` \"Parity\"): `auto` (default) "
                  "while the client reports loss, with more parity the more it loses; `off`; or a group size 2..=63 "
                  "(one parity datagram per that many fragments, always), for tests")
            .default_value(std::string(kFecDefault))
            .parser(typed(parse_fec_arg)));
  c.arg(named<CodecChoice>(Arg::option("codec", "CODEC")
                               .help("Codec. `auto` uses the newest codec both sides support in hardware: AV1, then "
                                     "HEVC, then H.264")
                               .default_value(default_text(TypedDefault::ServeCodec))));
  c.arg(Arg::option("metrics-dir", "METRICS_DIR")
            .help("Directory for the JSON report written at the end of each session (created if missing)")
            .default_value(std::string(kMetricsDirDefault))
            .raw_text()
            .parser(path_parser()));
  // Without a default, so an empty optional in the record stands for the random code that the help
  // describes.
  c.arg(Arg::option("pairing-code", "PAIRING_CODE")
            .help("A fixed pairing code (6 digits) that stays valid while `serve` runs, for tests: a new device pairs "
                  "by typing it (or with the app's launch extra `pairing_code`). Without it, an unknown device opens a "
                  "random code, printed on stderr (`pairing: code 123 456 ...`). Three wrong attempts withdraw a code")
            .parser(typed(parse_pairing_code_arg)));
  c.arg(named<OnOff>(
      Arg::option("usb-confirm", "USB_CONFIRM")
          .help("Whether a new device on the USB accessory cable may pair with a tap on the device alone (no code). Off "
                "by default here: `serve` switches every Android device it sees to accessory mode (or every one "
                "`--usb-device` names), so nobody chose the device on this PC (the Lumaro app only switches the one "
                "its user picks, and allows it)")
          .default_value(default_text(TypedDefault::ServeUsbConfirm))));
  c.arg(named<OrientationChoice>(
      Arg::option("orientation", "ORIENTATION")
          .help("How each device is used: `landscape`, `portrait` (with `--monitor virtual` the monitor is the panel "
                "turned that way, 1800x2880 for a 2880x1800 tablet; when mirroring, the device is only locked to it "
                "and shows the monitor letterboxed), or `ask`: print a question per device and read `l` or `p` from "
                "the terminal (the device streams in landscape until then). `landscape` by default, so unattended "
                "runs never wait")
          .default_value(default_text(TypedDefault::ServeOrientation))));
  c.arg(named<OnOff>(Arg::option("follow-rotation", "FOLLOW_ROTATION")
                         .help("Whether the device's rotation switches the orientation: once the device has been held "
                               "the other way for a second, it reconnects in that orientation. Off by default")
                         .default_value(default_text(TypedDefault::ServeFollowRotation))));
  c.arg(keys_file_arg());
  return c;
}

// Unlike `serve --monitor`, this option takes only an index and is read as `std::size_t`, since it
// names the monitor whose GPU is tried.
Command list_encoders_command() {
  Command c;
  c.name = "list-encoders";
  c.about = "Lists the codecs the GPU driving a monitor can encode in hardware, after trying each one";
  c.arg(Arg::option("monitor", "MONITOR")
            .help("Monitor whose GPU is checked, by index (see `list-monitors`). Encoders are tried at its size")
            .default_value(std::string(kEncoderMonitorDefault))
            .parser(typed(parse_index)));
  return c;
}

// The two subcommands are built completely before they are moved into the parent, so an option
// added to `status` or `add` belongs above the `subcommand` calls at the end.
Command virtual_display_command() {
  Command status;
  status.name = "status";
  status.about =
      "Shows whether the driver is installed, its version and limits (VDD: its settings and modes), and the virtual "
      "monitors Windows lists";
  status.arg(named<VirtualDriverChoice>(Arg::option("virtual-driver", "VIRTUAL_DRIVER")
                                            .help("Which driver to inspect")
                                            .default_value(default_text(TypedDefault::StatusVirtualDriver))));

  Command add;
  add.name = "add";
  add.about =
      "Adds a virtual monitor (VDD: attaches its monitor in the nearest mode it lists) and keeps it until Enter or "
      "Ctrl+C, then removes it (VDD: takes it off the desktop, if it was not on it before)";
  add.arg(named<VirtualDriverChoice>(Arg::option("virtual-driver", "VIRTUAL_DRIVER")
                                         .help("Which driver gives the monitor")
                                         .default_value(default_text(TypedDefault::AddVirtualDriver))));
  // Required and without a default, so a successful parse has a value for `Reader::one` to find.
  // The lambda binds the limits, because `typed` calls its function with the text alone: 1920
  // passes, 1921 is odd and 638 is below the minimum.
  add.arg(Arg::option("width", "WIDTH")
              .help("Width in pixels: an even number from 640 to 7680")
              .required()
              .parser(typed([](std::string_view t) { return parse_even_pixels(t, kMinWidth, kMaxWidth); })));
  add.arg(Arg::option("height", "HEIGHT")
              .help("Height in pixels: an even number from 480 to 4320")
              .required()
              .parser(typed([](std::string_view t) { return parse_even_pixels(t, kMinHeight, kMaxHeight); })));
  add.arg(Arg::option("refresh-hz", "REFRESH_HZ")
              .help("Refresh rate in hertz, 24 to 240")
              .default_value(default_text(TypedDefault::AddRefreshHz))
              .parser(bounded<std::uint32_t>(24, 240)));
  // Optional; when it is left out the record's `size_mm` stays empty, with no made-up size in its
  // place.
  add.arg(Arg::option("size-mm", "SIZE_MM")
              .help("The panel's physical size, `<width>x<height>` in millimetres (1 to 4095 each), as a device sends "
                    "it: Windows then recommends a scale for the monitor. Our driver only; without it Windows starts "
                    "at 100 %")
              .parser(typed(parse_size_mm)));

  Command c;
  c.name = "virtual-display";
  c.about =
      "Inspects or adds virtual monitors of the Lumaro driver (drivers/windows-idd) or of the Virtual Display Driver, "
      "for manual tests";
  // `validate_cli` dereferences the inner matches without a test, which is only valid because a
  // subcommand is required here.
  c.subcommand(std::move(status)).subcommand(std::move(add)).subcommand_required();
  return c;
}

// The ids, parsers and default addresses match those of `serve`, so both commands listen in the
// same places unless told otherwise. The options are declared separately, however, so a changed
// parser in one has to be carried over to the other.
Command pair_command() {
  Command c;
  c.name = "pair";
  c.about =
      "Waits until one new device pairs (with `--pairing-code`, or a random code printed on stderr), then exits 0; "
      "exit 8 when none paired within `--timeout-s`. Streams nothing. Stop any running host first: it binds the same "
      "ports";
  c.arg(Arg::option("listen", "LISTEN")
            .help("Address and TCP port to accept devices on (as `serve --listen`)")
            .default_value(std::string(kListenDefault))
            .parser(typed(parse_socket_address)));
  c.arg(Arg::option("mux-listen", "MUX_LISTEN")
            .help("The stream transport's address (as `serve --mux-listen`), for a device behind `adb reverse`; `off` "
                  "disables it")
            .default_value(std::string(kMuxListenDefault))
            .parser(typed(parse_listen_or_off)));
  c.arg(named<OnOff>(Arg::option("discovery", "DISCOVERY")
                         .help("Answer discovery queries (UDP port 47802), so the device lists this PC")
                         .default_value(default_text(TypedDefault::PairDiscovery))));
  c.arg(Arg::option("pairing-code", "PAIRING_CODE")
            .help("The code the device must enter (6 digits). Without it a random code is printed on stderr "
                  "(`pairing: code 123 456 ...`)")
            .parser(typed(parse_pairing_code_arg)));
  // The upper bound of 86400 seconds is one day. The value is 64 bits wide, unlike the other
  // bounded options, and `read_pair` reads it as such.
  c.arg(Arg::option("timeout-s", "TIMEOUT_S")
            .help("How long to wait for a device, in seconds")
            .default_value(default_text(TypedDefault::PairTimeout))
            .parser(bounded<std::uint64_t>(1, 86400)));
  c.arg(keys_file_arg());
  return c;
}

// The two rules on its arguments complement each other: DEVICE is required unless `--all` is
// given, and `--all` excludes DEVICE. A successful parse therefore has exactly one of them, and an
// empty device in the record means all devices.
Command unpair_command() {
  Command c;
  c.name = "unpair";
  c.about =
      "Forgets a paired device (by its key or fingerprint, as `list-paired` prints them), or every one with `--all`. "
      "Its next connection needs pairing again. Exit 8 when no paired device has that key";
  c.arg(Arg::positional("DEVICE")
            .help("The device's key (64 hex digits) or its fingerprint (1a2b-3c4d-5e6f-7a8b)")
            .required_unless("all")
            .parser(text_parser()));
  c.arg(Arg::flag("all").help("Forget every paired device").conflicts_with("DEVICE"));
  c.arg(keys_file_arg());
  return c;
}

// A command with a name and a description only. The caller may still add arguments to the result,
// as `list-paired` does.
Command simple_command(std::string name, std::string about) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

// --- From matches to records ---------------------------------------------------------------

// Reads typed values out of a subcommand's matches; remembers the first value that is missing.
class Reader {
 public:
  // Keeps a reference to the matches and a view of the program name, so both must outlive the
  // reader. The path is owned, and is used only to place an error at the right subcommand.
  Reader(const Matches& matches, std::string_view program, std::vector<std::string> path)
      : matches_(matches), program_(program), path_(std::move(path)) {}

  template <class T>
  T one(std::string_view id) {
    // Meant for options that are required or have a default, where a missing value is an error and
    // not a choice of the user.
    if (const T* value = matches_.get<T>(id)) return *value;
    // Only the first missing value is recorded, so the order of the reads decides which argument
    // the message names.
    if (!failure_) {
      failure_.emplace(ParseErrorKind::MissingRequiredArgument, fmt::format("the argument '{}' has no value", id),
                       build_command_tree(), path_, std::string(program_));
    }
    // A placeholder that lets the caller go on filling its record in one pass. It makes
    // `failure()` binding: a record must not be used until that has been found empty. It also
    // requires `T` to be default constructible.
    return T{};
  }

  // For options that may be left out. Absence gives an empty optional and leaves `failure_` alone.
  template <class T>
  std::optional<T> maybe(std::string_view id) const {
    if (const T* value = matches_.get<T>(id)) return *value;
    return std::nullopt;
  }

  template <class T>
  std::vector<T> all(std::string_view id) const {
    return matches_.get_all<T>(id);
  }

  // Asks whether the argument was given, not what value it has.
  bool flag(std::string_view id) const { return matches_.given(id); }

  KeysArgs keys() const { return KeysArgs{maybe<std::filesystem::path>("keys-file")}; }

  // A mutable reference, so the caller can move the error out when returning it.
  std::optional<ParseError>& failure() { return failure_; }

 private:
  const Matches& matches_;
  std::string_view program_;
  std::vector<std::string> path_;
  std::optional<ParseError> failure_;
};

// Fills the complete record even when a value is missing, so the result may contain placeholders.
// The caller has to look at `r.failure()` before it trusts the fields or compares them.
ServeArgs read_serve(Reader& r) {
  ServeArgs a;
  a.listen = r.one<SocketAddress>("listen");
  // `T` is itself an optional here: a missing argument is recorded as a failure, while `off` comes
  // back as a normal value holding no address.
  a.mux_listen = r.one<std::optional<SocketAddress>>("mux-listen");
  a.discovery = r.one<OnOff>("discovery");
  a.usb = r.one<OnOff>("usb");
  a.usb_devices = r.all<std::string>("usb-device");
  a.input = r.one<InputMode>("input");
  a.monitor = r.one<MonitorChoice>("monitor");
  a.virtual_driver = r.one<VirtualDriverChoice>("virtual-driver");
  a.source = r.one<SourceKind>("source");
  a.pattern_hz = r.maybe<std::uint32_t>("pattern-hz");
  a.bitrate_kbps = r.one<std::uint32_t>("bitrate-kbps");
  a.min_bitrate_kbps = r.one<std::uint32_t>("min-bitrate-kbps");
  a.max_fps = r.one<std::uint32_t>("max-fps");
  a.device_governor = r.one<OnOff>("device-governor");
  a.max_devices = r.one<std::uint32_t>("max-devices");
  a.fec = r.one<FecMode>("fec");
  a.codec = r.one<CodecChoice>("codec");
  a.metrics_dir = r.one<std::filesystem::path>("metrics-dir");
  a.pairing_code = r.maybe<std::string>("pairing-code");
  a.usb_confirm = r.one<OnOff>("usb-confirm");
  a.orientation = r.one<OrientationChoice>("orientation");
  a.follow_rotation = r.one<OnOff>("follow-rotation");
  a.keys = r.keys();
  return a;
}

PairArgs read_pair(Reader& r) {
  PairArgs a;
  a.listen = r.one<SocketAddress>("listen");
  a.mux_listen = r.one<std::optional<SocketAddress>>("mux-listen");
  a.discovery = r.one<OnOff>("discovery");
  a.pairing_code = r.maybe<std::string>("pairing-code");
  a.timeout_s = r.one<std::uint64_t>("timeout-s");
  a.keys = r.keys();
  return a;
}

AddDisplayArgs read_add(Reader& r) {
  AddDisplayArgs a;
  a.virtual_driver = r.one<VirtualDriverChoice>("virtual-driver");
  a.width = r.one<std::uint32_t>("width");
  a.height = r.one<std::uint32_t>("height");
  a.refresh_hz = r.one<std::uint32_t>("refresh-hz");
  a.size_mm = r.maybe<PhysicalSize>("size-mm");
  return a;
}

// The checks that tie serve's options together; the first that fails gives its message.
std::optional<std::string> check_serve(const ServeArgs& a) {
  // The pattern is generated without capturing a monitor, but its encoder runs on the GPU of an
  // existing one. A virtual monitor gives no index to choose that GPU by.
  if (a.source == SourceKind::TestPattern && a.monitor.is_virtual()) {
    return "--source test-pattern takes a monitor index (the pattern is encoded on that monitor's GPU), not "
           "--monitor virtual";
  }
  // `pattern_hz` has no default, so a value here means that the user typed the option.
  if (a.source == SourceKind::Monitor && a.pattern_hz) {
    return "--pattern-hz is the test pattern's own clock: it needs --source test-pattern";
  }
  // Compares the final values, defaults included. `--bitrate-kbps 800` alone is refused, because
  // the minimum is still 1000; it needs a lower `--min-bitrate-kbps` beside it. Equal values pass
  // and fix the bitrate.
  if (a.min_bitrate_kbps > a.bitrate_kbps) {
    return fmt::format("--min-bitrate-kbps ({}) is above --bitrate-kbps ({}), the highest bitrate", a.min_bitrate_kbps,
                       a.bitrate_kbps);
  }
  // Refused and not ignored, so that a user who names a device learns that nothing will watch for
  // it.
  if (a.usb == OnOff::Off && !a.usb_devices.empty()) {
    return "--usb-device limits the USB watcher, which --usb off turns off";
  }
  return std::nullopt;
}

}  // namespace

// Builds a new tree at each call: once for parsing, and again when an error has to be created
// afterwards. The typed default texts are not rendered again, since `default_text` keeps them. The
// command names are the strings `validate_cli` compares, so a new command needs a branch there
// too.
std::shared_ptr<const Command> build_command_tree() {
  auto top = std::make_shared<Command>();
  top->name = std::string(PROGRAM_NAME);
  top->version = std::string(PROGRAM_VERSION);
  top->about = "Streams a monitor of this PC to an lumaro client.";
  top->subcommand(serve_command());
  top->subcommand(simple_command("list-monitors",
                                 "Lists the monitors that can be captured, with the index `serve --monitor` takes"));
  top->subcommand(list_encoders_command());
  top->subcommand(virtual_display_command());
  top->subcommand(pair_command());
  top->subcommand(unpair_command());
  Command list_paired = simple_command("list-paired", "Lists this host's key and its paired devices");
  list_paired.arg(keys_file_arg());
  top->subcommand(std::move(list_paired));
  // Guarantees `validate_cli` a matched subcommand after a successful parse, so a bare program
  // name ends as a parse error.
  top->subcommand_required();
  return top;
}

// The first element of `args` is taken as the program's own name, as in `argv`. Nothing is run
// here; the caller gets the record or the error and decides what to do with it.
std::expected<Cli, ParseError> validate_cli(std::span<const std::string> args) {
  auto matches = parse_args(build_command_tree(), args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  // An empty argument list has no first element to take a name from, so the built-in name is used.
  // This must be a named string, because the reader holds only a view of it.
  const std::string program = args.empty() ? std::string(PROGRAM_NAME) : bin_name_of(args.front());

  // The tree requires a subcommand at the top and under virtual-display, so the parse above
  // has matched one at each level.
  const std::string& name = matches->subcommand_name();
  const Matches& sub = *matches->subcommand();
  // Names the subcommand an error belongs to, with one or two levels: `{"serve"}` or
  // `{"virtual-display", "add"}`.
  std::vector<std::string> path{name};
  if (name == "virtual-display") path.push_back(sub.subcommand_name());
  // The options of `status` and `add` sit one level deeper than those of the other commands, so
  // the reader is given the inner matches for them.
  Reader r(name == "virtual-display" ? *sub.subcommand() : sub, program, path);

  Cli cli;
  if (name == "serve") {
    ServeArgs serve = read_serve(r);
    // Checked before `check_serve`, so that a placeholder is not compared with real values and
    // reported as a conflict.
    if (r.failure()) return std::unexpected(std::move(*r.failure()));
    if (auto conflict = check_serve(serve)) {
      // This error is made after parsing has succeeded, so it has to be given the tree, path and
      // program name itself.
      return std::unexpected(
          ParseError(ParseErrorKind::ArgumentConflict, std::move(*conflict), build_command_tree(), path, program));
    }
    cli.command = std::move(serve);
  } else if (name == "list-monitors") {
    cli.command = ListMonitors{};
  } else if (name == "list-encoders") {
    cli.command = ListEncodersArgs{r.one<std::size_t>("monitor")};
  } else if (name == "virtual-display") {
    // With two subcommands, whatever is not `status` is `add`. A third one would need its own
    // branch, or it would be read as `add`.
    if (path.back() == "status") {
      cli.command = VirtualDisplayCommand{StatusArgs{r.one<VirtualDriverChoice>("virtual-driver")}};
    } else {
      cli.command = VirtualDisplayCommand{read_add(r)};
    }
  } else if (name == "pair") {
    cli.command = read_pair(r);
  } else if (name == "unpair") {
    // The device is read as optional because `--all` may stand in its place; the tree has already
    // made sure that one of the two was given.
    cli.command = UnpairArgs{r.maybe<std::string>("DEVICE"), r.flag("all"), r.keys()};
  } else {
    // What remains is `list-paired`, whose only option is the keyring file, so the record is the
    // `KeysArgs` itself. A new command without its own branch above would also end up here.
    cli.command = r.keys();
  }
  // Covers the branches that read with `one` and did not check for themselves; their records may
  // hold placeholders until this point.
  if (r.failure()) return std::unexpected(std::move(*r.failure()));
  return cli;
}

}  // namespace lumaro::cli
