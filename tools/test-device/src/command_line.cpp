/*
 * Turns the program's arguments into one command value, a request for help, or an error text. The
 * first argument picks the verb; the loop in parse_command_line then hands each option and its
 * value to apply, which collects everything in one Parsed. Small parsers check the form and range
 * of numbers and points before anything is stored. What a verb requires is checked only after the
 * loop, so options may come in any order, and a repeated one overrides the earlier value.
 */
#include "lumaro/test_device/command_line.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace lumaro::test_device {

// Plain text that the parser never reads: a change to an option in apply or to a default has to be
// made here too.
const std::string_view TEST_DEVICE_USAGE = R"(usage: lumaro-test-device COMMAND [OPTIONS]

  ping   --host ADDRESS --port PORT [--lmux]
         Connects, says Goodbye and waits briefly for the host to hang up.
  pair   --host ADDRESS --port PORT [--lmux] --code DDDDDD [--identity FILE] [--name NAME]
         Pairs with the six-digit code the host shows and remembers the host.
  stream --host ADDRESS --port PORT [--lmux] [--identity FILE] [--name NAME]
         [--seconds S] [--frames N] [--panel WxH] [--refresh-hz R] [--codec h264|hevc|av1|any]
         [--png-dir DIR] [--png-every K] [--raw FILE] [--tap X,Y] [--pen-stroke X,Y,X,Y]
         Connects as paired, sends Hello, receives and decodes the video with feedback until
         S seconds (default 5) have passed or N pictures are decoded, then says Goodbye.

  --host ADDRESS    the host's numeric IPv4 or IPv6 address
  --port PORT       its control port (TCP, video over UDP) or, with --lmux, its stream port
  --lmux            one LMUX link carries control and video
  --identity FILE   the device's key, id, name and paired host (default test-device-identity.bin,
                    made with a fresh key when missing)
  --name NAME       the name of a device made now (default "Test Device")
  --panel WxH       the panel announced in Hello (default 1920x1080)
  --refresh-hz R    its refresh rate (default 60)
  --codec C         the decoder announced (default any: every one this build decodes)
  --png-dir DIR     writes every K-th decoded picture as DIR/frame-00001.png ... (K: --png-every,
                    default 30)
  --raw FILE        writes every decoded picture to FILE as raw I420 (Y, U, V planes, 8 bits)
  --tap X,Y         once the host says input is on, touches the picture at X,Y (fractions of its
                    width and height, 0 to 1) and lifts the finger there
  --pen-stroke X,Y,X,Y
                    once the host says input is on, a pen hovers at the first point, goes down
                    there, moves to the second, lifts and leaves

Exit status: 0 done (stream: at least one picture decoded and a normal end), 1 failed, 2 bad usage.)";

namespace {

// The bare std::unexpected converts to any std::expected with this error type, so functions with
// different results can share it.
std::unexpected<base::TextError> bad(std::string text) { return std::unexpected(base::TextError{std::move(text)}); }

// The whole text must be the number: "12x", " 12", "+12" and an empty text are refused. A value
// too big for T, such as 70000 for a 16-bit type, fails inside from_chars instead of wrapping.
template <class T>
std::optional<T> whole_number(std::string_view text, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

// A positive decimal number in thousandths (e.g. seconds to milliseconds, hertz to millihertz).
std::optional<std::uint32_t> thousandths(std::string_view text, std::uint32_t min, std::uint32_t max) {
  double value = 0;
  // The fixed format stops at an exponent, so "1e3" leaves text over and is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Written as !(value > 0) so that "nan", which from_chars accepts, fails too. The upper bound is
  // tested before the conversion, so the rounded result fits 32 bits.
  if (ec != std::errc{} || end != text.data() + text.size() || !(value > 0) || value * 1000 > max) return std::nullopt;
  // Rounds rather than cuts, because a product such as 59.94 * 1000 may land just below 59940.
  const auto scaled = static_cast<std::uint32_t>(std::lround(value * 1000));
  // Tested after rounding: 0.0004 becomes 0 and is refused when min is 1.
  if (scaled < min) return std::nullopt;
  return scaled;
}

// Comma-separated fractions of the picture (0 to 1), as the wire's scaled coordinates.
template <std::size_t N>
std::optional<std::array<ScaledPoint, N>> scaled_points(std::string_view text) {
  std::array<ScaledPoint, N> points{};
  // Each round takes one number off the front: even rounds fill x, odd ones y. For N = 2 the four
  // numbers become points 0 and 1.
  for (std::size_t i = 0; i < 2 * N; ++i) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    // A comma must follow each number but the last. For one point, "0.5" fails in round 0 for lack
    // of a comma, and "0.5,0.5,0.5" fails in round 1 because of an extra one.
    if ((comma == std::string_view::npos) != (i + 1 == 2 * N)) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, std::chars_format::fixed);
    // The range test is negated as a whole so that "nan" is refused as well.
    if (ec != std::errc{} || end != part.data() + part.size() || !(value >= 0 && value <= 1)) return std::nullopt;
    // 0 maps to 0, 1 to 65535 and 0.25 to 16384 (16383.75 rounded).
    const auto scaled = static_cast<std::uint16_t>(std::lround(value * 65535));
    (i % 2 == 0 ? points[i / 2].x : points[i / 2].y) = scaled;
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return points;
}

enum class Verb { Ping, Pair, Stream };

// Collects options in whatever order they come. The host and identity inside stream stay at their
// defaults until parse_command_line copies them in at the end.
struct Parsed {
  HostAddress host;
  IdentityOptions identity;
  bool have_host = false;
  bool have_port = false;
  std::optional<std::string> code;
  StreamCommand stream;
};

// Applies one option that takes a value; an error for a bad value or an option the verb lacks.
std::expected<void, base::TextError> apply(Verb verb, std::string_view option, std::string_view value, Parsed& p) {
  // These gate the branches below. An option that exists but does not belong to the verb matches
  // no branch and ends as an unexpected argument.
  const bool identity = verb != Verb::Ping;
  const bool stream = verb == Verb::Stream;
  // Drops the leading dashes for the message: a port of 0 gives invalid port "0".
  auto invalid = [&] { return bad(fmt::format("invalid {} \"{}\"", option.substr(2), value)); };
  if (option == "--host") {
    p.host.host = std::string(value);
    p.have_host = true;
  } else if (option == "--port") {
    auto port = whole_number<std::uint16_t>(value, 1, 65535);
    if (!port) return invalid();
    p.host.port = *port;
    p.have_port = true;
  } else if (identity && option == "--identity") {
    if (value.empty()) return invalid();
    p.identity.file = std::filesystem::path(value);
  } else if (identity && option == "--name") {
    // The identity file keeps the name on a line of its own, so a line break in it would make the
    // file unreadable.
    if (value.empty() || value.find('\n') != std::string_view::npos) return invalid();
    p.identity.name = std::string(value);
  } else if (verb == Verb::Pair && option == "--code") {
    // Kept as text, not as a number, so that leading zeros survive, as in 004217.
    if (value.size() != 6 || value.find_first_not_of("0123456789") != std::string_view::npos) return invalid();
    p.code = std::string(value);
  } else if (stream && option == "--seconds") {
    // From 1 ms to 24 hours; "2.5" is stored as 2500.
    auto ms = thousandths(value, 1, 24u * 3600 * 1000);
    if (!ms) return invalid();
    p.stream.milliseconds = *ms;
  } else if (stream && option == "--frames") {
    auto n = whole_number<std::uint64_t>(value, 1, UINT64_MAX);
    if (!n) return invalid();
    p.stream.frames = *n;
  } else if (stream && option == "--panel") {
    // Splits at the first x. In "1920x1080x2" the height part is "1080x2", which whole_number
    // refuses.
    const auto x = value.find('x');
    if (x == std::string_view::npos) return invalid();
    auto w = whole_number<std::uint16_t>(value.substr(0, x), 1, protocol::MAX_DISPLAY_SIDE);
    auto h = whole_number<std::uint16_t>(value.substr(x + 1), 1, protocol::MAX_DISPLAY_SIDE);
    if (!w || !h) return invalid();
    p.stream.panel_width = *w;
    p.stream.panel_height = *h;
  } else if (stream && option == "--refresh-hz") {
    auto mhz = thousandths(value, protocol::MIN_RATE_MHZ, protocol::MAX_RATE_MHZ);
    if (!mhz) return invalid();
    p.stream.refresh_mhz = *mhz;
  } else if (stream && option == "--codec") {
    if (value == "any") {
      // Clears a codec set by an earlier --codec; an empty value stands for all that the build can
      // decode.
      p.stream.codec.reset();
    } else if (value == "h264") {
      p.stream.codec = protocol::VideoCodec::h264;
    } else if (value == "hevc") {
      p.stream.codec = protocol::VideoCodec::hevc;
    } else if (value == "av1") {
      p.stream.codec = protocol::VideoCodec::av1;
    } else {
      return invalid();
    }
  } else if (stream && option == "--png-dir") {
    if (value.empty()) return invalid();
    p.stream.png_dir = std::filesystem::path(value);
  } else if (stream && option == "--png-every") {
    // At least 1, because PictureSink divides by it.
    auto k = whole_number<std::uint32_t>(value, 1, UINT32_MAX);
    if (!k) return invalid();
    p.stream.png_every = *k;
  } else if (stream && option == "--raw") {
    if (value.empty()) return invalid();
    p.stream.raw_file = std::filesystem::path(value);
  } else if (stream && option == "--tap") {
    auto at = scaled_points<1>(value);
    if (!at) return invalid();
    p.stream.tap = (*at)[0];
  } else if (stream && option == "--pen-stroke") {
    auto stroke = scaled_points<2>(value);
    if (!stroke) return invalid();
    p.stream.pen_stroke = *stroke;
  } else {
    return bad(fmt::format("unexpected argument \"{}\"", option));
  }
  return {};
}

}  // namespace

// The same spellings that --codec accepts.
std::string_view codec_text(protocol::VideoCodec codec) {
  switch (codec) {
    case protocol::VideoCodec::h264: return "h264";
    case protocol::VideoCodec::hevc: return "hevc";
    case protocol::VideoCodec::av1: return "av1";
  }
  return "unknown";
}

// The list must begin with the command, without the program's own name.
std::expected<Command, base::TextError> parse_command_line(std::span<const std::string_view> args) {
  if (args.empty()) return bad("no command");
  const std::string_view command = args[0];
  if (command == "--help" || command == "-h" || command == "help") return HelpCommand{};
  Verb verb{};
  if (command == "ping") {
    verb = Verb::Ping;
  } else if (command == "pair") {
    verb = Verb::Pair;
  } else if (command == "stream") {
    verb = Verb::Stream;
  } else {
    return bad(fmt::format("unknown command \"{}\"", command));
  }

  Parsed p;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help wins over missing required options, but not over an error found earlier in the list. As
    // the value of an option, as in --name --help, it is plain text.
    if (arg == "--help" || arg == "-h") return HelpCommand{};
    // The one option without a value, so it is handled before the code that takes the next
    // argument.
    if (arg == "--lmux") {
      p.host.kind = WireKind::Lmux;
      continue;
    }
    // An option in last place has no value left to take and is reported like a stray word.
    if (!arg.starts_with("--") || i + 1 == args.size()) return bad(fmt::format("unexpected argument \"{}\"", arg));
    // The increment consumes the value, whatever it looks like, so the loop goes on with the next
    // option.
    if (auto applied = apply(verb, arg, args[++i], p); !applied) return std::unexpected(applied.error());
  }
  if (!p.have_host || !p.have_port) return bad(fmt::format("{} needs --host and --port", command));

  switch (verb) {
    case Verb::Ping: return PingCommand{p.host};
    case Verb::Pair:
      if (!p.code) return bad("pair needs --code");
      return PairCommand{p.host, p.identity, *p.code};
    case Verb::Stream:
      p.stream.host = p.host;
      p.stream.identity = p.identity;
      return p.stream;
  }
  // Each verb returns above; this is for a value outside the enumeration.
  return bad("no command");
}

}  // namespace lumaro::test_device
